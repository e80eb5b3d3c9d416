// Tests of Go's text forms: quoting, composites, floats, JSON strings, durations and times.
#include "base/gotext.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vozava::gotext {
namespace {

using namespace std::chrono_literals;
namespace ch = std::chrono;

struct TextCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGo) {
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

TEST(Quote, IsPrintAndRuneCount) {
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
  EXPECT_EQ(RuneCount("a\xff\xc3"), 3u);
}

TEST(Composite, MapAndListText) {
  EXPECT_EQ(MapText(std::map<std::string, std::string>{}), "map[]");
  EXPECT_EQ(MapText(std::map<std::string, std::string>{{"b", "x y"}, {"a", "1"}}),
            "map[a:1 b:x y]");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(MapText(Pairs{{"k1", "v1"}, {"k2", ""}}), "map[k1:v1 k2:]");
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a"}), "[a]");
  EXPECT_EQ(ListText({"a", "b c", ""}), "[a b c ]");
}

struct FloatCase {
  double in;
  std::string want;
};

TEST(Float, TextAsPercentV) {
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

struct DurationCase {
  std::string in;
  int64_t want_ns;
};

TEST(Duration, ParsesGoNotation) {
  constexpr int64_t kS = 1000000000;
  constexpr int64_t kM = 60 * kS;
  constexpr int64_t kH = 60 * kM;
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

// Sets TZ for the scope and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TimePoint At(ch::nanoseconds since_midnight, ch::year_month_day day = 2026y / 6 / 30) {
  return TimePoint(ch::duration_cast<TimePoint::duration>(ch::sys_days(day).time_since_epoch() +
                                                          since_midnight));
}

const ch::nanoseconds kEvening = 19h + 51min + 52s;

TEST(Time, FormatsInUTC) {
  const TimePoint t = At(kEvening + 123456789ns);
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::UTC), "2026-06-30T19:51:52.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(At(kEvening + 120ms), Zone::UTC), "2026-06-30T19:51:52.12Z");
  EXPECT_EQ(FormatRFC3339Nano(At(kEvening), Zone::UTC), "2026-06-30T19:51:52Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint{} - 500ms, Zone::UTC), "1969-12-31T23:59:59.5Z");

  EXPECT_EQ(FormatISO8601Millis(t, Zone::UTC), "2026-06-30T19:51:52.123Z");
  EXPECT_EQ(FormatISO8601Millis(At(kEvening + 5ms), Zone::UTC), "2026-06-30T19:51:52.005Z");
  EXPECT_EQ(FormatISO8601Millis(At(kEvening), Zone::UTC), "2026-06-30T19:51:52.000Z");

  EXPECT_EQ(FormatPrettyStamp(t, Zone::UTC), "06-30|19:51:52.123");
  // Milliseconds are cut, not rounded.
  EXPECT_EQ(FormatPrettyStamp(At(kEvening + 999999999ns), Zone::UTC), "06-30|19:51:52.999");
  EXPECT_EQ(FormatPrettyStamp(At(5s, 2026y / 1 / 2), Zone::UTC), "01-02|00:00:05.000");

  EXPECT_EQ(FormatRFC2822Z(t, Zone::UTC), "Tue, 30 Jun 2026 19:51:52 +0000");
  EXPECT_EQ(FormatRFC2822Z(At(0s, 2026y / 1 / 4), Zone::UTC), "Sun, 04 Jan 2026 00:00:00 +0000");
}

TEST(Time, FormatsInTheLocalZone) {
  const TimePoint t = At(kEvening + 123456789ns);
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatISO8601Millis(t), "2026-06-30T19:51:52.123Z");
    EXPECT_EQ(FormatRFC2822Z(t), "Tue, 30 Jun 2026 19:51:52 +0000");
  }
  {
    ScopedTZ tz("<+0530>-5:30");
    EXPECT_EQ(FormatRFC3339Nano(t), "2026-07-01T01:21:52.123456789+05:30");
    EXPECT_EQ(FormatISO8601Millis(t), "2026-07-01T01:21:52.123+05:30");
    EXPECT_EQ(FormatPrettyStamp(t), "07-01|01:21:52.123");
    EXPECT_EQ(FormatRFC2822Z(t), "Wed, 01 Jul 2026 01:21:52 +0530");
  }
  {
    ScopedTZ tz("<-03>3");
    EXPECT_EQ(FormatRFC3339Nano(t), "2026-06-30T16:51:52.123456789-03:00");
    EXPECT_EQ(FormatRFC2822Z(t), "Tue, 30 Jun 2026 16:51:52 -0300");
  }
}

TEST(Time, ParsesRFC2822WithNumericZone) {
  const TimePoint want = At(kEvening);
  const char* same_instant[] = {
      "Tue, 30 Jun 2026 19:51:52 +0000", "Wed, 01 Jul 2026 01:21:52 +0530",
      "Tue, 30 Jun 2026 16:51:52 -0300",
      "tue, 30 JUN 2026 19:51:52 +0000",  // names in any case
  };
  for (const char* s : same_instant) {
    auto t = ParseRFC2822Z(s);
    ASSERT_TRUE(t.has_value()) << s << ": " << t.error().text();
    EXPECT_EQ(*t, want) << s;
  }
  auto frac = ParseRFC2822Z("Tue, 30 Jun 2026 19:51:52.25 +0000");
  ASSERT_TRUE(frac.has_value()) << frac.error().text();
  EXPECT_EQ(*frac, At(kEvening + 250ms));

  // Whatever is printed in the local zone parses back to the same second.
  ScopedTZ tz("<+0530>-5:30");
  auto back = ParseRFC2822Z(FormatRFC2822Z(At(kEvening + 700ms)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, want);
}

TEST(Time, RejectsMalformedRFC2822) {
  const std::string layout = R"( as "Mon, 02 Jan 2006 15:04:05 -0700")";
  const TextCase cases[] = {
      {"", R"(parsing time "")" + layout + R"(: cannot parse "" as "Mon")"},
      {"Tue 30 Jun 2026 19:51:52 +0000",
       R"(parsing time "Tue 30 Jun 2026 19:51:52 +0000")" + layout +
           R"(: cannot parse " 30 Jun 2026 19:51:52 +0000" as ", ")"},
      {"Tue, 30 Foo 2026 19:51:52 +0000",
       R"(parsing time "Tue, 30 Foo 2026 19:51:52 +0000")" + layout +
           R"(: cannot parse "Foo 2026 19:51:52 +0000" as "Jan")"},
      {"Tue, 30 Jun 2026 19:51:52 UTC", R"(parsing time "Tue, 30 Jun 2026 19:51:52 UTC")" + layout +
                                            R"(: cannot parse "UTC" as "-0700")"},
      {"Tue, 31 Jun 2026 19:51:52 +0000",
       R"(parsing time "Tue, 31 Jun 2026 19:51:52 +0000": day out of range)"},
      {"Tue, 30 Jun 2026 24:51:52 +0000",
       R"(parsing time "Tue, 30 Jun 2026 24:51:52 +0000": hour out of range)"},
      {"Tue, 30 Jun 2026 19:51:52 +0000 x",
       R"(parsing time "Tue, 30 Jun 2026 19:51:52 +0000 x": extra text: " x")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC2822Z(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().text(), c.want);
  }
}

}  // namespace
}  // namespace vozava::gotext
