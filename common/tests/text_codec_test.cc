/*
 * Checks the base64 functions, the decoding of file bytes to UTF-16 and the code page 936
 * conversions against literal bytes and texts. Small helpers reduce a case to comparing two
 * strings: Encode sizes its buffer exactly, Decode turns failure into the text "<-1>", Buffer adds
 * the zero tail DecodeText needs, and Entries flattens an error chain. Successful conversions to
 * UTF-16 must leave the chain empty, and failed ones are checked by its entries in order.
 */
#include "common/text_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tests/system_error_entry.h"
#include "platform/text.h"

namespace {

using common_testing::SystemErrorEntry;

#ifdef _WIN32
constexpr char16_t kLoneFfText[] = u"x\uF8F5";
#else
constexpr char16_t kLoneFfText[] = u"x\uFFFD";
#endif

// Walks the linked entries from First and copies each text, so one comparison checks both their
// number and their order.
std::vector<std::u16string> Entries(const t_errorChain& chain) {
  std::vector<std::u16string> out;
  for (const t_errorChain::Entry* e = chain.First(); e != nullptr; e = e->next) {
    out.emplace_back(e->text.Text(), e->text.Length());
  }
  return out;
}

std::string Encode(const std::string& bytes) {
  // Exactly the size the encoder asks for: 4 bytes give (4 + 2) / 3 * 4 + 1 = 9. Because of the
  // "#" fill, a zero at out[n] can only have been written by the encoder.
  std::vector<char> out((bytes.size() + 2) / 3 * 4 + 1, '#');
  uint32_t n = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()), out.data());
  EXPECT_EQ(out[n], 0);
  EXPECT_EQ(n + 1, out.size());
  return std::string(out.data(), n);
}

// The decoded bytes, or "<-1>".
std::string Decode(const std::string& text, size_t capacity = 64) {
  std::vector<uint8_t> out(capacity);
  int n = Base64Decode(text.c_str(), out.data(), capacity);
  if (n < 0) return "<-1>";
  return std::string(out.begin(), out.begin() + n);
}

TEST(Base64Test, Encode) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The last case produces both "+" and "/": FB FF 00 splits into the values 62, 63, 60 and 0. Its
  // explicit length keeps the zero byte, at which a plain literal would end.
  const Case cases[] = {
      {"", ""},          {"a", "YQ=="},         {"ab", "YWI="},
      {"abc", "YWJj"},   {"abcd", "YWJjZA=="},  {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.bytes), c.text);
}

TEST(Base64Test, Decode) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"Zm9vYmFy", "foobar"},
      {"YWJj\r\nmore text", "abc"},  // stops at CR
      {"+ YWJj", "abc"},             // "+ " prefix skipped
      {"\r\nYWJj", ""},              // a leading CR decodes to nothing
      {"+ \r", ""},
      {"YQ==YWJj", "a"},  // stops after a group ending in "="
      {"+/8A", std::string("\xFB\xFF\x00", 3)},
      {"Y Q==", "<-1>"},
      {"", "<-1>"},
      {"YQ", "<-1>"},      // the NUL ends a short group
      {"YWJjY", "<-1>"},
      {"=QQQ", "<-1>"},
      {"Y=QQ", "<-1>"},
      {"YQ=*", "<-1>"},
      {"YW\xC3\xA9", "<-1>"},  // bytes of 0x80 and above
      {"YWJj YWJj", "<-1>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64Test, DecodeRefusesToWritePastTheOutput) {
  EXPECT_EQ(Decode("Zm9vYmFy", 6), "foobar");
  // Six bytes come from two groups of three; with room for 5, the second group finds 2 bytes left
  // and the call fails.
  EXPECT_EQ(Decode("Zm9vYmFy", 5), "<-1>");
  EXPECT_EQ(Decode("YWI=", 2), "ab");
  EXPECT_EQ(Decode("YWI=", 1), "<-1>");
}

TEST(Base64Test, RoundTripOfAllByteValues) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The lengths run 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they pass in
  // turn through no padding, "==" and "=".
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    std::string part = bytes.substr(0, n);
    // Encoding no bytes gives the empty text, which the decoder refuses, hence the separate
    // expectation for n = 0.
    EXPECT_EQ(n == 0 ? std::string("<-1>") : part, Decode(Encode(part), 400)) << n;
  }
}

