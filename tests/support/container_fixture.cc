/*
 * Packs test entries into a container in memory and writes the file only once packing has
 * succeeded, so a failed pack throws and leaves the path untouched; the product variant supplies
 * fixed names and seeds.
 */
#include "tests/support/container_fixture.h"

#include <stdexcept>

#include "tests/support/test_support.h"

namespace testing_support {

void WriteContainer(const std::string& path, const std::vector<t_embedSource>& entries) {
  std::string bytes;
  if (!BuildEmbedContainer(0xC0FFEE, entries, &bytes)) throw std::runtime_error("cannot pack " + path);
  WriteFile(path, bytes);
}

void WriteProductContainer(const std::string& folder, const std::string& installer,
                           const std::string& unnamed) {
  WriteContainer(PathJoin(folder, "sysmodel.bin"),
                 {{"TVIme_BackUp_installbak.exe", installer, 0x1234}, {"", unnamed, 0x5678}});
}

}  // namespace testing_support
