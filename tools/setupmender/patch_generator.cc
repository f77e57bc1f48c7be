#include "tools/setupmender/patch_generator.h"

#include <string>

#include "base/file.h"
#include "base/file_path.h"
#include "base/logging.h"
#include "tools/setupmender/nsis_extractor.h"

namespace PatchGenerator {

namespace {

// Appended to an installer's path to name its temporary setup bin.
constexpr char16_t kCombineFileExtension[] = u"._combine_file.bin";

void DeleteIfPresent(const std::u16string& path) {
  if (base::PathExists(path)) base::DeleteFile(path, /*recursive=*/true);
}

}  // namespace

// ------------------------------------------------------------------ comparison

bool VerifySetup(const std::u16string& setup1, const std::u16string& setup2) {
  const std::u16string bin1 = base::AddExtension(setup1, kCombineFileExtension);
  const std::u16string bin2 = base::AddExtension(setup2, kCombineFileExtension);
  DeleteIfPresent(bin1);
  DeleteIfPresent(bin2);

  if (!NsisExtractor::ExtractSetupToBin(setup1, bin1)) {
    LOG(ERROR) << u"ExtractSetupToBin Fail " << setup1;
    return false;
  }
  if (!NsisExtractor::ExtractSetupToBin(setup2, bin2)) {
    LOG(ERROR) << u"ExtractSetupToBin Fail " << setup2;
    return false;
  }
  if (!base::ContentsEqual(bin1, bin2)) {
    // The bins stay beside the installers for inspection.
    LOG(ERROR) << "ContentsEqual Fail";
    return false;
  }
  DeleteIfPresent(bin1);
  DeleteIfPresent(bin2);
  return true;
}

}  // namespace PatchGenerator
