// Access lists and integrity labels of the objects the foundation library
// creates or writes: files, folders and registry keys. (Named mutexes need
// nothing here: the named-lock stand-in keeps its lock files in a per-user
// folder of mode 0700.)
//
// On Windows these operations open every such object to all users and label
// it low integrity, so that the product's processes of any rights may share
// it. POSIX has no counterpart that does not widen access to other users, so
// here the same operations, at the same call sites, make sure the object's
// owner has full access and grant nothing to group or others; integrity
// labels do not exist and are reported as applied to any existing object.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/t_str.h"

// The kinds of named objects access is granted on (SE_FILE_OBJECT,
// SE_REGISTRY_KEY).
enum class t_objectType { kFileObject, kRegistryKey };

// The permissive access list: the permission bits granted to the owner of a
// file and of a folder.
struct t_acl {
  mode_t file_bits = 0;
  mode_t folder_bits = 0;
};

// Fills `acl` with owner read and write for files and owner read, write and
// search for folders.
bool BuildPermissiveAcl(t_acl* acl);

// Gives the open file behind `fd` the permissive access list (the owner's bits
// added to its mode); the step taken when a file written through t_file is
// closed. False when the descriptor is not valid or the mode cannot be set.
bool SetPermissiveAclByHandle(int fd);

// Grants the permissive access list to the object `name`. With `merge` the
// owner's bits are added to the object's mode; without it the mode becomes
// exactly the list (owner only). False when the object does not exist or its
// mode cannot be set, and for registry keys, whose store keeps no access list
// per key.
bool GrantAccessByName(const t_str& name, t_objectType type, bool merge);

// The low-integrity label of an open file, of a file or folder by name (a
// path containing ".exe", ASCII case ignored, is left alone with true). True
// when the object exists; there is nothing to set.
bool LabelLowByHandle(int fd);
bool LabelLowByName(const t_str& path);
