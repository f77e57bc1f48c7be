// Hostile environments for the hostile-input tests: a small memory file
// system that runs full, and running a program as an unprivileged user. Both
// are Linux's (a tmpfs, the user nobody through setpriv): on Windows SmallDisk
// is never mounted and CanRunAsNobody is false, each saying why, so the cases
// that need them skip there.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace hostile {

// A tmpfs of `kilobytes` mounted on a fresh folder, unmounted when the object
// goes away. Mounting needs root (CAP_SYS_ADMIN); `mounted()` says whether it
// worked and `why_not()` why not.
class SmallDisk {
 public:
  explicit SmallDisk(int kilobytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  // Fills the disk with a file "filler" until at most `left` bytes are free.
  void FillLeaving(size_t left) const;

 private:
  testing_support::TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

// The names of the files in `folder`, sorted.
std::vector<std::string> FilesIn(const std::string& folder);

// Whether this process can run the built programs as the user nobody; when
// it cannot (not root, no such user, no setpriv, a build folder others cannot
// enter), `why_not` says why.
bool CanRunAsNobody(std::string* why_not);

// Runs a program as the user nobody (group nogroup, no supplementary groups)
// through setpriv.
testing_support::RunResult RunAsNobody(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env = {});

// Makes `path` and everything below it owned by nobody.
void GiveToNobody(const std::string& path);

}  // namespace hostile
