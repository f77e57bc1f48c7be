// The entry point on Windows: the arguments from the process's command-line
// text (GetCommandLineW split by the CommandLineToArgvW rules) as UTF-8, since the C
// runtime's argv is in the ANSI code page and would lose every character
// outside it. Output streams are binary, so the commands write the same bytes
// as on POSIX (UTF-8 text, "\n" line ends) for the scripts that read them.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system_library.h"
#include "platform/text.h"
#include "tools/admin/admin_commands.h"

#include <windows.h>

int main() {
  // Before anything can load a library by name.
  platform::RestrictLibrarySearch();
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Split by the CommandLineToArgvW rules without shell32, which would bring
  // user32 and more along at load time.
  const std::vector<std::u16string> wide = platform::SplitCommandLine(platform::AsUtf16(GetCommandLineW()));
  admin::Args args;
  for (size_t i = 1; i < wide.size(); ++i) args.push_back(platform::Utf16ToUtf8(wide[i]));
  return admin::Dispatch(args);
}
