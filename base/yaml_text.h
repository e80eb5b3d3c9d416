// Block-style YAML text of an output tree with four blanks per level, laid out as Go's
// gopkg.in/yaml.v3 encoder writes it (operators compare it with other CRI tools' output).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/out_node.h"

namespace vozava {

// How map keys are written: as given, or in lower case (the field names of Go structs).
enum class YAMLKeys { AsGiven, LowerCase };

// The YAML document of `node`, ending with a line break. A list without items is written as
// [], also an absent one; numbers and times are written plain.
std::string YAMLText(const OutNode& node, YAMLKeys keys = YAMLKeys::AsGiven);

// Says whether the mapping entry at a path (the keys from the top, as given) is written
// commented out.
using YAMLCommented = std::function<bool(const std::vector<std::string>& path)>;
// The same, with the entries `commented` picks written commented out: "# " in front of the
// first non-blank of each of their lines, so that removing it gives the entry back.
std::string YAMLText(const OutNode& node, YAMLKeys keys, const YAMLCommented& commented);

// One text as a YAML scalar: plain when it reads back as the same text, else single-quoted,
// or double-quoted when it would read back as another type or holds special characters.
std::string YAMLScalar(std::string_view s);

}  // namespace vozava
