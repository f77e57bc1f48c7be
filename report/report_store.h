// The product's per-user store: single values below HKEY_CURRENT_USER
// "Software\TorvaInput.store.user". Each helper opens (or creates) its key,
// does one read or write and closes the key again; failures give false and
// their messages are dropped.
#pragma once

#include <cstdint>

#include "common/t_str.h"

inline constexpr char16_t kStoreKey[] = u"Software\\TorvaInput.store.user";

// kStoreKey, a backslash and `name`.
t_str StoreKeyPath(const char16_t* name);

// `key` is a path below HKEY_CURRENT_USER; the empty path is the hive's root.
bool SetStoreDword(const t_str& key, const char16_t* value_name, uint32_t value);
bool SetStoreBinary(const t_str& key, const char16_t* value_name, const void* data, uint32_t size);
// True only for an existing REG_DWORD value of 4 bytes; otherwise `value` is
// left as it was.
bool GetStoreDword(const t_str& key, const char16_t* value_name, uint32_t* value);

// What a read of a REG_DWORD value found: the value (`value` set), no value
// (or no key), a value of another type or size, or a store that failed.
enum class StoreRead { kValue, kAbsent, kOtherType, kFailed };
StoreRead ReadStoreDword(const t_str& key, const char16_t* value_name, uint32_t* value);
