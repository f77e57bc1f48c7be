/*
 * Pins down how t_str stores, grows, joins and formats UTF-16 text, and how t_errorChain collects
 * messages built on it. Much of it checks exact capacities, which count the terminator, so a
 * change to the growth rule shows up here even when the text stays right. Several cases pass a
 * string's own text back to it, because growth or overwriting must not destroy the source before
 * it is read. The helpers Str and Entries turn results into standard types, so that a mismatch
 * prints readably.
 */
#include "common/t_str.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_path.h"
#include "common/tests/system_error_entry.h"
#include "platform/text.h"

namespace {

using common_testing::SystemErrorEntry;

// Built from Length and not from the terminator, so a wrong length shows up even when the text
// before the NUL is right.
std::u16string Str(const t_str& s) { return std::u16string(s.Text(), s.Length()); }
std::string Utf8(const t_str& s) { return platform::Utf16ToUtf8(Str(s)); }

std::vector<std::u16string> Entries(const t_errorChain& chain) {
  std::vector<std::u16string> out;
  for (const t_errorChain::Entry* e = chain.First(); e != nullptr; e = e->next) {
    out.push_back(Str(e->text));
  }
  return out;
}

TEST(TStrTest, DefaultIsEmptyInlineWithCapacity16) {
  t_str s;
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Capacity(), 16u);
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.Text()[0], 0);
  t_str null_text(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(null_text.Length(), 0u);
}

TEST(TStrTest, AppendAtOnceCrossesTheInlineBoundaryAt133) {
  struct Case {
    uint32_t count;
    uint32_t capacity;
    bool is_inline;
  };
  // A new string has 16 code units. Growth takes the larger of 2 * 16 + 16 = 48 and the exact
  // need: 16 characters need 17 and get 48, 48 characters need 49 and get 49. Up to 133 code units
  // with the terminator stay inline; 134 go to the heap.
  const Case cases[] = {
      {15, 16, true}, {16, 48, true}, {47, 48, true}, {48, 49, true},
      {132, 133, true}, {133, 134, false}, {200, 201, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::u16string text(c.count, u'x');
    t_str s;
    s.Append(text.c_str());
    EXPECT_EQ(s.Capacity(), c.capacity);
    EXPECT_EQ(s.IsInline(), c.is_inline);
    EXPECT_EQ(Str(s), text);
    EXPECT_EQ(s.Text()[c.count], 0);
  }
}

TEST(TStrTest, StepwiseGrowthFollowsTheGeometricRuleThenGoesExact) {
  t_str s;
  std::vector<uint32_t> seen = {s.Capacity()};
  std::vector<bool> inline_at = {s.IsInline()};
  for (uint32_t i = 0; i < 70000; ++i) {
    s.Append(u"a", 1);
    if (s.Capacity() != seen.back()) {
      seen.push_back(s.Capacity());
      inline_at.push_back(s.IsInline());
    }
  }
  // Each step is twice the old capacity plus 16: 16, 48, 112 and so on up to 65520. Beyond that
  // the block grows to exactly what is needed, one code unit per appended character here, ending
  // at 70000 characters and the terminator.
  std::vector<uint32_t> expected = {16, 48, 112, 240, 496, 1008, 2032, 4080, 8176, 16368, 32752, 65520};
  for (uint32_t c = 65521; c <= 70001; ++c) expected.push_back(c);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(inline_at[2]);   // 112 stays inline
  EXPECT_FALSE(inline_at[3]);  // 240 is on the heap
  EXPECT_EQ(s.Length(), 70000u);
  EXPECT_EQ(s.Text()[69999], u'a');
  EXPECT_EQ(s.Text()[70000], 0);
}

TEST(TStrTest, ConstructionAndCopiesCopyCharacters) {
  std::u16string long_text(200, u'q');
  t_str a(long_text.c_str());
  EXPECT_EQ(a.Capacity(), 201u);
  EXPECT_FALSE(a.IsInline());
  t_str b(a);
  EXPECT_TRUE(b.Equals(a));
  // Each string owns its block; a shared one would let the append to c below change a as well.
  EXPECT_NE(b.Text(), a.Text());
  t_str c(u"short");
  c = a;
  EXPECT_TRUE(c.Equals(a));
  c.Append(u"!");
  EXPECT_FALSE(c.Equals(a));
  EXPECT_TRUE(t_str(u"ab").Equals(u"ab"));
  EXPECT_FALSE(t_str(u"ab").Equals(u"aB"));
  EXPECT_FALSE(t_str(u"ab").Equals(t_str(u"abc")));
}

// Clear only resets the length and the terminator. The 301 code units on the heap stay, ready for
// reuse.
TEST(TStrTest, ClearKeepsTheBlock) {
  std::u16string long_text(300, u'q');
  t_str s(long_text.c_str());
  uint32_t capacity = s.Capacity();
  s.Clear();
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Text()[0], 0);
  EXPECT_EQ(s.Capacity(), capacity);
  EXPECT_FALSE(s.IsInline());
}

