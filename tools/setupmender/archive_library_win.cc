// The Windows library hands out OLE BSTRs, allocated by oleaut32; they are
// released there, whatever the library exports.
#include "tools/setupmender/archive_library.h"

// After our own header: the system headers define S_OK and friends as macros.
#include <windows.h>
#include <oleauto.h>

namespace archive_7z {

SysFreeStringFn ArchiveLibrary::StringRelease(base::NativeLibrary) { return &::SysFreeString; }

}  // namespace archive_7z
