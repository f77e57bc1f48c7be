/*
 * Checks that settings text survives the trip from file bytes to model and back, in plain and
 * encrypted form, and that a failed read leaves an empty model. The model cases put bytes into a
 * temporary folder, read them and compare the text the model serialises to, so one comparison
 * covers section order, key order, comments and spelling. Encrypted files are also exchanged with
 * the openssl tool in both directions. The last cases cover the block allocator and the digest
 * list, which loads from an encrypted settings file and so reuses the settings fixture.
 */
#include "common/t_config.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/md5.h"
#include "common/settings_cipher.h"
#include "common/t_digest_list.h"
#include "common/t_file.h"
#include "common/text_codec.h"
#include "platform/text.h"
#include "tests/support/error_chain.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Entries;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

t_str T(const std::string& path) { return t_str(platform::Utf8ToUtf16(path).c_str()); }

// Puts the low byte first by shifting rather than copying memory, so the result does not depend on
// the host's byte order: U+952E becomes 2E 95. No byte order mark is added; callers prepend FF FE
// themselves.
std::string Utf16Le(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(char(c & 0xFF));
    out.push_back(char(c >> 8));
  }
  return out;
}

std::u16string Serialised(const t_config& config) {
  t_fileTextWrite out(64);
  config.Serialise(out);
  // Length() counts bytes, so half of it is the number of char16_t units.
  return std::u16string(out.Text(), out.Length() / 2);
}

class ConfigTest : public ::testing::Test {
 protected:

  // Reads a plain file holding `bytes`.
  bool ReadPlain(const std::string& bytes, t_config* config) {
    // The path is the same on each call, so a later call overwrites the earlier file. The error
    // chain is dropped; a case that checks entries has to call ReadConfig itself.
    std::string path = dir_.Join("plain.ini");
    WriteFile(path, bytes);
    t_errorChain chain;
    return config->ReadConfig(chain, T(path));
  }

  // Must stay declared before locks_: members are built in this order, and locks_ takes its path
  // from this folder.
  TempDir runtime_;
  TempDir dir_;
  // The lock files of the POSIX named-lock stand-in stay in a folder of the
  // test's own; Windows has kernel mutexes and ignores the variable.
  ScopedEnv locks_{"XDG_RUNTIME_DIR", runtime_.path()};
};

// One line per parsing rule: a key before any section is dropped, names are trimmed, a value
// starts after the first equals sign, and lines without an equals sign or without a key vanish.
// [name] continues [Name] because names ignore case. Keys under the empty name [] are lost, and
// text after the closing bracket is ignored.
constexpr char16_t kSample[] =
    u"; top comment\n"
    u"stray=dropped\n"
    u"[  Name \t]\n"
    u"a = b = c\n"
    u";inner\t \n"
    u"no equals sign\n"
    u" = no key\n"
    u"[name]\n"
    u"k2=v2\n"
    u"[]\n"
    u"lost=1\n"
    u"[Other] trailing text\n"
    u"empty=\n";

// The first spelling of a section name is the one kept, and a blank line goes before a section
// only when something was written ahead of it.
constexpr char16_t kSampleWritten[] =
    u"; top comment\r\n"
    u"\r\n[Name]\r\n"
    u"a=b = c\r\n"
    u";inner\r\n"
    u"k2=v2\r\n"
    u"\r\n[Other]\r\n"
    u"empty=\r\n";

TEST(TextReaderTest, LinesAreSplitAndTrimmed) {
  // The literal is split after \x01 because the d that follows would otherwise be read as a
  // further hex digit of the escape.
  std::u16string text = u"  a \t\r\n\r\nb\rc\n\x01" u"d\x1f\n\x0b";
  // Room for the mark, the text and four zero bytes. The length given to DecodeText leaves the
  // zeros out: 18 units make 38 bytes of content in a block of 42.
  t_byteBlock block = AllocateBlock(2 + text.size() * 2 + 4);
  std::memcpy(block.get(), Utf16Le(u"\xFEFF").data(), 2);
  std::memcpy(block.get() + 2, Utf16Le(text).data(), text.size() * 2);
  std::memset(block.get() + 2 + text.size() * 2, 0, 4);
  t_errorChain chain;
  t_decodedText decoded;
  ASSERT_TRUE(DecodeText(chain, std::move(block), uint32_t(2 + text.size() * 2), &decoded));
  t_textReader reader;
  reader.SetText(std::move(decoded));
  std::vector<std::u16string> lines;
  while (const char16_t* line = reader.NextLine()) lines.emplace_back(line);
  // CR LF is one break, and a lone CR or LF is one too. Control characters are trimmed like
  // blanks, so the final \x0b, which has no break after it, still counts as an empty line.
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"a", u"", u"b", u"c", u"d", u""}));
  // The loop already consumed one null; asking again past the end must stay null.
  EXPECT_EQ(reader.NextLine(), nullptr);
}

