// Text conversions at the operating-system boundary. Internal text is UTF-16.
// On POSIX the OS speaks UTF-8 and the archive library 32-bit wchar_t; on
// Windows wchar_t is the same 16-bit UTF-16 as char16_t. The product's
// containers and settings files use code page 936 on both.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// wchar_t to UTF-16 and back. On POSIX wchar_t is UTF-32, and values that are
// not Unicode scalar values become U+FFFD; on Windows the 16-bit units are
// copied unchanged.
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

#ifdef _WIN32
// Windows only: UTF-16 text seen as the wchar_t text the Win32 API takes, and
// back, without copying (both are 16-bit units of the same text). For an API
// that needs a NUL-terminated text, pass a NUL-terminated one or a copy made
// with Utf16ToWide.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
inline const wchar_t* AsWide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* AsWide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline std::wstring_view AsWide(std::u16string_view text) { return {AsWide(text.data()), text.size()}; }
inline const char16_t* AsUtf16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
inline std::u16string_view AsUtf16(std::wstring_view text) { return {AsUtf16(text.data()), text.size()}; }
#endif

// Code page 936 (GBK) to UTF-16 and back, whatever the system's code page is.
// Return false when the input holds a sequence the code page cannot represent.
bool Cp936ToUtf16(std::string_view bytes, std::u16string* out);
bool Utf16ToCp936(std::u16string_view text, std::string* out);

// The same conversions without failing on unconvertible input, as the Windows
// converters do without MB_ERR_INVALID_CHARS (on Windows they are those
// converters): an invalid or truncated byte sequence becomes a replacement
// character (U+FFFD on POSIX), a character the code page lacks becomes "?".
// False only when the conversion itself is unavailable.
bool Cp936ToUtf16Lossy(std::string_view bytes, std::u16string* out);
bool Utf16ToCp936Lossy(std::u16string_view text, std::string* out);

}  // namespace platform
