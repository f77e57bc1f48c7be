// The extract callback handed to a handler's Extract: every item is extracted
// into an in-memory buffer and, once the library reports it finished, handed
// with its path to an item callback, in the order the library finished them.
// The item callback runs either on the library's thread before the next item
// is decoded, or on a worker thread while the library decodes the items that
// follow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "tools/setupmender/archive_7z.h"

namespace archive_7z {

// Receives one finished item: its path (backslash-separated), its bytes and
// their count. The bytes are valid only during the call.
using ItemCallback =
    std::function<bool(const std::u16string& path, const uint8_t* data, uint32_t size)>;

// Appends the bytes of items that their item callback kept (returned true
// for), in item order, one append at a time; the bytes of several
// consecutive kept items may come in one call.
using ItemAppend = std::function<void(const uint8_t* data, uint32_t size)>;

// Where finished items meet the item callback.
enum class Delivery {
  // On the library's thread: the library waits for the item callback, and
  // for the append of a kept item.
  kInline,
  // On threads of the callback's own: the library goes on decoding while a
  // worker runs the item callback on finished items and a writer appends the
  // kept ones, both in item order. A finished item is copied into a ring of
  // fixed size, where it waits for the two; the library waits only when the
  // ring has no room for it. An item larger than the ring waits until every
  // item before it is appended and then goes alone, in a buffer of its own;
  // when the one before it is large too, the library appends that one
  // itself once it is judged, while the worker goes on with the new one. So
  // items in flight take at most the ring and two buffers as large as the
  // largest item. Digest threads take the MD5 digests of waiting items
  // ahead of the worker (DigestOfCurrentItem). When no thread can be
  // started, items are delivered inline.
  kOnWorker,
};

class ArchiveExtractCallback final : public IArchiveExtractCallback, public CMyUnknownImp {
 public:
  static constexpr size_t kDefaultRingSize = size_t{2} << 20;
  static int DefaultDigestThreads();

  // `free_string` releases the path strings the handler returns. With an
  // `append`, an item whose item callback returns true is appended through
  // it; without, the item callback's value is not used.
  // `ring_size` is the room, in bytes, for finished items waiting with
  // Delivery::kOnWorker, and `digest_threads` the number of digest threads
  // (by default one for each processor the process may run on, at most
  // three).
  ArchiveExtractCallback(IInArchive* archive, SysFreeStringFn free_string,
                         ItemCallback item_callback, Delivery delivery = Delivery::kInline,
                         ItemAppend append = nullptr, size_t ring_size = kDefaultRingSize,
                         int digest_threads = DefaultDigestThreads());
  ~ArchiveExtractCallback() override;

  HRESULT ARCHIVE_7Z_CALL QueryInterface(const IID* iid, void** object) override;
  ULONG ARCHIVE_7Z_CALL AddRef() override { return AddRefImp(); }
  ULONG ARCHIVE_7Z_CALL Release() override { return ReleaseImp(); }
  HRESULT ARCHIVE_7Z_CALL SetTotal(uint64_t total) override;
  HRESULT ARCHIVE_7Z_CALL SetCompleted(const uint64_t* completed) override;
  HRESULT ARCHIVE_7Z_CALL GetStream(uint32_t index, ISequentialOutStream** out_stream,
                    int32_t extract_mode) override;
  HRESULT ARCHIVE_7Z_CALL PrepareOperation(int32_t extract_mode) override;
  HRESULT ARCHIVE_7Z_CALL SetOperationResult(int32_t operation_result) override;

  // Returns when every finished item has been through the item callback and
  // every kept item appended, and ends the worker and the writer. The caller of Extract
  // calls it when Extract returns, before it looks at what the item callback
  // did; destruction calls it too.
  void Finish();

  // For the item callback: returns once every item before the current one
  // is appended, so that what the item callback itself writes comes after
  // them. The writer appends nothing more until the item callback returns.
  void WaitForAppend();

  // For the item callback: the MD5 digest of the current item's bytes when a
  // digest thread has taken (or is taking) it, waiting for it in that case;
  // nothing when no digest thread took the item, and the item callback then
  // digests the bytes itself if it needs to.
  std::optional<base::MD5Digest> DigestOfCurrentItem();

