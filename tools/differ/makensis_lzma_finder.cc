/*
 * Runs a wrapped match finder on a worker thread that writes the matches of successive positions
 * into a ring of blocks, from which the encoder's calls read them back in order. SetStream and
 * Create both have to succeed before Init, which resets the counters and starts the worker. Find
 * fills block k and then raises filled_; Next gives a block back by raising consumed_. The mutex
 * guards those counters and the end, stop and error state, but not the blocks' contents, because a
 * block belongs to one thread at a time. Calls that reconfigure or restart the finder join the
 * worker first.
 */
#include "tools/differ/makensis_lzma_finder.h"

#include <algorithm>

namespace differ {
namespace {

// Blocks between the threads, and numbers in each: a block holds the matches
// of some thousands of positions, so the threads meet rarely.
constexpr size_t kBlocks = 4;
constexpr size_t kBlockNumbers = size_t{1} << 16;
// The most numbers one position's matches take: a count and a (length,
// distance) pair for each length up to the longest match, 273.
constexpr size_t kRecordNumbers = 2 * 273 + 3;

}  // namespace

// At the end of the data this reads 0 bytes and still returns S_OK, which is how a sequential
// stream signals its end.
STDMETHODIMP WholeInputStream::Read(void* out, UInt32 size, UInt32* processed) {
  size_t n = std::min<size_t>(size, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, static_cast<uint8_t*>(out));
  pos_ += n;
  if (processed) *processed = static_cast<UInt32>(n);
  Reached(pos_);
  return S_OK;
}

// The worker uses this object's members, and destroying a std::thread that is still joinable ends
// the program, so it is joined here.
ThreadedMatchFinder::~ThreadedMatchFinder() { Stop(); }

// 4 blocks of 65536 four-byte numbers: 1 MiB, whatever the dictionary.
uint64_t ThreadedMatchFinder::QueueBytes() { return kBlocks * kBlockNumbers * sizeof(UInt32); }

HRESULT ThreadedMatchFinder::SetMatchFinder(IMatchFinder* finder) {
  finder_ = finder;
  return S_OK;
}

STDMETHODIMP ThreadedMatchFinder::SetStream(ISequentialInStream* stream) {
  Stop();
  auto* whole = dynamic_cast<WholeInputStream*>(stream);
  if (!whole) return E_NOTIMPL;
  input_ = whole;
  data_ = whole->data();
  // The finder reads a stream of its own: the encoder's one reports progress
  // from the encoder's thread, at the encoder's position.
  finder_input_ = new WholeInputStream(data_, nullptr);
  return finder_->SetStream(finder_input_);
}

STDMETHODIMP_(void) ThreadedMatchFinder::ReleaseStream() {
  Stop();
  finder_->ReleaseStream();
}

STDMETHODIMP ThreadedMatchFinder::Create(UInt32 historySize, UInt32 keepAddBufferBefore, UInt32 matchMaxLen,
                                         UInt32 keepAddBufferAfter) {
  Stop();
  // A longer match could make a record outgrow kRecordNumbers, the room Find keeps free for each
  // position.
  if (matchMaxLen > 273) return E_INVALIDARG;
  try {
    blocks_.resize(kBlocks);
    for (Block& b : blocks_) b.numbers.resize(kBlockNumbers);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return finder_->Create(historySize, keepAddBufferBefore, matchMaxLen, keepAddBufferAfter);
}

STDMETHODIMP ThreadedMatchFinder::Init() {
  Stop();
  if (!input_ || blocks_.empty()) return E_FAIL;
  pos_ = 0;
  // No lock is needed for these resets: Stop has joined the old worker and the new one has not
  // started.
  filled_ = consumed_ = 0;
  finished_ = stopping_ = false;
  error_ = S_OK;
  block_ = nullptr;
  read_at_ = left_ = 0;
  try {
    thread_ = std::thread([this] { Find(); });
  } catch (const std::system_error&) {
    return E_FAIL;
  }
  return S_OK;
}

void ThreadedMatchFinder::Find() {
  HRESULT rc = finder_->Init();
  size_t position = 0;
  for (uint64_t k = 0; rc == S_OK && position < data_.size(); ++k) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Block 4 reuses the slot of block 0, so with consumed_ at 0 the worker waits here until the
      // encoder has given block 0 back.
      changed_.wait(lock, [&] { return stopping_ || k - consumed_ < blocks_.size(); });
      if (stopping_) return;
    }
    Block& b = blocks_[k % blocks_.size()];
    size_t used = 0;
    b.positions = 0;
    // A record's size is known only once it is written, so room for the largest, 549 numbers, must
    // remain: the last record of a block starts at 64987 or before.
    while (position < data_.size() && used + kRecordNumbers <= b.numbers.size()) {
      rc = finder_->GetMatches(b.numbers.data() + used);
      if (rc != S_OK) break;
      used += 1 + b.numbers[used];
      ++position;
      ++b.positions;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Raised even when GetMatches failed partway, so the encoder still gets the positions found
    // before the failure and meets the error after them.
    filled_ = k + 1;
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = rc;
  finished_ = true;
  changed_.notify_all();
}

// The worker looks at stopping_ only between blocks, so the join may wait for one block to be
// completed. Without a running worker this does nothing.
void ThreadedMatchFinder::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

const UInt32* ThreadedMatchFinder::Next() {
  // A loop, since a block can hold no positions when the finder fails on its first one. A used-up
  // block is given back only on the following call, because the record returned last still points
  // into it.
  while (left_ == 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (block_) {
      block_ = nullptr;
      ++consumed_;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return filled_ > consumed_ || finished_; });
    // The wait ended with no block left to read, so the worker has finished. Blocks filled before
    // that are read first.
    if (filled_ == consumed_) return nullptr;
    block_ = &blocks_[consumed_ % blocks_.size()];
    read_at_ = 0;
    left_ = block_->positions;
    lock.unlock();
    input_->Reached(pos_);
  }
  return block_->numbers.data() + read_at_;
}

void ThreadedMatchFinder::Advance(const UInt32* record) {
  if (record) {
    // A record with count 4 takes 5 numbers, the count included.
    read_at_ += 1 + record[0];
    --left_;
  }
  ++pos_;
}

STDMETHODIMP ThreadedMatchFinder::GetMatches(UInt32* distances) {
  const UInt32* record = Next();
  if (!record) {
    // Past the input's end the finder has nothing: no matches there, as a
    // window at its end gives.
    distances[0] = 0;
    Advance(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    // S_OK at the plain end of the input, otherwise the failure that ended the worker.
    return error_;
  }
  std::copy_n(record, 1 + record[0], distances);
  Advance(record);
  return S_OK;
}

STDMETHODIMP ThreadedMatchFinder::Skip(UInt32 num) {
  // Records differ in length, so they are passed one by one. Past the end of the input only pos_
  // moves.
  for (; num != 0; --num) {
    const UInt32* record = Next();
    Advance(record);
    if (!record) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_ != S_OK) return error_;
    }
  }
  return S_OK;
}

