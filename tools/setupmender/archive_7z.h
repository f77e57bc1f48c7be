// The boundary with the archive library "7z.dll": its COM-style interfaces,
// the identifiers, PROPVARIANT, the reference-count base shared by every object
// we hand to the library, and the three streams we hand to it.
//
// The tables are declared here from the library's published interface layout:
// every object starts with a pointer to its operation table, whose first three
// slots are QueryInterface, AddRef and Release. Both the Linux and the Windows
// library give IUnknown no virtual destructor (the library host checks this
// when it loads the library), so none is declared here either.
#pragma once

#include <cstdint>
#include <vector>

#include "base/file.h"

// The calling convention of the library's operations and exports: COM's
// __stdcall on Windows (on x64 the one convention there is, named so that the
// declarations say what the library expects), the default elsewhere.
#ifdef _WIN32
#define ARCHIVE_7Z_CALL __stdcall
#else
#define ARCHIVE_7Z_CALL
#endif

namespace archive_7z {

using HRESULT = int32_t;
using ULONG = uint32_t;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
// A library string: a NUL-terminated wchar_t string owned by the library. On
// Windows an OLE BSTR (16-bit text, allocated by oleaut32); on Linux the
// library's own 32-bit wchar_t string.
using BSTR = wchar_t*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
using IID = GUID;
using CLSID = GUID;

bool operator==(const GUID& a, const GUID& b);

extern const IID IID_IUnknown;
extern const IID IID_ISequentialInStream;
extern const IID IID_ISequentialOutStream;
extern const IID IID_IInStream;
extern const IID IID_IOutStream;
extern const IID IID_IProgress;
extern const IID IID_IArchiveExtractCallback;
extern const IID IID_IInArchive;
extern const CLSID CLSID_NsisHandler;
extern const CLSID CLSID_ZipHandler;

// Value types of PROPVARIANT used here.
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_UI4 = 19;

// Item property: the item's path inside the archive.
inline constexpr PROPID kpidPath = 3;

// A value the library fills in. The library copies whole values into the
// caller's PROPVARIANT, so it must be as large as the library's: Windows'
// PROPVARIANT also holds counted arrays (a 32-bit count and a pointer), which
// make it 24 bytes on x64. The Linux library's has no such member and is 16
// bytes; the larger value serves both.
struct PROPVARIANT {
  VARTYPE vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    uint32_t ulVal;
    uint64_t uhVal;
    BSTR bstrVal;
    struct {
      uint32_t count;
      void* elements;
    } counted;
  };
};
static_assert(sizeof(PROPVARIANT) == 8 + 2 * sizeof(void*),
              "PROPVARIANT as large as Windows' own");

// Releases a library string: oleaut32's SysFreeString on Windows, the
// library's export of that name on Linux.
using SysFreeStringFn = void(ARCHIVE_7Z_CALL*)(BSTR);

// Frees the value's string when it holds one and leaves the value empty.
void PropVariantClear(PROPVARIANT* value, SysFreeStringFn free_string);

struct IUnknown {
  virtual HRESULT ARCHIVE_7Z_CALL QueryInterface(const IID* iid, void** object) = 0;
  virtual ULONG ARCHIVE_7Z_CALL AddRef() = 0;
  virtual ULONG ARCHIVE_7Z_CALL Release() = 0;
};

struct ISequentialInStream : IUnknown {
  virtual HRESULT ARCHIVE_7Z_CALL Read(void* data, uint32_t size, uint32_t* processed) = 0;
};

struct IInStream : ISequentialInStream {
  virtual HRESULT ARCHIVE_7Z_CALL Seek(int64_t offset, uint32_t origin, uint64_t* new_position) = 0;
};

struct ISequentialOutStream : IUnknown {
  virtual HRESULT ARCHIVE_7Z_CALL Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};

struct IOutStream : ISequentialOutStream {
  virtual HRESULT ARCHIVE_7Z_CALL Seek(int64_t offset, uint32_t origin, uint64_t* new_position) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL SetSize(uint64_t new_size) = 0;
};

struct IProgress : IUnknown {
  virtual HRESULT ARCHIVE_7Z_CALL SetTotal(uint64_t total) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL SetCompleted(const uint64_t* completed) = 0;
};

struct IArchiveExtractCallback : IProgress {
  virtual HRESULT ARCHIVE_7Z_CALL GetStream(uint32_t index, ISequentialOutStream** out_stream,
                            int32_t extract_mode) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL PrepareOperation(int32_t extract_mode) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL SetOperationResult(int32_t operation_result) = 0;
};

