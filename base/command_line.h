// The process command line: switches and positional arguments.
//
// Each argument is trimmed of white space. "--" ends switch parsing. An argument
// that starts with "--", "-" or "/" (tested in that order) and is longer than
// the prefix is a switch: its name is the text up to the first "=", with ASCII
// letters lowered, and its value is everything after that "=" (empty without
// one). A switch given again replaces the earlier value. The first argument is
// the program and is not examined.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class CommandLine {
 public:
  // `argv` includes the program as its first element.
  explicit CommandLine(const std::vector<std::u16string>& argv);

  // Builds the process-wide object once. On POSIX from main's arguments
  // (UTF-8). On Windows from the process's own UTF-16 command line
  // (GetCommandLineW) split by the CommandLineToArgvW rules, since main's
  // arguments are already narrowed to the ANSI code page; `argc` and `argv`
  // are not used there.
  static void Init(int argc, const char* const* argv);
  static const CommandLine& ForCurrentProcess();

  bool HasSwitch(std::string_view name) const;
  // The value of a switch looked up by its lower-case name; empty when absent.
  std::u16string GetSwitchValue(std::string_view name) const;
  const std::vector<std::u16string>& positional() const { return positional_; }

 private:
  // The process-wide object; null until Init or ForCurrentProcess.
  static std::unique_ptr<CommandLine>& Current();

  std::map<std::u16string, std::u16string> switches_;
  std::vector<std::u16string> positional_;
};

// Trims the white space characters the kit recognises from both ends.
std::u16string TrimWhitespace(std::u16string_view text);

}  // namespace base
