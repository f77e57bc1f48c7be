// Windows only. Libraries of the system's own, loaded at run time from the
// system folder and nowhere else. The programs import at load time only the
// libraries the system always takes from its own folder (KnownDLLs such as
// kernel32, user32, advapi32, shell32); any other system library loaded by
// name could be replaced by a file of that name in the program's folder,
// where update files are written.
#pragma once

#include <windows.h>

namespace platform {

// Restricts where libraries loaded later by name are looked for to the
// system folder (SetDefaultDllDirectories, looked up at run time: systems
// without it keep their search order) and takes the current folder out of
// the search. A program calls it first thing in main.
void RestrictLibrarySearch();

// The system library `name` (for example L"bcrypt.dll") from the system
// folder: through LOAD_LIBRARY_SEARCH_SYSTEM32, or, where the system does not
// know that flag (Windows 7 without KB2533623 refuses it with
// ERROR_INVALID_PARAMETER), by its full path in GetSystemDirectoryW's
// folder. Null when it cannot be loaded. It stays loaded.
HMODULE LoadSystemLibrary(const wchar_t* name);

// The export `name` of the system library `library` as a function of type
// F, or null.
template <typename F>
F SystemFunction(const wchar_t* library, const char* name) {
  HMODULE module = LoadSystemLibrary(library);
  if (!module) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace platform