// The library's handler interface, in its slot order. Only Open, GetProperty
// and Extract are called; the other slots are declared to keep the layout.
struct IInArchive : IUnknown {
  virtual HRESULT ARCHIVE_7Z_CALL Open(IInStream* stream, const uint64_t* max_check_start_position,
                       IUnknown* open_callback) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL Close() = 0;
  virtual HRESULT ARCHIVE_7Z_CALL GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL GetProperty(uint32_t index, PROPID prop_id, PROPVARIANT* value) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL Extract(const uint32_t* indices, uint32_t count, int32_t test_mode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL GetArchiveProperty(PROPID prop_id, PROPVARIANT* value) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL GetPropertyInfo(uint32_t index, BSTR* name, PROPID* prop_id,
                                  VARTYPE* var_type) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT ARCHIVE_7Z_CALL GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* prop_id,
                                         VARTYPE* var_type) = 0;
};

// The result for a failed stream operation, from the thread's last system
// error e: 0 gives E_FAIL, a positive e 0x80070000 | (e & 0xFFFF), a negative
// e itself.
HRESULT LastErrorResult();

// The reference count of every object handed to the library. A plain counter:
// the library calls it from one thread. The object's table supplies AddRef
// and Release by forwarding here; the last Release destroys the object.
class CMyUnknownImp {
 public:
  virtual ~CMyUnknownImp() = default;

 protected:
  ULONG AddRefImp() { return ++ref_count_; }
  ULONG ReleaseImp() {
    if (--ref_count_ != 0) return ref_count_;
    delete this;
    return 0;
  }
  // The common QueryInterface: IUnknown or the class's one interface `own`.
  HRESULT QueryInterfaceImp(const IID* iid, void** object, const IID& own, IUnknown* self);

 private:
  ULONG ref_count_ = 0;
};

// Reads an installer on disk. The file is opened by the creator through
// file(); destroying the stream closes it.
class InFileStream final : public IInStream, public CMyUnknownImp {
 public:
  InFileStream() = default;
  base::File& file() { return file_; }

  HRESULT ARCHIVE_7Z_CALL QueryInterface(const IID* iid, void** object) override;
  ULONG ARCHIVE_7Z_CALL AddRef() override { return AddRefImp(); }
  ULONG ARCHIVE_7Z_CALL Release() override { return ReleaseImp(); }
  HRESULT ARCHIVE_7Z_CALL Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT ARCHIVE_7Z_CALL Seek(int64_t offset, uint32_t origin, uint64_t* new_position) override;

 private:
  base::File file_;
};

// Reads a nested archive from its own copy of the bytes.
class InMemoryStream final : public IInStream, public CMyUnknownImp {
 public:
  InMemoryStream(const uint8_t* data, size_t size) : data_(data, data + size) {}

  HRESULT ARCHIVE_7Z_CALL QueryInterface(const IID* iid, void** object) override;
  ULONG ARCHIVE_7Z_CALL AddRef() override { return AddRefImp(); }
  ULONG ARCHIVE_7Z_CALL Release() override { return ReleaseImp(); }
  HRESULT ARCHIVE_7Z_CALL Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT ARCHIVE_7Z_CALL Seek(int64_t offset, uint32_t origin, uint64_t* new_position) override;

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// The growing buffer one item is extracted into.
// The buffer an output stream writes an item into, on malloc and realloc: a
// large buffer grows by moving its pages (the C library remaps them) rather
// than by copying into a new block beside the old one, so growing leaves
// neither a copy nor freed blocks behind, and a buffer takes about the memory
// of the largest item it has held. Not copyable; swapped whole.
class ItemBuffer {
 public:
  ItemBuffer() = default;
  ~ItemBuffer();
  ItemBuffer(const ItemBuffer&) = delete;
  ItemBuffer& operator=(const ItemBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  // Sets the size, keeping the bytes before it; bytes added are zero unless
  // `zero_fill` is false (the caller then writes them). The capacity grows
  // geometrically and never shrinks. False when memory runs out, the buffer
  // then unchanged.
  bool Resize(size_t size, bool zero_fill = true);
  void Clear() { size_ = 0; }
  void Swap(ItemBuffer& other) noexcept;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class OutMemoryStream final : public IOutStream, public CMyUnknownImp {
 public:
  OutMemoryStream() = default;

  HRESULT ARCHIVE_7Z_CALL QueryInterface(const IID* iid, void** object) override;
  ULONG ARCHIVE_7Z_CALL AddRef() override { return AddRefImp(); }
  ULONG ARCHIVE_7Z_CALL Release() override { return ReleaseImp(); }
  HRESULT ARCHIVE_7Z_CALL Write(const void* data, uint32_t size, uint32_t* processed) override;
  HRESULT ARCHIVE_7Z_CALL Seek(int64_t offset, uint32_t origin, uint64_t* new_position) override;
  HRESULT ARCHIVE_7Z_CALL SetSize(uint64_t new_size) override;

  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  int64_t position() const { return position_; }
  // Empties the stream for the next item; the buffer keeps its capacity.
  void Reset();
  // Exchanges the stream's data with `other`, as they are, and moves to
  // position 0.
  void SwapData(ItemBuffer& other);

 private:
  ItemBuffer data_;
  int64_t position_ = 0;
};

}  // namespace archive_7z
