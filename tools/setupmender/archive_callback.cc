#include "tools/setupmender/archive_callback.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <cwchar>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace archive_7z {

namespace {

// The library reports item paths with "/"; the item rules are written for
// the backslash form the Windows library reports.
std::u16string ItemPathFromLibrary(const wchar_t* path) {
  std::u16string text = platform::WideToUtf16(std::wstring_view(path, std::wcslen(path)));
  for (char16_t& c : text) {
    if (c == u'/') c = u'\\';
  }
  return text;
}

}  // namespace

ArchiveExtractCallback::ArchiveExtractCallback(IInArchive* archive, SysFreeStringFn free_string,
                                               ItemCallback item_callback, Delivery delivery,
                                               ItemAppend append, size_t ring_size,
                                               int digest_threads)
    : archive_(archive),
      out_stream_(new OutMemoryStream),
      free_string_(free_string),
      item_callback_(std::move(item_callback)),
      append_(std::move(append)) {
  if (archive_) archive_->AddRef();
  out_stream_->AddRef();
  if (delivery == Delivery::kOnWorker && ring_size > 0) {
    ring_.reset(new (std::nothrow) uint8_t[ring_size]);
    ring_size_ = ring_size;
    if (ring_) StartThreads(digest_threads);
  }
}

int ArchiveExtractCallback::DefaultDigestThreads() {
  // Where there is little to decode (stored installers) MD5 is most of the
  // work, and the worker, whose digests the digest threads take, mostly
  // waits for them: one digest thread for each processor the process may run
  // on, up to three, pays even on two.
  const int processors = static_cast<int>(platform::UsableProcessors());
  return std::clamp(processors, 1, 3);
}

void ArchiveExtractCallback::StartThreads(int digest_threads) {
  try {
    worker_ = std::thread(&ArchiveExtractCallback::RunWorker, this);
    writer_ = std::thread(&ArchiveExtractCallback::RunWriter, this);
  } catch (const std::system_error&) {
    // No threads to be had: the items go inline, as slowly but as right.
    if (worker_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
      }
      worker_wake_.notify_all();
      worker_.join();
      finishing_ = false;
    }
    return;
  }
  // Digest threads only speed things up; the worker digests what they do
  // not take.
  for (int i = 0; i < digest_threads; ++i) {
    try {
      digesters_.emplace_back(&ArchiveExtractCallback::RunDigester, this);
    } catch (const std::system_error&) {
      break;
    }
  }
}

ArchiveExtractCallback::~ArchiveExtractCallback() {
  Finish();
  out_stream_->Release();
  if (archive_) archive_->Release();
}

HRESULT ARCHIVE_7Z_CALL ArchiveExtractCallback::QueryInterface(const IID* iid, void** object) {
  return QueryInterfaceImp(iid, object, IID_IArchiveExtractCallback,
                           static_cast<IArchiveExtractCallback*>(this));
}

HRESULT ARCHIVE_7Z_CALL ArchiveExtractCallback::SetTotal(uint64_t) { return S_OK; }
HRESULT ARCHIVE_7Z_CALL ArchiveExtractCallback::SetCompleted(const uint64_t*) { return S_OK; }
HRESULT ARCHIVE_7Z_CALL ArchiveExtractCallback::PrepareOperation(int32_t) { return S_OK; }

HRESULT ARCHIVE_7Z_CALL ArchiveExtractCallback::GetStream(uint32_t index, ISequentialOutStream** out_stream,
                                          int32_t extract_mode) {
  PROPVARIANT value;
  std::memset(&value, 0, sizeof value);
  if (archive_) archive_->GetProperty(index, kpidPath, &value);
  if (value.vt == VT_EMPTY) {
    current_path_ = u"[Content]";
  } else if (value.vt == VT_BSTR) {
    current_path_ = value.bstrVal ? ItemPathFromLibrary(value.bstrVal) : std::u16string();
  } else {
    // Not a path: what the library does with this item is its own affair.
    PropVariantClear(&value, free_string_);
    return E_FAIL;
  }
  if (extract_mode == 0) {
    out_stream_->AddRef();
    *out_stream = static_cast<IOutStream*>(out_stream_);
  }
  PropVariantClear(&value, free_string_);
  return S_OK;
}

