// The Linux library allocates its strings itself and exports their release.
#include "tools/setupmender/archive_library.h"

namespace archive_7z {

SysFreeStringFn ArchiveLibrary::StringRelease(base::NativeLibrary module) {
  return reinterpret_cast<SysFreeStringFn>(
      base::GetFunctionPointerFromNativeLibrary(module, "SysFreeString"));
}

}  // namespace archive_7z
