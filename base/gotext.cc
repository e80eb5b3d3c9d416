// Go's text forms of values: %q quoting, %v of composites and floats, JSON strings and
// numbers, and the time package's quoting of its error texts.
#include "base/gotext.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/utf8.h"

namespace vozava::gotext {
namespace {

using utf8::DecodeRune;
using utf8::kRuneError;
using utf8::Rune;

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The shortest round-trip digits of v in exponent form ("1.5e-07") and its decimal exponent.
std::string ShortestScientific(double v, int* exp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  const auto e = s.find('e');
  *exp = std::atoi(s.c_str() + e + 1);
  return s;
}

std::string ShortestFixed(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

// The time package's own quoting used in its error texts: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20) {
      const size_t width = c >= 0x80 ? DecodeRune(s.substr(i)).width : 1;
      for (size_t j = 0; j < width; ++j) {
        AppendHexByte(out, "\\x", static_cast<unsigned char>(s[i + j]));
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune rune = DecodeRune(s.substr(i));
    const char32_t r = rune.r;
    if (rune.width == 1 && r == kRuneError) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (utf8::IsPrint(r)) {
      out.append(s.substr(i, rune.width));
    } else if (r >= 0x80 || !AppendShortEscape(out, static_cast<char>(r), "\a\b\f\n\r\t\v")) {
      if (r < 0x20 || r == 0x7F) {
        AppendHexByte(out, "\\x", static_cast<unsigned char>(r));
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
      }
    }
    i += rune.width;
  }
  out += '"';
  return out;
}

std::string MapText(const std::vector<std::pair<std::string, std::string>>& sorted_pairs) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : sorted_pairs) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string MapText(const std::map<std::string, std::string>& m) {
  return MapText(std::vector<std::pair<std::string, std::string>>(m.begin(), m.end()));
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  int exp = 0;
  std::string sci = ShortestScientific(v, &exp);
  // %v uses the exponent form when the exponent is below -4 or at least 6 (the precision %g
  // assumes for shortest output).
  if (exp < -4 || exp >= 6) return sci;
  return ShortestFixed(v);
}

std::string FloatJSON(double v) {
  if (!std::isfinite(v)) return FloatText(v);
  const double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    int exp = 0;
    std::string s = ShortestScientific(v, &exp);
    // "e-07" becomes "e-7".
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return ShortestFixed(v);
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!AppendShortEscape(out, static_cast<char>(b), "\"\\\b\f\n\r\t")) {
        if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
          AppendHexByte(out, "\\u00", b);
        } else {
          out += static_cast<char>(b);
        }
      }
      ++i;
      continue;
    }
    const Rune rune = DecodeRune(s.substr(i));
    if (rune.width == 1 && rune.r == kRuneError) {
      out += "\\ufffd";
    } else if (rune.r == 0x2028 || rune.r == 0x2029) {
      out += rune.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, rune.width));
    }
    i += rune.width;
  }
  out += '"';
}

std::string JSONString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, escape_html);
  return out;
}

}  // namespace vozava::gotext
