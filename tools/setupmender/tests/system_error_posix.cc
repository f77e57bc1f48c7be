/*
 * Sets errno for the calling thread and ignores the Windows code.
 */
#include <cerrno>

#include "tools/setupmender/tests/system_error.h"

namespace archive_7z_testing {

void SetLastSystemError(int posix_errno, uint32_t) { errno = posix_errno; }

}  // namespace archive_7z_testing
