#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "common/t_access.h"
#include "common/t_path.h"
#include "platform/text.h"

namespace {

constexpr DWORD kPermissiveMask = GENERIC_ALL | WRITE_DAC;  // 0x10040000
constexpr BYTE kInheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// A well-known SID made once from its string form and kept until exit.
PSID KnownSid(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return nullptr;
  return sid;
}

PSID EveryoneSid() {
  static PSID sid = KnownSid(L"S-1-1-0");
  return sid;
}

PSID AllApplicationPackagesSid() {
  static PSID sid = KnownSid(L"S-1-15-2-1");
  return sid;
}

PSID LowMandatorySid() {
  static PSID sid = KnownSid(L"S-1-16-4096");
  return sid;
}

// The SIDs the permissive list grants access to on this system.
std::vector<PSID> GrantedSids() {
  std::vector<PSID> sids{EveryoneSid()};
  if (t_path::IsWindows8OrLater()) sids.push_back(AllApplicationPackagesSid());
  return sids;
}

// The handle access list, built on first use and kept until exit.
PACL HandleAcl() {
  static t_acl* acl = [] {
    t_acl* built = new t_acl;
    BuildPermissiveAcl(built);
    return built;
  }();
  return static_cast<PACL>(acl->list);
}

// The SDDL label of files and folders: low mandatory level, no write-up.
constexpr wchar_t kLowLabelSddl[] = L"S:(ML;;NW;;;LW)";

// The label list of kLowLabelSddl, with the descriptor that holds it.
class t_lowLabel {
 public:
  t_lowLabel() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLowLabelSddl, SDDL_REVISION_1, &descriptor_,
                                                              nullptr)) {
      descriptor_ = nullptr;
      return;
    }
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorSacl(descriptor_, &present, &sacl_, &defaulted) || !present) sacl_ = nullptr;
  }
  ~t_lowLabel() {
    if (descriptor_) LocalFree(descriptor_);
  }
  t_lowLabel(const t_lowLabel&) = delete;
  t_lowLabel& operator=(const t_lowLabel&) = delete;

  PACL sacl() const { return sacl_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  PACL sacl_ = nullptr;
};

SE_OBJECT_TYPE SeType(t_objectType type) {
  return type == t_objectType::kRegistryKey ? SE_REGISTRY_KEY : SE_FILE_OBJECT;
}

// The security functions take object names as writable text.
std::vector<wchar_t> WritableName(const t_str& name) {
  const wchar_t* text = platform::AsWide(name.Text());
  return std::vector<wchar_t>(text, text + name.Length() + 1);
}

}  // namespace

t_acl::~t_acl() {
  if (list) LocalFree(list);
}

bool BuildPermissiveAcl(t_acl* acl) {
  if (acl->list) {
    LocalFree(acl->list);
    acl->list = nullptr;
  }
  const std::vector<PSID> sids = GrantedSids();
  DWORD size = sizeof(ACL);
  for (PSID sid : sids) {
    if (!sid) return false;
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  }
  PACL list = static_cast<PACL>(LocalAlloc(LMEM_ZEROINIT, size));
  if (!list) return false;
  bool ok = InitializeAcl(list, size, ACL_REVISION) != FALSE;
  for (PSID sid : sids) {
    ok = ok && AddAccessAllowedAceEx(list, ACL_REVISION, kInheritFlags, kPermissiveMask, sid) != FALSE;
  }
  if (!ok) {
    LocalFree(list);
    return false;
  }
  acl->list = list;
  return true;
}

bool SetPermissiveAclByHandle(t_osHandle handle) {
  PACL list = HandleAcl();
  if (handle == kInvalidOsHandle || handle == nullptr || !list) return false;
  return SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, list, nullptr) ==
         ERROR_SUCCESS;
}

