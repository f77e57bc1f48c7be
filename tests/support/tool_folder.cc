#include "tests/support/tool_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

TempToolDir::TempToolDir(const std::string& subfolder)
    : path_(subfolder.empty() ? dir_.path() : dir_.Join(subfolder)) {
  namespace fs = std::filesystem;
  fs::create_directories(path_);
  fs::copy_file(ToolDir() + "/setupmender", Tool());
  fs::create_symlink(fs::canonical(ToolDir() + "/7z.dll"), path_ + "/7z.dll");
}

void TempToolDir::AddBuilt(const std::string& name) const {
  std::filesystem::copy_file(ToolDir() + "/" + name, path_ + "/" + name);
}

void TempToolDir::AddScript(const std::string& name, const std::string& body) const {
  std::string path = path_ + "/" + name;
  WriteFile(path, "#!/bin/sh\n" + body);
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path + " executable");
}

}  // namespace testing_support
