// Text helpers the configuration readers share.
#include "cli/conf_text.h"

#include <cctype>

#include <fmt/format.h>

namespace vozava::cli {

// Supplies the configuration readers with stateless text helpers and the merge of parsed trees.
// Lines and TrimView return views into the caller's text, so that text must outlive them. ParseHex
// and LooksLikeFloat accept a text only as a whole: one stray character makes them refuse it.
std::string TooDeepText() {
  return fmt::format("nesting deeper than {} levels", kMaxConfigDepth);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v';
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The <= lets a last empty line through: "a\n" gives "a" and "", and an empty text gives one
  // empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::optional<char32_t> ParseHex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  char32_t v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 +
        static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
  }
  return v;
}

// Deep merge of objects; anything else in `from` replaces what `into` holds.
void Merge(Json& into, Json from) {
  if (into.is_object() && from.is_object()) {
    for (auto& [k, v] : from.items()) {
      auto it = into.find(k);
      if (it == into.end()) {
        into[k] = std::move(v);
      } else {
        // Maps on both sides are joined key by key: {"a":{"x":1}} with {"a":{"y":2}} gives both x
        // and y under a, while {"a":5} would replace the whole map.
        Merge(*it, std::move(v));
      }
    }
    return;
  }
  into = std::move(from);
}

bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so ".5" and "1." pass while "." and
  // "-" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace vozava::cli
