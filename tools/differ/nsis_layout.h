// Where the compressed streams of an NSIS installer lie. An installer is the
// installer program (its stub), then at a 512-byte boundary the first header
// (flags, the signature DEADBEEF and "NullsoftInst", the expanded size of the
// install header, and the size of everything from the first header on), then
// the data, then a CRC-32 of everything from byte 512 to the CRC; whatever
// follows (an Authenticode signature) belongs to no stream.
//
// The data is either one solid stream (install header and every file, each
// with its 4-byte length, compressed as one stream) or a chain of blocks:
// each a 4-byte length whose top bit says whether the block is compressed (an
// independent stream) or stored, then that many bytes.
//
// The reader trusts no length: every one is checked against the file, and a
// file whose layout does not add up, or whose CRC does not match, is not read
// as an installer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace differ {

struct NsisStream {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One block of a chain: where its 4-byte length sits, the length without its
// top bit, and that bit (a compressed block).
struct NsisBlock {
  uint64_t offset = 0;
  uint32_t length = 0;
  bool compressed = false;
};

struct NsisLayout {
  uint64_t first_header = 0;  // offset of the first header
  uint64_t data_end = 0;      // offset of the CRC
  bool solid = false;
  // The compressed streams in file order; everything else is kept as it is.
  std::vector<NsisStream> streams;
  // The chain of blocks when the data is one (not solid), in file order: the
  // first is the install header.
  std::vector<NsisBlock> blocks;
};

// The blocks of a chain that fills `data` exactly, each a 4-byte length (the
// top bit set when `compressed_bit` may be) and its bytes, the first (the
// install header) not empty; nothing when the lengths do not add up.
std::optional<std::vector<NsisBlock>> ReadChain(std::span<const uint8_t> data, bool compressed_bit);

// Calls `field` with each field of the install header `header` (expanded)
// that holds a data offset, in the order of the header's entries: where a
// file it extracts and the uninstaller it writes start in its data, counted
// from the end of the header's own block (in a solid stream, in its expanded
// bytes; otherwise in the installer's bytes, coded blocks and lengths). The
// entries are those the header's block table names after the table, and no
// field overlaps the table or an entry's opcode, so what `field` writes
// changes no decision of this or a later call on the same header; whatever
// bytes `header` holds, every field lies inside it.
void ForEachDataOffset(std::span<uint8_t> header, const std::function<void(uint8_t* field)>& field);

std::optional<NsisLayout> ReadNsisLayout(std::span<const uint8_t> file);

// An uninstaller that WriteUninstaller writes is kept in the installer's data
// without its program: a first header with the uninstaller flag, then its own
// data (one solid stream or a chain of blocks) and, unless CRC checks are
// off, its CRC, which covers the program as well and so cannot be checked
// here. The layout of the uninstaller whose first header is at `at` in
// `data`, when its lengths fit `data`.
std::optional<NsisLayout> ReadNestedUninstaller(std::span<const uint8_t> data, uint64_t at);

// Where the first headers of uninstallers may start in `data`: each offset of
// their signature, less the flags before it.
std::vector<uint64_t> FindFirstHeaders(std::span<const uint8_t> data);

}  // namespace differ
