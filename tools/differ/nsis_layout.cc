/*
 * Locates NSIS data in a span of bytes and lists where its compressed streams lie, without
 * decompressing anything. ReadNsisLayout searches for an installer and verifies its checksum,
 * while ReadNestedUninstaller tests the header at an offset it is given. Both then pass the bounds
 * to ReadData, which takes the data as a chain of length-prefixed blocks if the lengths add up,
 * and as one solid stream if not. Offsets in a layout count from the start of the span passed in.
 * FindFirstHeaders matches the signature alone, so its results are only candidates, and
 * ForEachDataOffset works on a header already decoded.
 */
#include "tools/differ/nsis_layout.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace differ {
namespace {

constexpr uint64_t kAlignment = 512;
// Flags are at byte 0, the signature at 4, the 12 magic characters at 8 and the total length at
// 24.
constexpr size_t kFirstHeaderSize = 28;
constexpr uint32_t kSignature = 0xDEADBEEF;
constexpr char kMagic[] = "NullsoftInst";
constexpr uint32_t kCompressedBit = 0x80000000u;
// Flags makensis writes: uninstaller, silent, no CRC check, forced CRC check.
constexpr uint32_t kKnownFlags = 0xF;
constexpr uint32_t kUninstallerFlag = 1;
constexpr uint32_t kNoCrcFlag = 4;

// Reads little-endian byte by byte, so p needs no alignment. The top byte is widened first to keep
// its shift out of an int's sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0, nullptr, 0);
  for (size_t done = 0; done < bytes.size();) {
    // zlib takes a 32-bit length, so longer input goes in pieces of 1 GiB.
    uInt n = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, bytes.data() + done, n);
    done += n;
  }
  return static_cast<uint32_t>(crc);
}

// The streams of the data from the first header's end to `layout->data_end`.
void ReadData(std::span<const uint8_t> file, NsisLayout* layout) {
  const uint64_t data_begin = layout->first_header + kFirstHeaderSize;
  if (auto blocks = ReadChain(file.subspan(data_begin, layout->data_end - data_begin), true)) {
    for (NsisBlock& b : *blocks) {
      // ReadChain counts from the start of the subspan; this makes the offset one in the file.
      b.offset += data_begin;
      // The stream begins after the 4-byte length. Stored and empty blocks stay in the block list
      // but give no stream.
      if (b.compressed && b.length > 0) layout->streams.push_back({b.offset + 4, b.length});
    }
    layout->blocks = std::move(*blocks);
  } else {
    layout->solid = true;
    layout->streams.push_back({data_begin, layout->data_end - data_begin});
  }
}

}  // namespace

// All or nothing: the blocks must end exactly at the end of the data. The bytes 03 00 00 80 and
// three more make one compressed block of length 3, and pos becomes 7. Empty data gives an empty
// chain, not a failure.
std::optional<std::vector<NsisBlock>> ReadChain(std::span<const uint8_t> data, bool compressed_bit) {
  std::vector<NsisBlock> blocks;
  uint64_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return std::nullopt;
    const uint32_t word = U32(data.data() + pos);
    if ((word & kCompressedBit) && !compressed_bit) return std::nullopt;
    const uint32_t length = word & ~kCompressedBit;
    // The check above guarantees 4 bytes, so the subtraction cannot wrap. A zero length is refused
    // only for the first block.
    if (length > data.size() - pos - 4 || (pos == 0 && length == 0)) return std::nullopt;
    blocks.push_back({pos, length, (word & kCompressedBit) != 0});
    pos += 4 + uint64_t{length};
  }
  return blocks;
}