TEST_F(ConfigTest, ParsesAndWritesBackTheModel) {
  t_config config(t_config::kBlockSize, false);
  ASSERT_TRUE(ReadPlain("\xFF\xFE" + Utf16Le(kSample), &config));
  EXPECT_EQ(Serialised(config), kSampleWritten);
  EXPECT_EQ(std::u16string(config.GetValue(u"NAME", u"A")), u"b = c");
  EXPECT_EQ(std::u16string(config.GetValue(u"name", u"K2")), u"v2");
  EXPECT_EQ(std::u16string(config.GetValue(u"other", u"empty")), u"");
  EXPECT_EQ(config.GetValue(u"Name", u"stray"), nullptr);
  EXPECT_EQ(config.GetValue(u"Missing", u"a"), nullptr);
  EXPECT_EQ(config.GetValue(u"Name", u"lost"), nullptr);

  // Replacing through another spelling keeps the key's place and its first spelling, a. A null
  // value, as for nothing below, is stored as empty text.
  ASSERT_TRUE(config.SetValue(u"name", u"A", u"replaced"));
  ASSERT_TRUE(config.SetValue(u"New", u"key", u"value"));
  ASSERT_TRUE(config.SetValue(u"New", u"nothing", nullptr));
  EXPECT_EQ(Serialised(config), std::u16string(u"; top comment\r\n"
                                               u"\r\n[Name]\r\n"
                                               u"a=replaced\r\n"
                                               u";inner\r\n"
                                               u"k2=v2\r\n"
                                               u"\r\n[Other]\r\n"
                                               u"empty=\r\n"
                                               u"\r\n[New]\r\n"
                                               u"key=value\r\n"
                                               u"nothing=\r\n"));

  t_config one(t_config::kBlockSize, false);
  ASSERT_TRUE(one.SetValue(u"S", u"k", u"v"));
  EXPECT_EQ(Serialised(one), u"[S]\r\nk=v\r\n");
  t_config none(t_config::kBlockSize, false);
  EXPECT_EQ(Serialised(none), u"");
}

TEST_F(ConfigTest, EveryTextEncodingReadsTheSameModel) {
  std::u16string text = u"[节]\r\n键=值 ab\r\n";
  std::string cp936;
  ASSERT_TRUE(platform::Utf16ToCp936(text, &cp936));
  std::string be;
  // High byte first, starting with the mark itself, which comes out as FE FF.
  for (char16_t c : u"\xFEFF" + text) {
    be.push_back(char(c >> 8));
    be.push_back(char(c & 0xFF));
  }
  // The first three carry a byte order mark; the code page 936 bytes have none and must be
  // recognised without it.
  const std::string files[] = {"\xFF\xFE" + Utf16Le(text), "\xEF\xBB\xBF" + platform::Utf16ToUtf8(text), be, cp936};
  for (const std::string& bytes : files) {
    t_config config(t_config::kBlockSize, false);
    ASSERT_TRUE(ReadPlain(bytes, &config));
    // The input already has the written form, with CR LF breaks and no blanks to trim, so it can
    // serve as the expected text.
    EXPECT_EQ(Serialised(config), text);
  }
}

TEST_F(ConfigTest, PlainFilesRoundTrip) {
  t_config config(t_config::kBlockSize, false);
  ASSERT_TRUE(ReadPlain("\xFF\xFE" + Utf16Le(kSample), &config));
  const std::string path = dir_.Join("out.ini");
  t_errorChain chain;
  ASSERT_TRUE(config.WriteConfig(chain, T(path)));
  EXPECT_EQ(ReadFile(path), "\xFF\xFE" + Utf16Le(kSampleWritten));
  t_config again(t_config::kBlockSize, false);
  ASSERT_TRUE(again.ReadConfig(chain, T(path)));
  EXPECT_EQ(Serialised(again), kSampleWritten);

  t_errorChain failed;
  // This model still holds the sample, so the empty text below shows that a failed read clears it.
  // The encrypted form ends with a different message when the file is missing.
  EXPECT_FALSE(again.ReadConfig(failed, T(dir_.Join("missing.ini"))));
  EXPECT_EQ(Entries(failed).back(), u"无法解析ini文件");
  EXPECT_EQ(Serialised(again), u"");  // an empty model after a failure
}

