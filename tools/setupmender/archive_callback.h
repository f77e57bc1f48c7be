// The extract callback handed to a handler's Extract: every item is extracted
// into an in-memory buffer and, once the library reports it finished, handed
// with its path to an item callback, in the order the library finished them.
// The item callback runs either on the library's thread before the next item
// is decoded, or on a worker thread while the library decodes the next item
// into a second buffer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/setupmender/archive_7z.h"

namespace archive_7z {

// Receives one finished item: its path (backslash-separated), its bytes and
// their count. The bytes are valid only during the call.
using ItemCallback =
    std::function<bool(const std::u16string& path, const uint8_t* data, uint32_t size)>;

// Appends the bytes of an item that its item callback kept (returned true
// for), in item order, one append at a time.
using ItemAppend = std::function<void(const uint8_t* data, uint32_t size)>;

// Where finished items meet the item callback.
enum class Delivery {
  // On the library's thread: the library waits for the item callback, and
  // for the append of a kept item.
  kInline,
  // On a worker thread of the callback's own: the library goes on decoding
  // the next item into a second buffer while the worker runs the item
  // callback on a finished item. A kept item is appended by the worker when
  // the library is still decoding, else by the library while the worker goes
  // on with the next item; either way in item order. One item at a time is
  // with the worker, and a finished item waits for it, so items never take
  // more than two buffers, each as large as the largest item it has held.
  // When no thread can be started, items are delivered inline.
  kOnWorker,
};

class ArchiveExtractCallback final : public IArchiveExtractCallback, public CMyUnknownImp {
 public:
  // `free_string` releases the path strings the handler returns. With an
  // `append`, an item whose item callback returns true is appended through
  // it; without, the item callback's value is not used.
  ArchiveExtractCallback(IInArchive* archive, SysFreeStringFn free_string,
                         ItemCallback item_callback, Delivery delivery = Delivery::kInline,
                         ItemAppend append = nullptr);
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
  // every kept item appended, and ends the worker. The caller of Extract
  // calls it when Extract returns, before it looks at what the item callback
  // did; destruction calls it too.
  void Finish();

  // For the item callback: returns once the item before the current one is
  // appended, so that what the item callback itself writes comes after it.
  void WaitForAppend();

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

  // Logs a failed item's result, passes the item on and tells whether it is
  // kept.
  bool Deliver(const std::u16string& path, int32_t operation_result, const uint8_t* data,
               size_t size);
  void Append(const uint8_t* data, size_t size);
  void RunWorker();

  // With Delivery::kOnWorker: the item handed to the worker, the buffer the
  // library wrote it into, whether the item callback kept it, and the
  // handshake. The library's thread touches the handed item only while
  // `handed_` is false.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool handed_ = false;
  bool finishing_ = false;
  bool append_pending_ = false;
  bool library_waiting_ = false;
  std::u16string handed_path_;
  int32_t handed_result_ = 0;
  bool handed_kept_ = false;
  ItemBuffer handed_data_;
  std::thread worker_;
};

}  // namespace archive_7z
