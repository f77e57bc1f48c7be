#include "base/native_library.h"

#include <windows.h>

#include <string>

#include "base/file_path.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace base {
namespace {

// The folder part of a library path ("C:\tool" for "C:\tool\7z.dll"); empty
// when the path names no folder.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  if (slash > 0 && path[slash - 1] == L':') return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// Where the system can restrict the search for the library's own
// dependencies to its folder and the system's folders, it does so. Otherwise
// the library's folder is made the current one while it loads (the older
// systems search the current folder right after the program's own), and the
// earlier current folder is restored.
HMODULE Load(const std::wstring& path) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  if (kernel32 && GetProcAddress(kernel32, "AddDllDirectory")) {
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module) return module;
  }
  const DWORD saved_length = GetCurrentDirectoryW(0, nullptr);
  std::wstring saved(saved_length, L'\0');
  saved.resize(saved_length ? GetCurrentDirectoryW(saved_length, saved.data()) : 0);
  const std::wstring folder = FolderOf(path);
  const bool switched = !folder.empty() && !saved.empty() && SetCurrentDirectoryW(folder.c_str());
  HMODULE module = LoadLibraryW(path.c_str());
  const DWORD error = GetLastError();
  if (switched) SetCurrentDirectoryW(saved.c_str());
  SetLastError(error);
  return module;
}

}  // namespace

NativeLibrary LoadNativeLibrary(std::u16string_view path, std::string* error) {
  HMODULE module = Load(ToNative(path));
  if (!module && error) {
    const uint32_t code = GetLastError();
    std::string text = platform::Utf16ToUtf8(platform::WinErrorText(code));
    *error = (text.empty() ? std::string("error") : text) + " (" + std::to_string(code) + ")";
  }
  return reinterpret_cast<NativeLibrary>(module);
}

void UnloadNativeLibrary(NativeLibrary library) {
  if (library) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

void* GetFunctionPointerFromNativeLibrary(NativeLibrary library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

}  // namespace base
