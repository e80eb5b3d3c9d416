// Block-style YAML text of an output tree with four blanks per level, laid out as Go's
// gopkg.in/yaml.v3 encoder writes it (operators compare it with other CRI tools' output).
#pragma once

#include <string>
#include <string_view>

#include "cmd/shimctl/out_node.h"

namespace vozava::shimctl {

// The YAML document of `node`, ending with a line break. Map keys are written in lower case;
// a list without items is written as [], also an absent one.
std::string YAMLText(const OutNode& node);

// One text as a YAML scalar: plain when it reads back as the same text, else single-quoted,
// or double-quoted when it would read back as another type or holds special characters.
std::string YAMLScalar(std::string_view s);

}  // namespace vozava::shimctl
