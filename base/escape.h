// The short backslash escapes of C's notation (\a \b \t \n \v \f \r \" \\), which the text
// formats we read and write (Go's %q, JSON, YAML, HCL, properties, dotenv) each use a part of.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vozava {

// Appends the short escape of `c` when `c` is one of `escaped` and has one; otherwise appends
// nothing and returns false.
inline bool AppendShortEscape(std::string& out, char c, std::string_view escaped) {
  constexpr std::string_view kFrom = "\a\b\t\n\v\f\r\"\\";
  constexpr std::string_view kTo = "abtnvfr\"\\";
  const size_t at = kFrom.find(c);
  if (c == '\0' || at == std::string_view::npos || escaped.find(c) == std::string_view::npos) {
    return false;
  }
  out += '\\';
  out += kTo[at];
  return true;
}

// The character a short escape stands for, when `letter` (the character after the backslash)
// is one of `letters` and names one: 'n' gives '\n', '"' gives '"'.
inline std::optional<char> ShortUnescape(char letter, std::string_view letters) {
  constexpr std::string_view kTo = "\a\b\t\n\v\f\r\"\\";
  constexpr std::string_view kFrom = "abtnvfr\"\\";
  const size_t at = kFrom.find(letter);
  if (letter == '\0' || at == std::string_view::npos ||
      letters.find(letter) == std::string_view::npos) {
    return std::nullopt;
  }
  return kTo[at];
}

}  // namespace vozava
