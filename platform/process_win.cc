#include "platform/process.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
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

// Inheritable copies of this process's standard handles, closed when it goes
// away. Only these reach the child.
class StandardHandles {
 public:
  StandardHandles() {
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE h = GetStdHandle(ids[i]);
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      HANDLE copy = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        handles_[i] = copy;
        list_.push_back(copy);
      }
    }
  }
  ~StandardHandles() {
    for (HANDLE h : handles_) {
      if (h) CloseHandle(h);
    }
  }
  StandardHandles(const StandardHandles&) = delete;
  StandardHandles& operator=(const StandardHandles&) = delete;

  HANDLE input() const { return handles_[0]; }
  HANDLE output() const { return handles_[1]; }
  HANDLE error() const { return handles_[2]; }
  std::vector<HANDLE>& list() { return list_; }

 private:
  HANDLE handles_[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> list_;
};

// A thread attribute list that limits inheritance to `handles`.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles) {
    if (handles.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      storage_.reset();
      return;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      storage_.reset();
      return;
    }
    list_ = list;
  }
  ~HandleListAttribute() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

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

  StandardHandles standard;
  HandleListAttribute attribute(standard.list());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.input();
  startup.StartupInfo.hStdOutput = standard.output();
  startup.StartupInfo.hStdError = standard.error();
  if (hidden) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  DWORD flags = 0;
  if (attribute.get()) {
    startup.lpAttributeList = attribute.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  const BOOL inherit = !standard.list().empty();
  auto start = [&](DWORD creation_flags) {
    // CreateProcessW may write into the command line: each try gets a copy.
    std::wstring writable = line;
    startup.StartupInfo.cb = (creation_flags & EXTENDED_STARTUPINFO_PRESENT)
                                 ? sizeof startup
                                 : sizeof startup.StartupInfo;
    return CreateProcessW(program->c_str(), writable.data(), nullptr, nullptr, inherit,
                          creation_flags, nullptr, nullptr, &startup.StartupInfo, &info);
  };
  BOOL started = start(flags);
  if (!started && attribute.get() && GetLastError() == ERROR_INVALID_PARAMETER) {
    // Windows 7 refuses console handles in the list; the standard handles
    // then go with plain inheritance.
    started = start(flags & ~DWORD{EXTENDED_STARTUPINFO_PRESENT});
  }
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
