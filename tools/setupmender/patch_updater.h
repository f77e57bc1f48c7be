// The apply action: rebuild the new installer from the product's installer
// backup and a patch, prove it is the published installer, and start it.
#pragma once

#include <string>

namespace base {
class File;
}

namespace PatchUpdater {

// One apply run's expected values and its last failure text.
class SetupPatcher {
 public:
  SetupPatcher(std::u16string old_version, std::u16string old_hash, std::u16string new_version,
               std::u16string new_hash, std::u16string extra);

  // Runs the stages in the working folder (the tool's own folder). On false
  // `*code` is the failing stage's result code (4 to 10) and its outcome event
  // has been recorded.
  bool Run(const std::u16string& container_folder, int* code);

  // The stages. Each returns false with `message()` set and its ERROR line
  // written. A file that is checked and then used is held from its check to
  // its use (base::File::FLAG_HOLD): `held` is the file open at the path, and
  // the checks read it through that handle. Run holds the old bin until the
  // differ has ended and the new installer until it has been started.
  bool CheckOldVersion(const std::u16string& old_setup);
  bool CheckOldHash(const std::u16string& old_bin, base::File& held);
  bool ApplyPatchFile(const std::u16string& differ, const std::u16string& old_bin,
                      const std::u16string& patch, const std::u16string& new_setup);
  bool CheckNewSetup(const std::u16string& new_setup, base::File& held);
  // Starts the installer unless its path names another file than `held`
  // by now, and closes `held` once the start has returned.
  bool LaunchNewSetup(const std::u16string& new_setup, base::File& held);

  const std::u16string& message() const { return message_; }

 private:
  // Stores the failure text and writes it as an ERROR line that names the
  // failing stage's own line.
  bool Fail(std::u16string message, const char* file = __builtin_FILE(), int line = __builtin_LINE());

  std::u16string old_version_;
  std::u16string old_hash_;
  std::u16string new_version_;
  std::u16string new_hash_;
  std::u16string extra_;
  std::u16string message_;
};

// True when both versions have four non-empty dot-separated parts and both
// digests are 32 characters long.
bool InputsWellFormed(const std::u16string& old_version, const std::u16string& old_hash,
                      const std::u16string& new_version, const std::u16string& new_hash);

// The whole apply run after the driver's pre-steps: the form check, the
// stages, the last-result record. True only when the new installer was
// checked and started.
bool ApplyUpdate(const std::u16string& container_folder, const std::u16string& old_version,
                 const std::u16string& old_hash, const std::u16string& new_version,
                 const std::u16string& new_hash, const std::u16string& extra);

}  // namespace PatchUpdater
