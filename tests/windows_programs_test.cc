// The Windows tool folder's programs as Windows loads them: each built for
// the architecture it must have (the tool, its admin program, the apply-side
// differ and the "7z.dll" beside them are 32-bit, so that the folder starts on
// 32-bit Windows and the tool can load the archive library; the gen-side
// differ is x86-64), the 32-bit programs large-address aware, and every
// program carrying the manifest the loader reads (RT_MANIFEST resource 1).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "platform/pe_image.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::SourceDir;
using testing_support::ToolDir;

struct ProgramCase {
  const char* name;
  uint16_t machine;
  bool program;  // an executable: large-address aware when 32-bit, with the manifest
};

// The COFF header's Characteristics, which follow the "PE\0\0" signature,
// Machine, NumberOfSections, TimeDateStamp, PointerToSymbolTable,
// NumberOfSymbols and SizeOfOptionalHeader.
uint16_t Characteristics(const std::string& image) {
  uint32_t pe = 0;
  std::memcpy(&pe, image.data() + 60, 4);
  uint16_t value = 0;
  std::memcpy(&value, image.data() + pe + 4 + 18, 2);
  return value;
}

// The RT_MANIFEST resource 1 of the image at `path`, read as the loader
// finds it; empty when there is none.
std::string Manifest(const std::string& path) {
  const std::u16string wide = platform::Utf8ToUtf16(path);
  HMODULE image = LoadLibraryExW(reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!image) return {};
  std::string text;
  if (HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL loaded = LoadResource(image, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data) text.assign(static_cast<const char*>(data), SizeofResource(image, found));
  }
  FreeLibrary(image);
  return text;
}

TEST(WindowsPrograms, ArchitecturesAndManifests) {
  const std::string manifest = ReadFile(SourceDir() + "/cmake/windows_program.manifest");
  // What the manifest must ask for: the invoker's rights, long paths, and
  // every Windows version from Vista to 10 as supported.
  for (const char* part : {"level=\"asInvoker\"", ">true</longPathAware>", "e2011457-1546-43c5-a5fe-008deee3d3f0",
                           "35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                           "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  const ProgramCase cases[] = {
      {"setupmender.exe", platform::kMachineI386, true},
      {"setupmender-admin.exe", platform::kMachineI386, true},
      {"courgette.exe", platform::kMachineI386, true},
      {"courgette64.exe", platform::kMachineAmd64, true},
      {"7z.dll", platform::kMachineI386, false},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ToolDir() + "\\" + c.name;
    const std::string image = ReadFile(path);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    ASSERT_EQ(platform::ReadPeMachine(bytes), c.machine);
    if (!c.program) continue;
    if (c.machine == platform::kMachineI386) {
      EXPECT_NE(Characteristics(image) & IMAGE_FILE_LARGE_ADDRESS_AWARE, 0);
    }
    EXPECT_EQ(Manifest(path), manifest);
  }
}

}  // namespace
