/*
 * Lists a folder's entries, subfolders included, as UTF-8 names, sorted because directory
 * iteration has no set order and tests compare whole lists.
 */
#include "tests/hostile/hostile_support.h"

#include <algorithm>
#include <filesystem>

namespace hostile {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(testing_support::FsPath(folder))) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hostile
