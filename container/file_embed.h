// The product's data container "sysmodel.bin": reading its directory, taking
// one entry out into a file, and the extraction of a module under the
// container's cross-process lock "Local\tvim_dicexmutex".
#pragma once

#include <cstdint>
#include <vector>

#include "common/t_mutex.h"
#include "common/t_str.h"
#include "container/embed_format.h"

// One container file. Every operation opens the file, works and closes it
// again; the directory is rebuilt on each load.
class t_fileEmbed {
 public:
  explicit t_fileEmbed(const t_str& path);
  virtual ~t_fileEmbed();
  t_fileEmbed(const t_fileEmbed&) = delete;
  t_fileEmbed& operator=(const t_fileEmbed&) = delete;

  // True when the file opens and starts with the magic.
  bool IsPacked();

  // Rebuilds the directory. A file without the magic (also a missing or
  // unreadable one) loads as one unnamed entry over the whole file. False for
  // a damaged container: short header, index or directory, or a directory
  // that fails its digest.
  bool LoadDirectory();

  // The first record whose name equals `name` without regard to the case of
  // ASCII letters, or -1.
  int FindEntry(const char* name) const;

  const std::vector<t_embedRecord>& Directory() const { return directory_; }
  const t_str& Path() const { return path_; }
  uint32_t PlainTail() const { return plain_tail_; }

 private:
  t_str path_;
  uint32_t plain_tail_ = kEmbedPlainTail;
  uint32_t magic_ = kEmbedMagic;
  std::vector<t_embedRecord> directory_;
};

// Results of ExtractEntry.
enum t_extractCode : int {
  kExtractOk = 0,
  kExtractReadFailed = 1,  // not opened, read or positioned, or a damaged directory
  kExtractNoMemory = 3,    // the contents cannot be held in memory
  kExtractNoOutput = 4,    // the output path is empty
  kExtractNotFound = 5,    // no entry of that name
};

// The container "sysmodel.bin" in a folder, with the container's lock.
class t_fileEmbedEx {
 public:
  explicit t_fileEmbedEx(const t_str& folder);
  virtual ~t_fileEmbedEx();
  t_fileEmbedEx(const t_fileEmbedEx&) = delete;
  t_fileEmbedEx& operator=(const t_fileEmbedEx&) = delete;

  // Writes the contents of one entry to `out_path` (safely, through a
  // ".tvbak" sibling). `name` is a code page 936 name that is looked up with
  // the entry-name prefix in front; null or "sysmodel.bin" (any case) selects
  // the unnamed entry. Only the writer's messages reach `chain`.
  int ExtractEntry(t_errorChain& chain, const char* name, const t_str& out_path);

  t_mutex& Mutex() { return mutex_; }
  t_fileEmbed& Container() { return container_; }

 private:
  t_str folder_;
  t_fileEmbed container_;
  char prefix_[kEmbedNameSize];
  t_mutex mutex_;
};

// The container of the product's modules.
class t_fileEmbedImeModule : public t_fileEmbedEx {
 public:
  using t_fileEmbedEx::t_fileEmbedEx;
};

// Takes the module `module` out of the container in `folder` into `out_path`
// under the container's lock: a file at `out_path` is deleted first, and the
// result is true only when the extraction succeeded and a file now exists
// there.
bool ExtractModule(const t_str& folder, const t_str& module, const t_str& out_path);
