// Reading a whole file: one loop for every place that needs a file's content at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vozava {

// The whole content of the file at `path`; errors read "open <path>: <cause>" or
// "read <path>: <cause>".
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);
// Everything left to read from `fd` (interrupted reads are retried); `path` names the file in
// errors ("read <path>: <cause>").
[[nodiscard]] Result<std::string> ReadToEnd(int fd, std::string_view path);

}  // namespace vozava
