// Go's duration notation, as operators write it in options and configuration files.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace vozava::gotext {

// Parses Go duration notation: "300ms", "1h2m3.5s", "-1.5h", ".5s", "0"; units ns, us, µs, μs,
// ms, s, m, h. Errors read as Go's: time: invalid duration "x".
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Prints a duration as Go's Duration.String(): "1h2m3.5s", "1m0s", "1.5µs", "0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vozava::gotext
