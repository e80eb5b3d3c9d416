// Tests of the private containerd fixture: instances are independent, and stopping one leaves no
// process, mount, shim socket or directory behind, also after containerd itself was killed.
#include "test/support/containerd_fixture.h"
#include "runtime/v1/api.grpc.pb.h"
#include "test/support/test_runtime.h"

#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// gRPC allows a ClientContext to serve one call only, so each call makes its own. As a temporary
// in the call expression it lives until the blocking call returns. The deadline keeps a hung
// containerd from blocking the test for good.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 60s);
  return ctx;
}

// Live (not zombie) processes whose command line mentions `text`.
std::vector<std::string> LiveProcessesMentioning(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Process directories have purely numeric names; entries such as /proc/meminfo are passed
    // over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    if (cmdline.empty()) continue;  // zombies and kernel threads have none
    // The kernel separates arguments with NUL bytes; spaces make the result printable in a failure
    // message.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(pid + ": " + cmdline);
  }
  return out;
}

bool Live(int pid) {
  // Signal 0 delivers nothing and just tests that the pid exists, which is still true of a zombie,
  // hence the look at its state below.
  if (kill(pid, 0) != 0) return false;
  const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "42 (sh) Z 1" the last ')' is at 6 and the state letter at 8.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// The pid containerd reports in a verbose status answer.
int PidFromInfo(const google::protobuf::Map<std::string, std::string>& info) {
  auto it = info.find("info");
  if (it == info.end()) return 0;
  std::smatch m;
  // The value is JSON text, and the first "pid" field in it is taken: `"pid": 4321` gives 4321. A
  // result of 0 means that no pid was found.
  if (!std::regex_search(it->second, m, std::regex("\"pid\":\\s*([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

struct Running {
  int pause_pid = 0;
  int app_pid = 0;
};

// Runs a host-network pod with a started app container; returns the pids of both.
Running RunPodWithApp(Containerd& c, const std::string& name) {
  auto rt = v1::RuntimeService::NewStub(UnixChannel(c.endpoint()));
  v1::PodSandboxConfig pod;
  pod.mutable_metadata()->set_name(name);
  pod.mutable_metadata()->set_namespace_("fixture");
  pod.mutable_metadata()->set_uid("uid-" + name);
  // Below the instance directory, so the logs go away with it. The container's log path is
  // relative to this, giving pod-logs/app.log.
  pod.set_log_directory((c.dir() / "pod-logs").string());
  // With the host's network the pod needs no CNI network configuration.
  pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      v1::NODE);
  v1::RunPodSandboxRequest run;
  *run.mutable_config() = pod;
  v1::RunPodSandboxResponse ran;
  auto st = rt->RunPodSandbox(Ctx().get(), run, &ran);
  EXPECT_TRUE(st.ok()) << st.error_message();

  v1::CreateContainerRequest create;
  create.set_pod_sandbox_id(ran.pod_sandbox_id());
  *create.mutable_sandbox_config() = pod;
  create.mutable_config()->mutable_metadata()->set_name("app");
  create.mutable_config()->mutable_image()->set_image(Containerd::kAppImage);
  create.mutable_config()->set_log_path("app.log");
  v1::CreateContainerResponse created;
  st = rt->CreateContainer(Ctx().get(), create, &created);
  EXPECT_TRUE(st.ok()) << st.error_message();
  v1::StartContainerRequest start;
  start.set_container_id(created.container_id());
  v1::StartContainerResponse started;
  st = rt->StartContainer(Ctx().get(), start, &started);
  EXPECT_TRUE(st.ok()) << st.error_message();

  Running r;
  v1::PodSandboxStatusRequest ps;
  ps.set_pod_sandbox_id(ran.pod_sandbox_id());
  // The info map that carries the pid is filled only for verbose requests.
  ps.set_verbose(true);
  v1::PodSandboxStatusResponse psr;
  EXPECT_TRUE(rt->PodSandboxStatus(Ctx().get(), ps, &psr).ok());
  r.pause_pid = PidFromInfo(psr.info());
  v1::ContainerStatusRequest cs;
  cs.set_container_id(created.container_id());
  cs.set_verbose(true);
  v1::ContainerStatusResponse csr;
  EXPECT_TRUE(rt->ContainerStatus(Ctx().get(), cs, &csr).ok());
  r.app_pid = PidFromInfo(csr.info());
  return r;
}

// Call after a stop. Directory, mounts and processes naming the directory must be gone at once.
// The container processes are checked by pid, because their command lines need not mention the
// directory.
void ExpectNothingLeft(const fs::path& dir, const Running& r) {
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(MountsBelow(dir), std::vector<fs::path>{});
  EXPECT_EQ(LiveProcessesMentioning(dir.string()), std::vector<std::string>{});
  for (int pid : {r.pause_pid, r.app_pid}) {
    bool live = true;
    // Allows each pid about 2 s (200 tries of 10 ms) to disappear, as a killed process may take a
    // moment to end.
    for (int i = 0; i < 200 && live; ++i) {
      live = Live(pid);
      if (live) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(live) << "container process " << pid << " survived";
  }
}

class ContainerdFixtureTest : public ::testing::Test {
 protected:
  // Starts no instance, since the tests below stop, kill or pair their own.
  void SetUp() override {
    if (auto why = Containerd::Unavailable()) GTEST_SKIP() << *why;
  }
};

TEST_F(ContainerdFixtureTest, StopRemovesPodsMountsAndDirectory) {
  auto c = Containerd::Start();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  const fs::path dir = (*c)->dir();
  const Running r = RunPodWithApp(**c, "fixture-" + RandomHexId().substr(0, 8));
  ASSERT_GT(r.pause_pid, 0);
  ASSERT_GT(r.app_pid, 0);
  ASSERT_TRUE(Live(r.pause_pid));
  // Together with the live pause process this proves there was something to clean; otherwise the
  // checks after the stop could pass without meaning anything.
  ASSERT_FALSE(MountsBelow(dir).empty()) << "the running pod has its root file systems mounted";

  auto stopped = (*c)->Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  ExpectNothingLeft(dir, r);
}

TEST_F(ContainerdFixtureTest, StopCleansUpAfterAKilledContainerd) {
  auto c = Containerd::Start();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  const fs::path dir = (*c)->dir();
  const Running r = RunPodWithApp(**c, "fixture-" + RandomHexId().substr(0, 8));
  ASSERT_GT(r.pause_pid, 0);

  const int containerd_pid = std::stoi(ReadFile(dir / "containerd.pid"));
  // SIGKILL cannot be caught, so containerd gets no chance to clean up, and the stop script finds
  // the pod's shim and processes without their daemon.
  ASSERT_EQ(kill(containerd_pid, SIGKILL), 0);
  auto stopped = (*c)->Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  ExpectNothingLeft(dir, r);
}

TEST_F(ContainerdFixtureTest, InstancesAreIndependent) {
  auto a = Containerd::Start();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // Started while the first is still running, so any path or socket the two shared would collide.
  auto b = Containerd::Start();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_NE((*a)->endpoint(), (*b)->endpoint());
  EXPECT_TRUE((*a)->endpoint().starts_with("unix://"));
  EXPECT_EQ((*a)->endpoint(), "unix://" + ((*a)->dir() / "containerd.sock").string());
  for (auto* c : {a->get(), b->get()}) {
    auto rt = v1::RuntimeService::NewStub(UnixChannel(c->endpoint()));
    v1::VersionResponse v;
    auto st = rt->Version(Ctx().get(), v1::VersionRequest(), &v);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(v.runtime_name(), "containerd");
  }
  // Copied, because dir() returns a reference into the object that the next line destroys.
  const fs::path a_dir = (*a)->dir();
  // Goes through the destructor instead of calling Stop, so this covers the implicit cleanup as
  // well.
  a->reset();
  EXPECT_FALSE(fs::exists(a_dir));
  // A new connection after the first instance is gone shows that the second still answers on its
  // socket.
  auto rt = v1::RuntimeService::NewStub(UnixChannel((*b)->endpoint()));
  v1::VersionResponse v;
  EXPECT_TRUE(rt->Version(Ctx().get(), v1::VersionRequest(), &v).ok())
      << "stopping one instance leaves the other running";
}

}  // namespace
}  // namespace vozava::testing
