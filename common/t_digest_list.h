// The digest list: an encrypted settings file whose section "BLACK" holds
// "count" and the digest texts md5_0, md5_1, ...; a file whose MD5 digest is
// listed is "contained".
#pragma once

#include <set>
#include <string>

#include "common/md5.h"
#include "common/t_config.h"
#include "common/t_str.h"

class t_digestList {
 public:
  t_digestList();

  // Reads the list; an empty path or an unreadable file leaves it unloaded
  // (and then it lists nothing).
  void Load(const t_str& path);
  // Whether the file's digest is listed; false for a file that cannot be read.
  bool Contains(const t_str& file) const;
  // The same for an open file, read through it.
  bool Contains(base::File& file) const;

  bool IsLoaded() const { return loaded_; }
  const std::set<std::u16string>& Digests() const { return digests_; }

 private:
  // Whether the digest's text is in the list.
  bool Listed(const uint8_t digest[kMd5DigestSize]) const;

  t_config config_;
  t_str path_;
  bool loaded_ = false;
  std::set<std::u16string> digests_;  // 32 or fewer code units, lower case
};