TEST_F(ConfigTest, EncryptedFiles) {
  const std::string path = dir_.Join("enc.bin");
  t_errorChain chain;
  t_config empty(t_config::kBlockSize, true);
  ASSERT_TRUE(empty.WriteConfig(chain, T(path)));
  // 16 random bytes and 16 of padding make 32, and Base64 turns each started group of 3 into 4
  // characters: 11 groups, 44 characters.
  EXPECT_EQ(ReadFile(path).size(), 44u);  // the random block and one padding block

  t_config config(t_config::kBlockSize, true);
  ASSERT_TRUE(config.SetValue(u"节", u"键", u"值"));
  ASSERT_TRUE(config.SetValue(u"节", u"long", std::u16string(100, u'x').c_str()));
  ASSERT_TRUE(config.WriteConfig(chain, T(path)));
  const std::string stored = ReadFile(path);
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // The random first block makes every write differ.
  ASSERT_TRUE(config.WriteConfig(chain, T(path)));
  EXPECT_NE(ReadFile(path), stored);

  t_config read(t_config::kBlockSize, true);
  ASSERT_TRUE(read.ReadConfig(chain, T(path)));
  EXPECT_EQ(Serialised(read), Serialised(config));

  WriteFile(path, stored + "\r\n");  // a trailing line break is ignored
  ASSERT_TRUE(read.ReadConfig(chain, T(path)));
  EXPECT_EQ(std::u16string(read.GetValue(u"节", u"键")), u"值");
  // The chain is shared by the calls above, so this shows that none of them left an entry behind.
  EXPECT_TRUE(chain.Empty());

  // In CBC mode a bit flipped in one cipher block flips the same bit of the
  // next block's plaintext. Flipping the top bit of the last byte of the
  // next-to-last block turns the padding byte (1 to 16) into 0x81 to 0x90,
  // which no padding can be, whatever the random first block was. (A change
  // inside the last block itself leaves valid padding about once in 256 writes.)
  std::vector<uint8_t> bytes(stored.size());
  bytes.resize(size_t(Base64Decode(stored.c_str(), bytes.data(), bytes.size())));
  ASSERT_GE(bytes.size(), 32u);
  // The last block takes up the final 16 bytes, so index size - 17 is the last byte of the block
  // before it. Here the text is 120 bytes; with the first block and 8 bytes of padding that makes
  // 144, the index is 127, and the padding byte 0x08 turns into 0x88.
  bytes[bytes.size() - 17] ^= 0x80;
  std::string tampered(((bytes.size() + 2) / 3) * 4 + 1, '\0');
  tampered.resize(Base64Encode(bytes.data(), uint32_t(bytes.size()), tampered.data()));
  // A Base64 group cut short, three decoded bytes where a cipher block needs 16, broken padding,
  // and an empty file. All must fail with the same single entry.
  for (const std::string& bad : {stored.substr(0, stored.size() - 1), std::string("QUJD"), tampered, std::string()}) {
    WriteFile(path, bad);
    t_errorChain failed;
    EXPECT_FALSE(read.ReadConfig(failed, T(path)));
    EXPECT_EQ(Entries(failed), std::vector<std::u16string>{u"无法解析ini文件"});
    // The first round proves the clearing, since the model was filled by the successful read
    // above.
    EXPECT_EQ(read.GetValue(u"节", u"键"), nullptr);
  }
  t_errorChain missing;
  EXPECT_FALSE(read.ReadConfig(missing, T(dir_.Join("none"))));
  EXPECT_EQ(Entries(missing).back(), u"无法打开ini文件");
}

TEST_F(ConfigTest, EncryptedFormIsAes256CbcWithTheBuildKey) {
  // A file made by the openssl tool with the build's key and IV: a first
  // block, then the code page 936 text, PKCS #7 padded.
  std::u16string text = u"[BLACK]\r\ncount=1\r\n";
  std::string cp936;
  ASSERT_TRUE(platform::Utf16ToCp936(text, &cp936));
  const std::string clear = dir_.Join("clear"), enc = dir_.Join("enc");
  // Reading discards the first block, so any 16 bytes can take the place of the random ones.
  WriteFile(clear, std::string(16, 'r') + cp936);
  auto r = RunProgram({"openssl", "enc", "-aes-256-cbc", "-K", SETUPMENDER_SETTINGS_KEY_HEX, "-iv",
                       SETUPMENDER_SETTINGS_IV_HEX, "-base64", "-A", "-in", clear, "-out", enc});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  t_config config(t_config::kBlockSize, true);
  t_errorChain chain;
  ASSERT_TRUE(config.ReadConfig(chain, T(enc)));
  EXPECT_EQ(Serialised(config), text);

  // And the other way round.
  ASSERT_TRUE(config.WriteConfig(chain, T(enc)));
  r = RunProgram({"openssl", "enc", "-d", "-aes-256-cbc", "-K", SETUPMENDER_SETTINGS_KEY_HEX, "-iv",
                  SETUPMENDER_SETTINGS_IV_HEX, "-base64", "-A", "-in", enc, "-out", clear});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Skips the random block that WriteConfig put in front.
  EXPECT_EQ(ReadFile(clear).substr(16), cp936);
}

