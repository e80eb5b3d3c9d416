// The daemon's start-up against what it finds at its socket path and at the runtime's endpoint:
// foreign files, stale and served sockets, over-long paths, a runtime that never answers, and
// the forms of `remote-timeout`.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;

// A unix socket bound at `path`; listening when `listen_too`, else closed at once (a stale
// socket file nobody accepts on). Returns the fd, or -1 when closed.
int BindUnix(const fs::path& path, bool listen_too) {
  // SOCK_CLOEXEC keeps the descriptor out of the vozava processes the tests spawn, so closing it
  // in the test really ends the socket. A returned fd is a plain int that the caller must close.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // At most 107 bytes are copied into the zeroed struct, so the path stays NUL-terminated.
  path.string().copy(sa.sun_path, sizeof(sa.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0) << path;
  if (listen_too) {
    EXPECT_EQ(listen(fd, 16), 0);
    return fd;
  }
  // Closing does not unlink, so the socket file stays on disk and a connect to it is refused; that
  // is what makes it stale.
  close(fd);
  return -1;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs vozava on `state_dir` until it ends by itself.
std::pair<ExitStatus, std::string> RunToEnd(const fs::path& state_dir, const DaemonOptions& o) {
  auto proc = Process::Start(VozavaBinary(), {.args = DaemonArgs(state_dir, o), .env = o.env});
  EXPECT_TRUE(proc) << proc.error().text();
  // EXPECT_TRUE only records the failure and goes on, and ASSERT cannot be used in a function that
  // returns a value, so this return keeps a failed start from being dereferenced below.
  if (!proc) return {ExitStatus{}, ""};
  // A daemon that never ends fails the test after 60 seconds; the caller then gets a default
  // status along with what was logged so far.
  auto status = proc->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(status) << proc->Stderr();
  return {status.value_or(ExitStatus{}), proc->Stderr()};
}

// The entries of the state dir that the daemon's socket staging could leave behind.
std::vector<std::string> StagingLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The socket itself, "vozava.sock", has no leading dot and so is not counted. Subdirectories
    // are not searched.
    if (e.path().filename().string().starts_with(".v")) out.push_back(e.path().string());
  }
  return out;
}

// gtest builds a new fixture object for each test, so no runtime is shared between tests. A failed
// start in SetUp skips the test body.
class SocketPathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.Start()); }
  // `state_dir` stays unset here because RunToEnd takes the directory as its own argument; tests
  // that call Daemon::Start set it themselves.
  DaemonOptions Options() const { return {.remote_runtime = runtime_.endpoint()}; }

  TestRuntime runtime_;
};

TEST_F(SocketPathTest, OnlyAStaleSocketIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& sock)> prepare;
    const char* refusal;  // nullptr: the daemon starts
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, nullptr},
      {"stale socket", [](const fs::path& sock) { BindUnix(sock, false); }, nullptr},
      {"regular file", [](const fs::path& sock) { std::ofstream(sock) << "keep me"; },
       "exists and is not a socket"},
      {"directory", [](const fs::path& sock) { fs::create_directory(sock); },
       "exists and is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state("vozava-sockpath");
    const fs::path sock = state.path() / "vozava.sock";
    c.prepare(sock);
    // symlink_status does not follow links and reports a missing path as a type of its own instead
    // of throwing, so the "nothing there" case passes through here too.
    const auto before = fs::symlink_status(sock).type();
    const std::string text = before == fs::file_type::regular ? ReadText(sock) : "";
    if (c.refusal == nullptr) {
      auto d = Daemon::Start({.remote_runtime = runtime_.endpoint(), .state_dir = state.path()});
      ASSERT_TRUE(d) << d.error().text();
      struct stat st {};
      ASSERT_EQ(lstat(sock.c_str(), &st), 0);
      // lstat would show a symlink as a symlink, so this also proves that the socket sits at the
      // path itself. The mask 07777 takes in the set-id and sticky bits, which must be clear.
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_TRUE(StagingLeftovers(state.path()).empty());
      EXPECT_TRUE((*d)->Stop());
      continue;
    }
    auto [status, log] = RunToEnd(state.path(), Options());
    EXPECT_TRUE(status.Is(1)) << status << log;
    EXPECT_NE(log.find("Could not clean up stale socket"), std::string::npos) << log;
    EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
    // A refusal must leave the path as it was: the directory is still a directory, and the regular
    // file still reads "keep me".
    EXPECT_EQ(fs::symlink_status(sock).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(ReadText(sock), text);
    }
    EXPECT_TRUE(StagingLeftovers(state.path()).empty());
  }
}

