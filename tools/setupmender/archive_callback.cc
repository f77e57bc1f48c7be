#include "tools/setupmender/archive_callback.h"

#include <cstring>
#include <cwchar>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/logging.h"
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
                                               ItemAppend append)
    : archive_(archive),
      out_stream_(new OutMemoryStream),
      free_string_(free_string),
      item_callback_(std::move(item_callback)),
      append_(std::move(append)) {
  if (archive_) archive_->AddRef();
  out_stream_->AddRef();
  if (delivery == Delivery::kOnWorker) {
    try {
      worker_ = std::thread(&ArchiveExtractCallback::RunWorker, this);
    } catch (const std::system_error&) {
      // No thread to be had: the items go inline, as slowly but as right.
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
  if (!worker_.joinable()) {
    if (Deliver(current_path_, operation_result, out_stream_->data(), out_stream_->size())) {
      Append(out_stream_->data(), out_stream_->size());
    }
    out_stream_->Reset();
    return S_OK;
  }
  // The worker must be through with the item before this one, whose buffer
  // then takes the next item.
  std::unique_lock<std::mutex> lock(mutex_);
  library_waiting_ = true;
  changed_.wait(lock, [this] { return !handed_; });
  library_waiting_ = false;
  const bool append_previous = handed_kept_;
  out_stream_->SwapData(handed_data_);
  handed_path_ = current_path_;
  handed_result_ = operation_result;
  handed_kept_ = false;
  handed_ = true;
  append_pending_ = append_previous;
  changed_.notify_all();
  lock.unlock();
  // The item before this one, kept by the worker, is appended here while the
  // worker goes on with this one.
  if (append_previous) {
    Append(out_stream_->data(), out_stream_->size());
    lock.lock();
    append_pending_ = false;
    changed_.notify_all();
    lock.unlock();
  }
  out_stream_->Reset();
  return S_OK;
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
    changed_.wait(lock, [this] { return handed_ || finishing_; });
    if (!handed_) return;
    lock.unlock();
    const bool kept = Deliver(handed_path_, handed_result_, handed_data_.data(), handed_data_.size());
    lock.lock();
    // The item before this one may still be being appended by the library.
    changed_.wait(lock, [this] { return !append_pending_; });
    if (kept && !library_waiting_) {
      // The library is still decoding the next item: the worker, idle
      // otherwise, appends this one meanwhile. A library that is already
      // waiting with the next item appends it instead, while the worker goes
      // on with that next item.
      lock.unlock();
      Append(handed_data_.data(), handed_data_.size());
      lock.lock();
    } else {
      handed_kept_ = kept;
    }
    handed_ = false;
    changed_.notify_all();
  }
}

void ArchiveExtractCallback::WaitForAppend() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !append_pending_; });
}

void ArchiveExtractCallback::Finish() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  worker_.join();
  // The last item, when kept, has no next item to be appended beside.
  if (handed_kept_) Append(handed_data_.data(), handed_data_.size());
  handed_kept_ = false;
}

}  // namespace archive_7z