HRESULT ARCHIVE_7Z_CALL ArchiveExtractCallback::SetOperationResult(int32_t operation_result) {
  if (operation_result != 0 && failed_items_++ == 0) first_failed_path_ = current_path_;
  if (!writer_.joinable()) {
    if (Deliver(current_path_, operation_result, out_stream_->data(), out_stream_->size())) {
      Append(out_stream_->data(), out_stream_->size());
    }
  } else {
    Enqueue(operation_result);
  }
  out_stream_->Reset();
  return S_OK;
}

void ArchiveExtractCallback::Enqueue(int32_t operation_result) {
  const size_t size = out_stream_->size();
  bool large = false;
  uint64_t at = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (size > ring_size_) {
    // Too large for the ring: the item waits until the items before it are
    // through, then takes the stream's buffer as it is, and the stream takes
    // the buffer of the large item before it.
    library_needs_empty_ = true;
    library_waiting_ = true;
    WakeWaiters();
    library_wake_.wait(lock, [this] { return LibraryReady(); });
    library_waiting_ = false;
    library_needs_empty_ = false;
    out_stream_->SwapData(large_);
    if (!queue_.empty()) {
      // That item is still queued, judged and left to this thread: it is
      // appended here, from the stream's buffer, while the worker goes on
      // with this one, so two large items take two buffers.
      Queued& previous = queue_.front();
      previous.appending = true;
      const size_t previous_size = previous.size;
      const bool previous_kept = previous.kept;
      PushItem(operation_result, true, 0, size);
      lock.unlock();
      if (previous_kept) Append(out_stream_->data(), previous_size);
      lock.lock();
      judged_bytes_ -= previous_size;
      --judged_;
      queue_.pop_front();
      ++first_item_;
      WakeWaiters();
      return;
    }
    large = true;
  } else {
    // Each ring item is in one piece: one that would run past the end of the
    // ring starts at its beginning instead.
    at = produced_;
    if (at % ring_size_ + size > ring_size_) at += ring_size_ - at % ring_size_;
    library_needs_end_ = at + size;
    if (!LibraryReady()) {
      library_waiting_ = true;
      WakeWaiters();
      library_wake_.wait(lock, [this] { return LibraryReady(); });
      library_waiting_ = false;
    }
    // Bytes from `at` on are no queued item's: they are copied unlocked.
    lock.unlock();
    if (size) std::memcpy(ring_.get() + at % ring_size_, out_stream_->data(), size);
    lock.lock();
    produced_ = at + size;
  }
  PushItem(operation_result, large, at, size);
}

void ArchiveExtractCallback::PushItem(int32_t operation_result, bool large, uint64_t at,
                                      size_t size) {
  untaken_bytes_ += size;
  Queued& item = queue_.emplace_back();
  item.path = current_path_;
  item.result = operation_result;
  item.large = large;
  item.at = at;
  item.size = size;
  WakeWaiters();
}

const uint8_t* ArchiveExtractCallback::BytesOf(const Queued& item) const {
  return item.large ? large_.data() : ring_.get() + item.at % ring_size_;
}

bool ArchiveExtractCallback::Deliver(const std::u16string& path, int32_t operation_result,
                                     const uint8_t* data, size_t size) {
  // Logged where the item is delivered, so the lines keep the order of the
  // items and of what the item callback logs about them.
  if (operation_result != 0) LOG(ERROR) << "Extract Error:" << operation_result;
  return item_callback_(path, data, static_cast<uint32_t>(size));
}

void ArchiveExtractCallback::Append(const uint8_t* data, size_t size) {
  if (append_) append_(data, static_cast<uint32_t>(size));
}

