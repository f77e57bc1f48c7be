#include "tools/setupmender/bin_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/file_path.h"

namespace NsisExtractor {

bool WrittenAside(const std::u16string& bin_path) {
  const std::string path = base::ToNative(bin_path);
  struct stat existing;
  if (lstat(path.c_str(), &existing) != 0) return true;
  // A file the owner may not write is refused by the open, as it would be
  // without the detour.
  return S_ISREG(existing.st_mode) && access(path.c_str(), W_OK) == 0;
}

bool MoveIntoPlace(const std::u16string& partial_path, const std::u16string& bin_path) {
  return std::rename(base::ToNative(partial_path).c_str(), base::ToNative(bin_path).c_str()) == 0;
}

bool SameFile(const std::u16string& a, const std::u16string& b) {
  struct stat first, second;
  return stat(base::ToNative(a).c_str(), &first) == 0 &&
         stat(base::ToNative(b).c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace NsisExtractor
