// t_reg: one open registry key with a readable name of it ("MACHINE\..." or
// "CURRENT_USER\..."), which its messages quote and which is also the object
// name the security functions take for registry keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/t_str.h"
#include "platform/registry_store.h"

// The predefined roots.
using HKEY = platform::RegistryHive;
inline constexpr HKEY HKEY_LOCAL_MACHINE = platform::RegistryHive::kLocalMachine;
inline constexpr HKEY HKEY_CURRENT_USER = platform::RegistryHive::kCurrentUser;

// Access masks.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Value types.
inline constexpr uint32_t REG_SZ = platform::kRegSz;
inline constexpr uint32_t REG_BINARY = platform::kRegBinary;
inline constexpr uint32_t REG_DWORD = platform::kRegDword;

class t_reg {
 public:
  explicit t_reg(HKEY root);
  virtual ~t_reg();
  t_reg(const t_reg&) = delete;
  t_reg& operator=(const t_reg&) = delete;

  // Opens an existing subkey; an empty or null subkey opens the root itself.
  bool Open(t_errorChain& chain, const char16_t* subkey, uint32_t access);
  // Opens the subkey, creating it and its missing parents.
  bool Create(t_errorChain& chain, const char16_t* subkey, uint32_t access);
  // Reads a value (null or empty name: the default value) of the expected
  // type into `buffer` of `*size` bytes; `*size` becomes the stored size. A
  // value larger than the buffer fails with ERROR_MORE_DATA. A null buffer
  // only asks for the size. The buffer is not terminated.
  bool QueryValue(t_errorChain& chain, const char16_t* name, void* buffer, uint32_t* size,
                  uint32_t expected_type);
  bool SetValue(t_errorChain& chain, const void* data, uint32_t size, const char16_t* name, uint32_t type);
  // Deletes a subkey that has no subkeys of its own; a missing subkey counts
  // as deleted.
  bool DeleteSubKey(t_errorChain& chain, const char16_t* subkey);
  void Close();

  bool IsOpen() const { return key_.has_value(); }
  const t_str& Name() const { return name_; }

 private:
  // Sets the name to the root's name followed by the subkey.
  void SetName(const char16_t* subkey);
  void AddValueName(t_str& entry, const char16_t* name) const;

  std::optional<std::u16string> key_;  // the open key's path below the root
  uint32_t access_ = 0;
  HKEY root_;
  t_str name_;
};
