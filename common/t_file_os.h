// The operating system's side of the foundation library's files, one
// implementation per platform (t_file_posix.cc, t_file_win.cc); t_file.cc
// builds the file classes, their messages and the safe save on top. Every
// operation that can fail gives 0 or the Windows error code and leaves the
// thread's last error at 0.
#pragma once

#include <cstdint>

#include "common/t_access.h"
#include "common/t_str.h"

namespace t_file_os {

// One attempt to open `path` in open mode `mode` (0 to 5) with its creation,
// sharing and access; nothing is retried here.
uint32_t Open(const t_str& path, int mode, t_osHandle* handle);
void Close(t_osHandle handle);

// The file's size; files of 4 GiB or more give 0xFFFFFFFF, and a size that
// cannot be read gives 0.
uint32_t Size(t_osHandle handle);
// Reads up to `count` bytes; `*done` is what was read (less only at the end).
uint32_t Read(t_osHandle handle, void* buffer, uint32_t count, uint32_t* done);
uint32_t Seek(t_osHandle handle, uint32_t offset);
// Writes up to `count` bytes; `*done` is what was written.
uint32_t Write(t_osHandle handle, const void* data, uint32_t count, uint32_t* done);
// Flushes the file's data to the disk.
uint32_t Sync(t_osHandle handle);

// Clears what keeps a file from being written or deleted (the read-only
// attribute; on POSIX, a missing owner write permission).
void ClearReadOnly(const t_str& path);
// True when `path` names something that is not a folder.
bool IsFile(const t_str& path);
// True when `path` itself is a link (on Windows, any reparse point).
bool IsLink(const t_str& path);
uint32_t CreateFolder(const t_str& path);
uint32_t DeleteFile(const t_str& path);
// Moves a file over `target`, replacing it, copying across volumes, and
// returns once the move is on the disk.
uint32_t MoveFile(const t_str& source, const t_str& target);

}  // namespace t_file_os
