// The time layouts we print and parse, in Go's forms.
#include "base/go_time.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/gotext.h"

namespace vozava::gotext {

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A time point broken down in a zone, with its offset from UTC in seconds.
struct Civil {
  struct tm tm;
  int64_t nanos;
  long offset;
};

Civil Breakdown(TimePoint t, Zone zone) {
  Civil c{};
  // Rounds down rather than towards zero, so nanos is not negative before 1970 either: half a
  // second before the epoch gives secs = -1 and nanos = 500000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  c.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  if (zone == Zone::UTC) {
    gmtime_r(&tt, &c.tm);
    c.offset = 0;
  } else {
    localtime_r(&tt, &c.tm);
    // The offset in force at this very instant, daylight saving time included.
    c.offset = c.tm.tm_gmtoff;
  }
  return c;
}

std::string DateTime(const Civil& c) {
  // struct tm counts years from 1900 and months from 0.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.tm.tm_year + 1900,
                     c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
}

// Z07:00 and -0700.
std::string Offset(long offset_seconds, bool colon, bool z_for_utc) {
  if (z_for_utc && offset_seconds == 0) return "Z";
  // The sign is split off before dividing, so that hours and minutes both come out positive:
  // -19800 s is -330 minutes and prints as "-05:30". Seconds of an offset are not shown.
  long minutes = offset_seconds / 60;
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  return fmt::format("{}{:02d}{}{:02d}", sign, minutes / 60, colon ? ":" : "", minutes % 60);
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t, Zone zone) {
  const Civil c = Breakdown(t, zone);
  std::string out = DateTime(c);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns becomes "050000000" and then
    // ".05". As nanos is not zero here, a digit always remains.
    std::string frac = fmt::format("{:09d}", c.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += Offset(c.offset, true, true);
  return out;
}

std::string FormatISO8601Millis(TimePoint t, Zone zone) {
  const Civil c = Breakdown(t, zone);
  // The division cuts off instead of rounding, so 999999999 ns prints as .999 and never carries
  // into the seconds.
  return fmt::format("{}.{:03d}{}", DateTime(c), c.nanos / 1000000, Offset(c.offset, true, true));
}

std::string FormatPrettyStamp(TimePoint t, Zone zone) {
  const Civil c = Breakdown(t, zone);
  return fmt::format("{:02d}-{:02d}|{:02d}:{:02d}:{:02d}.{:03d}", c.tm.tm_mon + 1, c.tm.tm_mday,
                     c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, c.nanos / 1000000);
}

std::string FormatRFC2822Z(TimePoint t, Zone zone) {
  const Civil c = Breakdown(t, zone);
  // The names come from the tables above, so the process locale has no influence. UTC is written
  // as +0000, not Z.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDayNames[c.tm.tm_wday],
                     c.tm.tm_mday, kMonthNames[c.tm.tm_mon], c.tm.tm_year + 1900, c.tm.tm_hour,
                     c.tm.tm_min, c.tm.tm_sec, Offset(c.offset, false, false));
}

