// setupmender-admin signature FILE: runs the signature check the apply action
// runs on a rebuilt installer and prints its result code.
#include <cstdio>
#include <string>

#include "platform/text.h"
#include "signcheck/sign_checker.h"
#include "tools/admin/admin_commands.h"

namespace admin {

int RunSignature(const Args& args) {
  if (args.size() != 1 || args[0].empty()) {
    std::fputs("usage: setupmender-admin signature FILE\n", stderr);
    return 2;
  }
  const std::u16string path = platform::Utf8ToUtf16(args[0]);
  t_signChecker checker;
  const int code = checker.CheckFile(path.c_str());
  std::printf("%d\n", code);
  return code == 0 ? 0 : 1;
}

}  // namespace admin
