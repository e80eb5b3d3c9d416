// Indented JSON text of an output tree, as operators' tools print it: two blanks per level,
// "key": value, [] and {} for empty containers, <, > and & escaped.
#pragma once

#include <string>

#include "cmd/shimctl/out_node.h"

namespace vozava::shimctl {

// The JSON text of `node`, without a final line break.
std::string JSONText(const OutNode& node);

}  // namespace vozava::shimctl