TEST(ArenaTest, SmallPiecesShareBlocks) {
  // Static so that the lambda can count without a capture and still convert to a plain function
  // pointer. It is zeroed on each run because a static keeps its value when the test is repeated.
  static int allocations;
  allocations = 0;
  auto counting = [](size_t n) {
    ++allocations;
    return std::malloc(n);
  };
  common::t_heap heap(0x8000, counting, std::realloc, std::free);
  for (int i = 0; i < 2000; ++i) ASSERT_NE(heap.Alloc(40), nullptr);
  // 2000 pieces of 48 bytes are 96000 bytes, just under three blocks of 32768; the limit of 4
  // leaves room for bookkeeping.
  EXPECT_LE(allocations, 4);  // 2000 pieces of 48 bytes in 32 KiB blocks
  void* big = heap.Alloc(100000);  // larger than a block: a block of its own
  ASSERT_NE(big, nullptr);
  std::memset(big, 0, 100000);
  heap.Reset();
  // The heap must remain usable after a reset.
  EXPECT_NE(heap.CopyText(u"abc", 3), nullptr);
}

class DigestListTest : public ConfigTest {
 protected:
  std::string WriteList(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
    t_config config(t_config::kBlockSize, true);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    for (const auto& [key, value] : values) EXPECT_TRUE(config.SetValue(u"BLACK", key.c_str(), value.c_str()));
    std::string path = dir_.Join("tvim_cer.bin");
    t_errorChain chain;
    EXPECT_TRUE(config.WriteConfig(chain, T(path)));
    return path;
  }
};

TEST_F(DigestListTest, CountRules) {
  const std::string file = dir_.Join("listed.exe");
  WriteFile(file, "payload");
  uint8_t digest[kMd5DigestSize];
  ASSERT_TRUE(Md5OfFile(T(file), digest));
  t_str upper;
  Md5Text(upper, digest);  // upper case, as stored by some lists
  const std::u16string listed(upper.Text());

  // The count bounds the indexes tried, from 0 to count - 1: with 2, md5_1 is found although md5_0
  // is absent; with 1 it is out of reach. Only the leading number of " 2abc" matters, as do only
  // the first 32 digits of a digest. A missing, zero or negative count gives no digests. In the
  // last case the huge count still reaches md5_7, whose short text makes a digest; md5_01 is not
  // taken for md5_1, or the file would be found.
  struct Case {
    std::vector<std::pair<std::u16string, std::u16string>> values;
    size_t digests;
    bool contains;
  } cases[] = {
      {{{u"count", u"2"}, {u"md5_1", listed}}, 1, true},
      {{{u"count", u" 2abc"}, {u"MD5_0", listed + u"trailing"}}, 1, true},
      {{{u"count", u"1"}, {u"md5_1", listed}}, 0, false},
      {{{u"md5_0", listed}}, 0, false},
      {{{u"count", u"0"}, {u"md5_0", listed}}, 0, false},
      {{{u"count", u"-3"}, {u"md5_0", listed}}, 0, false},
      {{{u"count", u"99999999999"}, {u"md5_01", listed}, {u"md5_7", u"0123"}}, 1, false},
  };
  for (const Case& c : cases) {
    t_digestList list;
    list.Load(T(WriteList(c.values)));
    // A list that was read counts as loaded even when it holds no digests.
    EXPECT_TRUE(list.IsLoaded());
    EXPECT_EQ(list.Digests().size(), c.digests);
    EXPECT_EQ(list.Contains(T(file)), c.contains);
  }
}

TEST_F(DigestListTest, UnloadedAndUnreadable) {
  t_digestList list;
  list.Load(t_str());
  EXPECT_FALSE(list.IsLoaded());
  list.Load(T(dir_.Join("missing.bin")));
  EXPECT_FALSE(list.IsLoaded());

  // The listed digest is all zeros, so a file that cannot be read would be reported as listed if
  // its digest were merely left zeroed.
  list.Load(T(WriteList({{u"count", u"1"}, {u"md5_0", std::u16string(32, u'0')}})));
  ASSERT_TRUE(list.IsLoaded());
  EXPECT_FALSE(list.Contains(T(dir_.Join("no such file"))));
  EXPECT_FALSE(list.Contains(t_str()));
}

}  // namespace
