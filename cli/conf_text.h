// What the configuration readers share: the bounds of a file, blanks, lines, hexadecimal
// digits, and the deep merge of repeated keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/conf.h"

namespace vozava::cli {

// Bounds of a configuration file. The daemon reads it as root at start-up from a path others
// may have written; within these bounds reading takes little memory and stack.
// The file's size in bytes.
inline constexpr size_t kMaxConfigBytes = 1 << 20;
// How deeply maps and lists may nest (the file's top-level map is level 1).
inline constexpr int kMaxConfigDepth = 64;
// How many values a YAML file may stand for once its aliases are expanded.
inline constexpr size_t kMaxConfigValues = 100000;

// "nesting deeper than 64 levels": the refusal of a value past kMaxConfigDepth.
std::string TooDeepText();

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
