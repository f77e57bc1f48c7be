// The inputs of a release: the new installer and the old installers it is
// patched from, with what the manifest needs to know of each and the reasons
// an old installer cannot be published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace admin::release {

namespace fs = std::filesystem;

// UTF-8 text of a path, and a path from UTF-8 text (UTF-16 on Windows, so no
// character is lost to the ANSI code page).
std::string Utf8(const fs::path& path);
fs::path PathOf(const std::string& utf8);

struct NewInstaller {
  fs::path path;         // absolute
  std::string version;   // FileVersion, as the install action reads it
  std::string md5;       // --newhash
  std::string sha256;
  uint64_t size = 0;
};

struct OldInstaller {
  fs::path path;         // absolute
  std::string version;   // FileVersion; empty when there is none
  std::string sha256;
  uint64_t size = 0;
  // Why no patch is made from it (unreadable, no usable version, the new
  // installer's version, a version another old installer has); empty when
  // one is.
  std::string problem;
};

// Reads the new installer. Nothing, with the reason in `problem`, when it
// cannot be read or has no FileVersion of four dot-separated parts.
std::optional<NewInstaller> ReadNewInstaller(const std::string& path, std::string* problem);

// The old installers named by `names`: files, and folders standing for every
// file in them whose name ends in ".exe" (any case), in name order. The new
// installer itself (same contents) is left out, and so is a second naming of
// the same contents; each such skip is added to `notes`. An old installer
// that cannot be published keeps its place with its problem set.
std::vector<OldInstaller> ReadOldInstallers(const std::vector<std::string>& names, const NewInstaller& new_setup,
                                            std::vector<std::string>* notes);

// The file name shown for an old installer in reports.
std::string DisplayName(const OldInstaller& old);

}  // namespace admin::release
