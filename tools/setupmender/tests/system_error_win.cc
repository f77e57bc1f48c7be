/*
 * Sets the calling thread's Windows last-error code, ignoring the errno value.
 */
#include <windows.h>

#include "tools/setupmender/tests/system_error.h"

namespace archive_7z_testing {

void SetLastSystemError(int, uint32_t windows_code) { SetLastError(windows_code); }

}  // namespace archive_7z_testing
