// Snapshots of directory trees by lstat, and a search for a marker in file contents.
#include "test/fuzz/tree_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

namespace vozava::testing {

namespace fs = std::filesystem;

namespace {

EntryState StateOf(const fs::path& path) {
  EntryState e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return e;
  e.kind = S_ISDIR(st.st_mode)    ? 'd'
           : S_ISREG(st.st_mode)  ? 'f'
           : S_ISLNK(st.st_mode)  ? 'l'
           : S_ISFIFO(st.st_mode) ? 'p'
           : S_ISSOCK(st.st_mode) ? 's'
                                  : '?';
  e.size = e.kind == 'd' ? 0 : static_cast<uintmax_t>(st.st_size);
  e.mode = st.st_mode & 07777;
  e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (e.kind == 'l') {
    std::error_code ec;
    e.link = fs::read_symlink(path, ec).string();
  }
  return e;
}

std::string Describe(const EntryState& e) {
  return fmt::format("{} size {} mode {:04o} mtime {}{}", e.kind, e.size, e.mode, e.mtime_ns,
                     e.link.empty() ? "" : " -> " + e.link);
}

}  // namespace

TreeSnapshot SnapshotTree(const fs::path& root, const std::vector<std::string>& excluded) {
  const std::set<std::string> skip(excluded.begin(), excluded.end());
  TreeSnapshot out;
  out["."] = StateOf(root);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (skip.contains(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = StateOf(it->path());
  }
  return out;
}

std::vector<std::string> CompareSnapshots(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::vector<std::string> diffs;
  for (const auto& [path, was] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      diffs.push_back(fmt::format("vanished: {} (was {})", path, Describe(was)));
    } else if (!(it->second == was)) {
      diffs.push_back(
          fmt::format("changed: {} (was {}, now {})", path, Describe(was), Describe(it->second)));
    }
  }
  for (const auto& [path, now] : after) {
    if (!before.contains(path))
      diffs.push_back(fmt::format("appeared: {} ({})", path, Describe(now)));
  }
  return diffs;
}

std::vector<std::string> FilesHolding(const fs::path& dir, std::string_view marker) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Read in blocks, keeping the marker's length of overlap between them.
    std::string carry;
    std::string block(1 << 16, '\0');
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      std::string window = carry + block.substr(0, static_cast<size_t>(in.gcount()));
      if (window.find(marker) != std::string::npos) {
        found.push_back(it->path().string());
        break;
      }
      const size_t keep = std::min(window.size(), marker.size());
      carry = window.substr(window.size() - keep);
    }
  }
  return found;
}

}  // namespace vozava::testing
