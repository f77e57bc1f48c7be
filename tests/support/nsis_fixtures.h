// Fixture installers and nested archives for the setup-bin tests: NSIS
// installers built with makensis from payloads given in memory, and ZIP
// archives built with python3's zipfile.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// One file the installer installs. `path` is the item path as the archive
// library reports it, with backslashes: relative to $INSTDIR ("sub\a.txt"),
// or under "$PLUGINSDIR\" (the installer then calls InitPluginsDir).
struct NsisItem {
  std::string path;
  std::string bytes;
};

struct NsisSpec {
  // makensis's SetCompressor argument: "zlib", "bzip2", "lzma", "/SOLID lzma", ...
  std::string compressor = "/SOLID lzma";
  std::vector<NsisItem> items;
  // Adds an uninstall section and WriteUninstaller "$INSTDIR\<uninstaller>";
  // the setup bin leaves out an uninstaller at the default path.
  bool with_uninstaller = false;
  std::string uninstaller = "Uninstall\\Uninstall.exe";
  // Lines the uninstall section prints (DetailPrint), which its header keeps.
  std::vector<std::string> uninstall_lines = {};
};

// The compressors the bin must not depend on.
const std::vector<std::string>& AllNsisCompressors();

// Builds the installer into `out_path`, using `work_dir` for the script and
// payload files. Returns makensis's complaint on failure, empty on success.
std::string BuildNsisInstaller(const std::string& work_dir, const NsisSpec& spec,
                               const std::string& out_path);

// One ZIP entry; a `name` ending in "/" is a folder entry (bytes ignored).
struct ZipEntry {
  std::string name;
  std::string bytes;
};

// A deflate-compressed ZIP archive with the entries in order, built with
// python3's zipfile from files placed in `work_dir`. Throws on failure.
std::string BuildZip(const std::string& work_dir, const std::vector<ZipEntry>& entries);

}  // namespace testing_support
