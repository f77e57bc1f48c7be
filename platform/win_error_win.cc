#include "platform/win_error.h"

#include <windows.h>

#include "platform/text.h"

namespace platform {
namespace {

// The system's message for `code` in `language`; empty when it has none.
std::u16string SystemMessage(uint32_t code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string text;
  if (length != 0 && buffer) text.assign(AsUtf16(buffer), length);
  if (buffer) LocalFree(buffer);
  // The system's texts end with a line break (and sometimes a blank).
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

uint32_t LastWinError() { return GetLastError(); }

void ClearLastError() { SetLastError(0); }

std::u16string WinErrorText(uint32_t code) {
  // Reading the text must not change the thread's last error, which callers
  // often report right after.
  const DWORD saved = GetLastError();
  std::u16string text = SystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = KnownWinErrorText(code);
  // A system without English messages still has its own language's text.
  if (text.empty()) text = SystemMessage(code, 0);
  SetLastError(saved);
  return text;
}

}  // namespace platform
