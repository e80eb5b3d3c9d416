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

inline mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls `done` every millisecond for at most `limit`; true once it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using LogCapture = vozava::testing::LogCapture;

// Replays kubelet's atomic writer (pkg/volume/util/atomic_writer.go) on a volume directory:
// payload in a dated directory, "..data_tmp" -> dated dir renamed onto "..data", visible links
// "key -> ..data/key", links of dropped keys removed, the old dated directory removed.
class AtomicWriter {
 public:
  explicit AtomicWriter(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  void Write(const std::map<std::string, std::string>& payload, const std::string& dated) {
    fs::path ts = dir_ / dated;
    fs::create_directory(ts);
    for (const auto& [k, v] : payload) WriteFile(ts / k, v);
    fs::create_directory_symlink(dated, dir_ / "..data_tmp");
    fs::rename(dir_ / "..data_tmp", dir_ / "..data");
    for (const auto& [k, v] : payload) {
      if (!fs::is_symlink(dir_ / k)) fs::create_symlink(fs::path("..data") / k, dir_ / k);
    }
    for (const auto& [k, v] : current_) {
      if (!payload.contains(k)) fs::remove(dir_ / k);
    }
    if (!old_dated_.empty()) fs::remove_all(dir_ / old_dated_);
    old_dated_ = dated;
    current_ = payload;
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string old_dated_;
  std::map<std::string, std::string> current_;
};

}  // namespace vozava::persistence::test