TEST(TStrTest, AppendOfItsOwnTextSurvivesGrowth) {
  std::u16string text(100, u'z');
  t_str s(text.c_str());
  // The source lies in the block that has to grow, so its text must be copied before that block is
  // given up. The length goes from 100 to 200 and then to 400.
  s.Append(s.Text());
  s.Append(s);
  EXPECT_EQ(Str(s), std::u16string(400, u'z'));
  t_str t(u"abcdef");
  // Source and target overlap within one block: "def" moves down over "abc".
  t.Assign(t.Text() + 3);
  EXPECT_EQ(Str(t), u"def");
}

// A path written with "/" for the platform's separator and "#" for the other
// slash, which is an ordinary character of a name.
std::u16string P(const char16_t* path) {
  std::u16string out(path);
  for (char16_t& c : out) {
    if (c == u'/') {
      c = base::kPathSeparator;
    } else if (c == u'#') {
      // On POSIX "a#b" becomes "a\b" and on Windows "a/b", so one table serves both platforms.
      c = base::kPathSeparator == u'/' ? u'\\' : u'/';
    }
  }
  return out;
}

TEST(TStrTest, AppendPath) {
  struct Case {
    const char16_t* base;
    const char16_t* child;
    const char16_t* expected;
  };
  // A child that starts with a dot is joined as an extension, without a separator, and is left out
  // if the base already ends in it in any case: "name.TVBAK" stays as it is. A base that is
  // nothing but the extension still gets it added. Otherwise exactly one separator stands between
  // the two, even after an empty base.
  const Case cases[] = {
      {u"/dir", u"file", u"/dir/file"},
      {u"/dir/", u"file", u"/dir/file"},
      {u"", u"file", u"/file"},
      {u"/", u"file", u"/file"},
      {u"name.TVBAK", u".tvbak", u"name.TVBAK"},
      {u"name", u".tvbak", u"name.tvbak"},
      {u".tvbak", u".tvbak", u".tvbak.tvbak"},
      {u"data.bin", u".tvbak", u"data.bin.tvbak"},
      {u"a#b", u"c", u"a#b/c"},  // the other slash is an ordinary character
  };
  for (const Case& c : cases) {
    const std::u16string base = P(c.base), expected = P(c.expected);
    t_str s(base.c_str());
    EXPECT_TRUE(s.AppendPath(t_str(c.child)));
    EXPECT_EQ(Str(s), expected) << Utf8(t_str(base.c_str())) << " + " << Utf8(t_str(c.child));
    // The two-argument constructor must join by the same rules as AppendPath.
    EXPECT_EQ(Str(t_str(base.c_str(), c.child)), expected);
  }
  EXPECT_EQ(Str(t_str(u"/dir", nullptr)), u"/dir");
  t_str self(P(u"/x").c_str());
  // The child is the string itself. Its leading separator is kept, so "/x" and "/x" are joined by
  // a third one into "/x//x".
  self.AppendPath(self);
  EXPECT_EQ(Str(self), P(u"/x//x"));
}

