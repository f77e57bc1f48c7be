#include "tools/setupmender/archive_7z.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/win_error.h"

namespace archive_7z {

bool operator==(const GUID& a, const GUID& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// The library's interface IDs are {23170F69-40C1-278A-0000-00GG00II0000}
// (group GG, interface II); its handler class IDs are
// {23170F69-40C1-278A-1000-000110FF0000} (format FF).
#define ARCHIVE_7Z_IID(group, id)                                                 \
  {                                                                               \
    0x23170F69, 0x40C1, 0x278A, { 0x00, 0x00, 0x00, group, 0x00, id, 0x00, 0x00 } \
  }

const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ISequentialInStream = ARCHIVE_7Z_IID(0x03, 0x01);
const IID IID_ISequentialOutStream = ARCHIVE_7Z_IID(0x03, 0x02);
const IID IID_IInStream = ARCHIVE_7Z_IID(0x03, 0x03);
const IID IID_IOutStream = ARCHIVE_7Z_IID(0x03, 0x04);
const IID IID_IProgress = ARCHIVE_7Z_IID(0x00, 0x05);
const IID IID_IArchiveExtractCallback = ARCHIVE_7Z_IID(0x06, 0x20);
const IID IID_IInArchive = ARCHIVE_7Z_IID(0x06, 0x60);
const CLSID CLSID_NsisHandler = {
    0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x09, 0x00, 0x00}};
const CLSID CLSID_ZipHandler = {
    0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x01, 0x00, 0x00}};

#undef ARCHIVE_7Z_IID

namespace {

constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
// HRESULT of ERROR_NEGATIVE_SEEK: a seek before the start of the data.
constexpr HRESULT kNegativeSeek = static_cast<HRESULT>(0x80070083u);
// An item is handed on with a 32-bit size, so an output stream never grows past it.
constexpr uint64_t kMaxOutSize = std::numeric_limits<uint32_t>::max();

// The new position of a memory stream, or false when it would overflow or
// lie before the start of the data.
bool NewMemoryPosition(int64_t position, size_t length, int64_t offset, uint32_t origin,
                       int64_t* out) {
  int64_t base = origin == 0 ? 0 : origin == 1 ? position : static_cast<int64_t>(length);
  int64_t result = 0;
  if (__builtin_add_overflow(base, offset, &result) || result < 0) return false;
  *out = result;
  return true;
}

HRESULT SeekMemory(int64_t* position, size_t length, int64_t offset, uint32_t origin,
                   uint64_t* new_position) {
  if (origin > 2) return STG_E_INVALIDFUNCTION;
  int64_t moved = 0;
  if (!NewMemoryPosition(*position, length, offset, origin, &moved)) return kNegativeSeek;
  *position = moved;
  if (new_position) *new_position = static_cast<uint64_t>(moved);
  return S_OK;
}

}  // namespace

void PropVariantClear(PROPVARIANT* value, SysFreeStringFn free_string) {
  if (value->vt == VT_BSTR && value->bstrVal && free_string) free_string(value->bstrVal);
  std::memset(value, 0, sizeof *value);
}

HRESULT LastErrorResult() {
  // The thread's last system error in its Windows form (errno translated on
  // POSIX).
  int32_t e = static_cast<int32_t>(platform::LastWinError());
  if (e == 0) return E_FAIL;
  if (e < 0) return e;
  return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu));
}

