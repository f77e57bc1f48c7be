// The byte layout of the product's embedded-file container ("DICT" files) and
// the keystream that scrambles its index block, directory and entries. All
// integers are 32-bit little-endian.
//
//   0   4    magic "DICT"
//   4   4    reserved
//   8   4    seed of the index keystream
//   12  4    reserved
//   16  16   MD5 digest of the plain directory   \  index block, scrambled
//   32  4    directory length in bytes           /  with one keystream that
//   36  len  directory                              the directory continues
//   ...      entry contents, back to back in directory order, each scrambled
//            with its own keystream
//
// The plain directory is a signed 32-bit entry count followed by 152-byte
// entries: seed, size, 16 extra bytes, a 128-byte NUL-terminated name in code
// page 936. The unnamed entry keeps its last 1024 bytes plain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kEmbedMagic = 0x54434944;  // "DICT" read little-endian
constexpr uint32_t kKeyStepMultiplier = 0x01000193;
constexpr uint32_t kKeySeedMultiplier = 0x9E3779B1;

constexpr uint32_t kEmbedHeaderSize = 16;
constexpr uint32_t kEmbedDigestSize = 16;
constexpr uint32_t kEmbedIndexSize = 20;
constexpr uint32_t kEmbedDirectoryOffset = kEmbedHeaderSize + kEmbedIndexSize;
constexpr uint32_t kEmbedEntrySize = 152;
constexpr uint32_t kEmbedExtraSize = 16;
constexpr uint32_t kEmbedNameSize = 128;
// Bytes at the end of the unnamed entry that are stored plain.
constexpr uint32_t kEmbedPlainTail = 1024;

// The little-endian 32-bit integer at `p`.
uint32_t LoadLe32(const uint8_t* p);

// The first key of a stream that starts from `seed`.
uint32_t KeyStreamStart(uint32_t seed);

// XORs `length` bytes with the keystream that starts at `key` and returns the
// key that continues it. Whole 32-bit words come first; a partial last word
// uses the low bytes of the key and still advances it. Scrambling and
// unscrambling are the same operation.
uint32_t ApplyKeyStream(uint32_t key, uint8_t* buffer, size_t length);

// One directory entry as the reader keeps it: the entry's fields, the name cut
// to 127 bytes and always NUL-terminated, and the absolute file offset of its
// contents.
struct t_embedRecord {
  uint32_t seed = 0;
  uint32_t size = 0;
  std::array<uint8_t, kEmbedExtraSize> extra{};
  char name[kEmbedNameSize] = {};
  uint32_t offset = 0;
};

// The index block after unscrambling.
struct t_embedIndex {
  std::array<uint8_t, kEmbedDigestSize> digest{};
  uint32_t directory_length = 0;
};

// Unscrambles the 20-byte index block that follows a header with `seed`;
// returns the key with which the directory continues the stream.
uint32_t DecodeEmbedIndex(uint32_t seed, const uint8_t* block, t_embedIndex* index);

// Unscrambles the directory in place with `key`, checks its digest against
// `index` and, when it matches, appends one record per entry to `records`.
// False when the digest differs (nothing is appended).
//
// Only entries that lie wholly inside the directory get a record: a count
// that claims more entries than the directory holds is cut to the entries
// present, and a directory too short for its count word has none. Offsets
// are computed in 64 bits; the records end before the first entry whose
// contents would end beyond the 32-bit offset range, since no such entry can
// be addressed in the file.
bool DecodeEmbedDirectory(uint32_t key, const t_embedIndex& index, uint8_t* directory,
                          std::vector<t_embedRecord>* records);

// Compares two names without regard to the case of ASCII letters.
bool EmbedNameEquals(const char* a, const char* b);
