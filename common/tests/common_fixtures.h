// The platform's side of the foundation library's tests: one test step set up
// on each build's own services (common_fixtures_posix.cc, common_fixtures_win.cc).
#pragma once

#include <optional>
#include <string>

#include "common/t_access.h"

namespace common_testing {

// Makes an existing file read-only: the owner's write permission taken away
// (POSIX), the read-only attribute set (Windows). Throws on failure.
void MakeReadOnly(const std::string& path);
// Whether the file is read-only in that sense.
bool IsReadOnly(const std::string& path);

// Points the user's application-data folder at another folder for the life
// of the object and restores the earlier setting afterwards. On POSIX that is
// XDG_DATA_HOME; on Windows the current "AppData" folder of the user's shell
// folders (HKEY_CURRENT_USER "...\Explorer\User Shell Folders"), which the
// shell reports while that folder exists, and the default folder otherwise.
class ScopedAppDataFolder {
 public:
  ScopedAppDataFolder();
  ~ScopedAppDataFolder();
  ScopedAppDataFolder(const ScopedAppDataFolder&) = delete;
  ScopedAppDataFolder& operator=(const ScopedAppDataFolder&) = delete;

  void Set(const std::string& folder);

 private:
  std::optional<std::string> saved_;
  unsigned long saved_type_ = 0;  // Windows: the value's registry type
};

// An existing file opened with the rights its access list and label may be
// set through; closed with the object. Throws when it cannot be opened.
class OsFile {
 public:
  explicit OsFile(const std::string& path);
  ~OsFile();
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  t_osHandle handle() const { return handle_; }

 private:
  t_osHandle handle_;
};

}  // namespace common_testing