// The callback gets a pointer to the 4 raw bytes of each offset and may rewrite them in place.
void ForEachDataOffset(std::span<uint8_t> header, const std::function<void(uint8_t* field)>& field) {
  // The header starts with its flags and then the block table: per block of
  // the header (pages, sections, entries, ...), its offset in the header and
  // its count. An entry is an opcode and six parameters.
  constexpr size_t kEntriesPair = 4 + 2 * 8;
  constexpr size_t kTableEnd = 4 + 8 * 8;
  constexpr size_t kEntrySize = 7 * 4;
  constexpr uint32_t kExtractFile = 20;       // parameter 2: the file's data offset
  constexpr uint32_t kWriteUninstaller = 62;  // parameter 1: the uninstaller's data offset
  if (header.size() < kTableEnd) return;
  // Entries after the table only: no field written changes the table.
  const uint64_t at = U32(header.data() + kEntriesPair);
  if (at < kTableEnd || at > header.size()) return;
  // The count is capped at the whole entries that fit: a 400-byte header with entries at 68 has
  // room for 11.
  const uint64_t count = std::min<uint64_t>(U32(header.data() + kEntriesPair + 4), (header.size() - at) / kEntrySize);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* entry = header.data() + at + i * kEntrySize;
    const uint32_t opcode = U32(entry);
    if (opcode == kExtractFile) field(entry + 4 + 2 * 4);
    if (opcode == kWriteUninstaller) field(entry + 4 + 1 * 4);
  }
}

std::optional<NsisLayout> ReadNsisLayout(std::span<const uint8_t> file) {
  NsisLayout layout;
  bool found = false;
  // The first aligned match decides: if it fails the checks below, no later one is tried.
  for (uint64_t at = kAlignment; at + kFirstHeaderSize <= file.size(); at += kAlignment) {
    const uint8_t* p = file.data() + at;
    if (U32(p + 4) == kSignature && std::memcmp(p + 8, kMagic, 12) == 0) {
      layout.first_header = at;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  const uint8_t* fh = file.data() + layout.first_header;
  const uint64_t total = U32(fh + 24);
  if ((U32(fh) & ~kKnownFlags) != 0 || total < kFirstHeaderSize + 4 || total > file.size() - layout.first_header) {
    return std::nullopt;
  }
  // The total includes the header and the 4-byte checksum: a header at 1024 with total 2000 ends
  // its data at 3020, where the checksum starts. The checksum covers the file from byte 512 up to
  // there.
  layout.data_end = layout.first_header + total - 4;
  if (Crc32(file.subspan(kAlignment, layout.data_end - kAlignment)) != U32(file.data() + layout.data_end)) {
    return std::nullopt;
  }
  ReadData(file, &layout);
  return layout;
}

std::optional<NsisLayout> ReadNestedUninstaller(std::span<const uint8_t> data, uint64_t at) {
  // Testing at against the size first keeps the subtraction from wrapping.
  if (at > data.size() || data.size() - at < kFirstHeaderSize) return std::nullopt;
  const uint8_t* fh = data.data() + at;
  const uint32_t flags = U32(fh);
  if (U32(fh + 4) != kSignature || std::memcmp(fh + 8, kMagic, 12) != 0 || (flags & ~kKnownFlags) != 0 ||
      !(flags & kUninstallerFlag)) {
    return std::nullopt;
  }
  // With the no-CRC flag the data runs to the very end of the total; otherwise its last 4 bytes
  // are left out.
  const uint64_t crc = (flags & kNoCrcFlag) ? 0 : 4;
  const uint64_t total = U32(fh + 24);
  if (total < kFirstHeaderSize + crc + 4 || total > data.size() - at) return std::nullopt;
  NsisLayout layout;
  layout.first_header = at;
  layout.data_end = at + total - crc;
  ReadData(data, &layout);
  return layout;
}

std::vector<uint64_t> FindFirstHeaders(std::span<const uint8_t> data) {
  static constexpr uint8_t kSignatureBytes[16] = {0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l',
                                                  's',  'o',  'f',  't',  'I', 'n', 's', 't'};
  std::vector<uint64_t> out;
  auto it = data.begin();
  while ((it = std::search(it, data.end(), std::begin(kSignatureBytes), std::end(kSignatureBytes))) != data.end()) {
    const uint64_t at = static_cast<uint64_t>(it - data.begin());
    // The flags word precedes the signature, so the header starts 4 bytes earlier; a hit nearer
    // the start has no room for it.
    if (at >= 4) out.push_back(at - 4);
    ++it;
  }
  return out;
}

}  // namespace differ
