// The entry point on Windows: the process's full command-line text
// (GetCommandLineW), split by the CommandLineToArgvW rules. The C runtime's
// argv is in the ANSI code page and would lose every character outside it.
// The split is the platform layer's own: shell32 would bring user32 and
// more along at load time.
#include <string>
#include <vector>

#include "base/command_line.h"
#include "platform/process.h"
#include "platform/system_library.h"
#include "platform/text.h"
#include "tools/setupmender/setupmender_main.h"

#include <windows.h>

int main() {
  // Before anything can load a library by name.
  platform::RestrictLibrarySearch();
  std::vector<std::string> args;
  for (const std::u16string& arg : platform::SplitCommandLine(platform::AsUtf16(GetCommandLineW()))) {
    args.push_back(platform::Utf16ToUtf8(arg));
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  base::CommandLine::Init(static_cast<int>(argv.size()), argv.data());
  return setupmender::Dispatch(base::CommandLine::ForCurrentProcess());
}
