// Path operations on t_str paths, the user's data folders with the product's
// own folder under them, and the Windows version facts several decisions
// depend on. On Windows "\" is the separator and "X:\" a drive's root
// ("X:" alone stands for it); forward slashes are no separators. On POSIX "/"
// is the separator and the root.
#pragma once

#include <array>
#include <cstdint>

#include "common/t_str.h"

namespace t_path {

// The four 16-bit parts of a version, most significant first.
using t_version = std::array<uint16_t, 4>;

// The version record of the operating system (OSVERSIONINFOW's fields).
struct t_osVersion {
  uint32_t size = 276;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platform_id = 2;  // VER_PLATFORM_WIN32_NT
  char16_t service_pack[128] = {};
};

// The file and product versions of a PE file's fixed version information.
// False when the file has no readable version resource.
bool ReadFileVersion(const t_str& path, t_version* file_version, t_version* product_version);

// The version of the system, as the system itself reports it (not the
// version an application manifest makes it claim); both records get the same
// major, minor and build. On POSIX the answer is that of current Windows,
// 10.0.
bool GetOsVersion(t_osVersion* version, t_osVersion* product_version);

// Computed once per process from GetOsVersion; all false when it fails.
bool IsVistaOrLater();
bool IsWindows8OrLater();
bool IsWindows2000();

// True for an existing folder; one trailing separator is ignored, and the root
// (a drive root on Windows) is a folder whenever it can be examined.
bool IsDirectory(const t_str& path);

// The path up to its last separator. On Windows the separator is looked for
// from the end down to index 1 and must lie at index 2 or later; one right
// after a colon stays, so the parent of "C:\a" and of "C:\" is "C:\", and
// the parent of "C:\a\" is "C:\a"; "a\b" has none. On POSIX a separator at
// the start stays, so the parent of "/a" and of "/" is "/". False when there
// is no parent. `parent` may be `path` itself.
bool GetParent(const t_str& path, t_str& parent);

// True for a root: "X:\" (or "X:") on Windows, "/" on POSIX.
bool IsRoot(const t_str& path);

// The shell's application-data folder of the user: with `current` the folder
// as it is now set, else the default one (SHGetFolderPathW with CSIDL_APPDATA
// and SHGFP_TYPE_CURRENT or SHGFP_TYPE_DEFAULT on Windows; on POSIX
// $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share).
bool ShellAppDataFolder(bool current, t_str& out);

// The user's roaming application-data folder: the shell's current folder, else
// its default one; fails without either. From Vista on, a last component
// "Application Data" is turned into its sibling "AppData" + separator +
// "Roaming".
bool GetRoamingAppData(t_errorChain& chain, t_str& out);

// The folder in which low-integrity processes may write: the first of
// LocalLow, Roaming and Local beside the roaming folder that exists, else the
// roaming folder itself.
bool GetUserDataFolder(t_errorChain& chain, t_str& out);

// The product's per-user data folder, the user data folder followed by the
// separator and "TorvaPy". Found once per process; after a failure every later call fails.
bool GetProductDataFolder(t_errorChain& chain, t_str& out);

// Forgets the product data folder and its failure, so tests can look it up
// again under another environment.
void ResetProductDataFolderForTesting();

}  // namespace t_path
