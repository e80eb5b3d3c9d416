// vozava under systemd's socket activation: the listening socket belongs to systemd (here: to
// the test), so kubelet's calls made while vozava restarts wait in its backlog and none fails.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// A unix socket listening at `path`, as vozava.socket makes it (mode 0660).
UniqueFd Listen(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.string().copy(sa.sun_path, sizeof(sa.sun_path) - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::chmod(path.c_str(), 0660), 0);
  EXPECT_EQ(::listen(fd.get(), 128), 0);
  return fd;
}

TEST(SocketActivationTest, KubeletsCallsAcrossRestartsOfVozavaAllSucceed) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir state("vozava-activated");
  const UniqueFd listener = Listen(state / "vozava.sock");
  struct stat before {};
  ASSERT_EQ(::stat((state / "vozava.sock").c_str(), &before), 0);
  const DaemonOptions options{
      .remote_runtime = rt.endpoint(), .state_dir = state.path(), .listen_fd = listener.get()};
  auto d = Daemon::Start(options);
  ASSERT_TRUE(d) << d.error().text();
  std::unique_ptr<Daemon> daemon = std::move(*d);

  // kubelet's relists on one channel for the whole test, made while no vozava runs: they wait
  // in the socket's backlog and are answered by the next vozava.
  const auto channel = daemon->channel();
  auto stub = v1::RuntimeService::NewStub(channel);
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    const auto status = daemon->Stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Is(0)) << *status << daemon->Log();
    daemon.reset();

    constexpr int kCalls = 8;
    std::atomic<int> answered{0};
    std::vector<grpc::Status> results(kCalls);
    std::vector<std::jthread> kubelet;
    for (int i = 0; i < kCalls; ++i) {
      kubelet.emplace_back([&, i] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        ctx.set_wait_for_ready(true);
        v1::ListPodSandboxResponse resp;
        results[i] = stub->ListPodSandbox(&ctx, {}, &resp);
        ++answered;
      });
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answered.load(), 0) << "answered while no vozava ran";
    auto again = Daemon::Start(options);
    ASSERT_TRUE(again) << again.error().text();
    daemon = std::move(*again);
    kubelet.clear();
    for (const auto& st : results) EXPECT_TRUE(st.ok()) << st.error_message();
  }
  // The socket is systemd's: no vozava removed or replaced it.
  struct stat after {};
  ASSERT_EQ(::stat((state / "vozava.sock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace vozava::testing
