#include "common/product_key.h"

#include <cstdint>

#include "base/file_path.h"
#include "common/t_reg.h"

bool IsSignatureCheckRequired() {
  t_errorChain discarded;
  t_reg key(HKEY_LOCAL_MACHINE);
  if (!key.Open(discarded, kProductKey, KEY_READ)) return true;
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  if (!key.QueryValue(discarded, u"NoCheckSignature", &value, &size, REG_DWORD) || size != sizeof(value)) return true;
  return value == 0;
}

bool GetProductFolder(t_str& out) {
  t_errorChain discarded;
  t_reg key(HKEY_LOCAL_MACHINE);
  if (!key.Open(discarded, kProductKey, KEY_READ)) {
    out.Clear();
    return false;
  }
  constexpr uint32_t kFolderUnits = 261;
  char16_t* buffer = out.GetBuffer(kFolderUnits);
  for (uint32_t i = 0; i < kFolderUnits; ++i) buffer[i] = 0;
  uint32_t size = 520;
  bool read = key.QueryValue(discarded, nullptr, buffer, &size, REG_SZ);
  out.ReleaseBuffer();
  if (!read) {
    out.Clear();
    return false;
  }
  char16_t version[100] = {};
  size = sizeof(version);
  if (!key.QueryValue(discarded, u"Version", version, &size, REG_SZ)) return false;
  // A version of 100 code units or more fills the buffer without a terminator.
  version[99] = 0;
  // The version names a folder below the installation folder whatever it
  // looks like: one separator between them, never the version glued on as an
  // extension, and never left out because the folder already ends with it.
  if (out.Length() == 0 || out.Text()[out.Length() - 1] != base::kPathSeparator) {
    const char16_t separator[] = {base::kPathSeparator, u'\0'};
    out.Append(separator);
  }
  out.Append(version);
  return true;
}
