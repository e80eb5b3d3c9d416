// Reading a whole file: one loop for every place that needs a file's content at once.
#pragma once

#include <cstddef>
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

// The content of the regular file at `path` (a symbolic link to one is followed), for files
// that others may have put in place: a FIFO, a device or a directory is refused at once
// without blocking, and a file of more than `max_bytes` is refused after reading at most
// max_bytes + 1 bytes. The refusals name the file and, for the size, the limit.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace vozava
