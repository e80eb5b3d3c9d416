// vozava and shimctl run as real processes: version outputs, every kind of bad input ending
// with a fatal line and exit status 1, the configuration file found by the search, the log
// without colour codes off a terminal, and SIGTERM/SIGINT/SIGUSR2/SIGHUP to a running daemon.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "test/support/process.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kVersion = VOZAVA_VERSION_TEXT;

// Missing parent directories are created first. The temporary stream is closed at the end of its
// statement, so the content is written out before a child process is started to read it.
void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

TEST(Programs, VersionOutputs) {
  // The option and the subcommand must print the same single line.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"version"}}) {
    RunResult r = RunToEnd(VOZAVA_BINARY, {.args = args});
    EXPECT_TRUE(r.status.Is(0)) << r.status << r.err;
    EXPECT_EQ(r.out, "vozava version " + kVersion + "\n");
    RunResult s = RunToEnd(SHIMCTL_BINARY, {.args = args});
    EXPECT_TRUE(s.status.Is(0)) << s.status << s.err;
    EXPECT_EQ(s.out, "shimctl version " + kVersion + "\n");
  }
  RunResult v = RunToEnd(VOZAVA_BINARY, {.args = {"version", "--verbose"}});
  EXPECT_TRUE(v.status.Is(0));
  EXPECT_THAT(v.out, StartsWith("vozava version " + kVersion + "\nbuilder: "));
  EXPECT_THAT(v.out, HasSubstr("\nbuild date: "));
  // MatchesRegex has to match the whole text, so the compiler line must be the last one. Together
  // with the 4 newlines counted below this leaves exactly version, builder, build date and
  // compiler.
  EXPECT_THAT(v.out, ::testing::MatchesRegex(".*\ncompiler: [a-z]+ [0-9.]+\n"));
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 4);

  RunResult b = RunToEnd(SHIMCTL_BINARY, {.args = {"version", "-b"}});
  EXPECT_TRUE(b.status.Is(0));
  EXPECT_THAT(b.out, HasSubstr("compiler\t"));
  EXPECT_THAT(b.out, HasSubstr("cplusplus\t"));
}

