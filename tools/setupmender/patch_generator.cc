#include "tools/setupmender/patch_generator.h"

#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/file_path.h"
#include "base/logging.h"
#include "base/process.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tools/setupmender/nsis_extractor.h"

namespace PatchGenerator {

namespace {

// Appended to an installer's path to name its temporary setup bin.
constexpr char16_t kCombineFileExtension[] = u"._combine_file.bin";

// Whatever is at `path` goes: a file, a folder with its contents, or a link
// as the link itself, a dangling one too, so that the bin written next can
// never go through a link to somewhere else. Nothing there counts as deleted.
void DeleteIfPresent(const std::u16string& path) { base::DeleteFile(path, /*recursive=*/true); }

// The 64-bit differ in the tool's folder makes patches.
constexpr char16_t kPatchDiffer[] = u"courgette64.exe";

}  // namespace

// ------------------------------------------------------------------ generation

bool GeneratePatch(const std::u16string& old_setup, const std::u16string& new_setup,
                   const std::u16string& patch_path) {
  const std::u16string old_bin = base::AddExtension(old_setup, kCombineFileExtension);
  DeleteIfPresent(old_bin);
  if (!NsisExtractor::ExtractSetupToBin(old_setup, old_bin)) {
    LOG(ERROR) << "ExtractSetupToBin Fail";
    return false;
  }
  const std::u16string differ = base::JoinPath(base::GetExeDir(), kPatchDiffer);
  if (!GeneratePatchFile(differ, old_bin, new_setup, patch_path)) {
    LOG(ERROR) << "GeneratePatchFile Fail";
    return false;
  }
  return true;
}

bool GeneratePatchFile(const std::u16string& differ, const std::u16string& old_bin,
                       const std::u16string& new_setup, const std::u16string& patch_path) {
  // Each path reaches the differ as one argument, whatever blanks, marks or
  // backslashes it holds.
  const std::u16string command_line = u"\"" + differ + u"\" -gen " + platform::QuoteArgument(old_bin) +
                                      u" " + platform::QuoteArgument(new_setup) + u" " +
                                      platform::QuoteArgument(patch_path);
  const std::string shown = platform::Utf16ToUtf8(command_line) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);

  base::LaunchOptions options;
  options.wait = true;
  options.start_hidden = true;
  base::Process process = base::LaunchProcess(command_line, options);
  if (!process.IsValid()) {
    LOG(ERROR) << "Launch Courgette Fail";
    return false;
  }
  int exit_code = 0;
  const bool ok = process.WaitForExit(&exit_code) && exit_code == 0;
  process.Close();
  if (!ok) {
    LOG(ERROR) << "Exit Fail";
    return false;
  }
  return true;
}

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
