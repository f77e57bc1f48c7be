// libFuzzer target for the setup-bin item rules over in-memory archives. The
// input becomes the ".tcpf" item of a fixed uncompressed installer (built at
// build time from setup_bin_template.nsi), so the real archive library opens
// it as a nested ZIP from memory and every member it yields (names, sizes,
// nested ".tcpf" archives, PE headers) goes through the item rules into a
// bin, exactly as genbin does.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/file_path.h"
#include "platform/text.h"
#include "tools/setupmender/nsis_extractor.h"

namespace {

// The placeholder item the template is built with.
constexpr char kPlaceholder[] = "SETUP-BIN-PAYLOAD-PLACEHOLDER";
constexpr size_t kPlaceholderSize = sizeof(kPlaceholder) - 1;

struct Template {
  std::string head;        // everything before the item's length field
  size_t data_length_at;   // the NSIS first header's "length of all following data"
  size_t first_header_at;  // where that header starts
  std::string dir;         // the work folder
};

uint32_t GetLe32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

Template LoadTemplate() {
  const std::string exe_dir = platform::Utf16ToUtf8(base::GetExeDir());
  std::ifstream in(exe_dir + "/setup_bin_template.exe", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t item = file.size() - kPlaceholderSize;
  const size_t magic = file.rfind("NullsoftInst");
  if (file.size() < kPlaceholderSize + 4 || file.compare(item, kPlaceholderSize, kPlaceholder) != 0 ||
      GetLe32(file, item - 4) != kPlaceholderSize || magic == std::string::npos || magic < 8) {
    abort();  // not the template this target is built with
  }
  Template t;
  t.head = file.substr(0, item - 4);
  t.first_header_at = magic - 8;
  t.data_length_at = magic + 12 + 4;
  // $TMPDIR when set: a memory file system there keeps the writes cheap.
  const char* base = getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/setup-bin-fuzz-XXXXXX";
  if (!mkdtemp(dir.data())) abort();
  t.dir = dir;
  // Keeps the archive library loaded between runs; each run loads it again.
  if (!dlopen((exe_dir + "/7z.dll").c_str(), RTLD_NOW)) abort();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template t = LoadTemplate();
  std::string installer = t.head;
  installer.resize(t.head.size() + 4);
  PutLe32(installer, t.head.size(), static_cast<uint32_t>(size));
  installer.append(reinterpret_cast<const char*>(data), size);
  PutLe32(installer, t.data_length_at, static_cast<uint32_t>(installer.size() - t.first_header_at));
  {
    std::ofstream out(t.dir + "/setup.exe", std::ios::binary | std::ios::trunc);
    out.write(installer.data(), static_cast<std::streamsize>(installer.size()));
  }
  NsisExtractor::ExtractSetupToBin(platform::Utf8ToUtf16(t.dir + "/setup.exe"),
                                   platform::Utf8ToUtf16(t.dir + "/setup.bin"));
  return 0;
}
