/*
 * Generates repeatable pseudo-random filler with relative calls patched in, so that two outputs
 * can differ only by an insertion and the displacements it shifts.
 */
#include "tests/support/x86_code.h"

#include <random>

namespace testing_support {

std::string X86CallCode(size_t calls, uint32_t seed, size_t insert_after, size_t inserted) {
  std::mt19937 rng(seed);
  // Inserted bytes come from a second generator; drawing them from rng would change every later
  // call and filler run.
  std::mt19937 inserted_rng(seed ^ 0x5A5A5A5A);
  auto filler = [](std::mt19937& r, size_t n, std::string* out) {
    for (size_t i = 0; i < n; ++i) {
      char c = static_cast<char>(r());
      out->push_back(c == '\xE8' ? '\x90' : c);
    }
  };
  std::string code;
  filler(rng, 4096, &code);
  for (size_t i = 0; i < calls; ++i) {
    if (i == insert_after) filler(inserted_rng, inserted, &code);
    filler(rng, 1 + rng() % 16, &code);
    const int64_t target = 256 * static_cast<int64_t>(rng() % 16);
    // The displacement counts from the end of the 5-byte call: at offset 4100 with target 256 it
    // is 256 - 4105 = -3849, stored as F7 F0 FF FF.
    const auto rel = static_cast<uint32_t>(target - static_cast<int64_t>(code.size() + 5));
    code.push_back('\xE8');
    for (int k = 0; k < 4; ++k) code.push_back(static_cast<char>(rel >> (8 * k)));
  }
  return code;
}

}  // namespace testing_support
