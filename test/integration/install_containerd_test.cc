// vozava installed on a node whose pods already run under containerd, and removed again: kubelet
// switched to vozava finds its pods through it and kubelet switched back finds them in
// containerd, with the very same processes throughout.
#include <signal.h>

#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/integration/kubelet_configs.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;

class InstallContainerdTest : public ContainerdTest {
 protected:
  void SetUp() override {
    ContainerdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    containerd_rt_ = v1::RuntimeService::NewStub(UnixChannel(containerd().endpoint()));
  }

  // One pod with one container as kubelet runs it through `rt`; the sandbox's and the
  // container's IDs as `rt` names them.
  std::pair<std::string, std::string> RunApp(v1::RuntimeService::Stub& rt,
                                             const v1::PodSandboxConfig& pod, uint32_t attempt) {
    v1::RunPodSandboxRequest run;
    *run.mutable_config() = pod;
    const std::string pod_id =
        MustCall(rt, &v1::RuntimeService::Stub::RunPodSandbox, run).pod_sandbox_id();
    const std::string id = MustCall(rt, &v1::RuntimeService::Stub::CreateContainer,
                                    AppContainerRequest(pod_id, pod, "app", attempt))
                               .container_id();
    v1::StartContainerRequest start;
    start.set_container_id(id);
    MustCall(rt, &v1::RuntimeService::Stub::StartContainer, start);
    return {pod_id, id};
  }

  // The processes containerd runs for the pod (its sandbox's, then its app's), and the
  // number of its live containers and ready sandboxes.
  struct Processes {
    int64_t sandbox = -1, app = -1;
    int ready_sandboxes = 0, running_containers = 0;
  };
  Processes InContainerd(const std::string& pod_name) {
    Processes p;
    v1::ListPodSandboxRequest pods;
    (*pods.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = pod_name;
    const auto sandboxes =
        MustCall(*containerd_rt_, &v1::RuntimeService::Stub::ListPodSandbox, pods);
    for (const auto& s : sandboxes.items()) {
      if (s.state() != v1::SANDBOX_READY) continue;
      ++p.ready_sandboxes;
      v1::PodSandboxStatusRequest req;
      req.set_pod_sandbox_id(s.id());
      req.set_verbose(true);
      p.sandbox = VerbosePid(
          MustCall(*containerd_rt_, &v1::RuntimeService::Stub::PodSandboxStatus, req).info());
    }
    v1::ListContainersRequest containers;
    (*containers.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = pod_name;
    const auto listed =
        MustCall(*containerd_rt_, &v1::RuntimeService::Stub::ListContainers, containers);
    for (const auto& c : listed.containers()) {
      if (c.state() != v1::CONTAINER_RUNNING) continue;
      ++p.running_containers;
      v1::ContainerStatusRequest req;
      req.set_container_id(c.id());
      req.set_verbose(true);
      p.app = VerbosePid(
          MustCall(*containerd_rt_, &v1::RuntimeService::Stub::ContainerStatus, req).info());
    }
    return p;
  }

  std::unique_ptr<v1::RuntimeService::Stub> containerd_rt_;
};

TEST_F(InstallContainerdTest, InstallAndRemovalKeepEveryProcessOfARunningNode) {
  const std::string pod_name = "web-" + RandomHexId().substr(0, 8);
  const v1::PodSandboxConfig pod = NodePodConfig(containerd(), pod_name, "uid-" + pod_name);

  // Before: kubelet talks to containerd directly.
  RunApp(*containerd_rt_, pod, 0);
  const Processes before = InContainerd(pod_name);
  ASSERT_GT(before.sandbox, 0);
  ASSERT_GT(before.app, 0);

  // Installed: vozava starts in front of containerd (with its own choice of settings) and
  // kubelet, restarted on vozava's socket, finds no records there, so runs the pod again.
  {
    auto d = Daemon::Start({.remote_runtime = containerd().endpoint()});
    ASSERT_TRUE(d) << d.error().text();
    auto kubelet = (*d)->RuntimeV1();
    const auto [pod_id, id] = RunApp(*kubelet, pod, 0);
    v1::ContainerStatusRequest status;
    status.set_container_id(id);
    EXPECT_EQ(
        MustCall(*kubelet, &v1::RuntimeService::Stub::ContainerStatus, status).status().state(),
        v1::CONTAINER_RUNNING);
    const Processes with = InContainerd(pod_name);
    EXPECT_EQ(with.sandbox, before.sandbox);
    EXPECT_EQ(with.app, before.app);
    EXPECT_EQ(with.ready_sandboxes, 1);
    EXPECT_EQ(with.running_containers, 1);

    // Removed: vozava stops, kubelet goes back to containerd.
    EXPECT_TRUE((*d)->Stop());
  }
  const Processes after = InContainerd(pod_name);
  EXPECT_EQ(after.sandbox, before.sandbox);
  EXPECT_EQ(after.app, before.app);
  EXPECT_EQ(after.ready_sandboxes, 1);
  EXPECT_EQ(after.running_containers, 1);
  EXPECT_EQ(::kill(static_cast<pid_t>(after.app), 0), 0);
}

}  // namespace
}  // namespace vozava::testing
