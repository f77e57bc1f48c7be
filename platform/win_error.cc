/*
 * Turns a Windows error code into a fixed English sentence with one switch, without asking the
 * system. The texts hold no inserts such as %1, so they can be shown as they are.
 */
#include "platform/win_error.h"

namespace platform {

// The parameter is a plain uint32_t and not the enum, so the compiler does not point out an
// enumerator without a case: a code added to win_error.h needs its line here by hand.
std::u16string KnownWinErrorText(uint32_t code) {
  switch (code) {
    // Success has a text of its own, so an empty result means an unlisted code and not "no error".
    case kErrorSuccess: return u"The operation completed successfully.";
    case kErrorInvalidFunction: return u"Incorrect function.";
    case kErrorFileNotFound: return u"The system cannot find the file specified.";
    case kErrorPathNotFound: return u"The system cannot find the path specified.";
    case kErrorTooManyOpenFiles: return u"The system cannot open the file.";
    case kErrorAccessDenied: return u"Access is denied.";
    case kErrorInvalidHandle: return u"The handle is invalid.";
    // Differs from the text of kErrorOutOfMemory only in its last words; the two codes, 8 and 14,
    // are distinct.
    case kErrorNotEnoughMemory: return u"Not enough memory resources are available to process this command.";
    case kErrorBadFormat: return u"An attempt was made to load a program with an incorrect format.";
    case kErrorInvalidData: return u"The data is invalid.";
    case kErrorOutOfMemory: return u"Not enough memory resources are available to complete this operation.";
    case kErrorWriteProtect: return u"The media is write protected.";
    // On POSIX this is also the text for errno values without a translation, so it can appear when
    // no device is involved.
    case kErrorGenFailure: return u"A device attached to the system is not functioning.";
    case kErrorSharingViolation: return u"The process cannot access the file because it is being used by another process.";
    // On POSIX EAGAIN arrives here too, whether or not a file lock caused it.
    case kErrorLockViolation: return u"The process cannot access the file because another process has locked a portion of the file.";
    case kErrorHandleEof: return u"Reached the end of the file.";
    case kErrorNotSupported: return u"The request is not supported.";
    // Code 80. EEXIST is translated to 183, so on POSIX an existing file is reported with the
    // kErrorAlreadyExists text instead.
    case kErrorFileExists: return u"The file exists.";
    case kErrorInvalidParameter: return u"The parameter is incorrect.";
    case kErrorBrokenPipe: return u"The pipe has been ended.";
    case kErrorDiskFull: return u"There is not enough space on the disk.";
    case kErrorInsufficientBuffer: return u"The data area passed to a system call is too small.";
    case kErrorInvalidName: return u"The filename, directory name, or volume label syntax is incorrect.";
    case kErrorModNotFound: return u"The specified module could not be found.";
    case kErrorProcNotFound: return u"The specified procedure could not be found.";
    case kErrorDirNotEmpty: return u"The directory is not empty.";
    case kErrorBadPathname: return u"The specified path is invalid.";
    case kErrorBusy: return u"The requested resource is in use.";
    case kErrorAlreadyExists: return u"Cannot create a file when that file already exists.";
    case kErrorBadExeFormat: return u"The file is not a valid application.";
    case kErrorFilenameExcedRange: return u"The filename or extension is too long.";
    case kErrorMoreData: return u"More data is available.";
    case kErrorWaitTimeout: return u"The wait operation timed out.";
    case kErrorNoMoreItems: return u"No more data is available.";
    // EISDIR also leads here, where the name is valid but denotes a directory.
    case kErrorDirectory: return u"The directory name is invalid.";
    case kErrorNotOwner: return u"Attempt to release mutex not owned by caller.";
    case kErrorRegistryCorrupt: return u"The configuration registry database is corrupt.";
    case kErrorKeyDeleted: return u"Illegal operation attempted on a registry key that has been marked for deletion.";
    case kErrorIoDevice: return u"The request could not be performed because of an I/O device error.";
    case kErrorNoUnicodeTranslation: return u"No mapping for the Unicode character exists in the target multi-byte code page.";
    case kErrorPossibleDeadlock: return u"A potential deadlock condition has been detected.";
    case kErrorNotFound: return u"Element not found.";
    case kErrorCantAccessFile: return u"The file cannot be accessed by the system.";
    // Callers that show the result must handle the empty text, for instance by printing the
    // number.
    default: return u"";
  }
}

}  // namespace platform
