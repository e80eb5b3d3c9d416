// What a directory tree looks like on disk, for telling whether a process touched anything in
// it: every entry's kind, size, permission bits, modification time and link target, taken
// without following links and without reading contents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vozava::testing {

struct EntryState {
  char kind = '?';  // d directory, f file, l link, p fifo, s socket, ? other
  uintmax_t size = 0;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  std::string link;  // a link's target

  bool operator==(const EntryState&) const = default;
};

// Entries by their path relative to the snapshot's root ("." is the root itself).
using TreeSnapshot = std::map<std::string, EntryState>;

// The entries below `root`, leaving out `excluded` (paths relative to `root`, with everything
// below them).
TreeSnapshot SnapshotTree(const std::filesystem::path& root,
                          const std::vector<std::string>& excluded = {});

// One line per entry that appeared, vanished or changed from `before` to `after`.
std::vector<std::string> CompareSnapshots(const TreeSnapshot& before, const TreeSnapshot& after);

// Regular files below `dir` whose content holds `marker` (links are not followed).
std::vector<std::string> FilesHolding(const std::filesystem::path& dir, std::string_view marker);

}  // namespace vozava::testing
