// Loading the archive library and other components at run time:
// LoadLibraryExW / LoadLibraryW on Windows, dlopen on POSIX.
#pragma once

#include <string>
#include <string_view>

namespace base {

// An HMODULE on Windows, a dlopen handle on POSIX.
using NativeLibrary = void*;

// Loads the library at `path`; null on failure, with the loader's reason in
// `error` when given (on Windows the system's text and the error code).
// On Windows the library's own dependencies are looked for in its folder and
// the system's folders (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS); where the system cannot do that, the
// library's folder is the current one while it loads.
NativeLibrary LoadNativeLibrary(std::u16string_view path, std::string* error = nullptr);
void UnloadNativeLibrary(NativeLibrary library);
void* GetFunctionPointerFromNativeLibrary(NativeLibrary library, const char* name);

}  // namespace base
