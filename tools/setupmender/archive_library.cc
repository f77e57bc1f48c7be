/*
 * Loads the archive library and creates handler objects from it. Load resolves the exports, then
 * checks the object layout before CreateHandler can make a virtual call. A failed Load ends with
 * the module and both function pointers null, and CreateHandler then returns an empty reference.
 */
#include "tools/setupmender/archive_library.h"

#include <cstring>

#include "base/file_path.h"

namespace archive_7z {

namespace {

// Module property 0: the layout of the library's IUnknown. 0 means no virtual
// destructor, the layout declared in archive_7z.h.
constexpr PROPID kModulePropInterfaceType = 0;

}  // namespace

ArchiveLibrary::~ArchiveLibrary() { Unload(); }

std::u16string ArchiveLibrary::DefaultPath() {
  return base::JoinPath(base::GetExeDir(), u"7z.dll");
}

ArchiveLibrary::LoadResult ArchiveLibrary::Load(std::u16string_view path) {
  Unload();
  module_ = base::LoadNativeLibrary(path);
  if (!module_) return LoadResult::kNotFound;
  create_object_ = reinterpret_cast<CreateObjectFn>(
      base::GetFunctionPointerFromNativeLibrary(module_, "CreateObject"));
  if (!create_object_) {
    Unload();
    return LoadResult::kNoCreateObject;
  }
  // Must come before the interface check, which needs it to clear the property value.
  sys_free_string_ = StringRelease(module_);
  if (!HasExpectedInterface()) {
    Unload();
    return LoadResult::kUnsupportedInterface;
  }
  return LoadResult::kOk;
}

bool ArchiveLibrary::HasExpectedInterface() const {
  auto get_module_prop = reinterpret_cast<GetModulePropFn>(
      base::GetFunctionPointerFromNativeLibrary(module_, "GetModuleProp"));
  if (!get_module_prop || !sys_free_string_) return false;
  PROPVARIANT value;
  std::memset(&value, 0, sizeof value);
  if (get_module_prop(kModulePropInterfaceType, &value) != S_OK) return false;
  // The type is tested before the union is read: VT_UI4 0 passes, VT_UI4 1 or VT_EMPTY fails.
  bool expected = value.vt == VT_UI4 && value.ulVal == 0;
  PropVariantClear(&value, sys_free_string_);
  return expected;
}

ScopedRef<IInArchive> ArchiveLibrary::CreateHandler(const CLSID& clsid) const {
  ScopedRef<IInArchive> handler;
  if (!create_object_) return handler;
  void* object = nullptr;
  // The object arrives with its reference already taken, so Receive stores it without another
  // AddRef.
  if (create_object_(&clsid, &IID_IInArchive, &object) != S_OK || !object) return handler;
  *handler.Receive() = static_cast<IInArchive*>(object);
  return handler;
}

// Handlers must be released before this runs, since their code lives in the module.
void ArchiveLibrary::Unload() {
  base::UnloadNativeLibrary(module_);
  module_ = nullptr;
  create_object_ = nullptr;
  sys_free_string_ = nullptr;
}

}  // namespace archive_7z
