/*
 * Resolves the BCrypt functions by name at run time: the first Bcrypt() call has Load run Find for
 * each one, and later calls return the same table.
 */
#include "platform/bcrypt_functions.h"

#include "platform/system_library.h"

namespace platform {
namespace {

template <typename F>
bool Find(F* function, const char* name) {
  *function = SystemFunction<F>(L"bcrypt.dll", name);
  return *function != nullptr;
}

BcryptFunctions Load() {
  BcryptFunctions f;
  bool all = Find(&f.OpenAlgorithmProvider, "BCryptOpenAlgorithmProvider");
  // Find stands left of && so that it still runs after an earlier miss; reversed, one missing
  // export would leave all later pointers null.
  all = Find(&f.CloseAlgorithmProvider, "BCryptCloseAlgorithmProvider") && all;
  all = Find(&f.SetProperty, "BCryptSetProperty") && all;
  all = Find(&f.CreateHash, "BCryptCreateHash") && all;
  all = Find(&f.HashData, "BCryptHashData") && all;
  all = Find(&f.FinishHash, "BCryptFinishHash") && all;
  all = Find(&f.DestroyHash, "BCryptDestroyHash") && all;
  all = Find(&f.GenerateSymmetricKey, "BCryptGenerateSymmetricKey") && all;
  all = Find(&f.DestroyKey, "BCryptDestroyKey") && all;
  all = Find(&f.Encrypt, "BCryptEncrypt") && all;
  all = Find(&f.Decrypt, "BCryptDecrypt") && all;
  all = Find(&f.GenRandom, "BCryptGenRandom") && all;
  f.loaded = all;
  return f;
}

}  // namespace

const BcryptFunctions& Bcrypt() {
  // Initialised once even with concurrent first callers; a failed load is kept, not retried.
  static const BcryptFunctions functions = Load();
  return functions;
}

}  // namespace platform
