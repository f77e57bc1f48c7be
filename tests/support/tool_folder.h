// A tool folder of one test's own: a copy of the built setupmender (the tool
// looks for its components beside its real path, so a link would not do) and
// "7z.dll" (a link on POSIX, a copy on Windows), into which the test puts
// stand-ins for the other components.
#pragma once

#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

class TempToolDir {
 public:
  // The folder is a fresh temporary folder, or its sub-folder `subfolder`
  // when given (for example a name with blanks).
  explicit TempToolDir(const std::string& subfolder = "");

  const std::string& path() const { return path_; }
  // The copy of setupmender ("setupmender.exe" on Windows).
  std::string Tool() const;
  // Writes the component `name` as a program running the shell script `body`
  // (the text after "#!/bin/sh"); WriteScriptProgram says what that is on
  // Windows, where paths in `body` must be host paths.
  void AddScript(const std::string& name, const std::string& body) const;
  // Copies the built component `name` (for example "courgette.exe") in.
  void AddBuilt(const std::string& name) const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace testing_support