void ArchiveExtractCallback::RunWorker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (judged_ < queue_.size()) {
      // Queued items stay where they are until the writer is past them, and
      // the writer waits for this one.
      Queued& item = queue_[judged_];
      // Taken by the worker when no digest thread has taken it.
      if (next_digest_ == first_item_ + judged_) {
        ++next_digest_;
        untaken_bytes_ -= item.size;
      }
      current_ = &item;
      lock.unlock();
      const bool kept = Deliver(item.path, item.result, BytesOf(item), item.size);
      lock.lock();
      current_ = nullptr;
      item.kept = kept;
      item.judged = true;
      ++judged_;
      judged_bytes_ += item.size;
      WakeWaiters();
      continue;
    }
    if (finishing_) return;
    worker_waiting_ = true;
    worker_wake_.wait(lock, [this] { return judged_ < queue_.size() || finishing_; });
    worker_waiting_ = false;
  }
}

void ArchiveExtractCallback::RunWriter() {
  // Several judged ring items that lie end to end go in one append of at
  // most this many bytes.
  constexpr uint64_t kMaxAppend = uint64_t{1} << 20;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (judged_ == 0 || !ForWriter(queue_.front())) {
      if (finishing_ && queue_.empty()) return;
      writer_waiting_ = true;
      writer_wake_.wait(lock, [this] { return WriterReady(); });
      writer_waiting_ = false;
      continue;
    }
    size_t taken = 0;
    const uint8_t* data = nullptr;
    uint64_t run_start = 0;
    uint64_t run_end = 0;
    if (queue_.front().large) {
      taken = 1;
      queue_.front().appending = true;
      if (queue_.front().kept) {
        data = large_.data();
        run_end = queue_.front().size;
      }
    } else {
      // The items taken: judged ring items, left-out ones among them, up to
      // the first kept one that does not follow the kept run in the ring.
      for (; taken < judged_ && !queue_[taken].large && Releasable(queue_[taken]); ++taken) {
        const Queued& item = queue_[taken];
        if (!item.kept || item.size == 0) continue;
        if (data == nullptr) {
          data = BytesOf(item);
          run_start = item.at;
          run_end = item.at + item.size;
        } else if (item.at == run_end && run_end % ring_size_ != 0 &&
                   run_end - run_start + item.size <= kMaxAppend) {
          run_end += item.size;
        } else {
          break;
        }
      }
    }
    lock.unlock();
    if (data) Append(data, static_cast<size_t>(run_end - run_start));
    lock.lock();
    for (size_t i = 0; i < taken; ++i) {
      const Queued& item = queue_.front();
      if (!item.large) released_ = item.at + item.size;
      judged_bytes_ -= item.size;
      queue_.pop_front();
      ++first_item_;
    }
    judged_ -= taken;
    WakeWaiters();
  }
}

void ArchiveExtractCallback::RunDigester() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (next_digest_ < first_item_ + queue_.size()) {
      // A run of items up to kDigestBatch bytes is taken at once. Taken
      // items stay queued until the worker has judged them, and the worker
      // waits for a digest it needs.
      const uint64_t first = next_digest_;
      uint64_t bytes = 0;
      while (next_digest_ < first_item_ + queue_.size() && (bytes == 0 || bytes < kDigestBatch)) {
        Queued& item = queue_[next_digest_++ - first_item_];
        item.digest_taken = true;
        bytes += item.size + 1;
        untaken_bytes_ -= item.size;
      }
      const uint64_t end = next_digest_;
      std::vector<Queued*> taken;
      for (uint64_t n = first; n < end; ++n) taken.push_back(&queue_[n - first_item_]);
      lock.unlock();
      for (Queued* item : taken) {
        item->digest = base::MD5Sum(BytesOf(*item), item->size);
        item->digested.store(true);
        if (worker_awaits_digest_.load()) {
          std::lock_guard<std::mutex> wake(mutex_);
          digest_done_.notify_all();
        }
      }
      lock.lock();
      // The writer may be waiting for these items to be free.
      WakeWaiters();
      continue;
    }
    if (finishing_) return;
    ++digesters_waiting_;
    digester_wake_.wait(lock, [this] { return DigesterReady(); });
    --digesters_waiting_;
  }
}

