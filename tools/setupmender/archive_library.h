// Hosting the archive library "7z.dll": loading it from the tool's folder,
// checking that its object layout is the one archive_7z.h declares, creating
// its NSIS and ZIP handlers, and releasing its strings. Where the string
// release comes from differs between the builds (archive_library_posix.cc,
// archive_library_win.cc); the rest is shared.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/native_library.h"
#include "tools/setupmender/archive_7z.h"

namespace archive_7z {

// Holds one reference on a library object and releases it when it goes away.
template <class T>
class ScopedRef {
 public:
  ScopedRef() = default;
  // Takes a new reference on `object`.
  explicit ScopedRef(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  ~ScopedRef() { reset(); }
  ScopedRef(ScopedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ScopedRef& operator=(ScopedRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ScopedRef(const ScopedRef&) = delete;
  ScopedRef& operator=(const ScopedRef&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }
  // For an out parameter that hands over a reference already taken.
  T** Receive() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

class ArchiveLibrary {
 public:
  enum class LoadResult {
    kOk,
    kNotFound,              // the module did not load
    kNoCreateObject,        // it exports no CreateObject
    kUnsupportedInterface,  // its objects are not laid out as declared here
  };

  ArchiveLibrary() = default;
  ~ArchiveLibrary();
  ArchiveLibrary(const ArchiveLibrary&) = delete;
  ArchiveLibrary& operator=(const ArchiveLibrary&) = delete;

  // The library in the folder of the running executable.
  static std::u16string DefaultPath();

  // Loads the library at `path`. Anything but kOk leaves the library unloaded.
  LoadResult Load(std::u16string_view path);

  // Creates a handler object of class `clsid`; null when the library refuses.
  ScopedRef<IInArchive> CreateHandler(const CLSID& clsid) const;

  // Frees a value that the library filled in.
  void ClearValue(PROPVARIANT* value) const { PropVariantClear(value, sys_free_string_); }
  SysFreeStringFn sys_free_string() const { return sys_free_string_; }

 private:
  using CreateObjectFn = HRESULT(ARCHIVE_7Z_CALL*)(const GUID* clsid, const GUID* iid,
                                                   void** object);
  using GetModulePropFn = HRESULT(ARCHIVE_7Z_CALL*)(PROPID prop_id, PROPVARIANT* value);

  // The release of the strings `module` hands out: oleaut32's SysFreeString on
  // Windows, where the library's strings are OLE BSTRs; the library's own
  // export "SysFreeString" on Linux, where it allocates them itself. Null when
  // there is none.
  static SysFreeStringFn StringRelease(base::NativeLibrary module);

  // True when the library states that its IUnknown has no virtual destructor
  // (module property 0 is VT_UI4 0) and exports its string release.
  bool HasExpectedInterface() const;
  void Unload();

  base::NativeLibrary module_ = nullptr;
  CreateObjectFn create_object_ = nullptr;
  SysFreeStringFn sys_free_string_ = nullptr;
};

}  // namespace archive_7z
