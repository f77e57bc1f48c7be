/*
 * Gives POSIX the Windows error interface by translating errno on demand. Nothing is stored
 * besides errno itself, and several errno values share one Windows code, so the translation cannot
 * be reversed.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace platform {

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EROFS: return kErrorWriteProtect;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY:
    case ETXTBSY: return kErrorBusy;
    case EISDIR: return kErrorDirectory;
    // EWOULDBLOCK has the same value on Linux, where a label of its own would be a duplicate case.
    case EAGAIN: return kErrorLockViolation;
    case EDEADLK: return kErrorPossibleDeadlock;
    case ENOEXEC: return kErrorBadExeFormat;
    case ENOSYS:
    case EOPNOTSUPP: return kErrorNotSupported;
    case EIO: return kErrorIoDevice;
    case EXDEV: return kErrorNotSupported;
    case ELOOP: return kErrorCantAccessFile;
    default: return kErrorGenFailure;
  }
}

// Call it directly after the failed call, before another library call can change errno.
uint32_t LastWinError() { return WinErrorFromErrno(errno); }

// WinErrorFromErrno maps 0 to kErrorSuccess, so LastWinError then reports 0.
void ClearLastError() { errno = 0; }

std::u16string WinErrorText(uint32_t code) { return KnownWinErrorText(code); }

}  // namespace platform
