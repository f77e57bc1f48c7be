/*
 * Converts between UTF-16, UTF-8, wchar_t and code page 936. The Unicode conversions decode one
 * code point at a time and encode it again with AppendUtf8 or AppendUtf16. Code page 936 goes
 * through iconv, with the UTF-16 side laid out as little-endian bytes so that the byte order of
 * the machine does not matter. The strict and lossy functions share one decoder and one encoder
 * and differ only in the replacement handed to Iconv.
 */
#include "platform/text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a scalar value, which NextUtf16 guarantees. U+20AC takes the three-byte branch and gives
// E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// U+1F600 becomes 0xF600 after the subtraction; its top ten bits 0x3D give 0xD83D and its low ten
// bits 0x200 give 0xDE00.
void AppendUtf16(char32_t c, std::u16string* out) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(c));
  }
}

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Reads one code point from UTF-16 at *i, advancing it.
char32_t NextUtf16(std::u16string_view s, size_t* i) {
  char16_t u = s[(*i)++];
  if (u >= 0xD800 && u <= 0xDBFF) {
    // The second unit is consumed only when it completes the pair. Otherwise it stays for the next
    // call, so D800 0041 gives U+FFFD and then "A".
    if (*i < s.size() && s[*i] >= 0xDC00 && s[*i] <= 0xDFFF) {
      char16_t low = s[(*i)++];
      return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
    }
    return kReplacement;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return kReplacement;
  return u;
}

// Runs iconv over the whole input. Without a replacement any invalid or
// incomplete sequence gives false; with one, each such input unit of
// `unit` bytes is skipped and the replacement bytes are written instead.
bool Iconv(const char* to, const char* from, const char* in, size_t in_len,
           std::vector<char>* out, std::string_view replacement = {}, size_t unit = 1) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // A first guess, doubled on E2BIG; the added 16 keeps the size above zero.
  out->assign(in_len * 4 + 16, 0);
  char* src = const_cast<char*>(in);
  size_t src_left = in_len;
  char* dst = out->data();
  size_t dst_left = out->size();
  bool ok = true;
  while (src_left > 0) {
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has already moved src past what it converted, so the loop resumes there. dst must
        // be rebuilt from its offset because resize can move the storage.
        size_t used = dst - out->data();
        out->resize(out->size() * 2);
        dst = out->data() + used;
        dst_left = out->size() - used;
        continue;
      }
      if (!replacement.empty() && (errno == EILSEQ || errno == EINVAL)) {
        size_t used = dst - out->data();
        // Grows by exactly the replacement's size, so the free room afterwards is the same as
        // before.
        out->resize(out->size() + replacement.size());
        std::copy(replacement.begin(), replacement.end(), out->begin() + used);
        dst = out->data() + used + replacement.size();
        dst_left = out->size() - used - replacement.size();
        // With unit 1 only the first byte of a bad pair is dropped and the next is read afresh.
        // With unit 2 a surrogate pair the code page lacks loses its high half first, and the low
        // half is then presented alone. The minimum keeps src_left from wrapping.
        size_t skip = src_left < unit ? src_left : unit;
        src += skip;
        src_left -= skip;
        continue;
      }
      ok = false;
      break;
    }
  }
  if (ok) out->resize(dst - out->data());
  iconv_close(cd);
  return ok;
}

// Leaves *out untouched on failure, since it is assigned only after iconv has succeeded.
bool Cp936Decode(std::string_view bytes, bool lossy, std::u16string* out) {
  std::vector<char> buf;
  // The explicit LE name keeps iconv from writing a byte order mark. FD FF is U+FFFD in that
  // layout, and the length is given because these are raw bytes.
  if (!Iconv("UTF-16LE", "CP936", bytes.data(), bytes.size(), &buf,
             lossy ? std::string_view("\xFD\xFF", 2) : std::string_view())) {
    return false;
  }
  out->assign(buf.size() / 2, u'\0');
  for (size_t i = 0; i < out->size(); ++i) {
    (*out)[i] = static_cast<char16_t>(static_cast<unsigned char>(buf[2 * i]) |
                                      (static_cast<unsigned char>(buf[2 * i + 1]) << 8));
  }
  return true;
}

// The unit of 2 passed to Iconv keeps the input aligned on whole UTF-16 units after a skip.
bool Cp936Encode(std::u16string_view text, bool lossy, std::string* out) {
  std::string le(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    le[2 * i] = static_cast<char>(text[i] & 0xFF);
    le[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  std::vector<char> buf;
  if (!Iconv("CP936", "UTF-16LE", le.data(), le.size(), &buf,
             lossy ? std::string_view("?") : std::string_view(), 2)) {
    return false;
  }
  out->assign(buf.begin(), buf.end());
  return true;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf8(NextUtf16(text, &i), &out);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no byte gives more than one unit, and a four-byte sequence gives two.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t c;
    if (b < 0x80) { c = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
    else { out.push_back(kReplacement); ++i; continue; }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    // Smallest value allowed for each count of continuation bytes; it rejects overlong forms such
    // as C0 80, which decodes to 0.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || !IsScalar(c)) {
      out.push_back(kReplacement);
      // A complete but forbidden sequence is skipped whole. After a missing continuation byte only
      // the lead byte is, so E2 82 41 gives U+FFFD twice and then "A".
      i = ok ? j : i + 1;
      continue;
    }
    AppendUtf16(c, &out);
    i = j;
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    // Where wchar_t is signed, a negative value turns into one above 0x10FFFF and so fails
    // IsScalar.
    char32_t c = static_cast<char32_t>(w);
    AppendUtf16(IsScalar(c) ? c : kReplacement, &out);
  }
  return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(static_cast<wchar_t>(NextUtf16(text, &i)));
  return out;
}

bool Cp936ToUtf16(std::string_view bytes, std::u16string* out) {
  return Cp936Decode(bytes, false, out);
}

bool Cp936ToUtf16Lossy(std::string_view bytes, std::u16string* out) {
  return Cp936Decode(bytes, true, out);
}

bool Utf16ToCp936(std::u16string_view text, std::string* out) {
  return Cp936Encode(text, false, out);
}

bool Utf16ToCp936Lossy(std::u16string_view text, std::string* out) {
  return Cp936Encode(text, true, out);
}

}  // namespace platform
