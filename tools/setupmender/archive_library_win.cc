// The Windows library hands out OLE BSTRs, allocated by oleaut32; they are
// released there, whatever the library exports.
#include "tools/setupmender/archive_library.h"

// After our own header: the system headers define S_OK and friends as macros.
#include <windows.h>
#include <oleauto.h>

#include "platform/system_library.h"

namespace archive_7z {

// oleaut32 from the system folder at run time: imported, it would bring
// user32 and more along at load time.
SysFreeStringFn ArchiveLibrary::StringRelease(base::NativeLibrary) {
  return platform::SystemFunction<SysFreeStringFn>(L"oleaut32.dll", "SysFreeString");
}

}  // namespace archive_7z
