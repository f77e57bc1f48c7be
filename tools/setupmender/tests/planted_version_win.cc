// A "version.dll" another program planted in the tool folder: it passes the
// version functions on to the system's own library, and on loading writes
// "planted_dll_ran.txt" beside itself, which the tool must never let happen.
#include <windows.h>

#include <string>

namespace {

HMODULE g_self = nullptr;

// The system's version.dll by its full path: by name, the loader may hand
// back this library itself.
HMODULE System() {
  static HMODULE module = [] {
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    HMODULE m = LoadLibraryW((std::wstring(folder, n) + L"\\version.dll").c_str());
    return m == g_self ? nullptr : m;
  }();
  return module;
}

template <typename F>
F Real(const char* name) {
  HMODULE system = System();
  return system ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(system, name))) : nullptr;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  g_self = instance;
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
  std::wstring record(path, n);
  record = record.substr(0, record.find_last_of(L'\\') + 1) + L"planted_dll_ran.txt";
  HANDLE file = CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}

__declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  const auto real = Real<DWORD(WINAPI*)(LPCWSTR, LPDWORD)>("GetFileVersionInfoSizeW");
  return real ? real(file, handle) : 0;
}

__declspec(dllexport) BOOL WINAPI GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) {
  const auto real = Real<BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID)>("GetFileVersionInfoW");
  return real ? real(file, handle, size, data) : FALSE;
}

__declspec(dllexport) BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT length) {
  const auto real = Real<BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT)>("VerQueryValueW");
  return real ? real(block, sub_block, value, length) : FALSE;
}

}  // extern "C"
