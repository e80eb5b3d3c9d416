// Tests of Go's duration notation: parsing, error texts and printing.
#include "base/go_duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vozava::gotext {
namespace {

using namespace std::chrono_literals;
namespace ch = std::chrono;

// Holds the parser and the printer of Go durations to tables of exact nanosecond counts and exact
// texts. ParseDuration runs over accepted and rejected inputs; FormatDuration runs over durations
// whose expected text is also parsed back, so the two must agree with each other. The rows are
// independent, and the extreme ones sit right at the limits of a signed 64-bit count.
struct TextCase {
  std::string in;
  std::string want;
};

struct DurationCase {
  std::string in;
  int64_t want_ns;
};

TEST(Duration, ParsesGoNotation) {
  constexpr int64_t kS = 1000000000;
  constexpr int64_t kM = 60 * kS;
  constexpr int64_t kH = 60 * kM;
  // Units may come in any order and are summed: "10.5s4m" is 10.5 s + 240 s. The 2^53 + 1 row has
  // no exact double, so whole numbers must stay integers. Digits below a nanosecond are cut:
  // 0.8301034832854775807 h is 2988.372539827719... s, and the .719 ns is dropped. The negative
  // limit is one larger in magnitude than the positive one, so the magnitude alone does not fit in
  // int64_t.
  const DurationCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"300ms", 300000000},
      {"5.6s", 5600000000},
      {"5.s", 5 * kS},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100 * kS + 1000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\u00b5s", 12000},  // micro sign
      {"12\u03bcs", 12000},  // Greek mu
      {"13ms", 13000000},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"1m", kM},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10500000000},
      {"-2m3.4s", -(2 * kM + 3400000000)},
      {"1h2m3.5s", kH + 2 * kM + 3500000000},
      {"-1.5h", -(kH + 30 * kM)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4000000 + 5000 + 6},
      {"0.3333333333333333333h", 20 * kM},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want_ns) << c.in;
  }
}

TEST(Duration, RejectsWithGoErrorTexts) {
  // A number with no unit and a number with an unknown unit get their own messages, and a blank
  // counts as part of the unit. Non-ASCII input is shown byte by byte, even when it is valid
  // UTF-8. In the last row each part fits, but the sum is one past the int64_t maximum. The split
  // literal keeps the hex escape from swallowing the two f characters after it.
  const TextCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"x", R"(time: invalid duration "x")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().text(), c.want);
  }
}

TEST(Duration, FormatsAsGo) {
  struct Case {
    ch::nanoseconds in;
    std::string want;
  };
  // Below one second a single unit is used, with trailing zeros of the fraction cut. From one
  // minute up the lower units are printed even when zero, as in "1m0s". The last row cannot be
  // negated in int64_t, so the printer needs another way to get its magnitude.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {1s, "1s"},
      {3300ms, "3.3s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {8min + 1ns, "8m0.000000001s"},
      {-2s, "-2s"},
      {-1500ns, "-1.5\u00b5s"},
      {ch::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {ch::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // What is printed parses back to the same duration.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
}
}  // namespace
}  // namespace vozava::gotext
