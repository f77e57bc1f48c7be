/*
 * Turns settings bytes into encrypted base64 text and back. Enciphering puts a random block in
 * front, pads, encrypts and encodes; deciphering undoes these steps in reverse, checking lengths
 * and padding on the way. Both directions share one CBC helper with the same key and initial
 * value, and both write their output only on success.
 */
#include "common/settings_cipher.h"

#include <algorithm>

#include "common/aes_cbc.h"
#include "common/text_codec.h"

namespace {

constexpr size_t kBlock = kAesBlockSize;

// The key and initial chaining value are build settings, in hex.
constexpr char kKeyHex[] = SETUPMENDER_SETTINGS_KEY_HEX;
constexpr char kIvHex[] = SETUPMENDER_SETTINGS_IV_HEX;
// 65 is 64 digits plus the literal's NUL, which fills the 32 key bytes exactly.
static_assert(sizeof(kKeyHex) == 65, "the settings key must be 64 hexadecimal digits");
static_assert(sizeof(kIvHex) == 33, "the settings IV must be 32 hexadecimal digits");

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

template <size_t N>
void FromHex(const char (&hex)[N], uint8_t* out) {
  for (size_t i = 0; i + 1 < N; i += 2) out[i / 2] = uint8_t(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
}

// One CBC chain over whole blocks, from the configured initial value.
bool Cbc(bool encrypt, const uint8_t* in, size_t count, uint8_t* out) {
  uint8_t key[kAes256KeySize], iv[kAesBlockSize];
  FromHex(kKeyHex, key);
  FromHex(kIvHex, iv);
  bool ok = Aes256Cbc(encrypt, key, iv, in, count, out);
  // Runs whether or not the cipher succeeded, so neither outcome skips it.
  WipeSecret(key, sizeof(key));
  return ok;
}

}  // namespace

bool EncipherSettings(const uint8_t* plaintext, size_t count, std::string* text) {
  // PKCS #7: 1 to 16 bytes of value P - n, a whole block when n is a multiple of 16.
  const size_t padded = (count & ~(kBlock - 1)) + kBlock;
  // For 20 bytes, padded is 32 and pad 12; for 16 bytes, padded is 32 and pad 16.
  const uint8_t pad = uint8_t(padded - count);
  // Filling everything with the pad value leaves the padding in place once the plaintext is copied
  // over the middle.
  std::vector<uint8_t> clear(kBlock + padded, pad);
  // With a fixed key and initial value, this block is what makes equal plaintexts encrypt
  // differently.
  if (!RandomBytes(clear.data(), kBlock)) return false;
  if (count) std::copy(plaintext, plaintext + count, clear.begin() + kBlock);
  std::vector<uint8_t> cipher(clear.size());
  if (!Cbc(true, clear.data(), clear.size(), cipher.data())) return false;
  // 48 cipher bytes need 64 characters, plus one for a terminator that the resize then drops.
  std::string encoded((cipher.size() + 2) / 3 * 4 + 1, '\0');
  encoded.resize(Base64Encode(cipher.data(), uint32_t(cipher.size()), encoded.data()));
  *text = std::move(encoded);
  return true;
}

bool DecipherSettings(const char* text, size_t length, std::vector<uint8_t>* plaintext) {
  if (length % 4 != 0) return false;
  // Three bytes per four characters, less one for each trailing '=': 44 characters ending in one
  // '=' hold 32 bytes.
  size_t expected = length / 4 * 3;
  if (length >= 1 && text[length - 1] == '=') --expected;
  if (length >= 2 && text[length - 2] == '=') --expected;
  if (length <= 3) expected = 0;
  // The decoder reads up to a NUL, so it gets a terminated copy.
  std::string terminated(text, length);
  std::vector<uint8_t> cipher(expected + 3);
  int decoded = Base64Decode(terminated.c_str(), cipher.data(), cipher.size());
  // A NUL inside the text stops the decoder early, and the short count is caught here.
  if (decoded < 0 || size_t(decoded) != expected) return false;
  // The least is the random block and one block of padded data.
  if (expected < 2 * kBlock || (expected - kBlock) % kBlock != 0) return false;
  std::vector<uint8_t> clear(expected);
  if (!Cbc(false, cipher.data(), expected, clear.data())) return false;
  const uint8_t pad = clear.back();
  // The range check also keeps `expected - pad` inside the last block.
  if (pad < 1 || pad > kBlock) return false;
  for (size_t i = expected - pad; i < expected; ++i) {
    if (clear[i] != pad) return false;
  }
  plaintext->assign(clear.begin() + kBlock, clear.end() - pad);
  return true;
}
