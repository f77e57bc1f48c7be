// Access lists and integrity labels of the objects the foundation library
// creates or writes: files, folders, registry keys and named mutexes.
//
// On Windows these operations open every such object to Everyone (and, from
// Windows 8 on, to all application packages) and label it low integrity, so
// that the product's processes of any rights, sandboxed ones included, may
// share it. POSIX has no counterpart that does not widen access to other
// users, so there the same operations, at the same call sites, make sure the
// object's owner has full access and grant nothing to group or others;
// integrity labels do not exist and are reported as applied to any existing
// object. (Named mutexes need nothing on POSIX: the named-lock stand-in keeps
// its lock files in a per-user folder of mode 0700.)
#pragma once

#include <cstdint>

#include "common/t_str.h"

#ifdef _WIN32
struct _SECURITY_ATTRIBUTES;
#else
#include <sys/types.h>
#endif

// The operating system's handle of an open file: a HANDLE on Windows, a file
// descriptor on POSIX.
#ifdef _WIN32
using t_osHandle = void*;
inline t_osHandle const kInvalidOsHandle = reinterpret_cast<t_osHandle>(intptr_t{-1});
#else
using t_osHandle = int;
inline constexpr t_osHandle kInvalidOsHandle = -1;
#endif

// The kinds of named objects access is granted on (SE_FILE_OBJECT,
// SE_REGISTRY_KEY).
enum class t_objectType { kFileObject, kRegistryKey };

// The permissive access list.
#ifdef _WIN32
// An ACL (LocalAlloc) with one inheritable GENERIC_ALL | WRITE_DAC entry for
// Everyone and, on Windows 8 or later, one for ALL APPLICATION PACKAGES;
// released with the object.
class t_acl {
 public:
  t_acl() = default;
  ~t_acl();
  t_acl(const t_acl&) = delete;
  t_acl& operator=(const t_acl&) = delete;

  void* list = nullptr;  // PACL
};
#else
// The permission bits granted to the owner of a file and of a folder.
struct t_acl {
  mode_t file_bits = 0;
  mode_t folder_bits = 0;
};
#endif

// Builds the permissive access list into `acl`; false when a step fails.
bool BuildPermissiveAcl(t_acl* acl);

// Gives the open file behind `handle` the permissive access list, replacing
// its own entries; the step taken when a file written through t_file is
// closed. False when the handle is not valid or the list cannot be set.
bool SetPermissiveAclByHandle(t_osHandle handle);

// Grants the permissive access list to the object `name` (a path, or for a
// registry key "MACHINE\..." or "CURRENT_USER\..."). With `merge` the entries
// join the object's own list; without it they replace the list, which then
// no longer inherits from the parent. False when the object does not exist
// or its list cannot be set. (On POSIX: the owner's bits are added, or the
// mode becomes exactly the owner's bits; registry keys of the stand-in store
// keep no access list, so they give false.)
bool GrantAccessByName(const t_str& name, t_objectType type, bool merge);

// Labels an open file, or a file or folder by name, low integrity with the
// no-write-up policy. A path containing ".exe" (ASCII case ignored) is left
// alone by LabelLowByName with the result true. Before Windows Vista, and on
// POSIX for any existing object, there is nothing to set and the result is
// true.
bool LabelLowByHandle(t_osHandle handle);
bool LabelLowByName(const t_str& path);

#ifdef _WIN32
// The security attributes named mutexes are created with: the permissive
// access list and, where the system has AddMandatoryAce, the low mandatory
// label. Built on the first call and kept; null when building them failed
// (then and on every later call).
_SECURITY_ATTRIBUTES* GetMutexSecurityAttributes();
#endif
