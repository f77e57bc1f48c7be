#include "tests/support/tool_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

TempToolDir::TempToolDir() {
  namespace fs = std::filesystem;
  fs::copy_file(ToolDir() + "/setupmender", Tool());
  fs::create_symlink(fs::canonical(ToolDir() + "/7z.dll"), dir_.Join("7z.dll"));
}

void TempToolDir::AddScript(const std::string& name, const std::string& body) const {
  std::string path = dir_.Join(name);
  WriteFile(path, "#!/bin/sh\n" + body);
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path + " executable");
}

}  // namespace testing_support
