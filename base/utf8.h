// UTF-8 as the rest of the code reads it: one strict decoder (Go's rules: an overlong form, a
// surrogate, a code point beyond U+10FFFF or a truncated sequence is one invalid byte), and the
// character properties that quoting and tables need, from utf8proc's Unicode data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vozava::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded rune and its length in bytes.
struct Rune {
  char32_t r;
  size_t width;
};

// The rune at the start of `s` (not empty): an invalid or truncated sequence gives
// {kRuneError, 1}, as Go's utf8.DecodeRuneInString does.
Rune DecodeRune(std::string_view s);
// Appends the encoding of `r`; a surrogate or a value beyond U+10FFFF appends kRuneError, as
// Go's utf8.AppendRune does.
void Append(std::string& out, char32_t r);
// Number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);
// Columns the rune takes on a terminal: 0 for control and combining characters, 2 for wide
// and full-width ones, else 1.
int Width(char32_t r);

}  // namespace vozava::utf8
