#include "platform/process.h"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

bool HasFolder(std::u16string_view program) {
  return program.find_first_of(u"\\/:") != std::u16string_view::npos;
}

// CreateProcessW starts a batch file through cmd.exe, which would read the
// rest of the command line as shell text ("&", "|", "%...%").
bool IsBatchFile(std::wstring_view program) {
  if (program.size() < 4) return false;
  std::wstring_view ext = program.substr(program.size() - 4);
  return CompareStringOrdinal(ext.data(), 4, L".bat", 4, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(ext.data(), 4, L".cmd", 4, TRUE) == CSTR_EQUAL;
}

// The program to start: the command line's first argument, or for a bare
// name the file SearchPathW finds for it on PATH. The system's own search
// (lpApplicationName null) would also try the current and system folders and,
// for an unquoted path with blanks, each blank-cut prefix of it.
std::optional<std::wstring> ProgramPath(std::u16string_view command_line, uint32_t* error) {
  *error = kErrorFileNotFound;
  std::vector<std::u16string> args = SplitCommandLine(command_line);
  if (args.empty() || args[0].empty()) return std::nullopt;
  if (args[0].find(u'\0') != std::u16string::npos) {
    *error = kErrorInvalidParameter;
    return std::nullopt;
  }
  std::wstring program = Utf16ToWide(args[0]);
  if (HasFolder(args[0])) return program;
  const DWORD path_length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_length == 0) return std::nullopt;
  std::wstring search(path_length, L'\0');
  search.resize(GetEnvironmentVariableW(L"PATH", search.data(), path_length));
  for (DWORD size = MAX_PATH;;) {
    std::wstring found(size, L'\0');
    DWORD n = SearchPathW(search.c_str(), program.c_str(), L".exe", size, found.data(), nullptr);
    if (n == 0) {
      *error = GetLastError();
      return std::nullopt;
    }
    if (n < size) {
      found.resize(n);
      return found;
    }
    size = n;
  }
}

}  // namespace

std::optional<void*> StartProcess(std::u16string_view command_line, bool hidden, uint32_t* error) {
  std::optional<std::wstring> program = ProgramPath(command_line, error);
  if (!program) return std::nullopt;
  if (IsBatchFile(*program)) {
    *error = kErrorBadExeFormat;
    return std::nullopt;
  }
  const std::wstring line = Utf16ToWide(command_line);
  if (line.find(L'\0') != std::wstring::npos) {
    *error = kErrorInvalidParameter;
    return std::nullopt;
  }

  // No handle is inherited. A console child still shares this process's
  // console, and the system itself gives it its standard handles.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (hidden) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line.
  std::wstring writable = line;
  const BOOL started = CreateProcessW(program->c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &info);
  if (!started) {
    *error = GetLastError();
    return std::nullopt;
  }
  CloseHandle(info.hThread);
  *error = kErrorSuccess;
  return info.hProcess;
}

bool WaitForProcess(void* process, int32_t* exit_code) {
  if (!process) return false;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return false;
  *exit_code = static_cast<int32_t>(code);
  return true;
}

void CloseProcess(void* process) {
  if (process) CloseHandle(process);
}

}  // namespace platform
