#include <windows.h>

// The Windows headers name these as macros for their W forms; here they are
// the foundation library's own.
#undef DeleteFile
#undef MoveFile

#include "common/t_file_os.h"
#include "platform/long_path_win.h"
#include "platform/text.h"

namespace t_file_os {
namespace {

// The path as the file functions take it at any length.
std::wstring Native(const t_str& path) {
  return platform::ExtendedLengthPath(platform::AsWide(std::u16string_view(path.Text(), path.Length())));
}

// The last error, with the thread's last error reset to 0.
uint32_t TakeLastError() {
  DWORD error = GetLastError();
  SetLastError(0);
  return error;
}

struct t_openMode {
  DWORD creation;
  DWORD share;
  DWORD access;
  DWORD flags;
};

// Creation disposition, share mode, access and flags of modes 0 to 5. The
// writing modes may change the file's access list and owner, so that Close
// can open the file up through its handle. Mode 5 creates a new file only,
// and a reparse point (a link) at the name is the name's own, never followed.
constexpr t_openMode kModes[] = {
    {OPEN_EXISTING, FILE_SHARE_READ, FILE_READ_DATA, 0},
    {CREATE_ALWAYS, 0, FILE_WRITE_DATA | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0},
    {OPEN_ALWAYS, 0, FILE_READ_DATA | FILE_WRITE_DATA | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0},
    {OPEN_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0},
    {OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_READ_DATA | FILE_WRITE_DATA, 0},
    {CREATE_NEW, 0, FILE_WRITE_DATA | READ_CONTROL | WRITE_DAC | WRITE_OWNER, FILE_FLAG_OPEN_REPARSE_POINT},
};

}  // namespace

uint32_t Open(const t_str& path, int mode, t_osHandle* handle) {
  const t_openMode& m = kModes[mode];
  HANDLE file = CreateFileW(Native(path).c_str(), m.access, m.share, nullptr, m.creation,
                            FILE_ATTRIBUTE_NORMAL | m.flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TakeLastError();
  // OPEN_ALWAYS and CREATE_ALWAYS report an existing file through the last error.
  SetLastError(0);
  *handle = file;
  return ERROR_SUCCESS;
}

void Close(t_osHandle handle) { CloseHandle(handle); }

uint32_t Size(t_osHandle handle) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) {
    SetLastError(0);
    return 0;
  }
  return size.QuadPart > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(size.QuadPart);
}

uint32_t Read(t_osHandle handle, void* buffer, uint32_t count, uint32_t* done) {
  DWORD read = 0;
  SetLastError(0);
  BOOL ok = ReadFile(handle, buffer, count, &read, nullptr);
  *done = read;
  return ok ? ERROR_SUCCESS : TakeLastError();
}

uint32_t Seek(t_osHandle handle, uint32_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  SetLastError(0);
  // SetFilePointerEx: SetFilePointer's failure value is also the valid
  // position 0xFFFFFFFF.
  return SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) ? ERROR_SUCCESS : TakeLastError();
}

uint32_t Write(t_osHandle handle, const void* data, uint32_t count, uint32_t* done) {
  DWORD written = 0;
  SetLastError(0);
  BOOL ok = WriteFile(handle, data, count, &written, nullptr);
  *done = written;
  return ok ? ERROR_SUCCESS : TakeLastError();
}

uint32_t Sync(t_osHandle handle) { return FlushFileBuffers(handle) ? ERROR_SUCCESS : TakeLastError(); }

void ClearReadOnly(const t_str& path) {
  if (!SetFileAttributesW(Native(path).c_str(), FILE_ATTRIBUTE_NORMAL)) SetLastError(0);
}

bool IsFile(const t_str& path) {
  DWORD attributes = GetFileAttributesW(Native(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SetLastError(0);
    return false;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsLink(const t_str& path) {
  DWORD attributes = GetFileAttributesW(Native(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SetLastError(0);
    return false;
  }
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

uint32_t CreateFolder(const t_str& path) {
  return CreateDirectoryW(Native(path).c_str(), nullptr) ? ERROR_SUCCESS : TakeLastError();
}

uint32_t DeleteFile(const t_str& path) {
  return DeleteFileW(Native(path).c_str()) ? ERROR_SUCCESS : TakeLastError();
}

uint32_t MoveFile(const t_str& source, const t_str& target) {
  return MoveFileExW(Native(source).c_str(), Native(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)
             ? ERROR_SUCCESS
             : TakeLastError();
}

}  // namespace t_file_os
