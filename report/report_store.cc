/*
 * Reads and writes single registry values for the report queue and the patch events. The setters
 * and GetStoreDword open a t_reg for one call and fold every failure into false. ReadStoreDword
 * goes through platform::registry instead, because PushReportRecord must tell an absent number
 * from a damaged one or a failed store.
 */
#include "report/report_store.h"

#include <cstring>

#include "common/t_reg.h"
#include "platform/registry_store.h"
#include "platform/win_error.h"

t_str StoreKeyPath(const char16_t* name) {
  t_str path(kStoreKey);
  path.Append(u"\\");
  path.Append(name);
  return path;
}

bool SetStoreDword(const t_str& key, const char16_t* value_name, uint32_t value) {
  t_errorChain chain;
  t_reg reg(HKEY_CURRENT_USER);
  return reg.Create(chain, key.Text(), KEY_ALL_ACCESS) &&
         reg.SetValue(chain, &value, sizeof value, value_name, REG_DWORD);
}

bool SetStoreBinary(const t_str& key, const char16_t* value_name, const void* data, uint32_t size) {
  t_errorChain chain;
  t_reg reg(HKEY_CURRENT_USER);
  return reg.Create(chain, key.Text(), KEY_ALL_ACCESS) &&
         reg.SetValue(chain, data, size, value_name, REG_BINARY);
}

bool GetStoreDword(const t_str& key, const char16_t* value_name, uint32_t* value) {
  t_errorChain chain;
  t_reg reg(HKEY_CURRENT_USER);
  // Create also makes a missing key, so even a failed read can leave an empty key behind.
  if (!reg.Create(chain, key.Text(), KEY_READ)) return false;
  uint32_t read = 0;
  uint32_t size = sizeof read;
  // A REG_DWORD of 2 bytes fails the size check, and the caller's value stays untouched.
  if (!reg.QueryValue(chain, value_name, &read, &size, REG_DWORD) || size != sizeof read) return false;
  *value = read;
  return true;
}

StoreRead ReadStoreDword(const t_str& key, const char16_t* value_name, uint32_t* value) {
  platform::RegistryValue stored;
  const uint32_t error = platform::registry::QueryValue(platform::RegistryHive::kCurrentUser,
                                                        std::u16string_view(key.Text(), key.Length()),
                                                        value_name ? value_name : u"", &stored);
  // A key that was deleted reads like one that never existed.
  if (error == platform::kErrorFileNotFound || error == platform::kErrorKeyDeleted) return StoreRead::kAbsent;
  if (error != platform::kErrorSuccess) return StoreRead::kFailed;
  // The size check also keeps the copy below within the stored bytes.
  if (stored.type != platform::kRegDword || stored.data.size() != sizeof *value) return StoreRead::kOtherType;
  std::memcpy(value, stored.data.data(), sizeof *value);
  return StoreRead::kValue;
}
