/*
 * Ciphers whole blocks and draws random bytes through the function table of platform::Bcrypt(),
 * whose loaded flag is checked before its functions are used. Aes256Cbc builds a t_aesKey for each
 * call, takes a null key() as failure, and leaves the release of both handles to the destructor.
 */
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "common/aes_cbc.h"
#include "platform/bcrypt_functions.h"

namespace {

// Success and informational statuses are zero or above; warnings and errors are negative.
bool Ok(NTSTATUS status) { return status >= 0; }

// An AES provider in CBC mode with a key; both released with the object.
class t_aesKey {
 public:
  // Failure shows only as a null key().
  explicit t_aesKey(const uint8_t* key) {
    const platform::BcryptFunctions& bcrypt = platform::Bcrypt();
    if (!bcrypt.loaded || !Ok(bcrypt.OpenAlgorithmProvider(&algorithm_, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      algorithm_ = nullptr;
      return;
    }
    // SetProperty takes a non-const pointer, hence the local array.
    wchar_t mode[] = BCRYPT_CHAIN_MODE_CBC;
    if (!Ok(bcrypt.SetProperty(algorithm_, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode), sizeof(mode), 0))) {
      // The provider stays open here; the destructor closes it.
      return;
    }
    if (!Ok(bcrypt.GenerateSymmetricKey(algorithm_, &key_, nullptr, 0, const_cast<PUCHAR>(key), kAes256KeySize,
                                       0))) {
      key_ = nullptr;
    }
  }
  ~t_aesKey() {
    // The key goes before the provider it was made from.
    if (key_) platform::Bcrypt().DestroyKey(key_);
    if (algorithm_) platform::Bcrypt().CloseAlgorithmProvider(algorithm_, 0);
  }
  t_aesKey(const t_aesKey&) = delete;
  t_aesKey& operator=(const t_aesKey&) = delete;

  BCRYPT_KEY_HANDLE key() const { return key_; }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

}  // namespace

bool Aes256Cbc(bool encrypt, const uint8_t key[kAes256KeySize], const uint8_t iv[kAesBlockSize],
               const uint8_t* in, size_t count, uint8_t* out) {
  if (count % kAesBlockSize != 0 || count > size_t(ULONG_MAX)) return false;
  // With no blocks to cipher, it succeeds without opening a provider.
  if (count == 0) return true;
  t_aesKey aes(key);
  if (!aes.key()) return false;
  // BCrypt advances the chaining value in the buffer it is given.
  uint8_t chain[kAesBlockSize];
  // Working on a copy leaves the caller's IV unchanged.
  for (size_t i = 0; i < kAesBlockSize; ++i) chain[i] = iv[i];
  ULONG done = 0;
  PUCHAR input = const_cast<PUCHAR>(in);
  const platform::BcryptFunctions& bcrypt = platform::Bcrypt();
  NTSTATUS status = encrypt ? bcrypt.Encrypt(aes.key(), input, ULONG(count), nullptr, chain, sizeof(chain), out,
                                             ULONG(count), &done, 0)
                            : bcrypt.Decrypt(aes.key(), input, ULONG(count), nullptr, chain, sizeof(chain), out,
                                             ULONG(count), &done, 0);
  return Ok(status) && done == count;
}

bool RandomBytes(uint8_t* out, size_t count) {
  if (count > size_t(ULONG_MAX) || !platform::Bcrypt().loaded) return false;
  // The flag selects the system's preferred generator, which requires the null provider handle.
  return Ok(platform::Bcrypt().GenRandom(nullptr, out, ULONG(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void WipeSecret(void* secret, size_t count) { SecureZeroMemory(secret, count); }
