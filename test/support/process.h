// Test helpers for running our programs as subprocesses: a private temp dir per test or process,
// captured stdout/stderr readable while the child runs, signals, waiting with a timeout, and a
// guaranteed kill-and-reap so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vozava::testing {

// A fresh directory made with mkdtemp under $TMPDIR (or /tmp), removed with all its contents on
// destruction. Anything still mounted below it is detached first, and the removal never descends
// into another file system, so a test can never make it delete files outside the directory.
class TempDir {
 public:
  // Aborts the test program when no directory can be made (nothing sensible can follow). The
  // directory is made in $TMPDIR (default /tmp), or in `base` when that is given.
  explicit TempDir(std::string_view prefix = "vozava-test");
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Removes the directory now; later calls and the destructor do nothing.
  [[nodiscard]] Result<void> Remove();

 private:
  std::filesystem::path path_;
};

// Detaches every mount below `dir` (deepest first) and removes `dir` recursively without crossing
// into other file systems; directories without write permission are made writable first.
// A missing `dir` is success.
[[nodiscard]] Result<void> RemoveTree(const std::filesystem::path& dir);

// Mount points at or below `dir`, from /proc/self/mountinfo (deepest first).
std::vector<std::filesystem::path> MountsBelow(const std::filesystem::path& dir);

// Where the programs were built and where the sources are: $VOZAVA_BUILD_DIR / $VOZAVA_SOURCE_DIR
// (ctest sets both), else the directories this library was configured with.
std::filesystem::path BuildDir();
std::filesystem::path SourceDir();

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit status when it exited normally, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool exited() const { return signal == 0; }
  // True when the child exited normally with `expected`.
  bool Is(int expected) const { return signal == 0 && code == expected; }
  std::string ToString() const;
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

struct ProcessOptions {
  // Arguments after the program name.
  std::vector<std::string> args = {};
  // Variables added to (or replacing in) the inherited environment. By default the child also
  // gets TMPDIR and HOME inside its own directory, so it never reads a user's configuration;
  // a pair given here wins.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Names removed from the inherited environment.
  std::vector<std::string> unset_env = {};
  // Working directory; default: the child's own directory.
  std::optional<std::filesystem::path> cwd = {};
  // A listening socket handed to the child as systemd's socket activation does: as descriptor
  // 3, with LISTEN_FDS=1 and LISTEN_PID set to the child's process ID. -1: none.
  int listen_fd = -1;
};

// A running child program. The child gets its own process group and is killed (SIGKILL to the
// whole group) and reaped when the object is destroyed, also when the test fails early; it is
// also killed if the test program dies (parent-death signal, which Linux ties to the thread that
// started the child: start children from a thread that outlives them, such as the test's own).
// stdin is /dev/null; stdout and stderr go to the files `stdout` and `stderr` in the child's own
// directory.
//
// Not thread-safe: one thread owns a Process (reading the captured output from another thread
// is fine).
class Process {
 public:
  using Duration = std::chrono::milliseconds;

  // Starts `program` (a path, or a bare name looked up in PATH). Fails when the program cannot be
  // executed (the exec error is reported, not an exit status of 127).
  [[nodiscard]] static Result<Process> Start(const std::filesystem::path& program,
                                             ProcessOptions options = {});

  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The child's own temp dir (its cwd by default; removed with the Process).
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path stdout_path() const { return dir_ / "stdout"; }
  std::filesystem::path stderr_path() const { return dir_ / "stderr"; }

  // Everything the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Polls the captured stream until it contains `text`. False on timeout, or as soon as the child
  // has ended without writing it.
  bool WaitForStderr(std::string_view text, Duration timeout);
  bool WaitForStdout(std::string_view text, Duration timeout);
  // The daemon logs to stderr: the same as WaitForStderr.
  bool WaitForLog(std::string_view text, Duration timeout) { return WaitForStderr(text, timeout); }

  // Sends `sig` to the child (not its group). False when the child is already reaped.
  bool Signal(int sig);
  // Sends `sig` to the child's whole process group.
  bool SignalGroup(int sig);

  // True while the child has not ended (a child that ended is reaped by this call).
  bool Running();

  // Waits for the child to end. nullopt when it is still running after `timeout`. Once it has
  // ended, whatever else is left in its process group is killed, and later calls return the
  // same status.
  std::optional<ExitStatus> Wait(Duration timeout);

  // SIGKILL to the group, then reap. Returns the status (a signal status, unless it had ended).
  ExitStatus Kill();

 private:
  Process(pid_t pid, TempDir dir) : pid_(pid), dir_(std::move(dir)) {}
  bool WaitForText(const std::filesystem::path& file, std::string_view text, Duration timeout);
  // Reaps the child if it has ended (kills leftovers in its group first). True once reaped.
  bool TryReap();
  void KillAndReap();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  TempDir dir_;
};

// What a finished run produced.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `program` to completion: starts it, waits up to `timeout` (then kills it and fails), and
// returns its status and captured output.
[[nodiscard]] Result<RunResult> RunProgram(const std::filesystem::path& program,
                                           ProcessOptions options, Process::Duration timeout);

// RunProgram for tests: a program that cannot be started or does not end within `timeout`
// is a test failure (and gives an empty result).
RunResult RunToEnd(const std::filesystem::path& program, ProcessOptions options,
                   Process::Duration timeout = std::chrono::seconds(30));

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace vozava::testing
