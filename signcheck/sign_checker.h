// t_signChecker: the signature check a rebuilt installer must pass before it
// is started. Around the Authenticode verification it adds the machine-wide
// switch, a self-test on the embedded reference file, and the product's digest
// blocklist ("Data\tvim_cer.bin" below the versioned product folder, with "/"
// on POSIX).
//
// Codes of CheckFile: those of VerifyFileSignature, and
//   12 the file's MD5 digest is on the blocklist
//   13 the self-test failed: this system cannot verify signatures, so no file
//      is accepted until it can (NoCheckSignature turns checking off)
#pragma once

#include "common/t_digest_list.h"
#include "common/t_str.h"

enum : int {
  kSignBlocklisted = 12,
  kSignSelfTestFailed = 13,
};

namespace base {
class File;
}

class t_signChecker : public t_digestList {
 public:
  // Loads the blocklist; a missing or unreadable list blocks nothing.
  t_signChecker();

  int CheckFile(const char16_t* path);
  // The same for the file `held` open at `path` (base::File::FLAG_HOLD):
  // the digest and the signature are those of the bytes read through it.
  int CheckFile(const char16_t* path, base::File& held);

 private:
  int Check(const char16_t* path, base::File* held);
};

// Writes the reference file as "temp.dll" into a fresh folder of this run's
// own below the product's per-user data folder (so concurrent runs never touch
// each other's file), verifies it and deletes both. A success is kept for the process;
// a failure is tried again at the next call.
bool SelfTestVerifier();

// Forgets a kept self-test success, so tests can run it again.
void ResetSelfTestForTesting();
