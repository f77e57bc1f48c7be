// Text conversions at the operating-system boundary. Internal text is UTF-16;
// the OS speaks UTF-8, the archive library speaks 32-bit wchar_t, and the
// product's containers and settings files use code page 936.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// wchar_t (UTF-32 on Linux) to UTF-16 and back. Values that are not Unicode
// scalar values become U+FFFD.
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

// Code page 936 (GBK) to UTF-16 and back, whatever the locale says. Return false
// when the input holds a sequence the code page cannot represent.
bool Cp936ToUtf16(std::string_view bytes, std::u16string* out);
bool Utf16ToCp936(std::u16string_view text, std::string* out);

// The same conversions without failing on unconvertible input, as the Windows
// converters do without MB_ERR_INVALID_CHARS: an invalid or truncated byte
// sequence becomes U+FFFD, a character the code page lacks becomes "?". False
// only when the conversion itself is unavailable.
bool Cp936ToUtf16Lossy(std::string_view bytes, std::u16string* out);
bool Utf16ToCp936Lossy(std::u16string_view text, std::string* out);

}  // namespace platform
