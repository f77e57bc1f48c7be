// setupmender-admin: the release engineer's and the test suite's way to set up
// and inspect what the tool reads on a machine (registry store, settings files,
// the product's container, signatures).
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/admin/admin_commands.h"

namespace {

struct Command {
  std::string_view name;
  int (*run)(const admin::Args& args);
  std::string_view usage;
};

constexpr Command kCommands[] = {
    {"container", admin::RunContainer, "container pack OUT NAME=FILE... | list FILE | extract FOLDER MODULE OUT"},
    {"settings", admin::RunSettings, "settings decrypt|encrypt FILE OUT"},
    {"signature", admin::RunSignature, "signature FILE"},
    {"reg", admin::RunReg, "reg add|query|delete KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]"},
};

int Usage() {
  std::fputs("usage: setupmender-admin COMMAND ARGS...\n", stderr);
  for (const Command& c : kCommands) std::fprintf(stderr, "  %.*s\n", int(c.usage.size()), c.usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view name = argv[1];
  for (const Command& c : kCommands) {
    if (c.name == name) return c.run(admin::Args(argv + 2, argv + argc));
  }
  return Usage();
}
