/*
 * Sets up the test fixtures through file modes, the environment and plain descriptors. The
 * application-data folder is redirected for the whole process: the constructor captures
 * XDG_DATA_HOME, Set overwrites it, and the destructor puts the captured value back however often
 * Set ran. Failures to change a mode or open a file are thrown.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "common/tests/common_fixtures.h"
#include "common/tests/system_error_entry.h"
#include "platform/text.h"

namespace common_testing {

std::u16string SystemErrorEntry(uint32_t code, const char16_t* posix_text) {
  std::u16string text = std::u16string(posix_text) + u"\r\n";
  for (char16_t& c : text) {
    // The line end added above becomes two spaces, so code 2 with "gone" gives "系统错误2: gone" and
    // two trailing spaces.
    if (c >= 1 && c <= 31) c = u' ';
  }
  return u"系统错误" + platform::Utf8ToUtf16(std::to_string(code)) + u": " + text;
}

void MakeReadOnly(const std::string& path) {
  if (chmod(path.c_str(), 0444) != 0) throw std::runtime_error("cannot make read-only: " + path);
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

ScopedAppDataFolder::ScopedAppDataFolder() {
  if (const char* value = getenv("XDG_DATA_HOME")) saved_ = value;
}

ScopedAppDataFolder::~ScopedAppDataFolder() {
  if (saved_) {
    setenv("XDG_DATA_HOME", saved_->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

void ScopedAppDataFolder::Set(const std::string& folder) { setenv("XDG_DATA_HOME", folder.c_str(), 1); }

OsFile::OsFile(const std::string& path) : handle_(open(path.c_str(), O_RDONLY)) {
  if (handle_ < 0) throw std::runtime_error("cannot open " + path);
}

OsFile::~OsFile() { close(handle_); }

}  // namespace common_testing
