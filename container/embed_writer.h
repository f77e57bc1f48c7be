// Writes containers in the layout the reader of embed_format.h takes apart:
// the product's packer, used by the admin tool's "container pack", by the
// samples and by the tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "container/embed_format.h"

// One entry to pack. The name is the stored name in code page 936 (at most
// 127 bytes, no NUL); the empty name is the unnamed entry.
struct t_embedSource {
  std::string name;
  std::string contents;
  uint32_t seed = 0;
  std::array<uint8_t, kEmbedExtraSize> extra{};
};

// Builds the container bytes with the index keystream starting from `seed`.
// False, with `out` untouched, when a name is too long or holds a NUL, or the
// contents do not fit the format's 32-bit offsets.
bool BuildEmbedContainer(uint32_t seed, const std::vector<t_embedSource>& entries, std::string* out);