TEST(TStrTest, ReleaseBufferRecountsWithinTheHandedOutCount) {
  t_str s;
  char16_t* buffer = s.GetBuffer(261);
  ASSERT_GE(s.Capacity(), 261u);
  std::u16string text(20, u'p');
  std::copy(text.begin(), text.end(), buffer);
  buffer[20] = 0;
  EXPECT_TRUE(s.ReleaseBuffer());
  EXPECT_EQ(s.Length(), 20u);
  EXPECT_EQ(Str(s), text);

  buffer = s.GetBuffer(261);
  // All 261 code units handed out are filled and none is a NUL, so no length can be found:
  // ReleaseBuffer fails and leaves the string empty.
  for (int i = 0; i < 261; ++i) buffer[i] = u'n';
  EXPECT_FALSE(s.ReleaseBuffer());
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Text()[0], 0);

  // Without a handed-out count the NUL is looked for anywhere in the block.
  buffer = s.GetBuffer(10);
  buffer[0] = u'k';
  buffer[1] = 0;
  EXPECT_TRUE(s.ReleaseBuffer());
  EXPECT_EQ(Str(s), u"k");
  // Overwrites the terminator after "k" and sets a new one behind "m". The length is still 1 until
  // ReleaseBuffer counts again.
  const_cast<char16_t*>(s.Text())[1] = u'm';
  const_cast<char16_t*>(s.Text())[2] = 0;
  EXPECT_TRUE(s.ReleaseBuffer());
  EXPECT_EQ(Str(s), u"km");
}

