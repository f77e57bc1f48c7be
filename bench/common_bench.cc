// Benchmarks of the foundation library: MD5 against OpenSSL's and (through
// bench/md5_bench.sh) md5sum, and t_str appends and formatting against
// std::u16string.
//
//   common_bench [--benchmark_filter=...]
//   SETUPMENDER_BENCH_FILE=PATH common_bench --benchmark_filter=Md5OfFile

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/md5.h"
#include "common/md5.h"
#include "common/t_str.h"
#include "platform/text.h"

namespace {

// The buffer is filled before the timed loop. Each iteration starts a new context, because
// Md5Final ends the one it is given, and DoNotOptimize keeps the digest from being discarded as
// unused.
void BM_Md5Update(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, data.data(), data.size());
    uint8_t digest[kMd5DigestSize];
    Md5Final(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  // Iterations times 1 << 20 bytes, which the library turns into a rate.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5Update)->Arg(1 << 20);

// The same fill and size as BM_Md5Update, so the two rates compare directly; change them together.
void BM_OpenSslMd5(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(base::MD5Sum(data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslMd5)->Arg(1 << 20);

void BM_Md5OfFile(benchmark::State& state) {
  const char* path = std::getenv("SETUPMENDER_BENCH_FILE");
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    state.SkipWithError("set SETUPMENDER_BENCH_FILE to a file");
    return;
  }
  t_str file(platform::Utf8ToUtf16(path).c_str());
  // Declared outside the loop because the label needs the digest after timing has ended.
  uint8_t digest[kMd5DigestSize] = {};
  for (auto _ : state) {
    if (!Md5OfFile(file, digest)) state.SkipWithError("Md5OfFile failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(st.st_size));
  // The digest as the label, so the caller can check it.
  t_str text;
  Md5Text(text, digest);
  state.SetLabel(platform::Utf16ToUtf8(std::u16string_view(text.Text(), text.Length())));
}
// Fixed at one iteration: the file is hashed once, however short the run.
BENCHMARK(BM_Md5OfFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// Appending `count` pieces of 12 code units.
constexpr char16_t kPiece[] = u"segment/name";

// The string starts empty in every iteration, so its growth is timed too. Items are pieces, not
// code units: Arg(1000) appends 12000 units and counts 1000 items, which keeps the rates of the
// three sizes comparable.
void BM_TStrAppend(benchmark::State& state) {
  for (auto _ : state) {
    t_str s;
    for (int64_t i = 0; i < state.range(0); ++i) s.Append(kPiece, 12);
    benchmark::DoNotOptimize(s.Text());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TStrAppend)->Arg(8)->Arg(1000)->Arg(100000);

// Mirrors BM_TStrAppend step for step; the pieces and the sizes have to stay equal for the
// comparison to hold.
void BM_U16StringAppend(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string s;
    for (int64_t i = 0; i < state.range(0); ++i) s.append(kPiece, 12);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_U16StringAppend)->Arg(8)->Arg(1000)->Arg(100000);

// A typical message: a path, a decimal and a hexadecimal number.
void BM_TStrFormat(benchmark::State& state) {
  for (auto _ : state) {
    t_str s;
    s.Format(u"数据不足[预期读取%u字节，实际读取%u字节]：%s 0x%08X", 1024u, 512u,
             u"/home/user/.local/share/TorvaPy/Data/sysmodel.bin", 0xDEADBEEFu);
    benchmark::DoNotOptimize(s.Text());
  }
}
BENCHMARK(BM_TStrFormat);

// The digits are ASCII, so each char widens to one UTF-16 code unit.
std::u16string Decimal(uint32_t v) {
  std::string d = std::to_string(v);
  return std::u16string(d.begin(), d.end());
}

// Matches %08X: filled from the right, lowest four bits first, and unused places keep their zero,
// so 0x1A gives 0000001A.
std::u16string Hex8(uint32_t v) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out(8, u'0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 15];
  return out;
}

// Builds the text of BM_TStrFormat piece by piece, with the same numbers and path; a change to one
// message belongs in the other too.
void BM_U16StringAppendsOfTheSameMessage(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string s;
    s += u"数据不足[预期读取";
    s += Decimal(1024);
    s += u"字节，实际读取";
    s += Decimal(512);
    s += u"字节]：";
    s += u"/home/user/.local/share/TorvaPy/Data/sysmodel.bin";
    s += u" 0x";
    s += Hex8(0xDEADBEEF);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_U16StringAppendsOfTheSameMessage);

// Formatting a 1000-code-unit result into an empty string (the window loop).
void BM_TStrFormatLong(benchmark::State& state) {
  // Built once, outside the loop, so that only the formatting is timed.
  std::u16string text(1000, u'w');
  for (auto _ : state) {
    t_str s;
    s.Format(u"%s", text.c_str());
    benchmark::DoNotOptimize(s.Text());
  }
}
BENCHMARK(BM_TStrFormatLong);

}  // namespace

BENCHMARK_MAIN();
