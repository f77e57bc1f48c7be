// setupmender-admin settings: the encrypted settings form (the product's digest
// list is one) turned into readable text and back.
//
//   settings decrypt FILE OUT   the plaintext, decoded from code page 936, as UTF-8
//   settings encrypt FILE OUT   UTF-8 text in, the encrypted form out
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/settings_cipher.h"
#include "common/text_codec.h"
#include "platform/text.h"
#include "tools/admin/admin_commands.h"

namespace admin {
namespace {

int Decrypt(const std::string& in, const std::string& out) {
  std::string stored;
  if (!ReadWholeFile(in, &stored)) {
    std::fprintf(stderr, "cannot read %s\n", in.c_str());
    return 1;
  }
  while (!stored.empty() && (stored.back() == '\r' || stored.back() == '\n')) stored.pop_back();
  std::vector<uint8_t> plain;
  if (!DecipherSettings(stored.data(), stored.size(), &plain)) {
    std::fprintf(stderr, "%s is not an encrypted settings file of this build (damaged, not base64, or another key)\n",
                 in.c_str());
    return 1;
  }
  // Decoded as the product's reader decodes it: by byte-order mark, else code page 936.
  t_byteBlock buffer = AllocateBlock(plain.size() + 4);
  if (!buffer) {
    std::fputs("out of memory\n", stderr);
    return 1;
  }
  std::copy(plain.begin(), plain.end(), buffer.get());
  std::fill(buffer.get() + plain.size(), buffer.get() + plain.size() + 4, 0);
  t_errorChain chain;
  t_decodedText text;
  if (!DecodeText(chain, std::move(buffer), uint32_t(plain.size()), &text)) {
    std::fprintf(stderr, "the plaintext of %s is not code page 936 text\n", in.c_str());
    return 1;
  }
  if (!SaveWholeFile(out, platform::Utf16ToUtf8(text.text))) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

int Encrypt(const std::string& in, const std::string& out) {
  std::string utf8;
  if (!ReadWholeFile(in, &utf8)) {
    std::fprintf(stderr, "cannot read %s\n", in.c_str());
    return 1;
  }
  // A UTF-8 byte-order mark has no place in code page 936 text.
  if (utf8.rfind("\xEF\xBB\xBF", 0) == 0) utf8.erase(0, 3);
  std::string cp936;
  if (!platform::Utf16ToCp936(platform::Utf8ToUtf16(utf8), &cp936)) {
    std::fprintf(stderr, "%s holds characters that code page 936 cannot represent\n", in.c_str());
    return 1;
  }
  std::string encoded;
  if (!EncipherSettings(reinterpret_cast<const uint8_t*>(cp936.data()), cp936.size(), &encoded)) {
    std::fputs("encryption failed\n", stderr);
    return 1;
  }
  if (!SaveWholeFile(out, encoded)) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int RunSettings(const Args& args) {
  if (args.size() == 3 && args[0] == "decrypt") return Decrypt(args[1], args[2]);
  if (args.size() == 3 && args[0] == "encrypt") return Encrypt(args[1], args[2]);
  std::fputs("usage: setupmender-admin settings decrypt|encrypt FILE OUT\n", stderr);
  return 2;
}

}  // namespace admin
