/*
 * Converts bytes to base64 text and back through 24-bit groups held in a uint32_t: three bytes on
 * one side, four 6-bit symbols on the other. Encoding handles the whole triples first, then pads a
 * last group of one or two bytes. Decoding first notes where the symbols stand and then takes them
 * in fours, so a line break may fall inside a group while errors still give offsets in the
 * caller's text.
 */
#include "base/base64.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace vozava {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Error Illegal(size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 |
                       static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  const size_t rest = data.size() - i;
  // Missing bytes count as zero bits: "Ma" gives v = 0x4D6100, whose sextets 19, 22 and 4 print as
  // "TWE", and one = fills the group.
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view s) {
  auto index = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<size_t> at;  // offsets of the symbols, line breaks left out
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') at.push_back(i);
  }
  std::string out;
  for (size_t q = 0; q < at.size(); q += 4) {
    uint32_t acc = 0;
    int symbols = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (q + k >= at.size()) {  // the group is cut short: named by where it began
        return Fail(Illegal(s.size() - k));
      }
      char c = s[at[q + k]];
      if (c == '=') {
        // Padding only ends the last group, after at least two symbols, and fills it.
        bool last = q + 4 == at.size();
        // The test of last comes first because only then is at[q + 3] sure to exist. With k == 2
        // the fourth symbol must be = as well.
        bool fills = last && (k == 3 || s[at[q + 3]] == '=');
        if (k < 2 || !fills) {
          return Fail(Illegal(at[q + k]));
        }
        break;
      }
      int v = index(c);
      if (v < 0) {
        return Fail(Illegal(at[q + k]));
      }
      acc |= static_cast<uint32_t>(v) << (18 - 6 * k);
      ++symbols;
    }
    // "QQ==" leaves acc = 0x410000 and symbols = 2, so only "A" is written.
    out += static_cast<char>(acc >> 16);
    if (symbols >= 3) out += static_cast<char>((acc >> 8) & 0xFF);
    if (symbols == 4) out += static_cast<char>(acc & 0xFF);
  }
  return out;
}

}  // namespace vozava
