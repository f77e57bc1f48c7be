/*
 * Applies owner-only access to files and folders through mode bits. The public functions read the
 * object's mode, work out the wanted bits from a t_acl by whether it is a folder, and change the
 * mode only when it differs.
 */
#include "common/t_access.h"

#include <sys/stat.h>

#include <string>

#include "platform/text.h"

namespace {

// Drops the file type from st_mode but keeps the set-id and sticky bits.
constexpr mode_t kPermissionBits = 07777;

std::string NativePath(const t_str& path) {
  return platform::Utf16ToUtf8(std::u16string_view(path.Text(), path.Length()));
}

// The handle access list, built on first use.
const t_acl& HandleAcl() {
  static const t_acl acl = [] {
    t_acl built;
    BuildPermissiveAcl(&built);
    return built;
  }();
  return acl;
}

mode_t OwnerBits(const t_acl& acl, const struct stat& st) {
  return S_ISDIR(st.st_mode) ? acl.folder_bits : acl.file_bits;
}

}  // namespace

bool BuildPermissiveAcl(t_acl* acl) {
  acl->file_bits = S_IRUSR | S_IWUSR;
  acl->folder_bits = S_IRWXU;
  return true;
}

bool SetPermissiveAclByHandle(t_osHandle fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  mode_t mode = st.st_mode & kPermissionBits;
  // Only adds bits: 0444 on a file becomes 0644, so group and others keep what they had.
  mode_t wanted = mode | OwnerBits(HandleAcl(), st);
  return wanted == mode || fchmod(fd, wanted) == 0;
}

bool GrantAccessByName(const t_str& name, t_objectType type, bool merge) {
  if (type != t_objectType::kFileObject) return false;
  std::string path = NativePath(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  t_acl acl;
  if (!BuildPermissiveAcl(&acl)) return false;
  mode_t mode = st.st_mode & kPermissionBits;
  // Without `merge` the mode is replaced: a folder at 0755 becomes 0700.
  mode_t wanted = merge ? (mode | OwnerBits(acl, st)) : OwnerBits(acl, st);
  return wanted == mode || chmod(path.c_str(), wanted) == 0;
}

bool LabelLowByHandle(t_osHandle fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0;
}

bool LabelLowByName(const t_str& path) {
  // Tested before the file is looked up, so a matching path gives true even when nothing exists
  // there.
  if (FindNoCase(path.Text(), path.Length(), u".exe") != nullptr) return true;
  struct stat st;
  return stat(NativePath(path).c_str(), &st) == 0;
}
