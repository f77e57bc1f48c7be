#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Both builds convert these the same way, whichever converter does the work.
TEST(TextTest, Utf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"setup_old.exe", u"setup_old.exe"},
      {"\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
      {"\xE4\xB8\xAD\xE6\x96\x87\\\xE7\x9B\xAE\xE5\xBD\x95", u"\u4e2d\u6587\\\u76ee\u5f55"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},  // a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(TextTest, BrokenTextBecomesReplacementCharacters) {
  // An unpaired surrogate, high or low, and a byte that starts no sequence.
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(u"a\xDC00"), "a\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD83D')), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\x80"), u"\uFFFD");
}

TEST(TextTest, WideTextRoundTrip) {
  const std::u16string text = u"C:\\\u4e2d\u6587\\\U0001F600.exe";
  EXPECT_EQ(WideToUtf16(Utf16ToWide(text)), text);
#ifdef _WIN32
  // On Windows wchar_t holds the same 16-bit units.
  EXPECT_EQ(Utf16ToWide(text).size(), text.size());
  EXPECT_EQ(std::wstring_view(AsWide(text.c_str())), Utf16ToWide(text));
  EXPECT_EQ(AsUtf16(std::wstring_view(L"\x4e2d\x6587")), u"\u4e2d\u6587");
#else
  // On POSIX wchar_t is UTF-32: the pair is one unit.
  EXPECT_EQ(Utf16ToWide(text).size(), text.size() - 1);
#endif
}

TEST(TextTest, CodePage936) {
  struct Case {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"", u""},
      {"plain ascii", u"plain ascii"},
      {"\xD6\xD0\xCE\xC4", u"\u4e2d\u6587"},
      {"Data\\\xC4\xA3\xBF\xE9.bin", u"Data\\\u6a21\u5757.bin"},
      {"\x81\x40", u"\u4e02"},  // a GBK extension character (outside GB2312)
      {"\xA8\xA6", u"\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::u16string text;
    ASSERT_TRUE(Cp936ToUtf16(c.bytes, &text));
    EXPECT_EQ(text, c.text);
    ASSERT_TRUE(Cp936ToUtf16Lossy(c.bytes, &text));
    EXPECT_EQ(text, c.text);
    std::string bytes;
    ASSERT_TRUE(Utf16ToCp936(c.text, &bytes));
    EXPECT_EQ(bytes, c.bytes);
    ASSERT_TRUE(Utf16ToCp936Lossy(c.text, &bytes));
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(TextTest, CodePage936RefusesWhatItCannotHold) {
  std::u16string text = u"stale";
  // A lead byte without its trail byte, and a trail byte value no lead
  // byte may be followed by.
  for (std::string bytes : {std::string("ab\xD6"), std::string("\xD6\x7F")}) {
    EXPECT_FALSE(Cp936ToUtf16(bytes, &text)) << bytes;
  }
  std::string bytes = "stale";
  // Thai and an unpaired surrogate have no code in the code page.
  EXPECT_FALSE(Utf16ToCp936(u"a\u0e01b", &bytes));
  EXPECT_FALSE(Utf16ToCp936(u"a\xD800" u"b", &bytes));
}

TEST(TextTest, LossyCodePage936KeepsWhatItCan) {
  std::u16string text;
  ASSERT_TRUE(Cp936ToUtf16Lossy("ab\xD6", &text));
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(0, 2), u"ab");
  EXPECT_NE(text[2], u'\0');
  std::string bytes;
  ASSERT_TRUE(Utf16ToCp936Lossy(u"a\u0e01\u4e2d", &bytes));
  EXPECT_EQ(bytes, "a?\xD6\xD0");
}

}  // namespace
}  // namespace platform
