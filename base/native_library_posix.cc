/*
 * Wraps the dlopen family so that a null library is accepted throughout: unloading it does nothing
 * and looking up a name gives null.
 */
#include "base/native_library.h"

#include <dlfcn.h>

#include "base/file_path.h"

namespace base {

NativeLibrary LoadNativeLibrary(std::u16string_view path, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
  void* handle = dlopen(ToNative(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle && error) {
    // dlerror clears its message when read, so it is called once and kept.
    const char* reason = dlerror();
    *error = reason ? reason : "unknown error";
  }
  return handle;
}

void UnloadNativeLibrary(NativeLibrary library) {
  if (library) dlclose(library);
}

void* GetFunctionPointerFromNativeLibrary(NativeLibrary library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
}

}  // namespace base
