// Writes the small 32-bit PE file that, once signed, becomes the development
// reference file of the signature self-test.
//
// usage: make_reference_pe OUT
#include <cstdio>
#include <fstream>

#include "tests/support/pe_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_reference_pe OUT\n", stderr);
    return 2;
  }
  testing_support::PeSpec spec;
  spec.machine = 0x014c;
  testing_support::PeVersionInfo version;
  version.fixed_version[0] = 1;
  version.string_tables.push_back(
      {0x0409, 1200, {{u"FileDescription", u"Signature self-test reference"}, {u"FileVersion", u"1.0.0.0"}}});
  spec.version = version;
  const testing_support::PeFile file = testing_support::BuildPe(spec);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  return out.good() ? 0 : 1;
}
