#include "base/file.h"

#include <windows.h>
// windows.h names DeleteFileA or DeleteFileW "DeleteFile"; here it is the kit's.
#undef DeleteFile

#include "base/file_path.h"

namespace base {
namespace {

DWORD MoveMethod(File::Whence whence) {
  switch (whence) {
    case File::FROM_CURRENT: return FILE_CURRENT;
    case File::FROM_END: return FILE_END;
    default: return FILE_BEGIN;
  }
}

DWORD Attributes(std::u16string_view path) {
  return GetFileAttributesW(ToNative(path).c_str());
}

// Deletes the file `path`; a read-only one loses that attribute first, as
// deleting it on POSIX needs only the folder's permission.
bool DeleteOneFile(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Deletes the folder `path` with everything in it. Entries that are links or
// junctions (reparse points) are removed themselves, never entered.
bool DeleteTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  bool ok = true;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ok = DeleteTree(child) && ok;
      } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ok = (RemoveDirectoryW(child.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) && ok;
      } else {
        ok = DeleteOneFile(child, attributes) && ok;
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  return (RemoveDirectoryW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) && ok;
}

}  // namespace

File::File(std::u16string_view path, uint32_t flags) {
  if (HasParentReference(path)) {
    error_ = ERROR_ACCESS_DENIED;
    return;
  }
  DWORD access = 0;
  if (flags & FLAG_READ) access |= GENERIC_READ;
  if (flags & FLAG_WRITE) access |= GENERIC_WRITE;
  const DWORD share =
      (flags & (FLAG_WRITE | FLAG_HOLD)) ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD creation = (flags & FLAG_CREATE_NEW)       ? CREATE_NEW
                         : (flags & FLAG_CREATE_ALWAYS) ? CREATE_ALWAYS
                                                        : OPEN_EXISTING;
  // A new file's name is its own: a reparse point there is not followed.
  const DWORD attributes =
      FILE_ATTRIBUTE_NORMAL | ((flags & (FLAG_CREATE_NEW | FLAG_HOLD)) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open (access denied).
  HANDLE h = CreateFileW(ToNative(path).c_str(), access, share, nullptr, creation, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = GetLastError();
    return;
  }
  // A device or pipe is no file.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    error_ = ERROR_ACCESS_DENIED;
    return;
  }
  // A held file is the name's own file, never what a link points to.
  BY_HANDLE_FILE_INFORMATION info;
  if ((flags & FLAG_HOLD) &&
      (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(h);
    error_ = ERROR_ACCESS_DENIED;
    return;
  }
  handle_ = h;
}

bool File::StillNamedBy(std::u16string_view path) const {
  if (!IsValid()) return false;
  // No access asked: the look does not conflict with any opener's sharing.
  HANDLE named = CreateFileW(ToNative(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool same = GetFileInformationByHandle(handle_, &a) && GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

int File::ReadAtCurrentPos(char* data, int size) {
  if (!IsValid() || size < 0) return -1;
  int total = 0;
  while (total < size) {
    DWORD n = 0;
    if (!ReadFile(handle_, data + total, static_cast<DWORD>(size - total), &n, nullptr)) {
      return total > 0 ? total : -1;
    }
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

int File::WriteAtCurrentPos(const char* data, int size) {
  if (!IsValid() || size < 0) return -1;
  int total = 0;
  while (total < size) {
    DWORD n = 0;
    if (!WriteFile(handle_, data + total, static_cast<DWORD>(size - total), &n, nullptr) || n == 0) {
      return -1;
    }
    total += static_cast<int>(n);
  }
  return total;
}

int64_t File::Seek(Whence whence, int64_t offset) {
  if (!IsValid()) return -1;
  LARGE_INTEGER distance, position;
  distance.QuadPart = offset;
  if (!SetFilePointerEx(handle_, distance, &position, MoveMethod(whence))) return -1;
  return position.QuadPart;
}

int64_t File::GetLength() const {
  LARGE_INTEGER size;
  if (!IsValid() || !GetFileSizeEx(handle_, &size)) return -1;
  return size.QuadPart;
}

void File::Close() {
  if (IsValid()) {
    CloseHandle(handle_);
    handle_ = kInvalidHandle;
  }
}

bool DeleteFile(std::u16string_view path, bool recursive) {
  const std::wstring native = ToNative(path);
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteOneFile(native, attributes);
  // A link to a folder is removed as the link; its target stays.
  if (!recursive || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return RemoveDirectoryW(native.c_str()) != 0;
  }
  return DeleteTree(native);
}

bool PathExists(std::u16string_view path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool DirectoryExists(std::u16string_view path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace base