// GetMatches has already moved pos_ on, so index -1 is the byte whose matches it just gave. The
// caller keeps the sum within the data.
STDMETHODIMP_(Byte) ThreadedMatchFinder::GetIndexByte(Int32 index) {
  return data_[static_cast<size_t>(static_cast<ptrdiff_t>(pos_) + index)];
}

STDMETHODIMP_(UInt32) ThreadedMatchFinder::GetMatchLen(Int32 index, UInt32 distance, UInt32 limit) {
  const size_t from = static_cast<size_t>(static_cast<ptrdiff_t>(pos_) + index);
  // Cut to the bytes left: a limit of 273 with 100 bytes remaining becomes 100, and 0 at or past
  // the end.
  limit = static_cast<UInt32>(std::min<size_t>(limit, data_.size() - std::min(from, data_.size())));
  const uint8_t* p = data_.data() + from;
  // Distances are stored less one: 0 means the byte just before.
  const uint8_t* match = p - (size_t{distance} + 1);
  UInt32 i = 0;
  while (i < limit && p[i] == match[i]) ++i;
  return i;
}

STDMETHODIMP_(UInt32) ThreadedMatchFinder::GetNumAvailableBytes() {
  return static_cast<UInt32>(data_.size() - std::min(pos_, data_.size()));
}

STDMETHODIMP_(const Byte*) ThreadedMatchFinder::GetPointerToCurrentPos() { return data_.data() + pos_; }

// The whole input is in memory: the window never has to move.
STDMETHODIMP_(Int32) ThreadedMatchFinder::NeedChangeBufferPos(UInt32) { return 0; }
STDMETHODIMP_(void) ThreadedMatchFinder::ChangeBufferPos() {}

}  // namespace differ
