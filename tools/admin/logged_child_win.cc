/*
 * Runs one child program without a visible window, its stdout and stderr in a log file, and
 * returns its exit code once it has ended. The log and an empty input are opened as inheritable
 * handles, named in an attribute list, and passed to CreateProcessW along with a quoted command
 * line. An empty result means that no exit code was obtained; when CreateProcessW itself fails,
 * the reason is written through the log handle that is already open.
 */
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/text.h"
#include "tools/admin/logged_child.h"

namespace admin {
namespace {

// Closes a handle when it goes away.
struct HandleCloser {
  // unique_ptr skips its deleter only for null, while a failed CreateFileW gives
  // INVALID_HANDLE_VALUE, so that value has to be sorted out here.
  void operator()(void* h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

void NoteInLog(HANDLE log, const std::string& text) {
  DWORD written = 0;
  WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

std::optional<int> RunLogged(const std::vector<std::string>& args, const std::string& log_path) {
  if (args.empty()) return std::nullopt;
  // The TRUE makes the handles opened with it inheritable, which a handle must be to appear in
  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle log(CreateFileW(platform::AsWide(platform::Utf8ToUtf16(log_path).c_str()), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (log.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           0, nullptr));

  // The program in quotation marks (a program's path cannot hold one), each
  // argument quoted so the child's CommandLineToArgvW gives it back whole.
  std::u16string line = u"\"" + platform::Utf8ToUtf16(args[0]) + u"\"";
  for (size_t i = 1; i < args.size(); ++i) line += u" " + platform::QuoteArgument(platform::Utf8ToUtf16(args[i]));
  // CreateProcessW may write into its command line buffer, so it gets this modifiable copy.
  std::wstring writable = platform::Utf16ToWide(line);
  const std::wstring program = platform::Utf16ToWide(platform::Utf8ToUtf16(args[0]));

  // Only the log and the empty input reach the child: several release steps
  // start children at once, and none may hold another's log open.
  HANDLE list[2] = {log.get(), input.get()};
  // When NUL cannot be opened the child still runs: the list then holds the log alone, and
  // hStdInput below is null.
  const DWORD count = input.get() == INVALID_HANDLE_VALUE ? 1 : 2;
  SIZE_T size = 0;
  // This first call is expected to fail; it only stores the number of bytes needed in `size`,
  // which the next lines allocate.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<char[]>(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
  // The attribute keeps a pointer to `list` and does not copy it, so the array must live until
  // DeleteProcThreadAttributeList.
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                                count * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = count == 2 ? input.get() : nullptr;
  startup.StartupInfo.hStdOutput = log.get();
  startup.StartupInfo.hStdError = log.get();
  startup.lpAttributeList = listed ? attributes : nullptr;
  PROCESS_INFORMATION info{};
  // Inheritance must be TRUE for the handle list to work; the list then narrows what is inherited.
  // Giving the program separately spares Windows from having to work it out from the command line.
  const BOOL started = CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE,
                                      listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                                      &startup.StartupInfo, &info);
  // Read before the cleanup below, which could replace the thread's last error.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    NoteInLog(log.get(), "cannot start " + args[0] + ": system error " + std::to_string(error) + "\n");
    return std::nullopt;
  }
  CloseHandle(info.hThread);
  int32_t code = 0;
  // The process handle has to stay open through the wait, so it is closed only afterwards, whether
  // or not the wait succeeded.
  const bool waited = platform::WaitForProcess(info.hProcess, &code);
  platform::CloseProcess(info.hProcess);
  if (!waited) return std::nullopt;
  return code;
}

}  // namespace admin
