// Release-side actions: making a patch and comparing two installers by content.
#pragma once

#include <string>

namespace PatchGenerator {

// Makes the patch that turns the old installer's setup bin into the new
// installer, through the differ "courgette64.exe" in the tool's folder.
bool GeneratePatch(const std::u16string& old_setup, const std::u16string& new_setup,
                   const std::u16string& patch_path);

// True when the two installers have byte-equal setup bins.
bool VerifySetup(const std::u16string& setup1, const std::u16string& setup2);

}  // namespace PatchGenerator
