/*
 * Unscrambles and parses the container's index and directory, and supplies the keystream and the
 * name comparison used for its entries. DecodeEmbedIndex must run first: the key it returns
 * continues the stream into DecodeEmbedDirectory, and the index it fills gives the directory's
 * length and expected digest. Records are built only after that digest matches.
 */
#include "container/embed_format.h"

#include <cstring>

#include "base/md5.h"

namespace {

void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t KeyStreamStart(uint32_t seed) { return seed * kKeySeedMultiplier; }

uint32_t ApplyKeyStream(uint32_t key, uint8_t* buffer, size_t length) {
  const size_t words = length / 4;
  const size_t rest = length % 4;
  for (size_t i = 0; i < words; ++i) {
    uint8_t* p = buffer + i * 4;
    StoreLe32(p, LoadLe32(p) ^ key);
    key *= kKeyStepMultiplier;
  }
  if (rest != 0) {
    uint8_t* p = buffer + words * 4;
    // A last part of 1 to 3 bytes is padded with zeros to a full word, and only its own bytes are
    // copied back; 10 bytes are two words and a rest of 2.
    uint8_t word[4] = {};
    std::memcpy(word, p, rest);
    StoreLe32(word, LoadLe32(word) ^ key);
    std::memcpy(p, word, rest);
    key *= kKeyStepMultiplier;
  }
  return key;
}

uint32_t DecodeEmbedIndex(uint32_t seed, const uint8_t* block, t_embedIndex* index) {
  // Works on a copy, so the caller's block stays scrambled.
  uint8_t plain[kEmbedIndexSize];
  std::memcpy(plain, block, sizeof plain);
  const uint32_t key = ApplyKeyStream(KeyStreamStart(seed), plain, sizeof plain);
  std::memcpy(index->digest.data(), plain, kEmbedDigestSize);
  index->directory_length = LoadLe32(plain + kEmbedDigestSize);
  return key;
}

bool DecodeEmbedDirectory(uint32_t key, const t_embedIndex& index, uint8_t* directory,
                          std::vector<t_embedRecord>* records) {
  const uint32_t length = index.directory_length;
  ApplyKeyStream(key, directory, length);
  // The digest is of the plain directory, so this has to follow the unscrambling.
  if (base::MD5Sum(directory, length) != index.digest) return false;
  if (length < 4) return true;

  const int32_t count = static_cast<int32_t>(LoadLe32(directory));
  if (count <= 0) return true;
  // A length of 308 holds (308 - 4) / 152 = 2 entries; a count of 5 is then cut to 2.
  const uint64_t present = (uint64_t(length) - 4) / kEmbedEntrySize;
  const uint64_t usable = present < uint64_t(count) ? present : uint64_t(count);

  // Contents begin right after the directory: for a length of 308, at 36 + 308 = 344.
  uint64_t offset = uint64_t(kEmbedDirectoryOffset) + length;
  for (uint64_t i = 0; i < usable; ++i) {
    const uint8_t* entry = directory + 4 + i * kEmbedEntrySize;
    t_embedRecord record;
    record.seed = LoadLe32(entry);
    record.size = LoadLe32(entry + 4);
    std::memcpy(record.extra.data(), entry + 8, kEmbedExtraSize);
    std::memcpy(record.name, entry + 8 + kEmbedExtraSize, kEmbedNameSize - 1);
    record.name[kEmbedNameSize - 1] = '\0';
    if (offset + record.size > UINT32_MAX) break;
    record.offset = static_cast<uint32_t>(offset);
    records->push_back(record);
    offset += record.size;
  }
  return true;
}

bool EmbedNameEquals(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
    if (*a == '\0') return true;
  }
}
