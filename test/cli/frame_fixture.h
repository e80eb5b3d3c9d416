// Helpers for the frame's tests: a private temp dir, captured output descriptors and a test
// program built on its own Frame (own logger, injected environment and search roots).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace vozava::cli::testing {

// A directory made with mkdtemp under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vozava-cli-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its directories.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// An anonymous in-memory file standing in for stdout or stderr.
class Capture {
 public:
  Capture() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  ~Capture() { ::close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

// A program on its own Frame: root "prog" (common name "vozava" unless given) with a
// persistent option `socket` (default "default-socket"); its run action records what the
// registry holds for the keys in `watch`.
class TestProgram {
 public:
  struct Options {
    std::string type = "service";
    std::string use = "vozava";
    std::string common_name = "vozava";
    std::string key_delimiter;
    std::vector<std::string> replacer_pairs;
  };

  static Options Tool() {
    Options o;
    o.type = "tool";
    return o;
  }

  TestProgram() : TestProgram(Options{}) {}
  explicit TestProgram(const Options& o) {
    // `config show` writes into $TMPDIR: keep it inside the program's own directory.
    env["TMPDIR"] = dir.path().string();
    FrameOptions fo;
    fo.type = o.type;
    fo.primary = o.type == "service";
    fo.logger = &logger_;
    fo.key_delimiter = o.key_delimiter;
    fo.replacer_pairs = o.replacer_pairs;
    fo.common_name = o.common_name;
    fo.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    fo.home_dir = home();
    fo.etc_dir = etc();
    fo.out_fd = out.fd();
    fo.err_fd = err.fd();
    fo.handle_signals = false;
    frame_ = std::make_unique<Frame>(std::move(fo));
    root().SetUse(o.use);
    root().SetShort("a test program");
    root().PersistentFlags().String("socket", "s", "default-socket", "Where to listen.");
    root().SetRunE([this](Command&, const Args& args) -> Result<void> {
      ran = true;
      run_args = args;
      for (const auto& k : watch) seen[k] = config().GetString(k);
      if (run_hook) return run_hook();
      return {};
    });
  }

  Frame& frame() { return *frame_; }
  Command& root() { return frame_->root(); }
  Registry& config() { return frame_->config(); }
  log::Logger& logger() { return logger_; }
  std::string home() const { return dir / "home"; }
  std::string etc() const { return dir / "etc"; }

  Result<void> Execute(const std::vector<std::string>& args) { return frame_->Execute(args); }

  TempDir dir;
  Capture out;
  Capture err;
  std::map<std::string, std::string> env;
  std::vector<std::string> watch = {"socket"};
  std::map<std::string, std::string> seen;
  bool ran = false;
  Args run_args;
  std::function<Result<void>()> run_hook;

 private:
  log::Logger logger_;
  std::unique_ptr<Frame> frame_;
};

}  // namespace vozava::cli::testing
