#include "tools/setupmender/archive_7z.h"

// After our own header: the system headers define S_OK and friends as macros.
#include <windows.h>

namespace archive_7z {

void ClearLastError() { SetLastError(0); }

}  // namespace archive_7z
