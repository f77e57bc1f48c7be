#include "tools/differ/stream_packing.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCCtxParams
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tools/differ/codecs.h"

namespace differ {
namespace {

// The level each stream is packed with by zstd. The difference stream is
// mostly zeros and compresses well at any level; the new bytes carry most of
// the patch.
constexpr int kLevel = 19;

// The smallest window that covers `size` bytes, within zstd's limits.
int WindowLogFor(uint64_t size) {
  ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
  int log = bounds.lowerBound;
  while (log < bounds.upperBound && (uint64_t{1} << log) < size) ++log;
  return log;
}

// zstd's settings for `size` bytes, through `set(parameter, value)`.
template <typename Set>
void ZstdSettings(uint64_t size, Set set) {
  set(ZSTD_c_compressionLevel, kLevel);
  set(ZSTD_c_enableLongDistanceMatching, 1);
  set(ZSTD_c_windowLog, WindowLogFor(size));
  set(ZSTD_c_contentSizeFlag, 1);
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ParamsDeleter {
  void operator()(ZSTD_CCtx_params* p) const { ZSTD_freeCCtxParams(p); }
};

std::vector<uint8_t> CompressZstd(std::span<const uint8_t> data) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  ZstdSettings(data.size(), [&](ZSTD_cParameter p, int v) { ZSTD_CCtx_setParameter(cctx.get(), p, v); });
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
  // The bound is about the input's size; the candidates are held until the
  // smallest is known, at the size they packed to.
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

// The memory CompressZstd takes for `size` bytes: zstd's estimate of its
// context at these settings, and the room for the coded bytes. The estimate
// takes the long-distance matcher's table sizes as given, so they are given
// as zstd derives them when it compresses (a 64-byte minimum match, a table
// of 2^(window log - 7) entries in buckets of 8), and so is the stream's size.
uint64_t ZstdMemory(uint64_t size) {
  std::unique_ptr<ZSTD_CCtx_params, ParamsDeleter> params(ZSTD_createCCtxParams());
  if (!params) throw std::bad_alloc();
  auto set = [&](ZSTD_cParameter p, int v) { ZSTD_CCtxParams_setParameter(params.get(), p, v); };
  ZstdSettings(size, set);
  const int window_log = WindowLogFor(size);
  const int hash_log = std::max(ZSTD_HASHLOG_MIN, window_log - 7);
  set(ZSTD_c_ldmMinMatch, 64);
  set(ZSTD_c_ldmHashLog, hash_log);
  set(ZSTD_c_ldmBucketSizeLog, std::min(3, hash_log));
  set(ZSTD_c_ldmHashRateLog, std::max(0, window_log - hash_log));
  // Its tables are sized down to the stream as when the size is known.
  set(ZSTD_c_srcSizeHint, static_cast<int>(std::min<uint64_t>(size, INT32_MAX)));
  return ZSTD_estimateCCtxSize_usingCCtxParams(params.get()) + ZSTD_compressBound(size);
}

// A stream's trials: zstd's coding, then the LZMA trials'.
constexpr int kZstdTrial = kLzmaTrials;
constexpr int kTrialsPerStream = kLzmaTrials + 1;

std::vector<uint8_t> RunTrial(std::span<const uint8_t> data, int trial) {
  return trial == kZstdTrial ? CompressZstd(data) : EncodeLzmaTrial(data, trial);
}

// The packed stream from its trials' codings (indexed as RunTrial's): the
// first smallest LZMA trial against zstd's.
std::vector<uint8_t> Choose(std::span<const uint8_t> data, std::span<std::vector<uint8_t>> coded) {
  int best = 0;
  for (int t = 1; t < kLzmaTrials; ++t) {
    if (coded[t].size() < coded[best].size()) best = t;
  }
  std::vector<uint8_t>& lzma = coded[best];
  std::vector<uint8_t>& zstd = coded[kZstdTrial];
  const bool take_lzma = lzma.size() < zstd.size() && data.size() / kMaxExpansion <= lzma.size();
  std::vector<uint8_t>& chosen = take_lzma ? lzma : zstd;
  chosen.insert(chosen.begin(), take_lzma ? kCoderLzma : kCoderZstd);
  // The LZMA encoder's output was given room for the whole input, all of
  // it written once (zeroed); the packed stream is held until the patch is
  // assembled, beside later stages, so it keeps only its own bytes.
  chosen.shrink_to_fit();
  return std::move(chosen);
}

}  // namespace

std::vector<uint8_t> PackStream(std::span<const uint8_t> data) {
  std::vector<uint8_t> coded[kTrialsPerStream];
  for (int t = 0; t < kTrialsPerStream; ++t) coded[t] = RunTrial(data, t);
  return Choose(data, coded);
}

std::vector<std::vector<uint8_t>> PackStreams(std::span<const std::span<const uint8_t>> streams, uint64_t budget,
                                              const std::function<void(size_t)>& packed) {
  struct Trial {
    size_t stream;
    int trial;
    uint64_t memory;
  };
  std::vector<Trial> pending;
  for (size_t i = 0; i < streams.size(); ++i) {
    const uint64_t lzma = LzmaTrialMemory(streams[i].size());
    for (int t = 0; t < kTrialsPerStream; ++t) {
      pending.push_back({i, t, t == kZstdTrial ? ZstdMemory(streams[i].size()) : lzma});
    }
  }
  // The largest first: they take longest, and the small ones fill the room
  // they leave.
  std::stable_sort(pending.begin(), pending.end(), [](const Trial& a, const Trial& b) { return a.memory > b.memory; });

  std::vector<std::vector<uint8_t>> coded(streams.size() * kTrialsPerStream);
  std::vector<int> trials_left(streams.size(), kTrialsPerStream);
  std::vector<std::vector<uint8_t>> out(streams.size());
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t in_use = 0;
  size_t running = 0;
  std::exception_ptr failure;
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      auto next = pending.end();
      changed.wait(lock, [&] {
        if (failure || pending.empty()) return true;
        next = std::find_if(pending.begin(), pending.end(),
                            [&](const Trial& t) { return running == 0 || in_use + t.memory <= budget; });
        return next != pending.end();
      });
      if (failure || pending.empty()) return;
      const Trial trial = *next;
      pending.erase(next);
      in_use += trial.memory;
      ++running;
      lock.unlock();
      std::vector<uint8_t> result;
      std::exception_ptr error;
      try {
        result = RunTrial(streams[trial.stream], trial.trial);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      in_use -= trial.memory;
      --running;
      if (error) {
        if (!failure) failure = error;
      } else {
        std::vector<uint8_t>* mine = coded.data() + trial.stream * kTrialsPerStream;
        mine[trial.trial] = std::move(result);
        if (--trials_left[trial.stream] == 0) {
          out[trial.stream] = Choose(streams[trial.stream], std::span(mine, kTrialsPerStream));
          for (int t = 0; t < kTrialsPerStream; ++t) mine[t] = {};
          if (packed) packed(trial.stream);
        }
      }
      changed.notify_all();
    }
  };
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), pending.size());
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < threads; ++i) workers.emplace_back(work);
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace differ
