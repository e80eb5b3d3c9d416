// Runs the real vozava binary as a subprocess in front of an effective runtime (the test
// runtime, or a real containerd) and talks CRI to it over its unix socket, as kubelet does.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "runtime/v1/api.grpc.pb.h"
#include "runtime/v1alpha2/api.grpc.pb.h"
#include "test/support/process.h"

namespace vozava::testing {

// One parsed key=value log line of the daemon.
struct LogLine {
  std::map<std::string, std::string> fields;  // time, level, msg and the entry's fields
  std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
  std::string raw;
};

// Parses the key=value form (Go-quoted values unquoted).
std::vector<LogLine> ParseLogLines(const std::string& text);

struct DaemonOptions {
  std::string remote_runtime = {};  // endpoint of the effective runtime
  std::string remote_image = {};    // empty: same as remote_runtime
  std::vector<std::string> extra_args = {};
  std::string log_level = "trace";
  // Directories shared across restarts; default: inside the fixture's own temp dir.
  std::optional<std::filesystem::path> state_dir = {};
  // Variables added to (or replacing in) the daemon's environment (see ProcessOptions::env).
  std::vector<std::pair<std::string, std::string>> env = {};
  // How the daemon follows the effective runtime. By default only its start-up poll runs, so
  // that tests counting the calls kubelet's requests cause see no background calls; tests of
  // the follower set these.
  std::string follow_interval = "1h";
  bool follow_events = false;
  // The program to run; empty: this build's (VozavaBinary). Benchmarks compare builds.
  std::filesystem::path binary = {};
  // A socket listening at socket(), handed to the daemon as systemd's socket activation does.
  // -1: the daemon binds its own.
  int listen_fd = -1;
};

class Daemon {
 public:
  // Starts vozava and waits until its socket answers; fails with the daemon's log otherwise.
  static Result<std::unique_ptr<Daemon>> Start(DaemonOptions options);
  ~Daemon();

  const std::filesystem::path& state_dir() const { return state_dir_; }
  std::filesystem::path socket() const { return state_dir_ / "vozava.sock"; }
  std::string endpoint() const { return "unix://" + socket().string(); }
  std::filesystem::path store_dir() const { return state_dir_ / "store"; }
  std::filesystem::path mounts_dir() const { return state_dir_ / "mounts"; }
  std::filesystem::path kubelet_root() const { return state_dir_ / "kubelet"; }

  Process& process() { return *process_; }
  std::string Log() const { return process_->Stderr(); }
  std::vector<LogLine> Lines() const { return ParseLogLines(Log()); }
  // Log lines whose msg equals `msg`.
  std::vector<LogLine> LinesWithMsg(const std::string& msg) const;

  std::unique_ptr<runtime::v1::RuntimeService::Stub> RuntimeV1() const;
  std::unique_ptr<runtime::v1::ImageService::Stub> ImageV1() const;
  std::unique_ptr<runtime::v1alpha2::RuntimeService::Stub> RuntimeV1alpha2() const;
  std::unique_ptr<runtime::v1alpha2::ImageService::Stub> ImageV1alpha2() const;
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // Stops the daemon with SIGTERM and returns its exit status.
  std::optional<ExitStatus> Stop();

 private:
  Daemon() = default;
  std::optional<TempDir> own_dir_;
  std::filesystem::path state_dir_;
  std::optional<Process> process_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The arguments vozava needs for a state dir and runtime (exposed for start-up tests that
// run the binary themselves).
std::vector<std::string> DaemonArgs(const std::filesystem::path& state_dir,
                                    const DaemonOptions& options);

// Runs vozava in a fresh state dir until it ends by itself (a failed start-up); returns its
// exit status and log.
std::pair<ExitStatus, std::string> RunDaemonToEnd(const DaemonOptions& options);

// The vozava binary of this build.
std::filesystem::path VozavaBinary();

// A client context with kubelet's default deadline.
std::unique_ptr<grpc::ClientContext> KubeletContext(
    std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace vozava::testing
