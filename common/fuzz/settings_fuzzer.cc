// libFuzzer target for settings files. The first input byte picks what the
// rest is:
//   0: a plain settings file's bytes: decoded, parsed, looked up and written
//      back as text; parsing that text again must write the same text;
//   1: an encrypted settings file's base64 text: deciphered, then handled
//      as in 0 when it deciphers;
//   2: a plaintext that is enciphered and must decipher to itself;
//   3: the digest list's file, read from disk as the signature check reads
//      it, with the digests it lists.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings_cipher.h"
#include "common/t_config.h"
#include "common/t_digest_list.h"
#include "common/t_file.h"
#include "common/text_codec.h"
#include "platform/text.h"

namespace {

bool Load(const uint8_t* data, size_t size, t_textReader* reader) {
  t_byteBlock buffer = AllocateBlock(size + 4);
  if (!buffer) return false;
  if (size != 0) std::memcpy(buffer.get(), data, size);
  std::memset(buffer.get() + size, 0, 4);
  t_errorChain chain;
  t_decodedText text;
  if (!DecodeText(chain, std::move(buffer), static_cast<uint32_t>(size), &text)) return false;
  reader->SetText(std::move(text));
  return true;
}

std::u16string Serialised(const t_config& config) {
  t_fileTextWrite out(64);
  config.Serialise(out);
  return std::u16string(out.Text(), out.Length() / 2);
}

void ParsePlain(const uint8_t* data, size_t size) {
  t_textReader reader;
  if (!Load(data, size, &reader)) return;
  t_config config(256, false);
  if (!config.Parse(reader)) return;
  config.ForEachKey(u"BLACK", [&](const char16_t* key, const char16_t* value) {
    if (config.GetValue(u"black", key) == nullptr && value != nullptr) std::abort();
  });
  config.GetValue(u"BLACK", u"count");
  const std::u16string text = Serialised(config);

  // FF FE and the serialised text, as WriteConfig stores it.
  std::vector<uint8_t> stored = {0xFF, 0xFE};
  stored.insert(stored.end(), reinterpret_cast<const uint8_t*>(text.data()),
                reinterpret_cast<const uint8_t*>(text.data() + text.size()));
  t_textReader again;
  if (!Load(stored.data(), stored.size(), &again)) std::abort();
  t_config reread(256, false);
  if (!reread.Parse(again) || Serialised(reread) != text) std::abort();
}

void Decipher(const uint8_t* data, size_t size) {
  std::vector<uint8_t> plain;
  if (DecipherSettings(reinterpret_cast<const char*>(data), size, &plain)) {
    ParsePlain(plain.data(), plain.size());
  }
}

void RoundTrip(const uint8_t* data, size_t size) {
  std::string text;
  if (!EncipherSettings(data, size, &text)) return;
  std::vector<uint8_t> plain;
  if (!DecipherSettings(text.data(), text.size(), &plain) || plain.size() != size ||
      (size != 0 && std::memcmp(plain.data(), data, size) != 0)) {
    std::abort();
  }
}

void DigestList(const uint8_t* data, size_t size) {
  // $TMPDIR when set: a memory file system there keeps the writes cheap.
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/settings-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    return dir + "/tvim_cer.bin";
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  t_digestList list;
  list.Load(t_str(platform::Utf8ToUtf16(path).c_str()));
  if (!list.IsLoaded() && !list.Digests().empty()) std::abort();
  for (const std::u16string& digest : list.Digests()) {
    if (digest.size() > 32) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      ParsePlain(data + 1, size - 1);
      break;
    case 1:
      Decipher(data + 1, size - 1);
      break;
    case 2:
      RoundTrip(data + 1, size - 1);
      break;
    default:
      DigestList(data + 1, size - 1);
      break;
  }
  return 0;
}
