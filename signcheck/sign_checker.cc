#include "signcheck/sign_checker.h"

#include <atomic>

#include "base/file_path.h"
#include "common/product_key.h"
#include "common/t_file.h"
#include "common/t_mutex.h"
#include "common/t_path.h"
#include "signcheck/reference_file.h"
#include "signcheck/verify_signature.h"

namespace {

// The blocklist below the versioned product folder: "Data", then the list.
constexpr char16_t kBlocklistFolder[] = u"Data";
constexpr char16_t kBlocklistName[] = u"tvim_cer.bin";
constexpr char16_t kSeparator[] = {base::kPathSeparator, u'\0'};
// The name the reference file is written under for the self-test.
constexpr char16_t kSelfTestFile[] = u"temp.dll";

std::atomic<bool> g_self_test_passed{false};

}  // namespace

t_signChecker::t_signChecker() {
  t_str path;
  if (!GetProductFolder(path)) return;
  if (path.Length() == 0 || path.Text()[path.Length() - 1] != base::kPathSeparator) path.Append(kSeparator);
  path.Append(kBlocklistFolder);
  path.Append(kSeparator);
  path.Append(kBlocklistName);
  if (!NamesFile(path.Text())) return;
  Load(path);
}

int t_signChecker::CheckFile(const char16_t* path) {
  if (t_path::IsWindows2000() || !IsSignatureCheckRequired()) return kSignOk;
  // A system that cannot verify the reference file cannot tell a good file
  // from a bad one: refuse rather than accept unchecked.
  if (!SelfTestVerifier()) return kSignSelfTestFailed;
  if (Contains(t_str(path))) return kSignBlocklisted;
  return VerifyFileSignature(path);
}

bool SelfTestVerifier() {
  if (g_self_test_passed) return true;
  t_errorChain chain;
  t_mutex::t_locker locker;
  if (g_checkSignLock.Lock(chain)) locker.Hold(&g_checkSignLock);
  if (g_self_test_passed) return true;

  t_str folder;
  if (!t_path::GetProductDataFolder(chain, folder)) return false;
  t_path::MakeDirectory(chain, folder);
  t_str test_path(folder.Text(), kSelfTestFile);
  t_path::ClearReadOnly(test_path);

  t_fileWrite file;
  if (!file.Open(chain, test_path, kFileCreate)) return false;
  const bool written = file.Write(chain, kReferenceFile, static_cast<uint32_t>(kReferenceFileSize));
  file.Close();
  const bool passed = written && VerifyFileSignature(test_path.Text()) == kSignOk;
  t_path::DeleteFileQuiet(test_path);
  g_self_test_passed = passed;
  return passed;
}

void ResetSelfTestForTesting() { g_self_test_passed = false; }
