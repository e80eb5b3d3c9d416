// Runs the real vozava binary for integration tests.
#include "test/integration/daemon_fixture.h"

#include <sys/stat.h>

#include <csignal>

#include <thread>

#include <gtest/gtest.h>

#include "test/support/test_runtime.h"

namespace vozava::testing {

// Starts the vozava binary as a child process on a state directory, waits until its unix socket
// accepts a gRPC connection, and hands out stubs that share that one channel. Its arguments are
// built in one place, both for a daemon that keeps running and for a run expected to end by
// itself. The process's stderr serves as the log and is parsed from key=value text on request.
// Stubs and log need a successful start first, and destroying the object kills the process.
std::vector<LogLine> ParseLogLines(const std::string& text) {
  std::vector<LogLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    LogLine parsed;
    parsed.raw = std::string(line);
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t eq = line.find('=', i);
      // Text with no further '=' ends the line. A line without a single pair has no fields and is
      // left out of the result.
      if (eq == std::string_view::npos) break;
      std::string key(line.substr(i, eq - i));
      i = eq + 1;
      std::string value;
      if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
          // A backslash makes n a newline and t a tab, and other characters stand for themselves:
          // "a \"b\"\n" in the log becomes a "b" and a newline.
          if (line[i] == '\\' && i + 1 < line.size()) {
            char c = line[i + 1];
            value += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            i += 2;
          } else {
            value += line[i++];
          }
        }
        // Steps over the closing quote. If the quote was not closed, i ends up beyond the line,
        // which the loop condition handles.
        ++i;
      } else {
        size_t sp = line.find(' ', i);
        if (sp == std::string_view::npos) sp = line.size();
        value = std::string(line.substr(i, sp - i));
        i = sp;
      }
      parsed.fields[key] = value;
    }
    if (!parsed.fields.empty()) lines.push_back(std::move(parsed));
    pos = end + 1;
  }
  return lines;
}

std::filesystem::path VozavaBinary() {
  return VOZAVA_BINARY;
}

std::pair<ExitStatus, std::string> RunDaemonToEnd(const DaemonOptions& options) {
  TempDir dir("vozava-startup");
  auto proc = Process::Start(VozavaBinary(), {.args = DaemonArgs(dir.path(), options)});
  EXPECT_TRUE(proc) << proc.error().text();
  // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
  // recorded above and the return is explicit.
  if (!proc) return {ExitStatus{}, ""};
  auto status = proc->Wait(std::chrono::seconds(30));
  EXPECT_TRUE(status);
  return {status.value_or(ExitStatus{}), proc->Stderr()};
}

std::vector<std::string> DaemonArgs(const std::filesystem::path& dir,
                                    const DaemonOptions& options) {
  std::vector<std::string> args = {
      "--socket",
      "unix://" + (dir / "vozava.sock").string(),
      "--remote-runtime",
      options.remote_runtime,
      "--remote-image",
      options.remote_image,
      "--store",
      (dir / "store").string(),
      "--mounts",
      (dir / "mounts").string(),
      "--kubelet-root",
      (dir / "kubelet").string(),
      "--log-level",
      options.log_level,
      "--log-format",
      "keyvalue",
      "--follow-interval",
      options.follow_interval,
      options.follow_events ? "--follow-events=true" : "--follow-events=false",
  };
  // The caller's arguments come after the fixture's own.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options) {
  std::unique_ptr<Daemon> d(new Daemon());
  // A directory from the caller outlives this object, so a later daemon can be started on the same
  // store; otherwise the daemon owns a temporary one.
  if (options.state_dir) {
    d->state_dir_ = *options.state_dir;
  } else {
    d->own_dir_.emplace("vozava-daemon");
    d->state_dir_ = d->own_dir_->path();
  }
  std::filesystem::create_directories(d->state_dir_ / "kubelet");
  auto proc = Process::Start(options.binary.empty() ? VozavaBinary() : options.binary,
                             {.args = DaemonArgs(d->state_dir_, options),
                              .env = options.env,
                              .listen_fd = options.listen_fd});
  if (!proc) return Fail(proc.error());
  d->process_.emplace(std::move(*proc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    // The socket file alone proves little, since an earlier daemon on the same state directory may
    // have left one. The start counts only once a connection succeeds.
    if (stat(d->socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      d->channel_ = UnixChannel(d->endpoint());
      if (d->channel_->WaitForConnected(std::chrono::system_clock::now() +
                                        std::chrono::seconds(5))) {
        return d;
      }
    }
    // A daemon that has exited will not open its socket any more, so its log is reported at once
    // instead of after 30 seconds.
    if (!d->process_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Errorf("vozava did not start serving; its log:\n{}", d->Log()));
}

Daemon::~Daemon() {
  // There is no process if the launch itself failed. This is no orderly shutdown; a test that
  // wants one calls Stop first.
  if (process_) process_->Kill();
}

std::vector<LogLine> Daemon::LinesWithMsg(const std::string& msg) const {
  std::vector<LogLine> out;
  // Lines() builds a fresh vector on each call, so its entries can be moved out.
  for (auto& l : Lines()) {
    if (l.Get("msg") == msg) out.push_back(std::move(l));
  }
  return out;
}

std::unique_ptr<runtime::v1::RuntimeService::Stub> Daemon::RuntimeV1() const {
  return runtime::v1::RuntimeService::NewStub(channel_);
}
std::unique_ptr<runtime::v1::ImageService::Stub> Daemon::ImageV1() const {
  return runtime::v1::ImageService::NewStub(channel_);
}
std::unique_ptr<runtime::v1alpha2::RuntimeService::Stub> Daemon::RuntimeV1alpha2() const {
  return runtime::v1alpha2::RuntimeService::NewStub(channel_);
}
std::unique_ptr<runtime::v1alpha2::ImageService::Stub> Daemon::ImageV1alpha2() const {
  return runtime::v1alpha2::ImageService::NewStub(channel_);
}

std::optional<ExitStatus> Daemon::Stop() {
  process_->Signal(SIGTERM);
  return process_->Wait(std::chrono::seconds(20));
}

std::unique_ptr<grpc::ClientContext> KubeletContext(std::chrono::milliseconds deadline) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time that starts running here, so a context is made right before
  // its call. gRPC allows one call per context.
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

}  // namespace vozava::testing
