/*
 * Turns an argument list into a map of switches and a list of positional arguments, and holds one
 * process-wide instance in a function-local static. The constructor does all the parsing; the
 * lookups afterwards only read the map. They widen the given name character by character without
 * lowering it, so callers pass lower-case ASCII.
 */
#include "base/command_line.h"

#include <memory>

namespace base {

std::unique_ptr<CommandLine>& CommandLine::Current() {
  static std::unique_ptr<CommandLine> current;
  return current;
}

namespace {

bool IsWhitespace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

std::u16string TrimWhitespace(std::u16string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsWhitespace(text[begin])) ++begin;
  while (end > begin && IsWhitespace(text[end - 1])) --end;
  return std::u16string(text.substr(begin, end - begin));
}

CommandLine::CommandLine(const std::vector<std::u16string>& argv) {
  bool switches_done = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::u16string arg = TrimWhitespace(argv[i]);
    if (!switches_done && arg == u"--") {
      switches_done = true;
      // The "--" itself stays in the positional list, ahead of what follows it.
      positional_.push_back(arg);
      continue;
    }
    size_t prefix = 0;
    if (!switches_done) {
      // The longer prefix has to come first: with "-" ahead of it, "--a" would get the name "-a".
      // A lone "-" or "/" is not longer than its prefix and stays positional.
      for (std::u16string_view p : {u"--", u"-", u"/"}) {
        if (arg.size() > p.size() && arg.compare(0, p.size(), p) == 0) {
          prefix = p.size();
          break;
        }
      }
    }
    if (prefix == 0) {
      positional_.push_back(arg);
      continue;
    }
    // For "--Out=a=b" the prefix is 2 and the "=" is found at 5, so the name is "out" and the
    // value "a=b".
    size_t eq = arg.find(u'=', prefix);
    std::u16string name = arg.substr(prefix, eq == std::u16string::npos ? std::u16string::npos : eq - prefix);
    for (char16_t& c : name) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    switches_[name] = eq == std::u16string::npos ? std::u16string() : arg.substr(eq + 1);
  }
}

const CommandLine& CommandLine::ForCurrentProcess() {
  std::unique_ptr<CommandLine>& current = Current();
  // Without an earlier Init this gives an object with no switches. Init replaces the object, so it
  // belongs before any reference is taken here.
  if (!current) current = std::make_unique<CommandLine>(std::vector<std::u16string>{});
  return *current;
}

bool CommandLine::HasSwitch(std::string_view name) const {
  return switches_.count(Widen(name)) != 0;
}

std::u16string CommandLine::GetSwitchValue(std::string_view name) const {
  auto it = switches_.find(Widen(name));
  return it == switches_.end() ? std::u16string() : it->second;
}

}  // namespace base
