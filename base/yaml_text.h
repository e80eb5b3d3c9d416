// Block-style YAML text of an output tree with four blanks per level, laid out as Go's
// gopkg.in/yaml.v3 encoder writes it (operators compare it with other CRI tools' output).
#pragma once

#include <string>
#include <string_view>

#include "base/out_node.h"

namespace vozava {

// How map keys are written: as given, or in lower case (the field names of Go structs).
enum class YAMLKeys { AsGiven, LowerCase };

// The YAML document of `node`, ending with a line break. A list without items is written as
// [], also an absent one; numbers and times are written plain.
std::string YAMLText(const OutNode& node, YAMLKeys keys = YAMLKeys::AsGiven);

// One text as a YAML scalar: plain when it reads back as the same text, else single-quoted,
// or double-quoted when it would read back as another type or holds special characters.
std::string YAMLScalar(std::string_view s);

}  // namespace vozava
