// The extract callback handed to a handler's Extract: every item is extracted
// into one in-memory buffer and, once the library reports it finished, handed
// with its path to an item callback; then the buffer is emptied for the next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/setupmender/archive_7z.h"

namespace archive_7z {

// Receives one finished item: its path (backslash-separated), its bytes and
// their count. The bytes are valid only during the call.
using ItemCallback =
    std::function<bool(const std::u16string& path, const uint8_t* data, uint32_t size)>;

class ArchiveExtractCallback final : public IArchiveExtractCallback, public CMyUnknownImp {
 public:
  // `free_string` releases the path strings the handler returns.
  ArchiveExtractCallback(IInArchive* archive, SysFreeStringFn free_string,
                         ItemCallback item_callback);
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
};

}  // namespace archive_7z
