#include "platform/registry_store.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// The 32-bit view: the product is a 32-bit program whose installer keeps the
// product key below HKEY_LOCAL_MACHINE\Software in the 32-bit view. The tool is
// a 32-bit program too, which gets that view anyway (and 32-bit Windows has no
// other); the flag keeps a 64-bit build of the same code reading the same keys.
// Keys below HKEY_CURRENT_USER\Software are the same in both views.
constexpr REGSAM kView = KEY_WOW64_32KEY;

HKEY Root(RegistryHive hive) {
  return hive == RegistryHive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// The key path as the system takes it (NUL-terminated, one trailing backslash
// dropped); nothing when it starts with a backslash or holds an empty
// component, which the system would read differently from the store's rule,
// or a NUL, at which the system would stop reading.
std::optional<std::wstring> KeyPath(std::u16string_view key) {
  if (key.size() > 1 && key.back() == u'\\') key.remove_suffix(1);
  if (!key.empty()) {
    if (key.front() == u'\\' || key.back() == u'\\') return std::nullopt;
    if (key.find(u"\\\\") != std::u16string_view::npos) return std::nullopt;
    if (key.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  }
  return Utf16ToWide(key);
}

// A value name as the system takes it; nothing when it holds a NUL, at which
// the system would stop reading and so name another value.
std::optional<std::wstring> ValueName(std::u16string_view name) {
  if (name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  return Utf16ToWide(name);
}

// An open key, closed when it goes away.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Opens an existing key; an empty path opens a new handle to the root.
uint32_t OpenKey(RegistryHive hive, const std::wstring& path, REGSAM access, Key* key) {
  return static_cast<uint32_t>(RegOpenKeyExW(Root(hive), path.c_str(), 0, access | kView, key->out()));
}

// The key has gone between the caller's open and this call: below the root a
// missing key reads as a deleted one, as the caller's open key would.
uint32_t MissingKeyAsDeleted(uint32_t error, const std::wstring& path) {
  return error == kErrorFileNotFound && !path.empty() ? uint32_t(kErrorKeyDeleted) : error;
}

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The longest value name and value data of the key, in characters and bytes.
uint32_t ValueLimits(HKEY key, DWORD* name_chars, DWORD* data_bytes) {
  return static_cast<uint32_t>(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, name_chars, data_bytes, nullptr,
                                                nullptr));
}

// Value `index` of the key: its name and, when `value` is given, its type and
// data. ERROR_NO_MORE_ITEMS past the last one.
uint32_t EnumValue(HKEY key, DWORD index, std::wstring* name, RegistryValue* value) {
  for (;;) {
    DWORD name_chars = 0, data_bytes = 0;
    if (uint32_t e = ValueLimits(key, &name_chars, &data_bytes); e != kErrorSuccess) return e;
    std::wstring buffer(name_chars + 1, L'\0');
    std::string data(value ? data_bytes : 0, '\0');
    DWORD length = name_chars + 1, type = 0, size = data_bytes;
    LONG rc = RegEnumValueW(key, index, buffer.data(), &length, nullptr, value ? &type : nullptr,
                            value && size ? reinterpret_cast<BYTE*>(data.data()) : nullptr,
                            value ? &size : nullptr);
    // Another process made a name or value longer meanwhile: measure again.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
    buffer.resize(length);
    *name = std::move(buffer);
    if (value) {
      data.resize(std::min<size_t>(size, data.size()));
      value->name = WideToUtf16(*name);
      value->type = type;
      value->data = std::move(data);
    }
    return kErrorSuccess;
  }
}

// The name of the key's value `wanted` in the case it was stored with; the
// name as asked for when it cannot be listed.
std::u16string StoredValueName(HKEY key, const std::wstring& wanted) {
  std::wstring name;
  for (DWORD i = 0; EnumValue(key, i, &name, nullptr) == kErrorSuccess; ++i) {
    if (EqualsIgnoringCase(name, wanted)) return WideToUtf16(name);
  }
  return WideToUtf16(wanted);
}

}  // namespace

namespace registry {

uint32_t KeyExists(RegistryHive hive, std::u16string_view key) {
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  Key k;
  return OpenKey(hive, *path, KEY_QUERY_VALUE, &k);
}

uint32_t CreateKey(RegistryHive hive, std::u16string_view key) {
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  Key k;
  return static_cast<uint32_t>(RegCreateKeyExW(Root(hive), path->c_str(), 0, nullptr,
                                               REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | kView,
                                               nullptr, k.out(), nullptr));
}

uint32_t QueryValue(RegistryHive hive, std::u16string_view key, std::u16string_view name,
                    RegistryValue* out) {
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  Key k;
  if (uint32_t e = OpenKey(hive, *path, KEY_QUERY_VALUE, &k); e != kErrorSuccess) {
    return MissingKeyAsDeleted(e, *path);
  }
  const std::optional<std::wstring> value_name = ValueName(name);
  if (!value_name) return kErrorInvalidParameter;
  const std::wstring& wanted = *value_name;
  std::string data;
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    LONG rc = RegQueryValueExW(k.get(), wanted.c_str(), nullptr, &type,
                               data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_SUCCESS && size <= data.size()) {
      data.resize(size);
      break;
    }
    // The first call only measures (no buffer); a value that grew since is
    // measured again.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return static_cast<uint32_t>(rc);
    data.assign(size, '\0');
  }
  out->name = StoredValueName(k.get(), wanted);
  out->type = type;
  out->data = std::move(data);
  return kErrorSuccess;
}

uint32_t SetValue(RegistryHive hive, std::u16string_view key, std::u16string_view name,
                  uint32_t type, std::string_view data) {
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  const std::optional<std::wstring> value_name = ValueName(name);
  if (!value_name || data.size() > MAXDWORD) return kErrorInvalidParameter;
  Key k;
  if (uint32_t e = OpenKey(hive, *path, KEY_SET_VALUE, &k); e != kErrorSuccess) {
    return MissingKeyAsDeleted(e, *path);
  }
  return static_cast<uint32_t>(RegSetValueExW(k.get(), value_name->c_str(), 0, type,
                                              reinterpret_cast<const BYTE*>(data.data()),
                                              static_cast<DWORD>(data.size())));
}

uint32_t DeleteValue(RegistryHive hive, std::u16string_view key, std::u16string_view name) {
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  const std::optional<std::wstring> value_name = ValueName(name);
  if (!value_name) return kErrorInvalidParameter;
  Key k;
  if (uint32_t e = OpenKey(hive, *path, KEY_SET_VALUE, &k); e != kErrorSuccess) {
    return MissingKeyAsDeleted(e, *path);
  }
  return static_cast<uint32_t>(RegDeleteValueW(k.get(), value_name->c_str()));
}

uint32_t DeleteKey(RegistryHive hive, std::u16string_view key) {
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  if (path->empty()) return kErrorAccessDenied;
  // A key with subkeys is refused by the system with ERROR_ACCESS_DENIED.
  return static_cast<uint32_t>(RegDeleteKeyExW(Root(hive), path->c_str(), kView, 0));
}

uint32_t DeleteTree(RegistryHive hive, std::u16string_view key) {
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  if (path->empty()) return kErrorAccessDenied;
  // RegDeleteTreeW takes no view: it empties the key opened in the view, and
  // the emptied key is then deleted in that view.
  Key k;
  if (uint32_t e = OpenKey(hive, *path, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, &k);
      e != kErrorSuccess) {
    return e;
  }
  if (LONG rc = RegDeleteTreeW(k.get(), nullptr); rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
  return static_cast<uint32_t>(RegDeleteKeyExW(Root(hive), path->c_str(), kView, 0));
}

uint32_t EnumSubkeys(RegistryHive hive, std::u16string_view key, std::vector<std::u16string>* out) {
  out->clear();
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  Key k;
  if (uint32_t e = OpenKey(hive, *path, KEY_ENUMERATE_SUB_KEYS, &k); e != kErrorSuccess) return e;
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // key names have at most 255 characters
    DWORD length = 256;
    LONG rc = RegEnumKeyExW(k.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      out->clear();
      return static_cast<uint32_t>(rc);
    }
    names.emplace_back(name, length);
  }
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  });
  for (const std::wstring& name : names) out->push_back(WideToUtf16(name));
  return kErrorSuccess;
}

