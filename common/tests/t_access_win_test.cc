// The access lists and low-integrity labels the foundation library gives the
// files, folders, registry keys and mutexes it creates, read back from the
// objects themselves through the security API.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "common/t_access.h"
#include "common/t_file.h"
#include "common/t_mutex.h"
#include "common/t_path.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::PathJoin;
using testing_support::TempDir;

t_str T(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }

// What an object's security descriptor says about the permissive list and
// the label.
struct t_security {
  bool read = false;
  ACCESS_MASK everyone = 0;  // 0: no allowed entry for Everyone
  BYTE everyone_flags = 0;
  ACCESS_MASK packages = 0;  // ALL APPLICATION PACKAGES
  bool protected_list = false;
  bool low_label = false;
  ACCESS_MASK label_policy = 0;
};

PSID Sid(const wchar_t* text) {
  PSID sid = nullptr;
  ConvertStringSidToSidW(text, &sid);
  return sid;
}

t_security Describe(PSECURITY_DESCRIPTOR descriptor, PACL dacl, PACL sacl) {
  t_security s;
  s.read = true;
  PSID everyone = Sid(L"S-1-1-0"), packages = Sid(L"S-1-15-2-1"), low = Sid(L"S-1-16-4096");
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (EqualSid(sid, everyone) && !(header->AceFlags & INHERITED_ACE)) {
      s.everyone |= allowed->Mask;
      s.everyone_flags = header->AceFlags;
    }
    if (EqualSid(sid, packages) && !(header->AceFlags & INHERITED_ACE)) s.packages |= allowed->Mask;
  }
  for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    if (EqualSid(&label->SidStart, low)) {
      s.low_label = true;
      s.label_policy = label->Mask;
    }
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    s.protected_list = (control & SE_DACL_PROTECTED) != 0;
  }
  LocalFree(everyone);
  LocalFree(packages);
  LocalFree(low);
  return s;
}

constexpr SECURITY_INFORMATION kWhat = DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;

t_security OfName(const std::u16string& name, SE_OBJECT_TYPE type) {
  std::u16string writable = name;
  PACL dacl = nullptr, sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(platform::AsWide(writable.data()), type, kWhat, nullptr, nullptr, &dacl, &sacl,
                            &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  t_security s = Describe(descriptor, dacl, sacl);
  LocalFree(descriptor);
  return s;
}

t_security OfHandle(HANDLE handle, SE_OBJECT_TYPE type) {
  PACL dacl = nullptr, sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, type, kWhat, nullptr, nullptr, &dacl, &sacl, &descriptor) != ERROR_SUCCESS) return {};
  t_security s = Describe(descriptor, dacl, sacl);
  LocalFree(descriptor);
  return s;
}

// The permissive list grants full access: the generic right as set, or the
// object type's full rights it maps to.
bool FullAccess(ACCESS_MASK mask, ACCESS_MASK all) { return (mask & GENERIC_ALL) || (mask & all) == all; }

// Wine keeps the access list of a file or folder as the host's mode bits
// (measured with Wine 8.0: Everyone's entry reads back as the world bits, so
// without WRITE_DAC), keeps no integrity label on files and folders, and
// does not keep the protection of a registry key's list. The cases that
// depend on these are skipped under Wine; the rest runs there too.
bool IsWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Everyone may read and write the object: what Wine's mode bits can carry.
bool ReadWrite(ACCESS_MASK mask) {
  constexpr ACCESS_MASK kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  return (mask & GENERIC_ALL) || (mask & kReadWrite) == kReadWrite;
}