TEST(TStrTest, FormatConversions) {
  int dummy = 0;
  (void)dummy;
  struct Case {
    std::u16string got;
    const char16_t* expected;
  };
  auto F = [](const char16_t* format, auto... args) {
    t_str s;
    s.Format(format, args...);
    return Str(s);
  };
  // The type of the argument decides its width, not the directive: an int64_t prints in full under
  // a plain %d, while 0x80070005 is read as a signed 32-bit number, 2147942405 - 4294967296 =
  // -2147024891. %p gives eight upper-case digits without a prefix, which is why the format writes
  // "0x" itself.
  const Case cases[] = {
      {F(u"plain"), u"plain"},
      {F(u"%d|%i|%u", -5, 7, 4000000000u), u"-5|7|4000000000"},
      {F(u"%d", 0x80070005u), u"-2147024891"},  // 32-bit values print as int
      {F(u"%u", -1), u"4294967295"},
      {F(u"%d", int64_t{-5000000000}), u"-5000000000"},
      {F(u"%x %X", 0xabcdu, 0xabcdu), u"abcd ABCD"},
      {F(u"%02X%02X", 0x0f, 0xa0), u"0FA0"},
      {F(u"%08X", 0x1234u), u"00001234"},
      {F(u"%5d|%-5d|%05d", 42, 42, -42), u"   42|42   |-0042"},
      {F(u"0x%p", 0x007B001Fu), u"0x007B001F"},
      {F(u"%s and %ls", u"one", u"二"), u"one and 二"},
      {F(u"[%6s][%-6s]", u"ab", u"ab"), u"[    ab][ab    ]"},
      {F(u"%s", nullptr), u"(null)"},
      {F(u"100%%"), u"100%"},
      {F(u"%s", t_str(u"from t_str")), u"from t_str"},
      {F(u"%ld %lu", 3, 4u), u"3 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// A debug build stops the program at a directive it does not know; with NDEBUG the directive is
// copied to the result as it stands.
TEST(TStrTest, UnsupportedConversionIsRefused) {
  t_str s;
#ifdef NDEBUG
  s.Format(u"a%fb", 1);
  EXPECT_EQ(Str(s), u"a%fb");
#else
  EXPECT_DEATH(s.Format(u"a%fb", 1), "unsupported format directive");
#endif
}

TEST(TStrTest, FormatLoopDoublesTheWindowUntilTheResultFits) {
  std::u16string text(1000, u'w');
  t_str s;
  // Blocks grow as the windows do: window 32 gets 48 code units, 64 gets 112, 128 gets 240, 256
  // gets 496 and 512 gets 1008.
  s.Format(u"%s", text.c_str());
  EXPECT_EQ(s.Length(), 1000u);
  EXPECT_EQ(Str(s), text);
  // Windows 16, 32, ..., 1024: the last reserve asked for 1024 code units, which
  // grows a 1008 block to 2032.
  EXPECT_EQ(s.Capacity(), 2032u);

  // A result that fills the window exactly (no room for the terminator) retries.
  t_str t;
  t.Format(u"%s", u"0123456789abcdef");
  EXPECT_EQ(t.Length(), 16u);
  EXPECT_EQ(t.Capacity(), 48u);
  t_str u;
  // 15 characters and the terminator fill the first window of 16, so nothing grows.
  u.Format(u"%s", u"0123456789abcde");
  EXPECT_EQ(u.Capacity(), 16u);
}

TEST(TStrTest, AppendFormatKeepsTheTextAndFormatReplacesIt) {
  t_str s(u"x=");
  s.AppendFormat(u"%d", 12);
  EXPECT_EQ(Str(s), u"x=12");
  s.AppendFormat(u",%s", s);  // an argument inside the string's own block
  EXPECT_EQ(Str(s), u"x=12,x=12");
  // Format replaces the text that its own argument points to, so the result has to be complete
  // before the old text is overwritten.
  s.Format(u"[%s]", s);
  EXPECT_EQ(Str(s), u"[x=12,x=12]");
  s.Format(u"%d", 1);
  EXPECT_EQ(Str(s), u"1");
}

TEST(TStrTest, FormatInto128TruncatesAndReports) {
  char16_t buffer[128];
  EXPECT_TRUE(FormatInto128(buffer, u"%08X", 0xdeadbeefu));
  EXPECT_EQ(std::u16string(buffer), u"DEADBEEF");
  // 127 characters and the terminator are the most the buffer holds. One more gives false, with
  // the first 127 kept and terminated.
  std::u16string text(127, u'y');
  EXPECT_TRUE(FormatInto128(buffer, u"%s", text.c_str()));
  EXPECT_EQ(std::u16string(buffer), text);
  text.push_back(u'y');
  EXPECT_FALSE(FormatInto128(buffer, u"%s", text.c_str()));
  EXPECT_EQ(std::u16string(buffer), std::u16string(127, u'y'));
}

TEST(TStrTest, FindNoCase) {
  const char16_t* text = u"Setup.EXE.d";
  struct Case {
    uint32_t count;
    const char16_t* pattern;
    int position;  // -1: not found
  };
  // count limits the search, and a match must end within it: ".exe" at 5 ends at 9, so a count of
  // 9 finds it and 8 does not. An empty pattern is never found.
  const Case cases[] = {
      {11, u".exe", 5}, {9, u".exe", 5}, {8, u".exe", -1}, {11, u"", -1},
      {3, u"setup", -1}, {11, u"SETUP", 0}, {11, u".d", 9}, {11, u"q", -1},
  };
  for (const Case& c : cases) {
    const char16_t* found = FindNoCase(text, c.count, c.pattern);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - text), c.position)
        << c.count << " " << Utf8(t_str(c.pattern));
  }
  // Only A to Z fold.
  EXPECT_EQ(FindNoCase(u"\u00C9", 1, u"\u00E9"), nullptr);
}

TEST(TErrorChainTest, EntriesInOrderAndFailReturnsFalse) {
  t_errorChain chain;
  EXPECT_TRUE(chain.Empty());
  chain.AddEntry().Append(u"first");
  // Fail formats a new entry and returns false, so a failing function can report and return in one
  // statement.
  EXPECT_FALSE(chain.Fail(u"打开文件失败：%s", u"/tmp/a"));
  // An entry that is never filled in still takes its place in the chain as an empty text.
  chain.AddEntry();
  EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{u"first", u"打开文件失败：/tmp/a", u""}));
}

TEST(TErrorChainTest, AddSystemError) {
  t_errorChain chain;
  chain.AddSystemError(2);
  chain.AddSystemError(5);
  chain.AddSystemError(12002);
  chain.AddSystemError(99999);
  // A code with a known text is followed by that text; for 99999, which has none, the entry is the
  // number alone.
  EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{
                                SystemErrorEntry(2, u"The system cannot find the file specified."),
                                SystemErrorEntry(5, u"Access is denied."),
                                u"系统错误12002: 网络连接超时",
                                u"系统错误99999",
                            }));
}

}  // namespace
