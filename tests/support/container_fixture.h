// Product data containers for tests, written with the product's packer.
#pragma once

#include <string>
#include <vector>

#include "container/embed_writer.h"

namespace testing_support {

// Packs `entries` into the file `path` (seeds as given in the entries).
void WriteContainer(const std::string& path, const std::vector<t_embedSource>& entries);

// The installed product's "sysmodel.bin" in `folder`: the installer backup
// under its stored name "TVIme_BackUp_installbak.exe" and the unnamed entry.
void WriteProductContainer(const std::string& folder, const std::string& installer,
                           const std::string& unnamed = std::string(1500, 'u'));

}  // namespace testing_support
