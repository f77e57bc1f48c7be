// Fixture bytes that look like x86 code to a differ: many near calls to a few
// functions at the start, between runs of filler.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace testing_support {

// `calls` near calls (E8 rel32) to 16 targets in the first 4 KiB, each after
// 1 to 16 filler bytes that hold no call opcode; the same seed gives the same
// bytes. With `inserted` bytes of filler added after call number
// `insert_after`, the later calls and filler are the same but moved, and
// their displacements changed to reach the same targets, as in a new version
// of a program.
std::string X86CallCode(size_t calls, uint32_t seed,
                        size_t insert_after = std::numeric_limits<size_t>::max(), size_t inserted = 0);

}  // namespace testing_support
