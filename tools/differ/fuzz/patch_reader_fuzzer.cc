// libFuzzer target for the patch reader and the rebuild. Input layout:
//   byte 0:      mode; bit 0 set: the header is stamped to fit the old file
//                below and the integrity digest recomputed, so the checks
//                behind the digest (stream sizes, zstd frames, transform
//                steps and installer recipes, executable maps, every rebuild
//                step) see forged but intact patches;
//   bytes 1-2:   length L of the old file (little-endian);
//   next L:      the old file;
//   the rest:    the patch.
// A rebuilt file must have the size and digest the header names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tools/differ/delta.h"
#include "tools/differ/patch_format.h"

namespace {

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes the header name `old_data` and the integrity digest match.
void Stamp(std::vector<uint8_t>& patch, std::span<const uint8_t> old_data) {
  if (patch.size() < differ::kHeaderSize) return;
  const size_t header_size = differ::HeaderSizeOf(patch[8]);
  if (patch.size() < header_size) return;
  const size_t integrity_offset = header_size - 32;
  PutU64(patch.data() + 16, old_data.size());
  const differ::Digest old_digest = differ::Sha256(old_data);
  std::memcpy(patch.data() + 32, old_digest.data(), old_digest.size());
  std::vector<uint8_t> covered(patch.begin(), patch.begin() + integrity_offset);
  covered.insert(covered.end(), patch.begin() + header_size, patch.end());
  const differ::Digest integrity = differ::Sha256(covered);
  std::memcpy(patch.data() + integrity_offset, integrity.data(), integrity.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool stamp = data[0] & 1;
  size_t old_size = data[1] | size_t(data[2]) << 8;
  if (old_size > size - 3) old_size = size - 3;
  const std::span<const uint8_t> old_data(data + 3, old_size);
  std::vector<uint8_t> patch(data + 3 + old_size, data + size);
  if (stamp) Stamp(patch, old_data);

  differ::PatchHeader header;
  differ::DeltaStreams streams;
  std::string error;
  if (!differ::ReadPatch(patch, &header, &streams, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> rebuilt;
  if (!differ::RebuildNewFile(header, streams, old_data, &rebuilt, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (rebuilt.size() != header.new_size || differ::Sha256(rebuilt) != header.new_digest) std::abort();
  return 0;
}
