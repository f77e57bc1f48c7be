#include "platform/text.h"

#include <windows.h>

#include <climits>

namespace platform {
namespace {

constexpr UINT kCodePage936 = 936;
// The converters take int lengths; longer texts go through in pieces of at
// most this many units, cut where no character is split.
constexpr size_t kPiece = size_t{1} << 30;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// MultiByteToWideChar over the whole of `bytes` (at most INT_MAX), appended
// to `out`. False when the converter fails.
bool ToWide(UINT code_page, DWORD flags, std::string_view bytes, std::u16string* out) {
  if (bytes.empty()) return true;
  if (bytes.size() > INT_MAX) return false;
  const int in = static_cast<int>(bytes.size());
  const int needed = MultiByteToWideChar(code_page, flags, bytes.data(), in, nullptr, 0);
  if (needed <= 0) return false;
  const size_t have = out->size();
  out->resize(have + static_cast<size_t>(needed));
  const int written = MultiByteToWideChar(code_page, flags, bytes.data(), in,
                                          AsWide(out->data() + have), needed);
  out->resize(have + static_cast<size_t>(written > 0 ? written : 0));
  return written > 0;
}

// WideCharToMultiByte over the whole of `text` (at most INT_MAX), appended to
// `out`. With `strict`, a character the code page lacks makes it fail.
bool FromWide(UINT code_page, DWORD flags, std::u16string_view text, bool strict, std::string* out) {
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int in = static_cast<int>(text.size());
  // Only code page 936 reports a character it had to replace; the UTF-8
  // converter refuses the question, so it is asked only when `strict`.
  BOOL used_default = FALSE;
  BOOL* used = strict ? &used_default : nullptr;
  const int needed = WideCharToMultiByte(code_page, flags, AsWide(text.data()), in, nullptr, 0,
                                         nullptr, used);
  if (needed <= 0 || used_default) return false;
  const size_t have = out->size();
  out->resize(have + static_cast<size_t>(needed));
  const int written = WideCharToMultiByte(code_page, flags, AsWide(text.data()), in,
                                          out->data() + have, needed, nullptr, used);
  out->resize(have + static_cast<size_t>(written > 0 ? written : 0));
  return written > 0 && !used_default;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t piece = text.size() < kPiece ? text.size() : kPiece;
    if (piece < text.size() && IsHighSurrogate(text[piece - 1])) --piece;
    // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
    FromWide(CP_UTF8, 0, text.substr(0, piece), false, &out);
    text.remove_prefix(piece);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  while (!text.empty()) {
    size_t piece = text.size() < kPiece ? text.size() : kPiece;
    // Back up to the start of a sequence (at most three continuation bytes).
    for (int i = 0; i < 3 && piece < text.size() && IsUtf8Continuation(text[piece]); ++i) --piece;
    // Without MB_ERR_INVALID_CHARS a malformed sequence becomes U+FFFD.
    ToWide(CP_UTF8, 0, text.substr(0, piece), &out);
    text.remove_prefix(piece);
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) { return std::u16string(AsUtf16(text)); }

std::wstring Utf16ToWide(std::u16string_view text) { return std::wstring(AsWide(text)); }

bool Cp936ToUtf16(std::string_view bytes, std::u16string* out) {
  out->clear();
  return ToWide(kCodePage936, MB_ERR_INVALID_CHARS, bytes, out);
}

bool Cp936ToUtf16Lossy(std::string_view bytes, std::u16string* out) {
  out->clear();
  return ToWide(kCodePage936, 0, bytes, out);
}

bool Utf16ToCp936(std::u16string_view text, std::string* out) {
  out->clear();
  // No best-fit mapping: a character the code page lacks is a failure, not a
  // look-alike.
  return FromWide(kCodePage936, WC_NO_BEST_FIT_CHARS, text, true, out);
}

bool Utf16ToCp936Lossy(std::u16string_view text, std::string* out) {
  out->clear();
  return FromWide(kCodePage936, 0, text, false, out);
}

}  // namespace platform
