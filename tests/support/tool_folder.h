// A tool folder of one test's own: a copy of the built setupmender (the tool
// looks for its components beside its real path, so a link would not do) and
// "7z.dll", into which the test puts stand-ins for the other components.
#pragma once

#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

class TempToolDir {
 public:
  TempToolDir();

  const std::string& path() const { return dir_.path(); }
  // The copy of setupmender.
  std::string Tool() const { return dir_.Join("setupmender"); }
  // Writes an executable shell script `name` with `body` after "#!/bin/sh".
  void AddScript(const std::string& name, const std::string& body) const;

 private:
  TempDir dir_;
};

}  // namespace testing_support