bool ArchiveExtractCallback::DigesterReady() const {
  // Digest threads are woken for a batch of bytes rather than for every
  // item: the worker digests whatever they leave.
  return finishing_ || untaken_bytes_ >= kDigestBatch;
}

std::optional<base::MD5Digest> ArchiveExtractCallback::DigestOfCurrentItem() {
  // current_ and its digest_taken are set before the item callback runs on
  // this thread. The flags are sequentially consistent, so that either the
  // digest thread sees the worker waiting or the worker sees the digest in.
  if (!current_ || !current_->digest_taken) return std::nullopt;
  if (!current_->digested.load()) {
    std::unique_lock<std::mutex> lock(mutex_);
    worker_awaits_digest_.store(true);
    digest_done_.wait(lock, [this] { return current_->digested.load(); });
    worker_awaits_digest_.store(false);
  }
  return current_->digest;
}

bool ArchiveExtractCallback::Releasable(const Queued& item) {
  // A digest thread may still read an item the worker judged without its
  // digest; the item stays until the digest is in.
  return !item.digest_taken || item.digested;
}

bool ArchiveExtractCallback::WriterReady() const {
  // The writer is woken for a batch of judged bytes rather than for every
  // item, unless somebody waits for it or a large item is next.
  const uint64_t kWakeBytes = std::min<uint64_t>(uint64_t{256} << 10, ring_size_ / 4);
  if (judged_ == 0 || !ForWriter(queue_.front())) return finishing_ && queue_.empty();
  return finishing_ || library_waiting_ || append_waiting_ || queue_.front().large ||
         judged_bytes_ >= kWakeBytes;
}

bool ArchiveExtractCallback::ForWriter(const Queued& item) const {
  // A large item that is alone in the queue while the library waits with
  // the next large item is the library's to append, and so is one the
  // library is appending.
  return Releasable(item) && !item.appending &&
         !(item.large && library_waiting_ && library_needs_empty_ && queue_.size() == 1);
}

bool ArchiveExtractCallback::LibraryReady() const {
  if (library_needs_empty_) {
    if (queue_.empty()) return true;
    const Queued& only = queue_.front();
    return queue_.size() == 1 && only.large && only.judged && Releasable(only) && !only.appending;
  }
  // An empty ring takes any item that fits it; the bytes it would have had
  // to wait for are only the unused end of the ring.
  return released_ == produced_ || library_needs_end_ - released_ <= ring_size_;
}

void ArchiveExtractCallback::WakeWaiters() {
  if (worker_waiting_ && judged_ < queue_.size()) worker_wake_.notify_one();
  if (digesters_waiting_ > 0 && DigesterReady()) digester_wake_.notify_one();
  if (writer_waiting_ && WriterReady()) writer_wake_.notify_one();
  if (library_waiting_ && LibraryReady()) library_wake_.notify_one();
  if (append_waiting_ && judged_ == 0) append_wake_.notify_one();
}

void ArchiveExtractCallback::WaitForAppend() {
  if (!writer_.joinable()) return;
  // Called by the item callback on the worker, so the current item is the
  // first unjudged one; it is next for the writer once the writer has taken
  // every judged item before it.
  std::unique_lock<std::mutex> lock(mutex_);
  append_waiting_ = true;
  WakeWaiters();
  append_wake_.wait(lock, [this] { return judged_ == 0; });
  append_waiting_ = false;
}

void ArchiveExtractCallback::Finish() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  worker_wake_.notify_all();
  writer_wake_.notify_all();
  digester_wake_.notify_all();
  worker_.join();
  writer_.join();
  for (std::thread& digester : digesters_) digester.join();
  digesters_.clear();
}

}  // namespace archive_7z