TEST(Programs, BadInputEndsWithAFatalLine) {
  // Input comes through args, env or both. The strings in expect are searched one by one in
  // standard error, so their order does not matter.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> expect;  // parts of the fatal line
  };
  TempDir dir("vozava-cmd-test");
  // The two files fail at different stages: vozava.conf is refused for its extension, while
  // bad.yaml has an accepted one but a list that is never closed.
  WriteFile(dir / "vozava.conf", "socket = x\n");
  WriteFile(dir / "bad.yaml", "log:\n  level: [debug\n");
  // The log puts the message in quotes and escapes quotes inside it, so a level "loud" appears as
  // \"loud\" and needs three backslashes per quote here. In the case without a log file path the
  // quote directly after "was: " shows that the path was empty.
  const std::vector<Case> cases = {
      {"show without argument", {"config", "show"}, {}, {"accepts 1 arg(s), received 0"}},
      {"unknown level", {"--log-level", "loud"}, {}, {"\\\"loud\\\""}},
      {"unknown format", {"--log-format", "xml"}, {}, {"unknown log format: xml"}},
      {"unknown target", {"--log-target", "syslog"}, {}, {"unknown log target defined"}},
      {"missing log file path",
       {"--log-target", "file"},
       {},
       {"msg=\"log file path required, but was: \""}},
      {"missing config file",
       {"--config", (dir / "missing.yaml").string()},
       {},
       {"msg=\"unable to read config\"", "no such file or directory", "missing.yaml"}},
      {"unsupported extension via CONFIG",
       {},
       {{"CONFIG", (dir / "vozava.conf").string()}},
       {"msg=\"unable to read config\"", "Unsupported Config Type \\\"conf\\\""}},
      {"malformed config file",
       {"-c", (dir / "bad.yaml").string()},
       {},
       {"msg=\"unable to read config\"", "bad.yaml"}},
      {"unknown option", {"--nope"}, {}, {"unknown flag: --nope"}},
      {"bad duration", {"-t", "soon"}, {}, {"invalid argument \\\"soon\\\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunToEnd(VOZAVA_BINARY, {.args = c.args, .env = c.env});
    EXPECT_TRUE(r.status.Is(1)) << r.status << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    for (const auto& part : c.expect) EXPECT_THAT(r.err, HasSubstr(part)) << r.err;
  }
  // The inspection client shares the frame.
  RunResult s = RunToEnd(SHIMCTL_BINARY, {.args = {"config", "show"}});
  EXPECT_TRUE(s.status.Is(1));
  EXPECT_THAT(s.err, HasSubstr("accepts 1 arg(s), received 0"));
}

TEST(Programs, CommandsWithoutActionPrintHelp) {
  // completion on its own is no error but writes to neither stream, whereas shimctl without
  // arguments prints its help on standard output.
  RunResult c = RunToEnd(VOZAVA_BINARY, {.args = {"completion"}});
  EXPECT_TRUE(c.status.Is(0));
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  RunResult s = RunToEnd(SHIMCTL_BINARY, {});
  EXPECT_TRUE(s.status.Is(0));
  EXPECT_THAT(s.out, StartsWith("shimctl is a helper client for vozava\n\nUsage:\n"));
  EXPECT_THAT(s.out, HasSubstr("Examples:\nshimctl -s unix:///run/vozava.sock -r "
                               "unix:///run/kiln.sock list\n"));
}

// The daemon in front of the test runtime; its log settings come from the configuration file
// that the search finds in $HOME/.local/vozava.
class DaemonSignals : public ::testing::Test {
 protected:
  // The runtime comes first because StartDaemon passes its endpoint on. The file sets level info
  // and the key=value form, which the tests rely on when they search for texts such as level=info
  // msg=.
  void SetUp() override {
    ASSERT_TRUE(runtime_.Start());
    std::filesystem::create_directories(dir_ / "kubelet");
    WriteFile(dir_ / "home/.local/vozava/vozava.yaml", "log:\n  level: info\n  format: keyvalue\n");
  }

  // HOME points into the temporary directory, so the search finds the file written by SetUp and
  // not one of the user running the tests. Options in extra follow the fixed ones. A failed start
  // is returned to the test, which checks it before using the process.
  Result<Process> StartDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--socket",         "unix://" + (dir_ / "vozava.sock").string(),
        "--remote-runtime", runtime_.endpoint(),
        "--store",          (dir_ / "store").string(),
        "--mounts",         (dir_ / "mounts").string(),
        "--kubelet-root",   (dir_ / "kubelet").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Process::Start(VOZAVA_BINARY,
                          {.args = std::move(args), .env = {{"HOME", (dir_ / "home").string()}}});
  }

  // A port of 127.0.0.1 that was free a moment ago.
  static int FreePort() {
    // Port 0 lets the kernel choose, and getsockname tells which one it took. The socket is closed
    // again, so the daemon can bind the number later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // The daemon is a local of the test body and is destroyed before these members, so the runtime
  // and the directories outlast it.
  TestRuntime runtime_;
  TempDir dir_{"vozava-cmd-test"};
};

TEST_F(DaemonSignals, TerminationRunsTheStopActionAndExitsZero) {
  // Each signal needs its own daemon, since the signal ends it. The second one starts on the store
  // and mounts directories that the first has used.
  for (auto [sig, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    auto d = StartDaemon();
    ASSERT_TRUE(d) << d.error().text();
    // A signal sent earlier could arrive before its handler is in place. The default action would
    // then kill the process, and there would be no exit status 0 to check.
    ASSERT_TRUE(d->WaitForLog("msg=\"started vozava CRI shim\"", 30s)) << d->Stderr();
    EXPECT_THAT(d->Stderr(),
                HasSubstr("level=warning msg=\"starting vozava...\" version=" + kVersion + "\n"));
    ASSERT_TRUE(d->Signal(sig));
    auto status = d->Wait(30s);
    ASSERT_TRUE(status) << d->Stderr();
    EXPECT_TRUE(status->Is(0)) << *status << "\n" << d->Stderr();
    // Read after the process has ended, so that the lines of the stop action are included.
    const std::string log = d->Stderr();
    const size_t received =
        log.find(std::string("level=info msg=\"received signal\" sig=") + name + "\n");
    // Both positions are checked before they are compared: npos is the largest size_t, so a
    // missing "stopping" line would otherwise pass as the later one.
    ASSERT_NE(received, std::string::npos) << log;
    const size_t stopping =
        log.find("level=warning msg=\"stopping vozava...\" version=" + kVersion + "\n");
    ASSERT_NE(stopping, std::string::npos) << log;
    EXPECT_LT(received, stopping);
    EXPECT_THAT(log, Not(HasSubstr("level=fatal")));
  }
}

// Under systemd standard error is the journal: the pretty form keeps its layout but writes no
// colour codes when its destination is not a terminal (here a pipe).
TEST_F(DaemonSignals, PrettyLinesOffATerminalHaveNoColourCodes) {
  // The option overrides the keyvalue format of the configuration file, while the level info still
  // comes from there.
  auto d = StartDaemon({"--log-format", "pretty"});
  ASSERT_TRUE(d) << d.error().text();
  // The pretty form writes the message bare, without msg="...", so the text waited for differs
  // from the other tests.
  ASSERT_TRUE(d->WaitForLog("started vozava CRI shim", 30s)) << d->Stderr();
  ASSERT_TRUE(d->Signal(SIGTERM));
  ASSERT_TRUE(d->Wait(30s));
  const std::string log = d->Stderr();
  // The line must begin with the level, directly followed by month-day, a bar and the time in
  // brackets. One or more padding spaces and a further one separate the message from its version
  // field.
  EXPECT_THAT(log,
              ::testing::ContainsRegex(
                  std::string("(^|\n)") +
                  R"(WARNING\[[0-9]{2}-[0-9]{2}\|[0-9:.]+\] starting vozava\.\.\. +  version=)" +
                  kVersion + "\n"))
      << log;
  // INFO is padded with three spaces to the 7 characters of WARNING, so the brackets line up.
  EXPECT_THAT(log, HasSubstr("INFO   ["));
  // ESC followed by '[' opens every ANSI colour sequence, so its absence rules out all of them.
  EXPECT_THAT(log, Not(HasSubstr("\x1b[")));
}

// SIGHUP (systemctl reload, a closed terminal) would end the process by default; the daemon
// says there is nothing to reload and keeps serving.
TEST_F(DaemonSignals, HangupLeavesTheDaemonRunning) {
  auto d = StartDaemon();
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(d->WaitForLog("msg=\"started vozava CRI shim\"", 30s)) << d->Stderr();
  ASSERT_TRUE(d->Signal(SIGHUP));
  // This line proves that the signal was handled. Without the wait, Running() could be asked
  // before the signal had any effect and would say nothing.
  ASSERT_TRUE(d->WaitForLog("level=info msg=\"SIGHUP received, nothing to reload\"", 30s))
      << d->Stderr();
  EXPECT_TRUE(d->Running()) << d->Stderr();
  // The daemon must still stop in the ordinary way after a hangup, with exit status 0.
  ASSERT_TRUE(d->Signal(SIGTERM));
  auto status = d->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Is(0)) << *status << "\n" << d->Stderr();
}

// SIGUSR2 starts the profiling server on debug-address, and stops it again.
TEST_F(DaemonSignals, UserSignalTwoTogglesTheProfilingServer) {
  const int port = FreePort();
  auto d = StartDaemon({"--debug-address", fmt::format("127.0.0.1:{}", port)});
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(d->WaitForLog("msg=\"started vozava CRI shim\"", 30s)) << d->Stderr();
  httplib::Client http("127.0.0.1", port);
  // The result is false when no response came at all; an error status such as 404 would still
  // count as true. So this means that nobody answers on the port.
  EXPECT_FALSE(http.Get("/debug/pprof/cmdline")) << "not started before the signal";

  ASSERT_TRUE(d->Signal(SIGUSR2));
  // The value is quoted because it contains spaces, unlike sig=terminated.
  ASSERT_TRUE(d->WaitForLog("msg=\"received signal\" sig=\"user defined signal 2\"", 30s))
      << d->Stderr();
  std::optional<httplib::Response> cmdline;
  // The signal may be logged before the server listens, so the request is repeated up to 100 times
  // with 50 ms between tries, about 5 seconds in all.
  for (int i = 0; i < 100 && !cmdline; ++i) {
    if (auto got = http.Get("/debug/pprof/cmdline")) {
      // Copied out because got ends with the if statement.
      cmdline = *got;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(cmdline) << d->Stderr();
  EXPECT_EQ(cmdline->status, 200);
  // StartDaemon passes this option, so finding it in the reply shows that the daemon's own command
  // line is served.
  EXPECT_THAT(cmdline->body, HasSubstr("--remote-runtime"));

  ASSERT_TRUE(d->Signal(SIGUSR2));
  bool stopped = false;
  // The log already holds a line for this signal from the first round, so the stop is observed
  // from outside: requests go on until one gets no response, again for about 5 seconds at most.
  for (int i = 0; i < 100 && !stopped; ++i) {
    stopped = !http.Get("/debug/pprof/cmdline");
    if (!stopped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stopped) << d->Stderr();
  // A dead daemon would not answer either; this tells a stopped profiling server from a process
  // that has ended.
  EXPECT_TRUE(d->Running());
  ASSERT_TRUE(d->Signal(SIGTERM));
  auto status = d->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Is(0)) << *status;
}

}  // namespace
}  // namespace vozava::testing
