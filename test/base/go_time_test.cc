// Tests of the time layouts in UTC and in a local zone, and of RFC 2822 parsing.
#include "base/go_time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vozava::gotext {
namespace {

using namespace std::chrono_literals;
namespace ch = std::chrono;

// Checks three output layouts plus the RFC 2822 one, and the parser that reads RFC 2822 back. At
// builds instants from a UTC date and an offset from midnight, so expected texts can be worked out
// by hand. Tests of the local zone switch the TZ variable through ScopedTZ, which changes it for
// the whole process, so they must not overlap with other code that reads the zone.
struct TextCase {
  std::string in;
  std::string want;
};

// Sets TZ for the scope and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string first, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so the optional records
  // which it was. tzset must follow either change for the library to pick it up.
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

// sys_days counts from the Unix epoch in UTC, so the result does not depend on TZ. The cast cuts
// what the clock's own duration cannot hold.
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
  // Before the epoch the split into seconds must round down: -0.5 s is second -1 plus 0.5 s.
  // Cutting towards zero would print 1970 with a wrong fraction.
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
    // With offset zero the local zone prints as Z in the ISO layout but as +0000 in the RFC 2822
    // one.
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatISO8601Millis(t), "2026-06-30T19:51:52.123Z");
    EXPECT_EQ(FormatRFC2822Z(t), "Tue, 30 Jun 2026 19:51:52 +0000");
  }
  {
    // POSIX zone strings count hours west of Greenwich as positive, so "-5:30" is UTC+05:30.
    // 19:51:52 plus 5:30 is 01:21:52 on the next day, which also moves the weekday and the month.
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
  // The layout names no fraction, yet one after the seconds is accepted.
  auto frac = ParseRFC2822Z("Tue, 30 Jun 2026 19:51:52.25 +0000");
  ASSERT_TRUE(frac.has_value()) << frac.error().text();
  EXPECT_EQ(*frac, At(kEvening + 250ms));

  // Whatever is printed in the local zone parses back to the same second.
  ScopedTZ tz("<+0530>-5:30");
  // The layout prints no fraction, so the 700 ms are lost and the comparison is with the whole
  // second.
  auto back = ParseRFC2822Z(FormatRFC2822Z(At(kEvening + 700ms)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, want);
}

TEST(Time, RejectsMalformedRFC2822) {
  const std::string layout = R"( as "Mon, 02 Jan 2006 15:04:05 -0700")";
  // Text that does not fit the layout reports the layout, the unread rest and the element expected
  // there: after "Tue" the rest begins with a blank where ", " should be. Values out of range,
  // such as 31 June, and extra text at the end are reported without the layout.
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
