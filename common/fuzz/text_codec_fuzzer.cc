// libFuzzer target for the byte-level text codecs: base64 both ways, the
// decoding of file bytes by byte-order mark, multi-byte to UTF-16 conversion
// and the code page 936 encoder, each over the same input bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text_codec.h"

namespace {

// Base64Decode over the input as a text, with a capacity taken from the
// first byte so that short outputs meet the capacity check; decoding an
// encoding must give back the bytes.
void Base64(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t capacity = data[0];
  std::vector<char> text(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  text.push_back('\0');
  std::vector<uint8_t> out(capacity);
  const int decoded = Base64Decode(text.data(), out.data(), capacity);
  if (decoded < -1 || decoded > static_cast<int>(capacity)) std::abort();

  const uint32_t count = static_cast<uint32_t>(size);
  std::vector<char> encoded(((size_t(count) + 2) / 3) * 4 + 1);
  const uint32_t length = Base64Encode(data, count, encoded.data());
  if (length + 1 != encoded.size() || encoded[length] != '\0') std::abort();
  std::vector<uint8_t> round(size);
  if (Base64Decode(encoded.data(), round.data(), round.size()) != static_cast<int>(size) ||
      (size != 0 && std::memcmp(round.data(), data, size) != 0)) {
    std::abort();
  }
}

void Decode(const uint8_t* data, size_t size) {
  t_byteBlock buffer = AllocateBlock(size + 4);
  if (!buffer) return;
  if (size != 0) std::memcpy(buffer.get(), data, size);
  std::memset(buffer.get() + size, 0, 4);
  t_errorChain chain;
  t_decodedText text;
  if (DecodeText(chain, std::move(buffer), static_cast<uint32_t>(size), &text)) {
    if (!text.text) std::abort();
    size_t units = 0;
    while (text.text[units] != 0) ++units;
    // Round trip through the encoder with a capacity that may be too small.
    std::vector<char> cp936(units + 1 + (size & 7));
    WideToCp936(text.text, cp936.data(), static_cast<int>(cp936.size()));
  } else if (chain.Empty()) {
    std::abort();
  }
}

void Convert(const uint8_t* data, size_t size) {
  for (uint32_t code_page : {kCodePageUtf8, kCodePage936}) {
    t_errorChain chain;
    t_wideBlock wide = ConvertToWide(chain, code_page, data, static_cast<uint32_t>(size));
    if (!wide && chain.Empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Base64(data, size);
  Decode(data, size);
  Convert(data, size);
  return 0;
}
