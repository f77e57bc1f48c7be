// The hostile environments on Linux: a small tmpfs and the user nobody.
#include "tests/hostile/hostile_support.h"

#include <pwd.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace hostile {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(int kilobytes) {
  const std::string options = "size=" + std::to_string(kilobytes) + "k";
  if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_not_ = "cannot mount a small tmpfs here (" + std::string(std::strerror(errno)) +
               "; it needs root)";
  }
}

SmallDisk::~SmallDisk() {
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::FillLeaving(size_t left) const {
  struct statvfs st {};
  if (statvfs(dir_.path().c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
  const size_t free_bytes = size_t(st.f_bavail) * st.f_frsize;
  if (free_bytes > left) testing_support::WriteFile(Join("filler"), std::string(free_bytes - left, 'f'));
}

bool CanRunAsNobody(std::string* why_not) {
  if (geteuid() != 0) {
    *why_not = "not root: cannot switch to the user nobody";
    return false;
  }
  if (!getpwnam("nobody")) {
    *why_not = "this system has no user nobody";
    return false;
  }
  // The built programs answer a bare call with their usage (exit status 2);
  // anything else means nobody cannot reach them or setpriv cannot switch.
  testing_support::RunResult probe = RunAsNobody({testing_support::ToolDir() + "/setupmender-admin"});
  // A program can start from a folder nobody cannot list, yet not read the
  // components beside it: the tool must also be able to read its "7z.dll".
  testing_support::RunResult reads = RunAsNobody({"test", "-r", testing_support::ToolDir() + "/7z.dll"});
  if (probe.exit_code != 2 || reads.exit_code != 0) {
    *why_not = "the user nobody cannot run the built programs (setpriv failed, or a folder above "
               "the build is closed to other users): " + probe.err;
    return false;
  }
  return true;
}

testing_support::RunResult RunAsNobody(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) {
  std::vector<std::string> wrapped = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return testing_support::RunProgram(wrapped, env);
}

void GiveToNobody(const std::string& path) {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody");
  auto give = [&](const fs::path& p) {
    if (lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("cannot give " + p.string() + " to nobody");
    }
  };
  give(path);
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) give(entry.path());
  }
}

}  // namespace hostile
