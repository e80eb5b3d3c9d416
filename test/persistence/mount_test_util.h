// Helpers of the mount manager tests: files on disk, a capture of the process log, bounded waits
// and a replay of kubelet's atomic writer for ConfigMap/Secret volumes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/log.h"
#include "test/support/log_capture.h"
#include "test/support/wait.h"

namespace vozava::persistence::test {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

// The file's content, or "<missing>" when it cannot be read.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Entry names of a directory (sorted), links not followed.
inline std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The regular files of a directory with their content; other entries map to "<not a file>".
inline std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] =
        e.is_regular_file() && !e.is_symlink() ? ReadFile(e.path()) : "<not a file>";
  }
  return out;
}

// Every regular file below a directory by its relative path; links and other entries map to
// "<not a file>", directories are walked (links are not followed).
inline std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Entries may go while the tree is read: nothing here throws.
    std::error_code entry_ec;
    bool link = it->is_symlink(entry_ec);
    if (it->is_directory(entry_ec) && !link) continue;
    out[it->path().lexically_relative(dir).string()] =
        it->is_regular_file(entry_ec) && !link ? ReadFile(it->path()) : "<not a file>";
  }
  return out;
}

inline mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls `done` every millisecond for at most `limit`; true once it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return vozava::testing::WaitUntil(done, limit, std::chrono::milliseconds(1));
}

using LogCapture = vozava::testing::LogCapture;

// Replays kubelet's atomic writer (pkg/volume/util/atomic_writer.go) on a volume directory:
// payload in a dated directory, "..data_tmp" -> dated dir renamed onto "..data", visible links
// "key -> ..data/key", links of dropped keys removed, the old dated directory removed.
class AtomicWriter {
 public:
  explicit AtomicWriter(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  // Keys may be nested paths ("tls/cert.pem"): the visible entry is then a link to the
  // directory "..data/tls".
  void Write(const std::map<std::string, std::string>& payload, const std::string& dated) {
    Stage(payload, dated);
    Swap();
    Finish();
  }

  // The three steps of Write, for tests that act between them: the payload in its dated
  // directory; "..data" moved onto it; visible links added and dropped, old payload removed.
  void Stage(const std::map<std::string, std::string>& payload, const std::string& dated) {
    fs::path ts = dir_ / dated;
    fs::create_directory(ts);
    for (const auto& [k, v] : payload) {
      fs::create_directories((ts / k).parent_path());
      WriteFile(ts / k, v);
    }
    next_dated_ = dated;
    next_ = payload;
  }
  void Swap() {
    fs::create_directory_symlink(next_dated_, dir_ / "..data_tmp");
    fs::rename(dir_ / "..data_tmp", dir_ / "..data");
  }
  void Finish() {
    std::set<std::string> visible = Visible(next_);
    for (const auto& e : visible) {
      if (!fs::is_symlink(dir_ / e)) fs::create_symlink(fs::path("..data") / e, dir_ / e);
    }
    for (const auto& e : Visible(current_)) {
      if (!visible.contains(e)) fs::remove(dir_ / e);
    }
    if (!old_dated_.empty()) fs::remove_all(dir_ / old_dated_);
    old_dated_ = next_dated_;
    current_ = next_;
  }

  const fs::path& dir() const { return dir_; }

 private:
  static std::set<std::string> Visible(const std::map<std::string, std::string>& payload) {
    std::set<std::string> out;
    for (const auto& [k, v] : payload) out.insert(k.substr(0, k.find('/')));
    return out;
  }

  fs::path dir_;
  std::string old_dated_, next_dated_;
  std::map<std::string, std::string> current_, next_;
};

}  // namespace vozava::persistence::test
