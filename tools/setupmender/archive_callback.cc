#include "tools/setupmender/archive_callback.h"

#include <cstring>
#include <cwchar>
#include <string_view>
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
                                               ItemCallback item_callback)
    : archive_(archive),
      out_stream_(new OutMemoryStream),
      free_string_(free_string),
      item_callback_(std::move(item_callback)) {
  if (archive_) archive_->AddRef();
  out_stream_->AddRef();
}

ArchiveExtractCallback::~ArchiveExtractCallback() {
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
  if (operation_result != 0) {
    LOG(ERROR) << "Extract Error:" << operation_result;
    if (failed_items_++ == 0) first_failed_path_ = current_path_;
  }
  item_callback_(current_path_, out_stream_->data(), static_cast<uint32_t>(out_stream_->size()));
  out_stream_->Reset();
  return S_OK;
}

}  // namespace archive_7z
