/*
 * Reads, writes and deletes registry data under one of two roots and reports failures in an error
 * chain. An open key is no system handle but its path in key_ together with the access mask asked
 * for; QueryValue and SetValue check both themselves and then go to platform::registry with root_
 * and the path. Open or Create has to succeed first, and both drop the previous key before trying.
 * name_ carries the readable form for messages and stays after Close.
 */
#include "common/t_reg.h"

#include <cstring>

#include "common/t_access.h"
#include "platform/win_error.h"

namespace {

const char16_t* RootName(HKEY root) {
  return root == HKEY_LOCAL_MACHINE ? u"MACHINE" : u"CURRENT_USER";
}

bool IsEmpty(const char16_t* text) { return !text || !*text; }

std::u16string_view View(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

}  // namespace

t_reg::t_reg(HKEY root) : root_(root), name_(RootName(root)) {}

t_reg::~t_reg() { Close(); }

void t_reg::Close() {
  key_.reset();
  access_ = 0;
}

void t_reg::SetName(const char16_t* subkey) {
  // Rebuilt from the root each time, so an object opened twice names the
  // second key, not both joined.
  name_.Assign(RootName(root_));
  if (!IsEmpty(subkey)) {
    name_.Append(u"\\");
    name_.Append(subkey);
  }
}

void t_reg::AddValueName(t_str& entry, const char16_t* name) const {
  entry.Append(name_);
  if (!IsEmpty(name)) {
    entry.Append(u"\\");
    entry.Append(name);
  }
}

bool t_reg::Open(t_errorChain& chain, const char16_t* subkey, uint32_t access) {
  // Closed first, so a failed Open leaves the object closed, while name_ already names the key
  // that was tried.
  Close();
  SetName(subkey);
  uint32_t error = platform::registry::KeyExists(root_, View(subkey));
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    t_str& entry = chain.AddEntry();
    entry.Append(IsEmpty(subkey) ? u"创建注册表项失败：" : u"打开注册表项失败：");
    entry.Append(name_);
    return false;
  }
  // For the root itself this is a present but empty string; IsOpen tests for presence, not length.
  // The key's existence was checked once and nothing holds it, so a later operation can still fail
  // if it is gone.
  key_ = std::u16string(View(subkey));
  access_ = access;
  return true;
}

bool t_reg::Create(t_errorChain& chain, const char16_t* subkey, uint32_t access) {
  Close();
  SetName(subkey);
  uint32_t error = platform::registry::CreateKey(root_, View(subkey));
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    t_str& entry = chain.AddEntry();
    entry.Append(u"创建注册表项失败：");
    entry.Append(name_);
    return false;
  }
  key_ = std::u16string(View(subkey));
  access_ = access;
  return true;
}

bool t_reg::QueryValue(t_errorChain& chain, const char16_t* name, void* buffer, uint32_t* size,
                       uint32_t expected_type) {
  platform::RegistryValue value;
  uint32_t error = platform::kErrorSuccess;
  if (!key_) {
    error = platform::kErrorInvalidHandle;
  } else if ((access_ & KEY_QUERY_VALUE) == 0) {
    error = platform::kErrorAccessDenied;
  } else {
    error = platform::registry::QueryValue(root_, *key_, View(name), &value);
  }
  if (error == platform::kErrorSuccess) {
    // Twenty stored bytes against a *size of 8 fail with kErrorMoreData and copy nothing, yet
    // *size becomes 20, so the caller can allocate and ask again.
    if (buffer && value.data.size() > *size) {
      error = platform::kErrorMoreData;
    } else if (buffer) {
      std::memcpy(buffer, value.data.data(), value.data.size());
    }
    *size = uint32_t(value.data.size());
  }
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    t_str& entry = chain.AddEntry();
    entry.Append(u"读注册表失败：");
    AddValueName(entry, name);
    return false;
  }
  // Compared after the copy, so on a mismatch the buffer and *size already hold the stored value.
  if (value.type != expected_type) {
    if (!IsEmpty(name)) chain.AddSystemError(platform::kErrorSuccess);
    t_str& entry = chain.AddEntry();
    entry.Append(u"注册表键值类型不匹配：");
    AddValueName(entry, name);
    return false;
  }
  return true;
}

bool t_reg::SetValue(t_errorChain& chain, const void* data, uint32_t size, const char16_t* name, uint32_t type) {
  uint32_t error = platform::kErrorSuccess;
  if (!key_) {
    error = platform::kErrorInvalidHandle;
  } else if ((access_ & KEY_SET_VALUE) == 0) {
    error = platform::kErrorAccessDenied;
  } else {
    // Null data is stored as an empty value whatever size says.
    error = platform::registry::SetValue(root_, *key_, View(name), type,
                                         std::string_view(static_cast<const char*>(data), data ? size : 0));
  }
  if (error == platform::kErrorSuccess) return true;
  chain.AddSystemError(error);
  t_str& entry = chain.AddEntry();
  entry.Append(u"设置注册表键值失败：");
  entry.Append(name_);
  if (!IsEmpty(name)) {
    entry.Append(u"\\<<");
    entry.Append(name);
    entry.Append(u">>");
  }
  return false;
}

bool t_reg::DeleteSubKey(t_errorChain& chain, const char16_t* subkey) {
  uint32_t error = platform::kErrorInvalidHandle;
  std::u16string path;
  if (key_) {
    path = *key_;
    // Joined only when both parts exist: with the root open, subkey A gives A; with S\T open it
    // gives S\T\A.
    if (!path.empty() && !IsEmpty(subkey)) path += u'\\';
    path += View(subkey);
    // An empty subkey would address the open key itself, so it is refused before the store is
    // asked.
    error = IsEmpty(subkey) ? uint32_t(platform::kErrorInvalidParameter) : platform::registry::DeleteKey(root_, path);
    if (error == platform::kErrorAccessDenied) {
      // A refused deletion is tried once more after opening the key up.
      t_str object(name_);
      object.Append(u"\\");
      object.Append(subkey);
      // The outcome of the grant is not looked at; the second deletion decides.
      GrantAccessByName(object, t_objectType::kRegistryKey, false);
      error = platform::registry::DeleteKey(root_, path);
    }
  }
  if (error == platform::kErrorSuccess || error == platform::kErrorFileNotFound) return true;
  chain.AddSystemError(error);
  t_str& entry = chain.AddEntry();
  entry.Append(u"删除注册表项失败：");
  entry.Append(name_);
  entry.Append(u"\\");
  if (subkey) entry.Append(subkey);
  return false;
}
