// makensis's LZMA encoder with its match finder on a thread of its own.
//
// The encoder asks its match finder, position by position, for the matches
// there (GetMatches) or to pass positions over (Skip). A binary-tree finder
// updates its tree in the same way for both, so the matches at every position
// depend only on the input: a thread can find them for all positions ahead of
// the encoder while the encoder prices and codes, and the coded bytes stay
// those of one thread. The encoder takes such a finder through its
// multi-threading hook, which asks for a class named CMatchFinderMT wrapping
// the finder it made.
//
// The encoder also reads the input around its own position through its finder
// (the current byte, match lengths, how many bytes are left). With the whole
// input in memory those are read from it directly, as a window that has
// reached the end of its stream answers them: the encoder never looks further
// ahead than a window keeps, so the answers are the same.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "7zip/Common/MyCom.h"
#include "7zip/7zip/IStream.h"
#include "7zip/7zip/Compress/LZ/IMatchFinder.h"

namespace differ {

// The encoder's input, whole in memory, read sequentially; `progress` (when
// set) is told how many bytes have been read.
class WholeInputStream : public ISequentialInStream, public CMyUnknownImp {
 public:
  WholeInputStream(std::span<const uint8_t> data, std::function<void(uint64_t)> progress)
      : data_(data), progress_(std::move(progress)) {}
  virtual ~WholeInputStream() = default;
  MY_UNKNOWN_IMP

  STDMETHOD(Read)(void* out, UInt32 size, UInt32* processed);

  std::span<const uint8_t> data() const { return data_; }
  void Reached(uint64_t position) const {
    if (progress_) progress_(position);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::function<void(uint64_t)> progress_;
};

// The matches of a wrapped binary-tree finder, found on a thread ahead of the
// encoder. Its stream must be a WholeInputStream.
class ThreadedMatchFinder : public IMatchFinder, public CMyUnknownImp {
 public:
  ThreadedMatchFinder() = default;
  virtual ~ThreadedMatchFinder();
  MY_UNKNOWN_IMP

  HRESULT SetMatchFinder(IMatchFinder* finder);

  STDMETHOD(SetStream)(ISequentialInStream* stream);
  STDMETHOD_(void, ReleaseStream)();
  STDMETHOD(Init)();
  STDMETHOD_(Byte, GetIndexByte)(Int32 index);
  STDMETHOD_(UInt32, GetMatchLen)(Int32 index, UInt32 distance, UInt32 limit);
  STDMETHOD_(UInt32, GetNumAvailableBytes)();
  STDMETHOD_(const Byte*, GetPointerToCurrentPos)();
  STDMETHOD_(Int32, NeedChangeBufferPos)(UInt32 numCheckBytes);
  STDMETHOD_(void, ChangeBufferPos)();
  STDMETHOD(Create)(UInt32 historySize, UInt32 keepAddBufferBefore, UInt32 matchMaxLen, UInt32 keepAddBufferAfter);
  STDMETHOD(GetMatches)(UInt32* distances);
  STDMETHOD(Skip)(UInt32 num);

  // The memory the blocks of matches between the threads take.
  static uint64_t QueueBytes();

 private:
  // Matches of consecutive positions, each a count of numbers and then that
  // many (length, distance - 1) numbers, as the finder writes them.
  struct Block {
    std::vector<UInt32> numbers;
    size_t positions = 0;
  };

  void Find();
  void Stop();
  // The current position's matches, or null once the finder has no more.
  const UInt32* Next();
  void Advance(const UInt32* record);

  CMyComPtr<IMatchFinder> finder_;
  CMyComPtr<WholeInputStream> input_;
  CMyComPtr<WholeInputStream> finder_input_;
  std::span<const uint8_t> data_;
  size_t pos_ = 0;

  std::vector<Block> blocks_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Blocks the finder has filled and the encoder has finished with, counted
  // from the start; block k sits at blocks_[k % blocks_.size()].
  uint64_t filled_ = 0;
  uint64_t consumed_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  HRESULT error_ = S_OK;

  // The encoder's place in the block it reads.
  const Block* block_ = nullptr;
  size_t read_at_ = 0;
  size_t left_ = 0;
};

}  // namespace differ
