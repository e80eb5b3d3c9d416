// Go's duration notation: parsing and Duration.String().
#include "base/go_duration.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/gotext.h"

namespace vozava::gotext {

// Takes one number with its unit per round and adds it to d as unsigned nanoseconds; the sign is
// applied only at the end. For "1h2m3.5s", d stands for 3600 s, then 3720 s, then 3723.5 s.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // One more than the largest int64_t, because the smallest negative duration has this magnitude.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + TimeQuote(orig))); };

  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass too. Other numbers need a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before the multiplication, so that v * 10 cannot wrap around.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Skipped digits leave scale alone as well, so f / scale remains the value of the digits
        // kept.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + TimeQuote(orig)));
    // The unit reaches to the next digit or point, so "1h 30m" fails with the unknown unit "h ",
    // blank included.
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = uint64_t{1000} * 1000;
    } else if (unit_text == "s") {
      unit = uint64_t{1000} * 1000 * 1000;
    } else if (unit_text == "m") {
      unit = uint64_t{60} * 1000 * 1000 * 1000;
    } else if (unit_text == "h") {
      unit = uint64_t{3600} * 1000 * 1000 * 1000;
    } else {
      return Fail(
          Error("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", f = 5 and scale = 10 add 1.8e12 ns to the 3.6e12 of the whole hour. The cast
    // drops what is below a nanosecond.
    if (f > 0) {
      // A double is precise enough for fractions of hours to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A d of 2^63 is valid here and becomes the smallest int64_t; the positive case below has to
  // refuse it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction v / 10^prec into the tail of buf before w, without trailing zeros and
// without the point when the fraction is zero. Returns the new start and the integer part.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are dropped only until the first other digit: 1050 with
    // prec 3 writes ".05" and leaves v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Filled from the end backwards, so each unit letter is written before its number. The longest
  // result, "-2562047h47m16.854775808s", has 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    // Below one second: the largest unit that keeps an integer part, "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign, two bytes
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // u is now whole seconds.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Once a larger unit is printed the smaller ones stay, even at zero: 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}
}  // namespace vozava::gotext
