// setupmender-admin: the release engineer's and the test suite's way to set up
// and inspect what the tool reads on a machine (registry store, settings files,
// the product's container, signatures) and to publish a release.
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
    {"signature", admin::RunSignature, "signature [--json] FILE"},
    {"release", admin::RunRelease,
     "release --new=NEW.exe --old=OLD.exe|FOLDER... --out=DIR [--jobs=N] [--extra=TEXT] "
     "[--print-jobs | --pair | --merge]"},
#ifndef _WIN32
    // Windows has reg.exe for its registry; the registry store needs this one.
    {"reg", admin::RunReg, "reg add|query|delete KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]"},
#endif
};

int Usage() {
  std::fputs("usage: setupmender-admin COMMAND ARGS...\n", stderr);
  for (const Command& c : kCommands) std::fprintf(stderr, "  %.*s\n", int(c.usage.size()), c.usage.data());
  return 2;
}

}  // namespace

namespace admin {

int Dispatch(const Args& args) {
  if (args.empty()) return Usage();
  for (const Command& c : kCommands) {
    if (c.name == args[0]) return c.run(Args(args.begin() + 1, args.end()));
  }
  return Usage();
}

}  // namespace admin
