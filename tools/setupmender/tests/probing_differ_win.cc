// A differ "courgette.exe" that, instead of applying the patch, tries what
// another program could do to the old bin the tool has just checked: open it
// for writing, and open it for deleting (as a rename or deletion does). It
// writes the Windows error codes it got ("write=32 delete=32", 0 for an open
// that worked) into "probe.txt" beside itself and ends with exit code 1.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

DWORD TryOpen(const wchar_t* path, DWORD access) {
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 5) return 2;
  const std::string text = "write=" + std::to_string(TryOpen(argv[2], GENERIC_WRITE)) +
                           " delete=" + std::to_string(TryOpen(argv[2], DELETE));
  wchar_t self[MAX_PATH];
  std::wstring record(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  record = record.substr(0, record.find_last_of(L'\\') + 1) + L"probe.txt";
  HANDLE out = CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(out, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(out);
  return 1;
}
