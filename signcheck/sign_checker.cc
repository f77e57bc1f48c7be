#include "signcheck/sign_checker.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include "base/file.h"
#include "base/file_path.h"
#include "common/product_key.h"
#include "common/t_file.h"
#include "common/t_mutex.h"
#include "common/t_path.h"
#include "signcheck/reference_file.h"
#include "signcheck/trust_api.h"
#include "signcheck/verify_signature.h"

namespace {

// The blocklist below the versioned product folder: "Data", then the list.
constexpr char16_t kBlocklistFolder[] = u"Data";
constexpr char16_t kBlocklistName[] = u"tvim_cer.bin";
constexpr char16_t kSeparator[] = {base::kPathSeparator, u'\0'};
// The name the reference file is written under for the self-test.
constexpr char16_t kSelfTestFile[] = u"temp.dll";

std::atomic<bool> g_self_test_passed{false};

// "temp-" and 32 random hexadecimal digits: a name no other run picks.
std::u16string RunFolderName() {
  std::random_device random;
  std::u16string name = u"temp-";
  for (int i = 0; i < 4; ++i) {
    const uint32_t bits = random();
    for (int shift = 28; shift >= 0; shift -= 4) name.push_back(u"0123456789abcdef"[(bits >> shift) & 0xF]);
  }
  return name;
}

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

int t_signChecker::CheckFile(const char16_t* path) { return Check(path, nullptr); }

int t_signChecker::CheckFile(const char16_t* path, base::File& held) { return Check(path, &held); }

int t_signChecker::Check(const char16_t* path, base::File* held) {
  if (t_path::IsWindows2000() || !IsSignatureCheckRequired()) return kSignOk;
  // A system that cannot verify the reference file cannot tell a good file
  // from a bad one: refuse rather than accept unchecked.
  if (!SelfTestVerifier()) return kSignSelfTestFailed;
  if (held ? Contains(*held) : Contains(t_str(path))) return kSignBlocklisted;
  return VerifyFileSignature(path, held ? TrustFileHandle(*held) : nullptr);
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
  // The reference file goes into a folder of this run's own below the data
  // folder. The user's other processes run the same self-test at the same
  // time (concurrent installs), and one shared file would be truncated,
  // rewritten and deleted under another run's verification.
  const std::u16string run_name = RunFolderName();
  t_str run_folder(folder.Text(), run_name.c_str());
  if (!t_path::MakeDirectory(chain, run_folder)) return false;
  t_str test_path(run_folder.Text(), kSelfTestFile);

  bool passed = false;
  {
    t_fileWrite file;
    if (file.Open(chain, test_path, kFileCreate)) {
      const bool written = file.Write(chain, kReferenceFile, static_cast<uint32_t>(kReferenceFileSize));
      file.Close();
      passed = written && VerifyFileSignature(test_path.Text()) == kSignOk;
    }
  }
  t_path::DeleteFileQuiet(test_path);
  base::DeleteFile(std::u16string(run_folder.Text(), run_folder.Length()), /*recursive=*/false);
  g_self_test_passed = passed;
  return passed;
}

void ResetSelfTestForTesting() { g_self_test_passed = false; }
