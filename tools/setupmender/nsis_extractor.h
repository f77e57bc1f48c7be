// Turning an installer into its setup bin: the selected payload items of the
// installer, nested ".tcpf" archives included, laid end to end.
//
// The bin has no header and no separators: it is the bytes of every item the
// rules keep, in the order the archive library delivers them. Left out are
// paths containing "_arm" (any letter case), the generated uninstaller, the
// per-build files and the installer's own plug-ins, repeated contents (by MD5
// digest, across the whole run) and ARM executables (machine ARM, ARMNT or
// ARM64). A ".tcpf" item is a ZIP archive whose members take its place, under
// the same rules. The run's ZIP handler opens the ".tcpf" items of the
// installer itself; a ".tcpf" inside a ".tcpf" is opened by a ZIP handler of
// its own, because a handler must not be reopened while it is extracting, and
// nesting ends after 16 levels so an archive that contains itself cannot
// recurse without end.
#pragma once

#include <string>

namespace NsisExtractor {

// Writes the setup bin of the installer at `setup_path` to `bin_path`.
// On false, LastErrorText() holds the reason (possibly empty).
bool ExtractSetupToBin(const std::u16string& setup_path, const std::u16string& bin_path);

// The last failure message of an extraction run.
const std::u16string& LastErrorText();

}  // namespace NsisExtractor
