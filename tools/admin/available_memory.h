// How much memory the machine can give new work now without swapping, for
// sizing how many patch generations run at once.
#pragma once

#include <cstdint>
#include <optional>

namespace admin {

// MemAvailable of /proc/meminfo on Linux (the kernel's estimate, page cache
// that can be dropped included), ullAvailPhys of GlobalMemoryStatusEx on
// Windows; nothing when the system does not say.
std::optional<uint64_t> AvailableMemoryBytes();

}  // namespace admin