  // The items whose extraction the library reported as failed. The library's
  // Extract itself succeeds for a damaged or cut archive and reports the
  // damage only here.
  uint32_t failed_items() const { return failed_items_; }
  // The path of the first failed item; empty while none has failed.
  const std::u16string& first_failed_path() const { return first_failed_path_; }

 private:
  IInArchive* archive_;
  OutMemoryStream* out_stream_;
  SysFreeStringFn free_string_;
  ItemCallback item_callback_;
  std::u16string current_path_;
  uint32_t failed_items_ = 0;
  std::u16string first_failed_path_;

  ItemAppend append_;

  // A finished item waiting for the worker or the writer: in the ring at
  // stream position `at` (byte p of the stream of ring items sits at
  // ring_[p % ring_size_]), or alone in `large_`.
  struct Queued {
    std::u16string path;
    int32_t result = 0;
    bool large = false;
    bool judged = false;  // the item callback has run on it
    bool kept = false;
    bool appending = false;     // taken by the writer or the library
    bool digest_taken = false;  // by a digest thread
    // Set by the digest thread once `digest` is in; read by the worker
    // without the lock.
    std::atomic<bool> digested{false};
    base::MD5Digest digest{};
    uint64_t at = 0;
    size_t size = 0;
  };

  // Logs a failed item's result, passes the item on and tells whether it is
  // kept.
  bool Deliver(const std::u16string& path, int32_t operation_result, const uint8_t* data,
               size_t size);
  void Append(const uint8_t* data, size_t size);
  void StartThreads(int digest_threads);
  // The library's thread: queues the item just finished.
  void Enqueue(int32_t operation_result);
  // Under the lock: queues the current item, whose bytes are in place.
  void PushItem(int32_t operation_result, bool large, uint64_t at, size_t size);
  void RunWorker();
  void RunWriter();
  void RunDigester();
  const uint8_t* BytesOf(const Queued& item) const;
  // Under the lock: whether a waiting side has reason to go on, and the
  // wake-up of those that have.
  static bool Releasable(const Queued& item);
  bool ForWriter(const Queued& item) const;
  bool WriterReady() const;
  bool DigesterReady() const;
  bool LibraryReady() const;
  void WakeWaiters();

  // With Delivery::kOnWorker. `queue_` holds the items not yet through the
  // writer, oldest first; the first `judged_` of them have been through the
  // worker, `judged_bytes_` bytes in all. The ring's bytes from `released_`
  // to the newest ring item's end are in use.
  std::unique_ptr<uint8_t[]> ring_;
  size_t ring_size_ = 0;
  ItemBuffer large_;
  std::mutex mutex_;
  std::condition_variable worker_wake_;
  std::condition_variable writer_wake_;
  std::condition_variable library_wake_;
  std::condition_variable append_wake_;
  std::condition_variable digester_wake_;
  std::condition_variable digest_done_;
  int digesters_waiting_ = 0;
  std::atomic<bool> worker_awaits_digest_{false};
  // Bytes of queued items nobody has taken to digest yet.
  uint64_t untaken_bytes_ = 0;
  static constexpr uint64_t kDigestBatch = uint64_t{256} << 10;
  std::deque<Queued> queue_;
  size_t judged_ = 0;
  uint64_t judged_bytes_ = 0;
  uint64_t produced_ = 0;
  uint64_t released_ = 0;
  // Item numbers count every item queued; queue_[0] is item `first_item_`.
  // Items before `next_digest_` are taken: by a digest thread, or by the
  // worker, which takes the item it delivers when no digest thread has.
  uint64_t first_item_ = 0;
  uint64_t next_digest_ = 0;
  // The item the worker is delivering.
  Queued* current_ = nullptr;
  bool finishing_ = false;
  bool worker_waiting_ = false;
  bool writer_waiting_ = false;
  bool append_waiting_ = false;
  // The library's thread waits for the queue to empty (a large item) or
  // for the ring to free up to `library_needs_end_`.
  bool library_waiting_ = false;
  bool library_needs_empty_ = false;
  uint64_t library_needs_end_ = 0;
  std::thread worker_;
  std::thread writer_;
  std::vector<std::thread> digesters_;
};

}  // namespace archive_7z
