// For tests that edit a patch: the patch's integrity digest recomputed, so
// that the edit reaches the reader's checks behind the digest.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "tools/differ/patch_format.h"
#include "tools/differ/sha256.h"

namespace differ_testing {

// The digest covers the header up to the digest itself and everything after
// the header, whose size the patch's format version gives.
inline void Reseal(std::span<uint8_t> patch) {
  uint32_t version = 0;
  for (int i = 3; i >= 0; --i) version = version << 8 | patch[8 + i];
  const size_t header_size = differ::HeaderSizeOf(version);
  const size_t at = header_size - 32;
  const differ::Digest digest = differ::Sha256Of({patch.first(at), patch.subspan(header_size)});
  std::memcpy(patch.data() + at, digest.data(), digest.size());
}

inline void Reseal(std::string& patch) {
  Reseal(std::span<uint8_t>(reinterpret_cast<uint8_t*>(patch.data()), patch.size()));
}

}  // namespace differ_testing