TEST_F(SocketPathTest, ASecondDaemonNeverTakesTheSocketOfARunningOne) {
  TempDir state("vozava-sockpath");
  auto first = Daemon::Start({.remote_runtime = runtime_.endpoint(), .state_dir = state.path()});
  ASSERT_TRUE(first) << first.error().text();

  // What the first one's start-up would tidy or write is left as it is by the second.
  const fs::path pods = state.path() / "store" / "pods";
  fs::create_directories(pods);
  std::ofstream(pods / "late.json.tmp") << "{";
  std::ofstream(pods / "open.json") << R"({"id": "open"})";
  // Set explicitly because the umask decides the mode of a new file: under 077 it would be 0600,
  // and the check for 0644 below would fail without the daemon having touched it.
  fs::permissions(pods / "open.json", fs::perms(0644));

  auto [status, log] = RunToEnd(state.path(), Options());
  EXPECT_TRUE(status.Is(1)) << status << log;
  EXPECT_NE(log.find("is served by another process"), std::string::npos) << log;
  // The second daemon has to give up on the socket before it gets as far as the store, so this
  // message must be absent.
  EXPECT_EQ(log.find("connected to store"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(pods / "late.json.tmp"));
  EXPECT_EQ(fs::status(pods / "open.json").permissions(), fs::perms(0644));

  // The first one still serves on its socket.
  auto rt = (*first)->RuntimeV1();
  runtime::v1::VersionResponse resp;
  EXPECT_TRUE(rt->Version(KubeletContext().get(), {}, &resp).ok());
  EXPECT_TRUE((*first)->process().Running());
}

TEST_F(SocketPathTest, OfDaemonsStartedAtOnceOnOneAddressExactlyOneServes) {
  TempDir state("vozava-sockrace");
  std::vector<Process> daemons;
  // The processes are started back to back without waiting for one to be ready, so that their
  // start-ups overlap and compete for the socket.
  for (int i = 0; i < 3; ++i) {
    auto proc = Process::Start(VozavaBinary(), {.args = DaemonArgs(state.path(), Options())});
    ASSERT_TRUE(proc) << proc.error().text();
    daemons.push_back(std::move(*proc));
  }
  auto settled = [](Process& d) {
    return !d.Running() || d.Stderr().find("started vozava CRI shim") != std::string::npos;
  };
  // Counting has to wait until every process has either ended or logged its start. One still
  // starting up would count as running and push `serving` above 1.
  ASSERT_TRUE(WaitUntil([&] { return std::all_of(daemons.begin(), daemons.end(), settled); },
                        std::chrono::seconds(60)));
  int serving = 0;
  for (Process& d : daemons) {
    if (d.Running()) {
      ++serving;
      continue;
    }
    auto status = d.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Is(1)) << d.Stderr();
    EXPECT_NE(d.Stderr().find("is served by another process"), std::string::npos) << d.Stderr();
  }
  EXPECT_EQ(serving, 1);
  // Only the winner is still running; it is stopped and reaped here, before the state dir goes
  // away.
  for (Process& d : daemons) {
    if (!d.Running()) continue;
    EXPECT_TRUE(d.Signal(SIGTERM));
    EXPECT_TRUE(d.Wait(std::chrono::seconds(30)));
  }
}

