#include "tools/setupmender/bin_output.h"

#include <windows.h>

#include "base/file_path.h"

namespace NsisExtractor {
namespace {

// The identity of the file at `path` (links followed), or false.
bool FileIdentity(const std::u16string& path, BY_HANDLE_FILE_INFORMATION* info) {
  // No access asked: only the file's attributes are read, whatever other
  // openers share. Backup semantics let a folder be looked at too.
  HANDLE handle = CreateFileW(base::ToNative(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return ok;
}

}  // namespace

bool WrittenAside(const std::u16string& bin_path) {
  const DWORD attributes = GetFileAttributesW(base::ToNative(bin_path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  // Creating over a read-only, hidden or system file is refused; so is a
  // folder. A link is written through.
  constexpr DWORD kInPlace = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM;
  if (attributes & kInPlace) return false;
  // A device ("NUL", "\\.\...") answers with attributes too.
  HANDLE handle = CreateFileW(base::ToNative(bin_path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;
  const bool disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  return disk_file;
}

bool MoveIntoPlace(const std::u16string& partial_path, const std::u16string& bin_path) {
  return MoveFileExW(base::ToNative(partial_path).c_str(), base::ToNative(bin_path).c_str(),
                     MOVEFILE_REPLACE_EXISTING) != 0;
}

bool SameFile(const std::u16string& a, const std::u16string& b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  return FileIdentity(a, &first) && FileIdentity(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace NsisExtractor
