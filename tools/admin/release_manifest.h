// What a release leaves in its output folder besides the patches: a record
// per checked patch (".checked/KEY.json", KEY naming the digests of both
// inputs, so a later run with the same inputs finds it), and the manifest an
// update server hands out ("manifest.json"). The README documents the
// manifest's schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/admin/release_inputs.h"

namespace admin::release {

// A patch that was made by gen and rebuilt the new installer byte for byte.
struct CheckedPatch {
  std::string old_sha256, new_sha256;  // the inputs it was made from
  std::string old_name;                // the old installer's file name, for reports
  std::string oldv, oldhash, newv, newhash;
  std::string patch;                   // file name in the output folder
  uint64_t size = 0;
  std::string sha256;                  // of the patch file
  double gen_seconds = 0;
};

inline constexpr char kManifestName[] = "manifest.json";

// The file name a checked patch is published under: both versions and the
// start of the patch's own digest, so a published file never changes and a
// manifest never names a file that a later run replaced.
std::string PatchFileName(const std::string& oldv, const std::string& newv, const std::string& sha256);

// Where the working files of the pair go while it is made and checked.
fs::path WorkFolder(const fs::path& out, const OldInstaller& old, const NewInstaller& new_setup);

// Writes the record of `patch` (safe save: a run stopped part way leaves the
// earlier record or none). False when it cannot be written.
bool WriteRecord(const fs::path& out, const CheckedPatch& patch);

// The checked patch recorded for this pair whose patch file is still there
// with the recorded size and SHA-256; nothing otherwise.
std::optional<CheckedPatch> FindChecked(const fs::path& out, const OldInstaller& old, const NewInstaller& new_setup);

// The install action's switches for a checked patch, in full.
std::vector<std::string> InstallSwitches(const CheckedPatch& patch, const std::string& extra);

// Writes the manifest (safe save) with one entry per checked patch, in the
// order given. `signature_code` is the signature check's code for the new
// installer. False when it cannot be written.
bool WriteManifest(const fs::path& out, const NewInstaller& new_setup, int signature_code,
                   const std::vector<CheckedPatch>& patches, const std::string& extra);

}  // namespace admin::release
