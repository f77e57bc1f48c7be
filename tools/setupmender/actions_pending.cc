// Scaffolding while the actions are being built: each reports that it is not
// available. Removed piece by piece as the real operations land.
#include "base/logging.h"
#include "tools/setupmender/patch_generator.h"

namespace PatchGenerator {
bool GeneratePatch(const std::u16string&, const std::u16string&, const std::u16string&) {
  LOG(ERROR) << "the gen action is not available in this build";
  return false;
}
}  // namespace PatchGenerator
