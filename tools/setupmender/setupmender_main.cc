/*
 * Turns the command line into one operation and its outcome into an exit status. Dispatch picks a
 * handler by the "action" switch; the handler reads its own switches, refuses empty required ones
 * with status 2, and maps the operation's bool to 0 or 1. Install differs: it also records events
 * and a last result, checks the machine and finds the product folder before handing over to
 * PatchUpdater.
 */
#include "tools/setupmender/setupmender_main.h"

#include <string>

#include "base/file.h"
#include "base/file_path.h"
#include "base/logging.h"
#include "common/product_key.h"
#include "common/t_str.h"
#include "platform/machine.h"
#include "report/patch_events.h"
#include "tools/setupmender/nsis_extractor.h"
#include "tools/setupmender/patch_generator.h"
#include "tools/setupmender/patch_updater.h"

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
  // A switch given with an empty value is refused just like an absent one, before the generator is
  // called.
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

// The apply action's pre-steps, then the patch job.
ExitStatus RunInstall(const base::CommandLine& cl) {
  // Recorded before any check, so every apply run leaves this event.
  RecordEvent(kPatchEventName, "patch.startupdater", "");

  // Comes before the switches are read, so on ARM even an incomplete command line ends with status
  // 1 and result 11, not with status 2.
  if (platform::IsArmMachine(platform::NativeMachine())) {
    RecordLastResult(11);
    RecordEvent(kPatchEventName, "patch.arm.err", "");
    LOG(ERROR) << "arm arch not supported";
    return kExitFailure;
  }

  std::u16string old_hash = cl.GetSwitchValue("oldhash");
  std::u16string new_hash = cl.GetSwitchValue("newhash");
  std::u16string old_version = cl.GetSwitchValue("oldv");
  std::u16string new_version = cl.GetSwitchValue("newv");
  // "extra" is left out of this test: it is optional and is passed on even when empty.
  if (old_hash.empty() || new_hash.empty() || old_version.empty() || new_version.empty()) {
    return InvalidArguments();
  }

  t_str product_folder;
  // Result 3 lies outside the 4 to 10 that the patch stages use, so the record tells a failed
  // folder lookup from a failed stage.
  if (!GetProductFolder(product_folder)) {
    RecordEvent(kPatchEventName, "patch.ipath.err", "");
    RecordLastResult(3);
    return kExitFailure;
  }
  std::u16string extra = cl.GetSwitchValue("extra");

  std::u16string container_folder(product_folder.Text(), product_folder.Length());
  std::u16string data_folder = base::JoinPath(container_folder, u"Data");
  // The marker file decides which folder is used: with Data/sysmodel.bin present in product folder
  // P, the container is P/Data, otherwise P itself. Its absence is no error here.
  if (base::PathExists(base::JoinPath(data_folder, u"sysmodel.bin"))) {
    container_folder = data_folder;
  }

  // ApplyUpdate writes the last-result record itself, so a failure only needs its exit status
  // here.
  if (!PatchUpdater::ApplyUpdate(container_folder, old_version, old_hash, new_version, new_hash,
                                 extra)) {
    return kExitFailure;
  }
  // Success means the new installer was checked and started, not that it has finished.
  RecordEvent(kPatchEventName, "patch.success", "");
  return kExitSuccess;
}

}  // namespace

ExitStatus Dispatch(const base::CommandLine& cl) {
  std::u16string action = cl.GetSwitchValue("action");
  if (action.empty()) {
    LOG(ERROR) << "empty argument";
    return kExitUsage;
  }
  // Action names must match exactly, case included: "Gen" falls through to the invalid action
  // error.
  if (action == u"gen") return RunGen(cl);
  if (action == u"verify_setup") return RunVerifySetup(cl);
  if (action == u"genbin") return RunGenBin(cl);
  if (action == u"install") return RunInstall(cl);
  LOG(ERROR) << "invalid action";
  return kExitUsage;
}

}  // namespace setupmender
