// The entry point on Windows: the arguments from the process's command-line
// text (GetCommandLineW split by CommandLineToArgvW) as UTF-8, since the C
// runtime's argv is in the ANSI code page and would lose every character
// outside it. Output streams are binary, so the commands write the same bytes
// as on POSIX (UTF-8 text, "\n" line ends) for the scripts that read them.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/system_library.h"
#include "platform/text.h"
#include "tools/admin/admin_commands.h"

#include <windows.h>
#include <shellapi.h>

int main() {
  // Before anything can load a library by name.
  platform::RestrictLibrarySearch();
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  admin::Args args;
  for (int i = 1; wide && i < count; ++i) args.push_back(platform::Utf16ToUtf8(platform::AsUtf16(wide[i])));
  LocalFree(wide);
  return admin::Dispatch(args);
}
