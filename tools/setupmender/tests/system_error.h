// Setting the thread's last system error in a test: errno on POSIX, the
// Windows code through SetLastError on Windows.
#pragma once

#include <cstdint>

namespace archive_7z_testing {

void SetLastSystemError(int posix_errno, uint32_t windows_code);

}  // namespace archive_7z_testing
