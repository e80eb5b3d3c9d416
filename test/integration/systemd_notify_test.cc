// The daemon under systemd (Type=notify): a datagram socket of the test stands in for
// systemd's notification socket. READY=1 comes once vozava's CRI socket answers, WATCHDOG=1 at
// the unit's rate, STOPPING=1 on SIGTERM; a notification socket that is not one never keeps
// vozava from serving.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// A bound datagram socket that receives what sd_notify sends.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_ / "notify.sock") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot bind " << path_;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  const std::filesystem::path& path() const { return path_; }

  // The next message, or nullopt after `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Waits for a message holding `state` ("READY=1"), skipping others; false after `timeout`.
  bool WaitFor(const std::string& state, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto msg = Receive(left);
      if (!msg) return false;
      if (msg->find(state) != std::string::npos) return true;
    }
  }

 private:
  TempDir dir_{"vozava-notify"};
  std::filesystem::path path_;
  int fd_ = -1;
};

class SystemdNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.Start()); }

  // The daemon as systemd starts it; Process::Start returns before it serves.
  Process StartDaemon(std::vector<std::pair<std::string, std::string>> env) {
    std::filesystem::create_directories(state_ / "kubelet");
    auto proc = Process::Start(
        VozavaBinary(), {.args = DaemonArgs(state_.path(), {.remote_runtime = runtime_.endpoint()}),
                         .env = std::move(env)});
    EXPECT_TRUE(proc) << proc.error().text();
    return std::move(*proc);
  }
  bool Serves() {
    auto stub =
        v1::RuntimeService::NewStub(UnixChannel("unix://" + (state_ / "vozava.sock").string()));
    v1::VersionResponse resp;
    return stub->Version(KubeletContext(5s).get(), {}, &resp).ok();
  }

  TestRuntime runtime_;
  TempDir state_{"vozava-notify-state"};
};

TEST_F(SystemdNotifyTest, ReadyWhenServingThenWatchdogThenStopping) {
  NotifySocket notify;
  // The effective runtime answers slowly, so the start-up takes a while before serving.
  runtime_.DelayMethod("Version", 1s);
  Process daemon =
      StartDaemon({{"NOTIFY_SOCKET", notify.path().string()}, {"WATCHDOG_USEC", "400000"}});

  auto first = notify.Receive(30s);
  ASSERT_TRUE(first) << daemon.Stderr();
  EXPECT_NE(first->find("READY=1"), std::string::npos) << *first;
  // READY=1 came once the socket answered: a call made now is served.
  EXPECT_TRUE(Serves()) << daemon.Stderr();

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 10s)) << "watchdog message " << i;
  }

  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s)) << daemon.Stderr();
  auto status = daemon.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Is(0)) << *status;
}

TEST_F(SystemdNotifyTest, ANotificationSocketThatIsNoSocketIsOnlyWarnedAbout) {
  const auto not_a_socket = state_ / "regular-file";
  std::ofstream(not_a_socket) << "x";
  Process daemon = StartDaemon({{"NOTIFY_SOCKET", not_a_socket.string()}});
  ASSERT_TRUE(daemon.WaitForLog("started vozava CRI shim", 30s)) << daemon.Stderr();
  EXPECT_TRUE(Serves());
  EXPECT_NE(daemon.Stderr().find("unable to notify systemd"), std::string::npos);
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  auto status = daemon.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Is(0)) << *status;
}

}  // namespace
}  // namespace vozava::testing
