// Tests of Go's text forms of values: quoting, composites, floats and JSON strings.
#include "base/gotext.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vozava::gotext {
namespace {

// Compares text forms of strings, maps, lists and floating-point numbers with literal expected
// output. The same kinds of input go through two families of functions: one gives Go's own
// notation, the other JSON. The tables concentrate on the points where the two differ or where a
// form switches to another.
struct TextCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGo) {
  // Valid but non-printable runes are escaped as one code point, with \U and eight digits above
  // U+FFFF, while invalid UTF-8 is escaped byte by byte. The three bytes of an encoded surrogate
  // therefore give three \x escapes. The explicit length keeps the NUL at the start from ending
  // the string.
  const TextCase cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable non-ASCII runes stay as they are.
      {"h\u00e9llo \u2713 \U0001F600", "\"h\u00e9llo \u2713 \U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Invalid UTF-8: every bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Non-printable runes: spaces other than the ASCII blank, format and private-use
      // characters, C1 controls, unassigned code points.
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Composite, MapAndListText) {
  EXPECT_EQ(MapText(std::map<std::string, std::string>{}), "map[]");
  EXPECT_EQ(MapText(std::map<std::string, std::string>{{"b", "x y"}, {"a", "1"}}),
            "map[a:1 b:x y]");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(MapText(Pairs{{"k1", "v1"}, {"k2", ""}}), "map[k1:v1 k2:]");
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a"}), "[a]");
  // Elements are not quoted, so "b c" looks like two elements and the empty one leaves just a
  // blank. The text is not meant to be split again.
  EXPECT_EQ(ListText({"a", "b c", ""}), "[a b c ]");
}

struct FloatCase {
  double in;
  std::string want;
};

TEST(Float, TextAsPercentV) {
  // The rows bracket the switch to exponent form: 123456.789 and 0.0001 stay plain, 1e6 and
  // 0.00001234 do not. The exponent has a sign and at least two digits, and negative zero keeps
  // its sign.
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3, "3"},
      {-2.25, "-2.25"},
      {100000, "100000"},
      {123456.789, "123456.789"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.in), c.want) << c.want;
}

TEST(Float, JsonForm) {
  // JSON keeps the plain form over a wider range, here from 1e-6 up to 1e20, and writes a small
  // exponent without padding: 1e-7, not 1e-07.
  const FloatCase cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e-100, "1e-100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatJSON(c.in), c.want) << c.want;
}

TEST(Json, StringEscapes) {
  const TextCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("<a&b>")"},
      {"\u00e9\u4e2d", "\"\u00e9\u4e2d\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in, false), c.want) << c.want;
  EXPECT_EQ(JSONString("<a&b>", true), R"("\u003ca\u0026b\u003e")");
}
}  // namespace
}  // namespace vozava::gotext
