// Where a setup bin is written, and what it must never be written over. A bin is written under a temporary sibling
// name and moved to the bin path only when the run succeeds, so the bin path
// never holds a cut or partly written bin (a damaged installer, a full disk).
// A path that names something other than a plain file (a folder, a device, a
// link) is opened as it is, and so is a file the system would refuse to
// replace by opening it (read-only, and on Windows hidden or system files),
// so that it fails there as any open of it would.
#pragma once

#include <string>

namespace NsisExtractor {

// The temporary sibling a bin for `bin_path` is written to: a name no other
// program can guess ("setup_old.exe.bin.1a2b3c4d.partial"), created new and
// never through a link; empty when no random name can be had.
std::u16string PartialBinPath(const std::u16string& bin_path);

// True when a bin for `bin_path` is written under PartialBinPath and moved
// into place when complete: nothing is there yet, or a plain file.
bool WrittenAside(const std::u16string& bin_path);

// Moves the finished bin `partial_path` over `bin_path`, replacing a file
// there. False when it cannot.
bool MoveIntoPlace(const std::u16string& partial_path, const std::u16string& bin_path);

// True when both paths name one existing file, whatever the names: also
// through links, hard links and other spellings of the path. Compared by the
// file's identity (device and inode on POSIX, volume serial number and file
// index on Windows). False when either cannot be looked at.
bool SameFile(const std::u16string& a, const std::u16string& b);

}  // namespace NsisExtractor
