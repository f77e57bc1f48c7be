// The entry point on Windows: the process's full command-line text
// (GetCommandLineW), split by CommandLineToArgvW. The C runtime's argv is in
// the ANSI code page and would lose every character outside it.
#include <string>
#include <vector>

#include "base/command_line.h"
#include "platform/system_library.h"
#include "platform/text.h"
#include "tools/setupmender/setupmender_main.h"

#include <windows.h>
#include <shellapi.h>

int main() {
  // Before anything can load a library by name.
  platform::RestrictLibrarySearch();
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide && i < count; ++i) {
    args.push_back(platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(wide[i])));
  }
  LocalFree(wide);
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  base::CommandLine::Init(static_cast<int>(argv.size()), argv.data());
  return setupmender::Dispatch(base::CommandLine::ForCurrentProcess());
}
