// The short backslash escapes of C's notation (\a \b \t \n \v \f \r \" \\), which the text
// formats we read and write (Go's %q, JSON, YAML, HCL, properties, dotenv) each use a part of.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vozava {
namespace escape_detail {
// The characters that have a short escape, and at the same position the letter of each.
inline constexpr std::string_view kEscapable = "\a\b\t\n\v\f\r\"\\";
inline constexpr std::string_view kLetters = "abtnvfr\"\\";
}  // namespace escape_detail

// Appends the short escape of `c` when `c` is one of `escaped` and has one; otherwise appends
// nothing and returns false.
inline bool AppendShortEscape(std::string& out, char c, std::string_view escaped) {
  using escape_detail::kEscapable, escape_detail::kLetters;
  const size_t at = kEscapable.find(c);
  if (c == '\0' || at == std::string_view::npos || escaped.find(c) == std::string_view::npos) {
    return false;
  }
  out += '\\';
  out += kLetters[at];
  return true;
}

// The character a short escape stands for, when `letter` (the character after the backslash)
// is one of `letters` and names one: 'n' gives '\n', '"' gives '"'.
inline std::optional<char> ShortUnescape(char letter, std::string_view letters) {
  using escape_detail::kEscapable, escape_detail::kLetters;
  const size_t at = kLetters.find(letter);
  if (letter == '\0' || at == std::string_view::npos ||
      letters.find(letter) == std::string_view::npos) {
    return std::nullopt;
  }
  return kEscapable[at];
}

}  // namespace vozava
