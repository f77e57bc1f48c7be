// setupmender-admin signature [--json] FILE: runs the signature check the
// apply action runs on a rebuilt installer and says why it passes or fails.
// The first line is the check's code, as scripts have read it; the verdict
// follows. Exit status 0 for code 0, 1 otherwise.
#include <cstdio>
#include <string>

#include "platform/text.h"
#include "tools/admin/admin_commands.h"
#include "tools/admin/signature_verdict.h"

namespace admin {

int RunSignature(const Args& args) {
  const bool json = !args.empty() && args[0] == "--json";
  const size_t first = json ? 1 : 0;
  if (args.size() != first + 1 || args[first].empty()) {
    std::fputs("usage: setupmender-admin signature [--json] FILE\n", stderr);
    return 2;
  }
  const SignatureVerdict verdict = ExamineSignature(platform::Utf8ToUtf16(args[first]));
  if (json) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    const std::string text = Json::writeString(builder, VerdictJson(verdict)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    const std::string text = VerdictText(verdict);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return verdict.code == 0 ? 0 : 1;
}

}  // namespace admin