TEST_F(SocketPathTest, ATooLongPathFailsWithItsLength) {
  TempDir state("vozava-sockpath");
  // A state dir whose socket path is 110 bytes long, over the 107 a unix socket takes.
  const size_t base = (state.path() / "vozava.sock").string().size() + 1;
  // The subtraction below is unsigned, so a base above 110 would wrap round to a huge length.
  ASSERT_LT(base, 110u);
  const fs::path deep = state.path() / std::string(110 - base, 'd');
  fs::create_directories(deep);
  ASSERT_EQ((deep / "vozava.sock").string().size(), 110u);

  auto [status, log] = RunToEnd(deep, Options());
  EXPECT_TRUE(status.Is(1)) << status << log;
  EXPECT_NE(log.find("is 110 bytes long; the limit is 107"), std::string::npos) << log;
}

// ---- remote-timeout ----

TEST(RemoteTimeout, ARuntimeThatNeverAnswersEndsStartUpWithAnErrorNamingIt) {
  TempDir dir("vozava-silent");
  const fs::path silent = dir.path() / "silent.sock";
  // Accepted by the kernel, never answered.
  const int fd = BindUnix(silent, true);
  // Holds the socket open until the test ends. Closed earlier, it would refuse connections, and
  // the daemon would meet an error at once instead of silence.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  TempDir state("vozava-silent-state");
  // The 1s timeout is far below the 60 seconds RunToEnd allows, so the daemon must end by its own
  // timeout.
  auto [status, log] = RunToEnd(state.path(), {.remote_runtime = "unix://" + silent.string(),
                                               .extra_args = {"--remote-timeout", "1s"}});
  EXPECT_TRUE(status.Is(1)) << status << log;
  EXPECT_NE(log.find("level=fatal"), std::string::npos) << log;
  EXPECT_NE(log.find("effective runtime unix://" + silent.string()), std::string::npos) << log;
}

TEST(RemoteTimeout, BareNumbersAreSecondsAndUnparsableValuesAreRefused) {
  TestRuntime runtime;
  ASSERT_TRUE(runtime.Start());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    const char* refusal;    // nullptr: the daemon starts
    const char* file = "";  // the configuration file's remote-timeout line, when not empty
  };
  // The log escapes quotes inside a message, so the expected text holds backslashes: the literal
  // for "bogus" matches \"bogus\" in the output.
  const Case cases[] = {
      {"environment, bare number", {{"REMOTE_TIMEOUT", "30"}}, {}, nullptr},
      {"environment, Go notation", {{"REMOTE_TIMEOUT", "1m"}}, {}, nullptr},
      {"option, bare number", {}, {"--remote-timeout", "30"}, nullptr},
      {"environment, unparsable",
       {{"REMOTE_TIMEOUT", "bogus"}},
       {},
       "invalid duration \\\"bogus\\\""},
      {"option, unparsable", {}, {"--remote-timeout", "soon"}, "invalid duration \\\"soon\\\""},
      {"file, bare number", {}, {}, nullptr, "remote-timeout: 30"},
      {"file, Go notation", {}, {}, nullptr, "remote-timeout: 1m30s"},
      {"file, unparsable", {}, {}, "invalid duration", "remote-timeout: later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state("vozava-timeout");
    std::vector<std::string> args = c.args;
    if (*c.file != '\0') {
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the daemon reads it.
      std::ofstream(state / "vozava.yaml") << c.file << "\n";
      args.insert(args.end(), {"--config", (state / "vozava.yaml").string()});
    }
    const DaemonOptions options{
        .remote_runtime = runtime.endpoint(), .extra_args = args, .env = c.env};
    if (c.refusal == nullptr) {
      auto d = Daemon::Start({.remote_runtime = runtime.endpoint(),
                              .extra_args = args,
                              .state_dir = state.path(),
                              .env = c.env});
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_TRUE((*d)->Stop());
      continue;
    }
    auto [status, log] = RunToEnd(state.path(), options);
    EXPECT_TRUE(status.Is(1)) << status << log;
    EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vozava::testing
