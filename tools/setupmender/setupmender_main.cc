#include "tools/setupmender/setupmender_main.h"

#include <string>

#include "base/logging.h"
#include "tools/setupmender/nsis_extractor.h"
#include "tools/setupmender/patch_generator.h"

namespace setupmender {
namespace {

ExitStatus FromResult(bool ok) { return ok ? kExitSuccess : kExitFailure; }

ExitStatus InvalidArguments() {
  LOG(ERROR) << "invalid arguments";
  return kExitUsage;
}

ExitStatus RunGen(const base::CommandLine& cl) {
  std::u16string old_setup = cl.GetSwitchValue("old");
  std::u16string new_setup = cl.GetSwitchValue("new");
  std::u16string patch = cl.GetSwitchValue("patch");
  if (old_setup.empty() || new_setup.empty() || patch.empty()) return InvalidArguments();
  return FromResult(PatchGenerator::GeneratePatch(old_setup, new_setup, patch));
}

ExitStatus RunVerifySetup(const base::CommandLine& cl) {
  std::u16string setup1 = cl.GetSwitchValue("setup1");
  std::u16string setup2 = cl.GetSwitchValue("setup2");
  if (setup1.empty() || setup2.empty()) return InvalidArguments();
  if (!PatchGenerator::VerifySetup(setup1, setup2)) return kExitFailure;
  LOG(INFO) << "verify setup success";
  return kExitSuccess;
}

ExitStatus RunGenBin(const base::CommandLine& cl) {
  std::u16string setup = cl.GetSwitchValue("setup");
  std::u16string bin = cl.GetSwitchValue("bin");
  if (setup.empty() || bin.empty()) return InvalidArguments();
  if (!NsisExtractor::ExtractSetupToBin(setup, bin)) return kExitFailure;
  LOG(INFO) << "verify setup success";
  return kExitSuccess;
}

ExitStatus RunInstall(const base::CommandLine&) {
  LOG(ERROR) << "the install action is not available in this build";
  return kExitFailure;
}

}  // namespace

ExitStatus Dispatch(const base::CommandLine& cl) {
  std::u16string action = cl.GetSwitchValue("action");
  if (action.empty()) {
    LOG(ERROR) << "empty argument";
    return kExitUsage;
  }
  if (action == u"gen") return RunGen(cl);
  if (action == u"verify_setup") return RunVerifySetup(cl);
  if (action == u"genbin") return RunGenBin(cl);
  if (action == u"install") return RunInstall(cl);
  LOG(ERROR) << "invalid action";
  return kExitUsage;
}

}  // namespace setupmender
