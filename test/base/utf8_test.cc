// Tests of the UTF-8 decoder and the character properties.
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace vozava::utf8 {
namespace {

// Space is the one blank that counts as printable: tab, DEL and the no-break space U+00A0 do not.
// Surrogates and values above 0x10FFFF are refused as well.
TEST(Utf8, IsPrintAndRuneCount) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x7f));
  EXPECT_TRUE(IsPrint(U'\u00e9'));
  EXPECT_TRUE(IsPrint(U'\u4e2d'));
  EXPECT_TRUE(IsPrint(U'\U0001F600'));
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("h\u00e9\u4e2d\U0001F600"), 4u);
  // Each byte that cannot be decoded counts as one rune: 'a', the stray 0xff and the cut-off lead
  // byte 0xc3 make 3.
  EXPECT_EQ(RuneCount("a\xff\xc3"), 3u);
}

TEST(Utf8, DecodesStrictlyAsGo) {
  // The width is the number of bytes consumed. A malformed input gives kRuneError with width 1, a
  // real U+FFFD gives the same rune with width 3, so only the pair tells them apart.
  struct Case {
    std::string in;
    char32_t r;
    size_t width;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\u00e9", U'\u00e9', 2},
      {"\u4e2d", U'\u4e2d', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xef\xbf\xbd", kRuneError, 3},      // U+FFFD itself
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xe0\x80\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xe4\xb8", kRuneError, 1},          // truncated
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const Rune got = DecodeRune(c.in);
    EXPECT_EQ(got.r, c.r) << c.in;
    EXPECT_EQ(got.width, c.width) << c.in;
  }
}

TEST(Utf8, TerminalWidths) {
  EXPECT_EQ(Width(U'a'), 1);
  EXPECT_EQ(Width(U'\u4e2d'), 2);
  EXPECT_EQ(Width(U'\U0001F600'), 2);
  EXPECT_EQ(Width(U'\u0301'), 0);  // combining acute accent
  EXPECT_EQ(Width(U'\t'), 0);
  // 0x9b is a C1 control character and, like tab, takes no column.
  EXPECT_EQ(Width(0x9b), 0);
}

}  // namespace
}  // namespace vozava::utf8
