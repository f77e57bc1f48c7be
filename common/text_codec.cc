/*
 * Converts between bytes and text: base64 both ways, UTF-8 and code page 936 to UTF-16, and UTF-16
 * back to code page 936. DecodeText takes raw file bytes, picks a branch by the leading mark, and
 * either keeps the buffer for UTF-16 or has ConvertToWide build a new block. Failures in
 * ConvertToWide go through ConversionFailed, so the chain gets the system error before the general
 * entry. Both block types share one deleter, which lets a wide block be handed on as a byte block.
 */
#include "common/text_codec.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/allocator.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

using ByteAllocator = common::allocator<uint8_t>;
using WideAllocator = common::allocator<char16_t>;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a base64 character, or -1.
int Base64Value(unsigned char c) {
  // NUL, CR, "=" and bytes of 0x80 and above match no range and give -1, which is how the decoder
  // notices the end of a short group.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

uint32_t TextLength(const char16_t* text) {
  const char16_t* end = text;
  while (*end != 0) ++end;
  return static_cast<uint32_t>(end - text);
}

// A failed conversion: the system error, then the conversion's own entry.
t_wideBlock ConversionFailed(t_errorChain& chain, uint32_t code) {
  // The caller has already read `code`, so clearing the last error afterwards loses nothing.
  chain.AddSystemError(code);
  platform::ClearLastError();
  chain.AddEntry().Append(u"ANSI转码失败");
  return nullptr;
}

}  // namespace

void t_blockFree::operator()(void* block) const { ByteAllocator::Deallocate(static_cast<uint8_t*>(block)); }

t_byteBlock AllocateBlock(size_t bytes) { return t_byteBlock(ByteAllocator::Allocate(bytes)); }

uint32_t Base64Encode(const uint8_t* bytes, uint32_t count, char* out) {
  char* p = out;
  uint32_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint8_t b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *p++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *p++ = kAlphabet[b2 & 63];
  }
  if (count - i == 1) {
    uint8_t b0 = bytes[i];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[(b0 & 3) << 4];
    *p++ = '=';
    *p++ = '=';
  } else if (count - i == 2) {
    // For "ab" (61 62) the 6-bit values are 24, 22 and 8, giving "YWI" and one "=".
    uint8_t b0 = bytes[i], b1 = bytes[i + 1];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *p++ = kAlphabet[(b1 & 15) << 2];
    *p++ = '=';
  }
  *p = 0;
  return static_cast<uint32_t>(p - out);
}

int Base64Decode(const char* text, uint8_t* out, size_t capacity) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // The second character is read only after a "+", so an empty text is not read past its NUL. A
  // "+" without the space is an ordinary digit of value 62.
  if (p[0] == '+' && p[1] == ' ') p += 2;
  if (p[0] == '\r') return 0;
  size_t written = 0;
  for (;;) {
    // Characters are checked one at a time, so the text's NUL ends a short
    // group before anything beyond it is read.
    int x0 = Base64Value(p[0]);
    if (x0 < 0) return -1;
    int x1 = Base64Value(p[1]);
    if (x1 < 0) return -1;
    // A "=" counts as 0 in the third and fourth places only; in the first two it is refused.
    bool pad2 = p[2] == '=';
    int x2 = pad2 ? 0 : Base64Value(p[2]);
    if (x2 < 0) return -1;
    bool pad3 = p[3] == '=';
    int x3 = pad3 ? 0 : Base64Value(p[3]);
    if (x3 < 0) return -1;

    size_t group = pad2 ? 1 : (pad3 ? 2 : 3);
    // `written` stays at or below `capacity`, so the subtraction cannot wrap. Groups before a
    // refused one have already been stored in `out`.
    if (capacity - written < group) return -1;
    out[written++] = static_cast<uint8_t>((x0 << 2) | (x1 >> 4));
    if (!pad2) {
      out[written++] = static_cast<uint8_t>(((x1 << 4) | (x2 >> 2)) & 255);
      if (!pad3) out[written++] = static_cast<uint8_t>(((x2 << 6) | x3) & 255);
    }
    p += 4;
    if (pad3 || p[0] == 0 || p[0] == '\r') break;
  }
  return static_cast<int>(written);
}

