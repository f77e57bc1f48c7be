/*
 * Builds a whole container in memory, first the plain directory and then the file around it with
 * the contents appended. The checks come before any building, so a refused call leaves `out`
 * alone. The digest is taken from the plain directory, which is then scrambled after the index by
 * one continued keystream, while each entry starts a stream from its own seed.
 */
#include "container/embed_writer.h"

#include <utility>

#include "base/md5.h"

namespace {

void AppendLe32(std::string* out, uint32_t v) {
  const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out->append(bytes, 4);
}

// The pointer may go stale when the string grows, so callers fetch it after appending.
uint8_t* Bytes(std::string* s, size_t at) { return reinterpret_cast<uint8_t*>(s->data() + at); }

}  // namespace

bool BuildEmbedContainer(uint32_t seed, const std::vector<t_embedSource>& entries, std::string* out) {
  const uint64_t directory_length = 4 + uint64_t(entries.size()) * kEmbedEntrySize;
  uint64_t total = kEmbedDirectoryOffset + directory_length;
  for (const t_embedSource& e : entries) {
    if (e.name.size() >= kEmbedNameSize || e.name.find('\0') != std::string::npos) return false;
    total += e.contents.size();
  }
  // This limit also makes the later casts of counts and sizes to 32 bits exact.
  if (total > UINT32_MAX) return false;

  std::string directory;
  directory.reserve(directory_length);
  AppendLe32(&directory, static_cast<uint32_t>(entries.size()));
  for (const t_embedSource& e : entries) {
    AppendLe32(&directory, e.seed);
    AppendLe32(&directory, static_cast<uint32_t>(e.contents.size()));
    directory.append(reinterpret_cast<const char*>(e.extra.data()), e.extra.size());
    std::string name = e.name;
    name.resize(kEmbedNameSize, '\0');
    directory += name;
  }
  const base::MD5Digest digest = base::MD5Sum(directory.data(), directory.size());

  std::string file;
  file.reserve(total);
  AppendLe32(&file, kEmbedMagic);
  AppendLe32(&file, 0);
  AppendLe32(&file, seed);
  AppendLe32(&file, 0);
  const size_t index_at = file.size();
  file.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  AppendLe32(&file, static_cast<uint32_t>(directory_length));
  file += directory;
  uint32_t key = ApplyKeyStream(KeyStreamStart(seed), Bytes(&file, index_at), kEmbedIndexSize);
  ApplyKeyStream(key, Bytes(&file, kEmbedDirectoryOffset), directory.size());

  for (const t_embedSource& e : entries) {
    const size_t at = file.size();
    file += e.contents;
    size_t scrambled = e.contents.size();
    // An unnamed entry of 1500 bytes has its first 476 scrambled; one of 1024 or fewer stays
    // plain.
    if (e.name.empty()) scrambled = scrambled > kEmbedPlainTail ? scrambled - kEmbedPlainTail : 0;
    ApplyKeyStream(KeyStreamStart(e.seed), Bytes(&file, at), scrambled);
  }
  *out = std::move(file);
  return true;
}
