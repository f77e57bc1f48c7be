/*
 * Checks the MD5 code against three independent references: fixed digests, an OpenSSL-based digest
 * and the md5sum program. In-memory data goes through Md5Init, Md5Update and Md5Final, in that
 * order, and the digest is turned into text for comparison. Files go through Md5OfFile and
 * CheckFileMd5, whose results for missing paths are checked as well. Random data uses fixed seeds,
 * so a failing case can be repeated.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "base/md5.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

// Converts the digest through Md5Text, so each comparison made with it also checks that function's
// upper-case output.
std::string Hex(const uint8_t digest[kMd5DigestSize]) {
  t_str text;
  Md5Text(text, digest);
  return platform::Utf16ToUtf8(std::u16string(text.Text(), text.Length()));
}

std::string DigestOf(const std::string& data) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, data.data(), data.size());
  uint8_t digest[kMd5DigestSize];
  Md5Final(&context, digest);
  return Hex(digest);
}

t_str Path(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }

TEST(Md5Test, Rfc1321TestSuite) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestOf(c.message), c.digest) << c.message;
}

TEST(Md5Test, PaddingBoundaries) {
  // Lengths around the 56-byte padding limit and the 64-byte block, against
  // the kit's OpenSSL digest.
  for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 121, 128}) {
    std::string data = testing_support::RandomBytes(n, static_cast<uint32_t>(n));
    std::string expected = base::MD5DigestToBase16(base::MD5Sum(data.data(), data.size()));
    std::string got = DigestOf(data);
    // The digest text is upper-case and the reference lower-case, so one side is folded before the
    // exact comparison.
    for (char& c : got) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(got, expected) << n;
  }
}

TEST(Md5Test, PiecesOfRandomSizesMatchMd5sumOfTheFile) {
  TempDir dir;
  std::mt19937 rng(7);
  for (size_t size : {0, 1, 64, 1023, 1024, 1025, 100003, 700001}) {
    SCOPED_TRACE(size);
    std::string data = testing_support::RandomBytes(size, static_cast<uint32_t>(size) + 1);
    std::string path = dir.Join("f" + std::to_string(size));
    testing_support::WriteFile(path, data);
    testing_support::RunResult md5sum = testing_support::RunProgram({"md5sum", path});
    ASSERT_EQ(md5sum.exit_code, 0) << md5sum.err;
    // md5sum prints the 32 hexadecimal digits first, then the file name, which is cut off here.
    std::string expected = md5sum.out.substr(0, 32);

    Md5Context context;
    Md5Init(&context);
    size_t offset = 0;
    while (offset < data.size()) {
      // Pieces of 0 to 200 bytes cover empty updates, updates that stay inside a 64-byte block and
      // updates that cross one or more block ends. An empty piece leaves the offset alone and the
      // loop draws again.
      size_t piece = std::uniform_int_distribution<size_t>(0, 200)(rng);
      // The last piece is cut to what remains: with 64 bytes of data, a first draw of 150 becomes
      // 64. For size 0 the loop never runs and the digest is finished without an update.
      if (piece > data.size() - offset) piece = data.size() - offset;
      Md5Update(&context, data.data() + offset, piece);
      offset += piece;
    }
    uint8_t digest[kMd5DigestSize];
    Md5Final(&context, digest);
    t_str pieces;
    Md5Text(pieces, digest);
    EXPECT_TRUE(Md5TextEquals(pieces, t_str(platform::Utf8ToUtf16(expected).c_str())));

    uint8_t file_digest[kMd5DigestSize];
    ASSERT_TRUE(Md5OfFile(Path(path), file_digest));
    EXPECT_EQ(Hex(file_digest), Hex(digest));
    EXPECT_TRUE(CheckFileMd5(Path(path), t_str(platform::Utf8ToUtf16(expected).c_str())));
  }
}

TEST(Md5Test, Md5OfFileFailsWithoutTouchingTheOutput) {
  TempDir dir;
  uint8_t digest[kMd5DigestSize];
  // A recognisable fill: after both failed calls each byte must still be 0xAB, which shows that a
  // failure leaves the caller's buffer as it was.
  std::memset(digest, 0xAB, sizeof(digest));
  EXPECT_FALSE(Md5OfFile(Path(dir.Join("missing")), digest));
  EXPECT_FALSE(Md5OfFile(Path(dir.path()), digest));  // a folder cannot be read
  for (uint8_t b : digest) EXPECT_EQ(b, 0xAB);
}

TEST(Md5Test, DigestComparisonFoldsCaseAndCountsLength) {
  TempDir dir;
  std::string path = dir.Join("empty");
  testing_support::WriteFile(path, "");
  uint8_t digest[kMd5DigestSize];
  ASSERT_TRUE(Md5OfFile(Path(path), digest));
  EXPECT_EQ(Hex(digest), "D41D8CD98F00B204E9800998ECF8427E");

  struct Case {
    const char16_t* expected;
    bool match;
  };
  // The first three differ only in letter case and must match. The next two have 31 and 33 digits,
  // so comparing just the common prefix would wrongly accept them; then comes a changed last
  // digit, and finally no digits at all.
  const Case cases[] = {
      {u"d41d8cd98f00b204e9800998ecf8427e", true},
      {u"D41D8CD98F00B204E9800998ECF8427E", true},
      {u"d41d8cd98f00B204E9800998ecf8427e", true},
      {u"d41d8cd98f00b204e9800998ecf8427", false},
      {u"d41d8cd98f00b204e9800998ecf8427e0", false},
      {u"d41d8cd98f00b204e9800998ecf8427f", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckFileMd5(Path(path), t_str(c.expected)), c.match)
        << platform::Utf16ToUtf8(c.expected);
  }
  // A missing file never matches, not even the digest of nothing.
  EXPECT_FALSE(CheckFileMd5(Path(dir.Join("missing")), t_str(u"d41d8cd98f00b204e9800998ecf8427e")));
  EXPECT_FALSE(CheckFileMd5(Path(dir.Join("missing")), t_str(u"00000000000000000000000000000000")));
}

}  // namespace
