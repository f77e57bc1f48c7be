// Children started by StartProcess inherit none of this process's handles.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// handle_probe.exe, built beside this test program, asked about `handle`.
std::u16string ProbeCommand(HANDLE handle) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"handle_probe.exe";
  // The path is quoted because it may hold spaces. The handle goes as a decimal number, which
  // works because an inherited handle has the same value in the child as here.
  const std::wstring line = L"\"" + path + L"\" " + std::to_wstring(reinterpret_cast<uintptr_t>(handle));
  return std::u16string(reinterpret_cast<const char16_t*>(line.c_str()), line.size());
}

DWORD ExitCodeOf(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  // Preset so that a failed call can't be mistaken for one of the probe's two expected answers, 0
  // and 1.
  DWORD code = DWORD(-1);
  GetExitCodeProcess(process, &code);
  return code;
}

TEST(StartProcessWinTest, ChildInheritsNoHandle) {
  // TRUE makes the event inheritable. Without it neither child could receive it, and the check on
  // StartProcess would prove nothing.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const std::u16string command = ProbeCommand(event);

  // The probe does see a handle that is inherited.
  {
    // CreateProcessW may write into its command line, so it gets a copy of its own.
    std::wstring writable(reinterpret_cast<const wchar_t*>(command.c_str()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &info));
    CloseHandle(info.hThread);
    // The probe answers 1 when the handle is open in it and 0 when it isn't.
    EXPECT_EQ(ExitCodeOf(info.hProcess), 1u);
    CloseHandle(info.hProcess);
  }

  uint32_t error = 0;
  std::optional<void*> process = StartProcess(command, false, &error);
  ASSERT_TRUE(process) << error;
  EXPECT_EQ(ExitCodeOf(*process), 0u) << "the child holds this process's inheritable event";
  CloseProcess(*process);
  CloseHandle(event);
}

}  // namespace
}  // namespace platform
