/*
 * Gives a test its own tool folder by copying the built setupmender and providing "7z.dll" beside
 * it, then lets the test add built or scripted components to the same folder.
 */
#include "tests/support/tool_folder.h"

#include <filesystem>

namespace testing_support {

namespace fs = std::filesystem;

// The path is taken from dir_, so dir_ must stay declared before path_ in the class.
TempToolDir::TempToolDir(const std::string& subfolder)
    : path_(subfolder.empty() ? dir_.path() : dir_.Join(subfolder)) {
  fs::create_directories(FsPath(path_));
  fs::copy_file(FsPath(ToolProgram("setupmender")), FsPath(Tool()));
  const fs::path archive_library = FsPath(PathJoin(ToolDir(), "7z.dll"));
#ifdef _WIN32
  // Windows programs do not follow the host's links.
  fs::copy_file(archive_library, FsPath(PathJoin(path_, "7z.dll")));
#else
  // The link target is made absolute first, because a relative target would be resolved from the
  // new folder.
  fs::create_symlink(fs::canonical(archive_library), FsPath(PathJoin(path_, "7z.dll")));
#endif
}

std::string TempToolDir::Tool() const { return PathJoin(path_, std::string("setupmender") + kExeSuffix); }

void TempToolDir::AddBuilt(const std::string& name) const {
  fs::copy_file(FsPath(PathJoin(ToolDir(), name)), FsPath(PathJoin(path_, name)));
}

void TempToolDir::AddScript(const std::string& name, const std::string& body) const {
  WriteScriptProgram(PathJoin(path_, name), body);
}

}  // namespace testing_support
