// Text helpers the configuration readers share: blanks, lines, hexadecimal digits, and the
// deep merge of repeated keys.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/conf.h"

namespace vozava::cli {

// A blank within a line (space, tab, form feed, carriage return, vertical tab).
bool IsBlank(char c);
// s without leading and trailing blanks and line breaks.
std::string_view TrimView(std::string_view s);
// The lines of text, split at "\n", a trailing "\r" removed from each.
std::vector<std::string_view> Lines(std::string_view text);
// The value of hexadecimal digits; nullopt when empty or any other character is there.
std::optional<char32_t> ParseHex(std::string_view s);
// A decimal number: an optional sign, digits with an optional fraction (one digit at least),
// an optional exponent ("1", "1.5", "-2e3", ".5").
bool LooksLikeFloat(std::string_view s);
// Deep merge of objects; anything else in `from` replaces what `into` holds.
void Merge(Json& into, Json from);

}  // namespace vozava::cli
