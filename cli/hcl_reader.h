// HCL configuration files (.hcl, .tfvars).
#pragma once

#include <string_view>

#include "base/error.h"
#include "cli/conf.h"

namespace vozava::cli {

// HCL: key = value with strings, numbers, booleans, lists and objects; blocks
// "name { ... }" and "name "label" { ... }"; #, // and /* */ comments.
[[nodiscard]] Result<Json> ParseHCLConfig(std::string_view text);

}  // namespace vozava::cli