// The lambdas consume rest from the front, so the order of the calls below is the accepted format.
// An element that does not match is reported together with what is left in rest at that moment.
Result<TimePoint> ParseRFC2822Z(std::string_view value) {
  // Serves the error messages only; the parsing itself does not read it, so a change of format has
  // to be made in both places.
  static constexpr std::string_view kLayout = "Mon, 02 Jan 2006 15:04:05 -0700";
  std::string_view rest = value;
  auto cannot = [&](std::string_view layout_elem) {
    return Fail(Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", TimeQuote(value),
                                  TimeQuote(kLayout), TimeQuote(rest), TimeQuote(layout_elem))));
  };
  auto out_of_range = [&](std::string_view what) {
    return Fail(Error(fmt::format("parsing time {}: {} out of range", TimeQuote(value), what)));
  };
  auto is_digit = [&](size_t i) { return i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; };
  // Reads `min_digits` to `max_digits` digits.
  auto number = [&](size_t min_digits, size_t max_digits, int* out) {
    size_t n = 0;
    int v = 0;
    while (n < max_digits && is_digit(n)) v = v * 10 + (rest[n++] - '0');
    // Nothing has been taken from rest yet, so the error message quotes the text from the start of
    // the failed number.
    if (n < min_digits) return false;
    *out = v;
    rest.remove_prefix(n);
    return true;
  };
  auto name = [&](const char* const* names, size_t count, int* out) {
    if (rest.size() < 3) return false;
    // Compares three letters without regard to case and yields the position in the table, so "JAN"
    // gives 0.
    for (size_t i = 0; i < count; ++i) {
      bool eq = true;
      for (size_t j = 0; j < 3; ++j) {
        eq = eq && (std::tolower(static_cast<unsigned char>(rest[j])) ==
                    std::tolower(static_cast<unsigned char>(names[i][j])));
      }
      if (eq) {
        *out = static_cast<int>(i);
        rest.remove_prefix(3);
        return true;
      }
    }
    return false;
  };
  // A blank in the layout matches one or more blanks.
  auto literal = [&](std::string_view lit) {
    for (char c : lit) {
      if (c == ' ') {
        if (rest.empty() || rest[0] != ' ') return false;
        while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      } else {
        if (rest.empty() || rest[0] != c) return false;
        rest.remove_prefix(1);
      }
    }
    return true;
  };

  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!name(kDayNames, 7, &weekday)) return cannot("Mon");
  if (!literal(", ")) return cannot(", ");
  // Exactly two digits: "2 Jan" is refused, "02 Jan" passes.
  if (!number(2, 2, &day)) return cannot("02");
  if (!literal(" ")) return cannot(" ");
  if (!name(kMonthNames, 12, &month)) return cannot("Jan");
  if (!literal(" ")) return cannot(" ");
  if (!number(4, 4, &year)) return cannot("2006");
  if (!literal(" ")) return cannot(" ");
  // Unlike minutes and seconds, the hour may have a single digit, as in "9:05:00".
  if (!number(1, 2, &hour)) return cannot("15");
  if (hour > 23) return out_of_range("hour");
  if (!literal(":")) return cannot(":");
  if (!number(2, 2, &minute)) return cannot("04");
  if (minute > 59) return out_of_range("minute");
  if (!literal(":")) return cannot(":");
  if (!number(2, 2, &second)) return cannot("05");
  if (second > 59) return out_of_range("second");
  int64_t nanos = 0;
  // A fraction is accepted although the layout shows none, as Go does when parsing. For "05.25"
  // the loop gives nanos = 25 with n = 2, and seven multiplications by ten make it 250000000.
  // Digits after the ninth are consumed but do not count.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    rest.remove_prefix(1);
    size_t n = 0;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      if (n < 9) nanos = nanos * 10 + (rest[n] - '0');
    }
    for (size_t k = n; k < 9; ++k) nanos *= 10;
    rest.remove_prefix(n);
  }
  if (!literal(" ")) return cannot(" ");
  if (rest.size() < 5 || (rest[0] != '+' && rest[0] != '-')) return cannot("-0700");
  const bool west = rest[0] == '-';
  rest.remove_prefix(1);
  int zh = 0, zm = 0;
  // The hours must be read before the minutes, which || guarantees; no colon is accepted between
  // them.
  if (!number(2, 2, &zh) || !number(2, 2, &zm)) {
    return cannot("-0700");
  }
  if (zh > 24) return out_of_range("time zone offset hour");
  if (zm > 60) return out_of_range("time zone offset minute");
  // Even a trailing blank counts as extra text.
  if (!rest.empty()) {
    return Fail(
        Error(fmt::format("parsing time {}: extra text: {}", TimeQuote(value), TimeQuote(rest))));
  }
  namespace ch = std::chrono;
  // The table position of the month starts at 0, hence the + 1. The ok() test below knows month
  // lengths and leap years, so 30 Feb is refused.
  const ch::year_month_day ymd{ch::year(year), ch::month(static_cast<unsigned>(month + 1)),
                               ch::day(static_cast<unsigned>(day))};
  if (day < 1 || !ymd.ok()) {
    return Fail(Error(fmt::format("parsing time {}: day out of range", TimeQuote(value))));
  }
  // The offset is local time minus UTC, so it is subtracted to get UTC: 15:04:05 -0700 has an
  // offset of -25200 s and becomes 22:04:05.
  const ch::seconds offset((zh * 60 + zm) * 60 * (west ? -1 : 1));
  const ch::sys_seconds local =
      ch::sys_days(ymd) + ch::hours(hour) + ch::minutes(minute) + ch::seconds(second);
  return TimePoint(ch::time_point_cast<TimePoint::duration>(local - offset) +
                   ch::duration_cast<TimePoint::duration>(ch::nanoseconds(nanos)));
}

}  // namespace vozava::gotext
