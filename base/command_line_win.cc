/*
 * Trims and splits the system's own command line, then replaces the process-wide object with the
 * result.
 */
#include "base/command_line.h"

#include <windows.h>

#include "platform/process.h"
#include "platform/text.h"

namespace base {

void CommandLine::Init(int, const char* const*) {
  Current() = std::make_unique<CommandLine>(
      platform::SplitCommandLine(TrimWhitespace(platform::AsUtf16(GetCommandLineW()))));
}

}  // namespace base
