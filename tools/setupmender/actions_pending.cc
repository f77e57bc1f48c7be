// Scaffolding while the actions are being built: each reports that it is not
// available. Removed piece by piece as the real operations land.
#include "base/logging.h"
#include "tools/setupmender/nsis_extractor.h"
#include "tools/setupmender/patch_generator.h"

namespace NsisExtractor {
bool ExtractSetupToBin(const std::u16string&, const std::u16string&) {
  LOG(ERROR) << "the genbin action is not available in this build";
  return false;
}
const std::u16string& LastErrorText() {
  static const std::u16string kEmpty;
  return kEmpty;
}
}  // namespace NsisExtractor

namespace PatchGenerator {
bool GeneratePatch(const std::u16string&, const std::u16string&, const std::u16string&) {
  LOG(ERROR) << "the gen action is not available in this build";
  return false;
}
bool VerifySetup(const std::u16string&, const std::u16string&) {
  LOG(ERROR) << "the verify_setup action is not available in this build";
  return false;
}
}  // namespace PatchGenerator
