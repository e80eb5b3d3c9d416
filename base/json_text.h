// Indented JSON text of an output tree, as Go's encoding/json MarshalIndent with two blanks
// writes it: "key": value, [] and {} for empty containers, <, > and & escaped.
#pragma once

#include <string>

#include "base/out_node.h"

namespace vozava {

// The JSON text of `node`, without a final line break.
std::string JSONText(const OutNode& node);

}  // namespace vozava