TEST(TAccessWinTest, ClosedFilesAreOpenToEveryoneAndLabelledLowExceptExecutables) {
  TempDir dir;
  struct Case {
    const char* name;
    bool label;
  };
  const Case cases[] = {{"data.bin", true}, {"setup.exe", false}, {"SETUP.EXE.config", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathJoin(dir.path(), c.name);
    t_errorChain chain;
    t_fileWrite file;
    ASSERT_TRUE(file.Open(chain, T(path), kFileCreate));
    ASSERT_TRUE(file.Write(chain, "x", 1));
    file.Close();
    t_security s = OfName(platform::Utf8ToUtf16(path), SE_FILE_OBJECT);
    ASSERT_TRUE(s.read);
    EXPECT_TRUE(ReadWrite(s.everyone)) << std::hex << s.everyone;
    if (IsWine()) continue;
    EXPECT_TRUE(FullAccess(s.everyone, FILE_ALL_ACCESS)) << std::hex << s.everyone;
    EXPECT_NE(s.everyone & WRITE_DAC, 0u);
    if (t_path::IsWindows8OrLater()) {
      EXPECT_TRUE(FullAccess(s.packages, FILE_ALL_ACCESS)) << std::hex << s.packages;
    }
    EXPECT_EQ(s.low_label, c.label);
    if (c.label) {
      EXPECT_EQ(s.label_policy, DWORD{SYSTEM_MANDATORY_LABEL_NO_WRITE_UP});
    }
  }
}

TEST(TAccessWinTest, NewFoldersGetInheritableEntriesAndTheLabel) {
  TempDir dir;
  struct Case {
    const char* name;
    bool label;
  };
  const Case cases[] = {{"made", true}, {"tool.exe.d", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathJoin(dir.path(), c.name);
    t_errorChain chain;
    ASSERT_TRUE(t_path::MakeDirectory(chain, T(path)));
    t_security s = OfName(platform::Utf8ToUtf16(path), SE_FILE_OBJECT);
    ASSERT_TRUE(s.read);
    EXPECT_TRUE(ReadWrite(s.everyone)) << std::hex << s.everyone;
    EXPECT_EQ(s.everyone_flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_FALSE(s.protected_list);  // merged with what the folder inherits
    if (IsWine()) continue;
    EXPECT_TRUE(FullAccess(s.everyone, FILE_ALL_ACCESS)) << std::hex << s.everyone;
    if (t_path::IsWindows8OrLater()) {
      EXPECT_TRUE(FullAccess(s.packages, FILE_ALL_ACCESS));
    }
    EXPECT_EQ(s.low_label, c.label);
  }
}

TEST(TAccessWinTest, GrantOnAMissingObjectChangesNothing) {
  TempDir dir;
  const std::string missing = PathJoin(dir.path(), "missing");
  EXPECT_FALSE(GrantAccessByName(T(missing), t_objectType::kFileObject, true));
  EXPECT_FALSE(GrantAccessByName(T(missing), t_objectType::kFileObject, false));
  EXPECT_FALSE(testing_support::FileExists(missing));
  EXPECT_FALSE(SetPermissiveAclByHandle(kInvalidOsHandle));
}

TEST(TAccessWinTest, RegistryKeyGrantReplacesAndProtectsTheList) {
  const std::u16string subkey = u"Software\\setupmender-access-test-" +
                                platform::Utf8ToUtf16(std::to_string(GetCurrentProcessId()));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, platform::AsWide(subkey.c_str()), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::u16string name = u"CURRENT_USER\\" + subkey;
  EXPECT_TRUE(GrantAccessByName(t_str(name.c_str()), t_objectType::kRegistryKey, false));
  t_security s = OfName(name, SE_REGISTRY_KEY);
  EXPECT_TRUE(s.read);
  EXPECT_TRUE(FullAccess(s.everyone, KEY_ALL_ACCESS)) << std::hex << s.everyone;
  if (!IsWine()) {
    EXPECT_TRUE(s.protected_list);
  }
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, platform::AsWide(subkey.c_str())), ERROR_SUCCESS);
}

TEST(TAccessWinTest, NamedMutexesAreOpenToEveryoneAndLabelledLow) {
  ASSERT_NE(GetMutexSecurityAttributes(), nullptr);
  EXPECT_EQ(GetMutexSecurityAttributes(), GetMutexSecurityAttributes());  // built once
  // A child process started by the tool must not get the mutexes.
  EXPECT_FALSE(GetMutexSecurityAttributes()->bInheritHandle);
  const std::u16string name =
      u"setupmender-access-test-" + platform::Utf8ToUtf16(std::to_string(GetCurrentProcessId()));
  t_errorChain chain;
  t_mutex mutex;
  ASSERT_TRUE(mutex.Create(chain, name.c_str()));
  HANDLE opened = OpenMutexW(READ_CONTROL, FALSE, platform::AsWide(mutex.Name()));
  ASSERT_NE(opened, nullptr);
  t_security s = OfHandle(opened, SE_KERNEL_OBJECT);
  CloseHandle(opened);
  ASSERT_TRUE(s.read);
  EXPECT_TRUE(FullAccess(s.everyone, MUTEX_ALL_ACCESS)) << std::hex << s.everyone;
  EXPECT_TRUE(s.low_label);
  EXPECT_EQ(s.label_policy, 0u);
}

}  // namespace
