// The child the process tests start on Windows. It reports how it was started
// into the file named by --report= (UTF-8, one "key=value" line each):
//   command_line=  the command line as the system handed it over
//   arg=           each argument after the program, as CommandLineToArgvW splits it
//   extra=         the value of --extra= as the kit's command line object reads it
//   show=          the window state it was asked for (STARTF_USESHOWWINDOW), or "none"
//   handle=        with --handle=HEX: "set" when that handle value is an event
//                  here that it could set (the parent's, if inherited), "not
//                  set" otherwise (another object may have that value here)
// then writes --out= to its standard output and ends with --exit= (C notation;
// 0 without it).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "base/command_line.h"
#include "platform/text.h"

namespace {

std::string Utf8(const wchar_t* text) { return platform::Utf16ToUtf8(platform::AsUtf16(text)); }

std::string Value(const base::CommandLine& command_line, const char* name) {
  return platform::Utf16ToUtf8(command_line.GetSwitchValue(name));
}

}  // namespace

int main(int argc, char** argv) {
  base::CommandLine::Init(argc, argv);
  const base::CommandLine& command_line = base::CommandLine::ForCurrentProcess();

  std::string report = "command_line=" + Utf8(GetCommandLineW()) + "\n";
  int count = 0;
  if (wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) report += "arg=" + Utf8(args[i]) + "\n";
    LocalFree(args);
  }
  report += "extra=" + Value(command_line, "extra") + "\n";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  report += "show=" + ((startup.dwFlags & STARTF_USESHOWWINDOW) ? std::to_string(startup.wShowWindow)
                                                                 : std::string("none")) + "\n";
  if (const std::string handle = Value(command_line, "handle"); !handle.empty()) {
    HANDLE h = reinterpret_cast<HANDLE>(std::strtoull(handle.c_str(), nullptr, 16));
    report += std::string("handle=") + (SetEvent(h) ? "set" : "not set") + "\n";
  }

  const std::u16string report_path = command_line.GetSwitchValue("report");
  if (!report_path.empty()) {
    HANDLE file = CreateFileW(platform::Utf16ToWide(report_path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 100;
    DWORD written = 0;
    WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    CloseHandle(file);
  }
  if (const std::string out = Value(command_line, "out"); !out.empty()) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
              nullptr);
  }
  const std::string exit_code = Value(command_line, "exit");
  ExitProcess(static_cast<UINT>(std::strtoul(exit_code.c_str(), nullptr, 0)));
}
