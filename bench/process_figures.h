// What a benchmark reads of a running process (the daemon) from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/read_file.h"

namespace vozava::bench {

// User plus system CPU time of a process so far; 0 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  const auto stat = ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  if (!stat || stat->rfind(')') == std::string::npos) return 0;
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident set of a process in MiB; 0 when it cannot be read.
inline double RssMiB(pid_t pid) {
  const auto text = ReadWholeFile(fmt::format("/proc/{}/status", pid));
  if (!text) return 0;
  std::istringstream status(*text);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

}  // namespace vozava::bench