HRESULT CMyUnknownImp::QueryInterfaceImp(const IID* iid, void** object, const IID& own, IUnknown* self) {
  *object = nullptr;
  if (*iid == IID_IUnknown || *iid == own) {
    *object = self;
    AddRefImp();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// ---------------------------------------------------------------- InFileStream

HRESULT ARCHIVE_7Z_CALL InFileStream::QueryInterface(const IID* iid, void** object) {
  return QueryInterfaceImp(iid, object, IID_IInStream, static_cast<IInStream*>(this));
}

HRESULT ARCHIVE_7Z_CALL InFileStream::Read(void* data, uint32_t size, uint32_t* processed) {
  // The kit reads with an int count; larger requests are served in part.
  int want = static_cast<int>(std::min<uint32_t>(size, std::numeric_limits<int>::max()));
  if (processed) *processed = 0;
  platform::ClearLastError();
  int count = file_.ReadAtCurrentPos(static_cast<char*>(data), want);
  if (count < 0) return LastErrorResult();
  // At the end of the file the count is 0: the library's handlers take a
  // successful read of zero bytes as the end of the data.
  if (processed) *processed = static_cast<uint32_t>(count);
  return S_OK;
}

HRESULT ARCHIVE_7Z_CALL InFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* new_position) {
  if (origin > 2) return STG_E_INVALIDFUNCTION;
  static constexpr base::File::Whence kWhence[] = {base::File::FROM_BEGIN, base::File::FROM_CURRENT,
                                                   base::File::FROM_END};
  platform::ClearLastError();
  int64_t position = file_.Seek(kWhence[origin], offset);
  if (position < 0) return LastErrorResult();
  if (new_position) *new_position = static_cast<uint64_t>(position);
  return S_OK;
}

// -------------------------------------------------------------- InMemoryStream

HRESULT ARCHIVE_7Z_CALL InMemoryStream::QueryInterface(const IID* iid, void** object) {
  return QueryInterfaceImp(iid, object, IID_IInStream, static_cast<IInStream*>(this));
}

HRESULT ARCHIVE_7Z_CALL InMemoryStream::Read(void* data, uint32_t size, uint32_t* processed) {
  const size_t length = data_.size();
  if (processed) *processed = 0;
  // At or past the end (or for a request of zero bytes) nothing is read and
  // the read succeeds: the library's handlers take that as the end of the
  // data. Failing instead makes the ZIP handler refuse every archive.
  if (position_ < 0 || static_cast<uint64_t>(position_) >= length) return S_OK;
  size_t count = std::min<size_t>(size, length - static_cast<size_t>(position_));
  std::memcpy(data, data_.data() + position_, count);
  position_ += static_cast<int64_t>(count);
  if (processed) *processed = static_cast<uint32_t>(count);
  return S_OK;
}

HRESULT ARCHIVE_7Z_CALL InMemoryStream::Seek(int64_t offset, uint32_t origin, uint64_t* new_position) {
  return SeekMemory(&position_, data_.size(), offset, origin, new_position);
}

// ------------------------------------------------------------- OutMemoryStream

HRESULT ARCHIVE_7Z_CALL OutMemoryStream::QueryInterface(const IID* iid, void** object) {
  return QueryInterfaceImp(iid, object, IID_IOutStream, static_cast<IOutStream*>(this));
}

HRESULT ARCHIVE_7Z_CALL OutMemoryStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  const uint64_t end = static_cast<uint64_t>(position_) + size;
  if (end > kMaxOutSize) return E_OUTOFMEMORY;
  const size_t old_size = data_.size();
  if (end > old_size) {
    // Only a gap between the old end and the position is zeroed; the rest
    // is written at once.
    if (!data_.Resize(static_cast<size_t>(end), /*zero_fill=*/false)) return E_OUTOFMEMORY;
    if (static_cast<uint64_t>(position_) > old_size) {
      std::memset(data_.data() + old_size, 0, static_cast<size_t>(position_) - old_size);
    }
  }
  if (size) std::memcpy(data_.data() + position_, data, size);
  position_ = static_cast<int64_t>(end);
  if (processed) *processed = size;
  return S_OK;
}

HRESULT ARCHIVE_7Z_CALL OutMemoryStream::Seek(int64_t offset, uint32_t origin, uint64_t* new_position) {
  return SeekMemory(&position_, data_.size(), offset, origin, new_position);
}

HRESULT ARCHIVE_7Z_CALL OutMemoryStream::SetSize(uint64_t new_size) {
  return data_.Resize(static_cast<uint32_t>(new_size)) ? S_OK : E_OUTOFMEMORY;
}

void OutMemoryStream::Reset() {
  data_.Clear();
  position_ = 0;
}

void OutMemoryStream::SwapData(ItemBuffer& other) {
  data_.Swap(other);
  position_ = 0;
}

// ------------------------------------------------------------------ ItemBuffer

ItemBuffer::~ItemBuffer() { std::free(data_); }

bool ItemBuffer::Resize(size_t size, bool zero_fill) {
  if (size > capacity_) {
    const size_t capacity = std::max(size, capacity_ * 2);
    void* grown = std::realloc(data_, capacity);
    if (!grown) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
  }
  if (zero_fill && size > size_) std::memset(data_ + size_, 0, size - size_);
  size_ = size;
  return true;
}

void ItemBuffer::Swap(ItemBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

}  // namespace archive_7z
