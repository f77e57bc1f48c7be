// Windows error codes. The platform layer reports failures as the Windows codes
// the product's decisions are written against (ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED, ...): on Windows they come from GetLastError(), on POSIX
// they are translated from errno by one table.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum WinError : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidData = 13,
  kErrorOutOfMemory = 14,
  kErrorWriteProtect = 19,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorBadExeFormat = 193,
  kErrorMoreData = 234,
  kErrorWaitTimeout = 258,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorNotOwner = 288,
  kErrorPossibleDeadlock = 1131,
  kErrorNotFound = 1168,
  kErrorCantAccessFile = 1920,
  kErrorBadFormat = 11,
  kErrorGenFailure = 31,
  kErrorRegistryCorrupt = 1015,
  kErrorKeyDeleted = 1018,
  kErrorBadPathname = 161,
  kErrorIoDevice = 1117,
  kErrorNoUnicodeTranslation = 1113,
};

#ifndef _WIN32
// POSIX only: the Windows code for an errno value; unknown values give
// ERROR_GEN_FAILURE (31).
uint32_t WinErrorFromErrno(int err);
#endif

// The calling thread's last error: GetLastError() on Windows, the Windows code
// for the current errno on POSIX.
uint32_t LastWinError();

// Sets the calling thread's last error to 0 (SetLastError on Windows, errno on
// POSIX), so that a call that fails without setting one is told apart.
void ClearLastError();

// The English text this layer carries for a Windows code, as FormatMessage
// gives it for the English system language, without a trailing line end;
// empty for codes it does not carry.
std::u16string KnownWinErrorText(uint32_t code);

// The system's text for a Windows code, without a trailing line end. On
// Windows the system's own English message (FormatMessageW), else
// KnownWinErrorText, else the system's message in its own language; on POSIX
// KnownWinErrorText. Leaves the thread's last error as it was.
std::u16string WinErrorText(uint32_t code);

}  // namespace platform
