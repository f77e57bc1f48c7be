/*
 * Converts main's arguments from UTF-8 and replaces the process-wide object with one parsed from
 * them.
 */
#include "base/command_line.h"

#include "platform/text.h"

namespace base {

void CommandLine::Init(int argc, const char* const* argv) {
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::Utf8ToUtf16(argv[i]));
  Current() = std::make_unique<CommandLine>(args);
}

}  // namespace base