t_wideBlock ConvertToWide(t_errorChain& chain, uint32_t code_page, const uint8_t* bytes,
                          uint32_t count) {
  std::u16string text;
  // No bytes means the empty text, whatever the code page; `bytes` may then be null.
  if (count != 0) {
    std::string_view input(reinterpret_cast<const char*>(bytes), count);
    if (code_page == kCodePageUtf8) {
      text = platform::Utf8ToUtf16(input);
    } else if (code_page == kCodePage936) {
      // The converter's own error when it set one (the system converter on
      // Windows does), else "no mapping for the Unicode character".
      platform::ClearLastError();
      if (!platform::Cp936ToUtf16Lossy(input, &text)) {
        const uint32_t error = platform::LastWinError();
        return ConversionFailed(chain, error != 0 ? error : uint32_t{platform::kErrorNoUnicodeTranslation});
      }
    } else {
      return ConversionFailed(chain, platform::kErrorInvalidParameter);
    }
  }
  // The extra unit is for the terminator, so the empty text also gets a block and null is left to
  // mean failure.
  t_wideBlock out(WideAllocator::Allocate(text.size() + 1));
  if (!out) return ConversionFailed(chain, platform::kErrorNotEnoughMemory);
  std::memcpy(out.get(), text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = 0;
  return out;
}

uint8_t* SwapUtf16Bytes(t_errorChain& chain, uint8_t* bytes, uint32_t count) {
  // Checked before the first swap, so a refused buffer is unchanged.
  if (count % 2 != 0) {
    chain.Fail(u"BigEndianUnicode解码错误：数据长度为奇数（len = %d）", count);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; i += 2) {
    uint8_t first = bytes[i];
    bytes[i] = bytes[i + 1];
    bytes[i + 1] = first;
  }
  return bytes;
}

bool DecodeText(t_errorChain& chain, t_byteBlock buffer, uint32_t count, t_decodedText* out) {
  uint8_t* bytes = buffer.get();
  auto has_prefix = [&](std::initializer_list<uint8_t> prefix) {
    if (count < prefix.size()) return false;
    return std::memcmp(bytes, prefix.begin(), prefix.size()) == 0;
  };

  if (has_prefix({0xFF, 0xFE})) {
    // Moving the owner leaves the memory where it is, so this pointer stays valid. It lies 2 bytes
    // into the block, so the memory must be freed through `block`, not through `text`.
    out->text = reinterpret_cast<char16_t*>(bytes + 2);
    out->block = std::move(buffer);
    return true;
  }
  if (has_prefix({0xFE, 0xFF})) {
    if (SwapUtf16Bytes(chain, bytes + 2, count - 2) == nullptr) return false;
    out->text = reinterpret_cast<char16_t*>(bytes + 2);
    out->block = std::move(buffer);
    return true;
  }
  if (has_prefix({0xEF, 0xBB, 0xBF})) {
    t_wideBlock text = ConvertToWide(chain, kCodePageUtf8, bytes + 3, count - 3);
    if (!text) return false;
    buffer.reset();
    // Taken before release(), which leaves the pointer null.
    out->text = text.get();
    out->block.reset(reinterpret_cast<uint8_t*>(text.release()));
    return true;
  }
  t_wideBlock text = ConvertToWide(chain, kCodePage936, bytes, count);
  if (!text) {
    // The first four bytes name the unknown encoding; the zero tail makes
    // them readable for short buffers too.
    chain.Fail(u"编码不识别[%02x%02x-%02x%02x]", bytes[0], bytes[1], bytes[2], bytes[3]);
    return false;
  }
  buffer.reset();
  out->text = text.get();
  out->block.reset(reinterpret_cast<uint8_t*>(text.release()));
  return true;
}

int WideToCp936(const char16_t* text, char* out, int capacity) {
  std::string bytes;
  if (!platform::Utf16ToCp936Lossy(std::u16string_view(text, TextLength(text)), &bytes)) return 0;
  // A capacity of 0 or less is refused before the cast, which would turn a negative value into a
  // huge one.
  if (capacity <= 0 || bytes.size() + 1 > static_cast<size_t>(capacity)) return 0;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  return static_cast<int>(bytes.size() + 1);
}
