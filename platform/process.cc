#include "platform/process.h"

namespace platform {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view s) {
  std::vector<std::u16string> args;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && IsBlank(s[i])) ++i;
  if (i == n) return args;

  // The program: up to the closing quotation mark, or up to a blank.
  std::u16string program;
  if (s[i] == u'"') {
    for (++i; i < n && s[i] != u'"'; ++i) program.push_back(s[i]);
    if (i < n) ++i;
  } else {
    for (; i < n && !IsBlank(s[i]); ++i) program.push_back(s[i]);
  }
  args.push_back(std::move(program));

  // `quotes` is the quoting state: 0 outside quotes, 1 inside. Within a run of
  // quotation marks it counts on; reaching 3 gives a literal mark and returns
  // to 0, and a run that leaves it at 2 ends outside quotes. So "" outside
  // quotes is an empty piece, and "" inside quotes a literal mark that ends
  // the quoting.
  int quotes = 0;
  while (true) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i == n) break;
    std::u16string arg;
    while (i < n && !(IsBlank(s[i]) && quotes == 0)) {
      if (s[i] == u'\\') {
        size_t count = 0;
        for (; i < n && s[i] == u'\\'; ++i) ++count;
        if (i < n && s[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg.push_back(u'"');  // an escaped mark, not part of a run
            ++i;
          }
        } else {
          arg.append(count, u'\\');
        }
        continue;
      }
      if (s[i] == u'"') {
        for (; i < n && s[i] == u'"'; ++i) {
          if (++quotes == 3) {
            arg.push_back(u'"');
            quotes = 0;
          }
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg.push_back(s[i++]);
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string QuoteArgument(std::u16string_view arg) {
  std::u16string quoted = u"\"";
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
    } else {
      // Backslashes before a mark are doubled and the mark escaped; before
      // anything else they are literal.
      if (c == u'"') quoted.append(backslashes + 1, u'\\');
      backslashes = 0;
    }
    quoted.push_back(c);
  }
  // Backslashes before the closing mark would escape it: double them.
  quoted.append(backslashes, u'\\');
  quoted.push_back(u'"');
  return quoted;
}

}  // namespace platform
