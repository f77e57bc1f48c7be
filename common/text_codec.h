// Byte-level text codecs: base64, conversion of multi-byte text (UTF-8 and
// code page 936) to UTF-16 and back, and the decoding of raw file bytes into
// UTF-16 text by byte-order mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/t_str.h"

inline constexpr uint32_t kCodePage936 = 936;
inline constexpr uint32_t kCodePageUtf8 = 65001;

// Blocks handed between the codecs and their callers come from
// common::allocator (malloc) and are released with free.
struct t_blockFree {
  void operator()(void* block) const;
};
using t_byteBlock = std::unique_ptr<uint8_t[], t_blockFree>;
using t_wideBlock = std::unique_ptr<char16_t[], t_blockFree>;

// A block of `bytes` bytes, or null when memory cannot be obtained.
t_byteBlock AllocateBlock(size_t bytes);

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of `count` bytes into
// `out`, which holds ((count + 2) / 3) * 4 + 1 bytes; the text is
// NUL-terminated and the result is its length.
uint32_t Base64Encode(const uint8_t* bytes, uint32_t count, char* out);

// Decodes a NUL-terminated base64 text. A leading "+ " is skipped; a text that
// then starts with CR decodes to nothing. Groups of four characters are
// decoded until a group ending in "=" or until the character after a group is
// NUL or CR. Returns the number of bytes written, or -1 for a character
// outside the alphabet where one is required or when the bytes would not fit
// the `capacity` bytes of `out`.
int Base64Decode(const char* text, uint8_t* out, size_t capacity);

// `count` bytes of `code_page` text (kCodePageUtf8 or kCodePage936) as a new
// NUL-terminated UTF-16 text; count 0 gives the empty text. As the Windows
// converter without MB_ERR_INVALID_CHARS, malformed input is converted with
// replacement characters rather than refused. On failure (an unknown code
// page, no converter, no memory) the chain receives the system error and
// "ANSI转码失败", and the result is null.
t_wideBlock ConvertToWide(t_errorChain& chain, uint32_t code_page, const uint8_t* bytes,
                          uint32_t count);

// Exchanges the two bytes of every pair in place and returns `bytes`; an odd
// count fails with an entry naming the length and gives null.
uint8_t* SwapUtf16Bytes(t_errorChain& chain, uint8_t* bytes, uint32_t count);

// The UTF-16 text decoded from a file's bytes, and the block that holds it.
struct t_decodedText {
  t_byteBlock block;
  char16_t* text = nullptr;  // NUL-terminated, inside `block`
};

// Decodes `count` bytes by their byte-order mark: FF FE is UTF-16LE (used in
// place), FE FF UTF-16BE (swapped in place), EF BB BF UTF-8, anything else code
// page 936. `buffer` must hold `count` bytes followed by at least four zero
// bytes, which terminate text decoded in place. The buffer either becomes the
// result's block or is released. False, with entries in the chain, when the
// decoding fails.
bool DecodeText(t_errorChain& chain, t_byteBlock buffer, uint32_t count, t_decodedText* out);

// `text` (NUL-terminated) in code page 936 into `out` of `capacity` bytes, as
// WideCharToMultiByte(936, 0, text, -1, ...) does it: characters the code page
// lacks become "?". Returns the bytes written including the terminating NUL, or
// 0 when the text does not fit or cannot be converted.
int WideToCp936(const char16_t* text, char* out, int capacity);