uint32_t EnumValues(RegistryHive hive, std::u16string_view key, std::vector<RegistryValue>* out) {
  out->clear();
  std::optional<std::wstring> path = KeyPath(key);
  if (!path) return kErrorBadPathname;
  Key k;
  if (uint32_t e = OpenKey(hive, *path, KEY_QUERY_VALUE, &k); e != kErrorSuccess) return e;
  for (DWORD i = 0;; ++i) {
    std::wstring name;
    RegistryValue value;
    uint32_t e = EnumValue(k.get(), i, &name, &value);
    if (e == kErrorNoMoreItems) return kErrorSuccess;
    if (e != kErrorSuccess) {
      out->clear();
      return e;
    }
    out->push_back(std::move(value));
  }
}

namespace {

// The current user's SID in its string form ("S-1-5-21-..."); empty when it
// cannot be read.
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  wchar_t* text = nullptr;
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

std::u16string TransactionLockName(RegistryHive hive) {
  // Per user and session: the session's namespace is one another user (or a
  // service in another session) cannot create names in, and the user's SID
  // keeps apart users that share a session.
  const std::wstring sid = UserSid();
  if (sid.empty()) return {};
  const std::wstring name = std::wstring(L"Local\\setupmender.registry.") +
                            (hive == RegistryHive::kLocalMachine ? L"machine." : L"user.") + sid;
  return std::u16string(name.begin(), name.end());
}

uint32_t RunTransaction(RegistryHive hive, const std::function<uint32_t()>& body) {
  const std::u16string name = TransactionLockName(hive);
  if (name.empty()) return LastWinError();
  HANDLE mutex = CreateMutexW(nullptr, FALSE, platform::AsWide(name.c_str()));
  if (!mutex) return LastWinError();
  // Bounded: a holder that never lets go fails the transaction instead of
  // stopping the program.
  const DWORD waited = WaitForSingleObject(mutex, kTransactionLockWaitMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const uint32_t e = waited == WAIT_FAILED ? LastWinError() : uint32_t(kErrorWaitTimeout);
    CloseHandle(mutex);
    return e;
  }
  const uint32_t e = body();
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return e;
}

}  // namespace registry
}  // namespace platform