// A buffer as the loaders hand it over: the bytes and four zero bytes.
t_byteBlock Buffer(const std::string& bytes) {
  t_byteBlock block = AllocateBlock(bytes.size() + 4);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  std::memset(block.get() + bytes.size(), 0, 4);
  return block;
}

TEST(DecodeTextTest, ByteOrderMarksAndCodePage936) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  // A literal is split before "a" because that letter is a hex digit and would be taken into the
  // escape in front of it. Lengths are given where the bytes contain zeros.
  const Case cases[] = {
      {std::string("\xFF\xFE" "a\0\x2D\x4E", 6), u"a中"},
      {std::string("\xFE\xFF\0a\x4E\x2D", 6), u"a中"},
      {"\xEF\xBB\xBF" "a\xE4\xB8\xAD", u"a中"},
      {"\xEF\xBB\xBF", u""},
      {std::string("\xFF\xFE", 2), u""},
      {std::string("\xFE\xFF", 2), u""},
      {"a\xD6\xD0\xCE\xC4=1", u"a中文=1"},  // code page 936 without a mark
      {"", u""},
      {"\xEF\xBB", u"锘"},  // a cut mark is code page 936 text
      // Malformed bytes convert with replacements (Windows' own table maps a
      // lone 0xFF to the private-use U+F8F5).
      {"x\xFF", kLoneFfText},
  };
  for (const Case& c : cases) {
    t_errorChain chain;
    t_decodedText decoded;
    ASSERT_TRUE(DecodeText(chain, Buffer(c.bytes), static_cast<uint32_t>(c.bytes.size()), &decoded))
        << testing::PrintToString(c.bytes);
    ASSERT_NE(decoded.block, nullptr);
    EXPECT_EQ(std::u16string(decoded.text), c.text) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(chain.Empty());
  }
}

TEST(DecodeTextTest, OddBigEndianTextFails) {
  t_errorChain chain;
  t_decodedText decoded;
  // The mark takes 2 of the 5 bytes, so the swap sees 3, the length named in the expected entry.
  std::string bytes("\xFE\xFF\0a\0", 5);
  EXPECT_FALSE(DecodeText(chain, Buffer(bytes), 5, &decoded));
  EXPECT_EQ(decoded.text, nullptr);
  EXPECT_EQ(Entries(chain),
            std::vector<std::u16string>{u"BigEndianUnicode解码错误：数据长度为奇数（len = 3）"});
}

TEST(ConvertToWideTest, CodePagesAndFailures) {
  t_errorChain chain;
  const uint8_t gbk[] = {0xC4, 0xE3, 0xBA, 0xC3};
  t_wideBlock text = ConvertToWide(chain, kCodePage936, gbk, 4);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text.get()), u"你好");
  const uint8_t utf8[] = {0xE4, 0xBD, 0xA0, 'x', 0xC0};
  text = ConvertToWide(chain, kCodePageUtf8, utf8, 5);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text.get()), u"你x\uFFFD");
  // With a count of 0 the pointer is not read, and the result is a block holding just the
  // terminator.
  text = ConvertToWide(chain, kCodePage936, nullptr, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], 0);
  EXPECT_TRUE(chain.Empty());

  EXPECT_EQ(ConvertToWide(chain, 1252, gbk, 4), nullptr);
  EXPECT_EQ(Entries(chain),
            (std::vector<std::u16string>{SystemErrorEntry(87, u"The parameter is incorrect."), u"ANSI转码失败"}));
}

TEST(WideToCp936Test, CountIncludesTheTerminator) {
  char out[16];
  // One byte for the letter, two for each of the two characters and one for the NUL make 6.
  EXPECT_EQ(WideToCp936(u"a中文", out, sizeof(out)), 6);
  EXPECT_EQ(std::string(out), "a\xD6\xD0\xCE\xC4");
  EXPECT_EQ(WideToCp936(u"", out, sizeof(out)), 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(WideToCp936(u"a中文", out, 5), 0);  // no room for the terminator
  EXPECT_EQ(WideToCp936(u"a\U0001F600b", out, sizeof(out)), 5);
  EXPECT_EQ(std::string(out), "a??b");  // each half of the pair lacks a mapping
}

}  // namespace
