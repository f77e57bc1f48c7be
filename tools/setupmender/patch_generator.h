// Release-side actions: making a patch and comparing two installers by content.
#pragma once

#include <string>

namespace PatchGenerator {

// Makes the patch that turns the old installer's setup bin into the new
// installer, through the differ "courgette64.exe" in the tool's folder.
bool GeneratePatch(const std::u16string& old_setup, const std::u16string& new_setup,
                   const std::u16string& patch_path);

// Runs `differ` with "-gen" on the old setup bin, the new installer and the
// patch path, after writing its command line to standard output; true when it
// started and exited with code 0.
bool GeneratePatchFile(const std::u16string& differ, const std::u16string& old_bin,
                       const std::u16string& new_setup, const std::u16string& patch_path);

// True when the two installers have byte-equal setup bins.
bool VerifySetup(const std::u16string& setup1, const std::u16string& setup2);

}  // namespace PatchGenerator
