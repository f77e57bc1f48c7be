/*
 * Implements the non-Windows last-error reset by zeroing the calling thread's errno.
 */
#include <cerrno>

#include "tools/setupmender/archive_7z.h"

namespace archive_7z {

void ClearLastError() { errno = 0; }

}  // namespace archive_7z
