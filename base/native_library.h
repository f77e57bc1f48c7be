// Loading the archive library and other components at run time.
#pragma once

#include <string>
#include <string_view>

namespace base {

using NativeLibrary = void*;

// Loads the library at `path`; null on failure, with the loader's reason in
// `error` when given.
NativeLibrary LoadNativeLibrary(std::u16string_view path, std::string* error = nullptr);
void UnloadNativeLibrary(NativeLibrary library);
void* GetFunctionPointerFromNativeLibrary(NativeLibrary library, const char* name);

}  // namespace base