bool GrantAccessByName(const t_str& name, t_objectType type, bool merge) {
  std::vector<wchar_t> object = WritableName(name);
  PACL existing = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (merge && GetNamedSecurityInfoW(object.data(), SeType(type), DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &existing, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // The entries name their accounts by SID: account names such as "Everyone"
  // and "ALL APPLICATION PACKAGES" are translated on localised systems.
  const std::vector<PSID> sids = GrantedSids();
  std::vector<EXPLICIT_ACCESS_W> entries(sids.size());
  bool ok = true;
  for (size_t i = 0; i < sids.size(); ++i) {
    if (!sids[i]) ok = false;
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    BuildTrusteeWithSidW(&entries[i].Trustee, sids[i]);
  }
  PACL list = nullptr;
  if (ok) {
    ok = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), merge ? existing : nullptr, &list) ==
         ERROR_SUCCESS;
  }
  if (ok) {
    const SECURITY_INFORMATION what =
        merge ? DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    ok = SetNamedSecurityInfoW(object.data(), SeType(type), what, nullptr, nullptr, list, nullptr) == ERROR_SUCCESS;
  }
  if (list) LocalFree(list);
  if (descriptor) LocalFree(descriptor);
  return ok;
}

bool LabelLowByHandle(t_osHandle handle) {
  // INVALID_HANDLE_VALUE is also the current process's pseudo-handle, which
  // SetSecurityInfo would label instead of failing.
  if (handle == kInvalidOsHandle || handle == nullptr) return false;
  if (!t_path::IsVistaOrLater()) return true;
  t_lowLabel label;
  if (!label.sacl()) return false;
  return SetSecurityInfo(handle, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                         label.sacl()) == ERROR_SUCCESS;
}

bool LabelLowByName(const t_str& path) {
  if (FindNoCase(path.Text(), path.Length(), u".exe") != nullptr) return true;
  if (!t_path::IsVistaOrLater()) return true;
  t_lowLabel label;
  if (!label.sacl()) return false;
  std::vector<wchar_t> object = WritableName(path);
  return SetNamedSecurityInfoW(object.data(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                               nullptr, label.sacl()) == ERROR_SUCCESS;
}

namespace {

using AddMandatoryAceFunction = BOOL(WINAPI*)(PACL, DWORD, DWORD, DWORD, PSID);

// The low mandatory label of mutexes (no policy flags), or null where the
// system has no AddMandatoryAce (before Vista). Looked up at run time so the
// program still starts on such systems.
PACL BuildMutexLabel() {
  HMODULE advapi = LoadLibraryW(L"advapi32.dll");
  if (!advapi) return nullptr;
  auto add_mandatory_ace = reinterpret_cast<AddMandatoryAceFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(advapi, "AddMandatoryAce")));
  PACL label = nullptr;
  PSID low = LowMandatorySid();
  if (add_mandatory_ace && low) {
    const DWORD size = sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) + GetLengthSid(low);
    label = static_cast<PACL>(LocalAlloc(LMEM_ZEROINIT, size));
    if (label && !(InitializeAcl(label, size, ACL_REVISION) &&
                   add_mandatory_ace(label, ACL_REVISION, kInheritFlags, 0, low))) {
      LocalFree(label);
      label = nullptr;
    }
  }
  FreeLibrary(advapi);
  return label;
}

SECURITY_ATTRIBUTES* BuildMutexAttributes() {
  static SECURITY_DESCRIPTOR descriptor;
  static t_acl access;
  static SECURITY_ATTRIBUTES attributes;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return nullptr;
  if (!BuildPermissiveAcl(&access) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, static_cast<PACL>(access.list), FALSE)) {
    return nullptr;
  }
  // Kept for the life of the process: the descriptor points at it.
  static PACL label = BuildMutexLabel();
  if (label && !SetSecurityDescriptorSacl(&descriptor, TRUE, label, FALSE)) return nullptr;
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = &descriptor;
  // A child process gets none of this process's handles, mutexes included.
  attributes.bInheritHandle = FALSE;
  return &attributes;
}

}  // namespace

SECURITY_ATTRIBUTES* GetMutexSecurityAttributes() {
  static SECURITY_ATTRIBUTES* attributes = BuildMutexAttributes();
  return attributes;
}
