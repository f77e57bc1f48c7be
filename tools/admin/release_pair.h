// One pair of a release: the patch from an old installer to the new one,
// made by the tool's own gen action and checked with the apply-side differ
// before it is published in the output folder.
#pragma once

#include <functional>
#include <string>

#include "tools/admin/release_manifest.h"

namespace admin::release {

enum class Phase { kQueued, kGen, kCheck, kPublish, kDone, kReused, kFailed };
const char* PhaseName(Phase phase);

struct PairOutcome {
  bool ok = false;
  CheckedPatch patch;  // when ok
  std::string error;   // when not
};

// Makes and checks the pair's patch in its work folder:
//  1. the old installer is linked (or copied) in, so gen's setup bin is
//     written beside the copy and never beside the caller's file;
//  2. "setupmender --action=gen" from this program's folder makes the patch,
//     exactly as a release engineer's own gen run would;
//  3. "courgette.exe -apply" rebuilds the new installer from gen's setup bin
//     and the patch, and the result must equal the new installer byte for
//     byte;
//  4. only then is the patch moved into the output folder under its
//     published name and its record written; the work folder goes.
// A pair that fails keeps its work folder (the programs' output is in its
// ".log" files) and publishes nothing. `phase` hears each step.
PairOutcome MakeCheckedPatch(const fs::path& out, const OldInstaller& old, const NewInstaller& new_setup,
                             const std::function<void(Phase)>& phase);

}  // namespace admin::release
