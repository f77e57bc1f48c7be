/*
 * Checks the container format on buffers in memory, without a container file: the key stream, the
 * decoding of index and directory, name comparison and the writer's limits on names. The directory
 * tests build a plain directory with PlainDirectory, and most pass it to Decode, which scrambles
 * it the way a container stores it and runs the real decoder on the result. Count words and sizes
 * are free parameters there, so a directory can carry a valid digest and still lie about its
 * contents.
 */
#include "container/embed_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/md5.h"
#include "container/embed_writer.h"

namespace {

// Prints bytes in memory order, so a 32-bit key shows its low byte first.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Values worked out by hand from the format constants.
TEST(KeyStreamTest, KnownAnswers) {
  EXPECT_EQ(KeyStreamStart(1), 0x9E3779B1u);
  EXPECT_EQ(KeyStreamStart(0), 0u);

  uint8_t zeros[6] = {};
  // Zero bytes expose the stream itself: b1 79 37 9e is the key 0x9E3779B1, low byte first, and a3
  // 91 already belongs to the next step.
  EXPECT_EQ(ApplyKeyStream(0x9E3779B1u, zeros, sizeof zeros), 0x8E214399u);
  EXPECT_EQ(Hex(zeros, sizeof zeros), "b179379ea391");

  uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(ApplyKeyStream(0x01234567u, seven, sizeof seven), 0x1B588D3Fu);
  EXPECT_EQ(Hex(seven, sizeof seven), "66472005204781");

  uint8_t none[1] = {0x5A};
  // An empty buffer must hand the key back unchanged, or whatever is decoded next would be out of
  // step.
  EXPECT_EQ(ApplyKeyStream(0xCAFEu, none, 0), 0xCAFEu);
  EXPECT_EQ(none[0], 0x5A);
}

TEST(KeyStreamTest, SameOperationScramblesAndUnscrambles) {
  std::string data = "a buffer of 23 bytes...";
  std::string copy = data;
  uint8_t* p = reinterpret_cast<uint8_t*>(copy.data());
  const uint32_t next = ApplyKeyStream(0x1234u, p, copy.size());
  EXPECT_NE(copy, data);
  // The second pass reads scrambled bytes yet returns the same key, so the key's progress depends
  // on the length and not on the contents.
  EXPECT_EQ(ApplyKeyStream(0x1234u, p, copy.size()), next);
  EXPECT_EQ(copy, data);
}

// A plain directory with the given count word and entries (seed, size, name).
struct PlainEntry {
  uint32_t seed;
  uint32_t size;
  std::string name;
};

// `count` is written as given, whatever the number of entries. A name of 128 bytes or more fills
// its field and leaves no terminator.
std::string PlainDirectory(int32_t count, const std::vector<PlainEntry>& entries) {
  std::string d(4, '\0');
  std::memcpy(d.data(), &count, 4);
  for (const PlainEntry& e : entries) {
    std::string entry(kEmbedEntrySize, '\0');
    std::memcpy(entry.data(), &e.seed, 4);
    std::memcpy(entry.data() + 4, &e.size, 4);
    for (size_t i = 0; i < kEmbedExtraSize; ++i) entry[8 + i] = char(0xE0 + i);
    std::memcpy(entry.data() + 24, e.name.data(), std::min<size_t>(e.name.size(), kEmbedNameSize));
    d += entry;
  }
  return d;
}

// Scrambles a plain directory as a container with `seed` stores it, decodes
// it again and returns the records.
bool Decode(const std::string& plain, std::vector<t_embedRecord>* records, uint32_t seed = 99) {
  // The digest is over the plain bytes, so it is taken before the directory is scrambled.
  const base::MD5Digest digest = base::MD5Sum(plain.data(), plain.size());
  uint8_t block[kEmbedIndexSize];
  std::memcpy(block, digest.data(), 16);
  const uint32_t length = static_cast<uint32_t>(plain.size());
  std::memcpy(block + 16, &length, 4);
  std::string stored = plain;
  // Index block and directory share one running key: the key returned after the 20 index bytes
  // starts the directory, so the order cannot be swapped.
  uint32_t key = ApplyKeyStream(KeyStreamStart(seed), block, sizeof block);
  ApplyKeyStream(key, reinterpret_cast<uint8_t*>(stored.data()), stored.size());

  t_embedIndex index;
  key = DecodeEmbedIndex(seed, block, &index);
  EXPECT_EQ(index.directory_length, length);
  return DecodeEmbedDirectory(key, index, reinterpret_cast<uint8_t*>(stored.data()), records);
}

TEST(EmbedDirectoryTest, RecordsCarryFieldsAndRunningOffsets) {
  std::vector<t_embedRecord> records;
  ASSERT_TRUE(Decode(PlainDirectory(3, {{1, 10, "a"}, {2, 0, "b"}, {3, 7, std::string(140, 'n')}}),
                     &records));
  ASSERT_EQ(records.size(), 3u);
  // With three entries this is 36 + 4 + 3 * 152 = 496. The second entry starts at 506, and so does
  // the third, because the second is empty.
  const uint32_t data = kEmbedDirectoryOffset + 4 + 3 * kEmbedEntrySize;
  EXPECT_EQ(records[0].offset, data);
  EXPECT_EQ(records[1].offset, data + 10);
  EXPECT_EQ(records[2].offset, data + 10);
  EXPECT_EQ(records[0].seed, 1u);
  EXPECT_EQ(records[0].size, 10u);
  EXPECT_EQ(records[0].extra[0], 0xE0);
  EXPECT_EQ(records[0].extra[15], 0xEF);
  EXPECT_STREQ(records[1].name, "b");
  // A name that fills its whole field is cut to 127 bytes.
  EXPECT_EQ(std::string(records[2].name), std::string(127, 'n'));
}

TEST(EmbedDirectoryTest, DigestMismatchMakesNoRecords) {
  std::string plain = PlainDirectory(1, {{1, 10, "a"}});
  const base::MD5Digest digest = base::MD5Sum(plain.data(), plain.size());
  // Byte 30 is padding behind the name "a" and its terminator, so the digest no longer fits
  // although each field still reads the same.
  plain[30] ^= 1;
  t_embedIndex index;
  index.digest = digest;
  index.directory_length = static_cast<uint32_t>(plain.size());
  std::vector<t_embedRecord> records;
  EXPECT_FALSE(DecodeEmbedDirectory(0, index, reinterpret_cast<uint8_t*>(plain.data()), &records));
  EXPECT_TRUE(records.empty());
}

TEST(EmbedDirectoryTest, HostileCountsAndSizes) {
  struct Case {
    const char* what;
    std::string plain;
    size_t records;
  };
  // Records stop at the first entry that does not fit. In the last case the data starts at 344,
  // the first entry ends at 0x80000158, and the second would end at 0x100000158, beyond 32 bits.
  const Case cases[] = {
      {"count beyond the directory", PlainDirectory(0x7FFFFFFF, {{1, 5, "a"}, {2, 6, "b"}}), 2},
      {"count beyond a partial entry",
       PlainDirectory(3, {{1, 5, "a"}, {2, 6, "b"}}) + std::string(100, 'x'), 2},
      {"negative count", PlainDirectory(-1, {{1, 5, "a"}}), 0},
      {"zero count", PlainDirectory(0, {{1, 5, "a"}}), 0},
      {"directory shorter than its count", std::string("\x05\x00", 2), 0},
      {"empty directory", std::string(), 0},
      // 0xFFFFFF00 bytes end past 4 GiB once the directory is in front.
      {"offset past 32 bits", PlainDirectory(3, {{1, 5, "a"}, {2, 0xFFFFFF00u, "b"}, {3, 0, "c"}}), 1},
      {"sizes that wrap", PlainDirectory(2, {{1, 0x80000000u, "a"}, {2, 0x80000000u, "b"}}), 1},
  };
  for (const Case& c : cases) {
    std::vector<t_embedRecord> records;
    // A wrong count or size is no failure while the digest matches; it only shortens the list.
    EXPECT_TRUE(Decode(c.plain, &records)) << c.what;
    EXPECT_EQ(records.size(), c.records) << c.what;
    for (const t_embedRecord& r : records) {
      EXPECT_LE(uint64_t(r.offset) + r.size, uint64_t(UINT32_MAX)) << c.what;
    }
  }
}

TEST(EmbedNameTest, AsciiCaseOnly) {
  EXPECT_TRUE(EmbedNameEquals("TVIme_BackUp_installbak.exe", "tvime_backup_INSTALLBAK.EXE"));
  EXPECT_TRUE(EmbedNameEquals("", ""));
  EXPECT_FALSE(EmbedNameEquals("abc", "abcd"));
  EXPECT_FALSE(EmbedNameEquals("abcd", "abc"));
  // Bytes outside ASCII are compared as they are (code page 936 lead bytes).
  EXPECT_FALSE(EmbedNameEquals("\xC4\xE3", "\xE4\xE3"));
}

TEST(EmbedWriterTest, RefusesNamesTheFormatCannotHold) {
  std::string out = "untouched";
  EXPECT_FALSE(BuildEmbedContainer(1, {{std::string(128, 'n'), "x"}}, &out));
  // The explicit length 3 keeps the zero byte inside the name; a reader would end the name there.
  EXPECT_FALSE(BuildEmbedContainer(1, {{std::string("a\0b", 3), "x"}}, &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(BuildEmbedContainer(1, {{std::string(127, 'n'), "x"}}, &out));
}

}  // namespace
