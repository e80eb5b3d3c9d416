// Deaths in a real containerd, seen through vozava as kubelet sees them: a killed container
// task, a killed sandbox, a node reboot (with vozava restarted, and with vozava left running),
// and kubelet's restart and recycle afterwards. Also the default options in front of
// containerd, which ignores the update annotation.
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// Kills containers, sandboxes or the whole runtime underneath a running or stopped vozava and
// checks that the daemon's records turn to exited or not ready, then recovers the pod with the
// calls kubelet would make. One stub talks to the daemon, the other to containerd, which supplies
// the pids to kill and shows what is really left. Tests start the daemon themselves, before any
// helper that goes through it. Its state directory belongs to the fixture, so a second start
// within a test finds the records of the first. Recovery ends with a check for exactly one live
// sandbox and container.
class DeathContainerdTest : public ContainerdTest {
 protected:
  void SetUp() override {
    ContainerdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only containerd's stub is made here, because the tests choose the daemon's options and some
    // start it twice.
    direct_ = v1::RuntimeService::NewStub(UnixChannel(containerd().endpoint()));
  }
  void TearDown() override {
    daemon_.reset();
    ContainerdTest::TearDown();
  }

  void StartDaemon(std::vector<std::string> extra_args = {"--disable-update"}) {
    // Polling each second lets deaths show up within the waits below; the fixture's default of one
    // hour would leave only the start-up poll.
    auto d = Daemon::Start({.remote_runtime = containerd().endpoint(),
                            .extra_args = std::move(extra_args),
                            .state_dir = state_.path(),
                            .follow_interval = "1s"});
    ASSERT_TRUE(d) << d.error().text();
    // Both daemons of a test would use the same socket path, so tests drop the old one before they
    // start again. The stub is then replaced, since the old one belongs to the old channel.
    daemon_ = std::move(*d);
    kubelet_ = daemon_->RuntimeV1();
  }

  v1::PodSandboxConfig PodConfig(const std::string& name, uint32_t attempt) {
    v1::PodSandboxConfig pod;
    pod.mutable_metadata()->set_name(name);
    pod.mutable_metadata()->set_namespace_("default");
    pod.mutable_metadata()->set_uid("uid-" + name);
    // Name, namespace and uid stay the same through a recycle; the attempt alone tells the new
    // sandbox from the dead one.
    pod.mutable_metadata()->set_attempt(attempt);
    (*pod.mutable_labels())["io.kubernetes.pod.name"] = name;
    (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*pod.mutable_labels())["io.kubernetes.pod.uid"] = "uid-" + name;
    pod.set_log_directory((containerd().dir() / "pod-logs" / name).string());
    // With the host's network the sandbox needs no CNI set-up.
    pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
        v1::NODE);
    return pod;
  }
  std::string RunPod(const std::string& name, uint32_t attempt) {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = PodConfig(name, attempt);
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::RunPodSandbox, req).pod_sandbox_id();
  }
  std::string CreateAndStart(const std::string& name, const std::string& pod_id,
                             uint32_t pod_attempt, uint32_t attempt) {
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod_id);
    *req.mutable_sandbox_config() = PodConfig(name, pod_attempt);
    auto& c = *req.mutable_config();
    c.mutable_metadata()->set_name("app");
    c.mutable_metadata()->set_attempt(attempt);
    c.mutable_image()->set_image(Containerd::kAppImage);
    c.set_log_path(fmt::format("app/{}.log", attempt));
    (*c.mutable_labels())["io.kubernetes.container.name"] = "app";
    (*c.mutable_labels())["io.kubernetes.pod.name"] = name;
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*c.mutable_labels())["io.kubernetes.pod.uid"] = "uid-" + name;
    std::string id =
        MustCall(*kubelet_, &v1::RuntimeService::Stub::CreateContainer, req).container_id();
    v1::StartContainerRequest start;
    start.set_container_id(id);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::StartContainer, start);
    return id;
  }
  // kubelet's recycle of a pod whose sandbox died: stop, remove, run, create, start.
  std::pair<std::string, std::string> Recycle(const std::string& name, const std::string& pod_id,
                                              uint32_t attempt) {
    v1::StopPodSandboxRequest stop;
    stop.set_pod_sandbox_id(pod_id);
    // The old pod is stopped and removed before the new one is run, so that ExpectOneLivePod finds
    // a single sandbox afterwards.
    MustCall(*kubelet_, &v1::RuntimeService::Stub::StopPodSandbox, stop);
    v1::RemovePodSandboxRequest remove;
    remove.set_pod_sandbox_id(pod_id);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::RemovePodSandbox, remove);
    const std::string pod = RunPod(name, attempt);
    // Containers count from 0 again in a new sandbox, while the sandbox has its own raised
    // attempt.
    return {pod, CreateAndStart(name, pod, attempt, 0)};
  }

  v1::ContainerStatus Status(const std::string& id) {
    v1::ContainerStatusRequest req;
    req.set_container_id(id);
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::ContainerStatus, req).status();
  }
  v1::PodSandboxState PodState(const std::string& id) {
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(id);
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::PodSandboxStatus, req).status().state();
  }

  // What containerd itself holds for the pod.
  std::vector<v1::PodSandbox> RemotePods(const std::string& name) {
    v1::ListPodSandboxRequest req;
    (*req.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = name;
    auto resp = MustCall(*direct_, &v1::RuntimeService::Stub::ListPodSandbox, req);
    return {resp.items().begin(), resp.items().end()};
  }
  std::vector<v1::Container> RemoteContainers(const std::string& name) {
    v1::ListContainersRequest req;
    (*req.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = name;
    auto resp = MustCall(*direct_, &v1::RuntimeService::Stub::ListContainers, req);
    return {resp.containers().begin(), resp.containers().end()};
  }
  int64_t RemoteContainerPid(const std::string& remote_id) {
    v1::ContainerStatusRequest req;
    req.set_container_id(remote_id);
    req.set_verbose(true);
    // Takes containerd's ID, not the one the daemon gave out. The pid appears only in the verbose
    // info.
    return VerbosePid(MustCall(*direct_, &v1::RuntimeService::Stub::ContainerStatus, req).info());
  }
  int64_t RemotePodPid(const std::string& remote_id) {
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(remote_id);
    req.set_verbose(true);
    // This is the process of the sandbox itself; the app container has its own, found by
    // RemoteContainerPid.
    return VerbosePid(MustCall(*direct_, &v1::RuntimeService::Stub::PodSandboxStatus, req).info());
  }

  // The pod is back: exactly one containerd sandbox, ready, with one running container.
  void ExpectOneLivePod(const std::string& name) {
    auto pods = RemotePods(name);
    // A fatal failure leaves only this helper, which is enough to keep the index below from
    // reading an empty list.
    ASSERT_EQ(pods.size(), 1u) << name;
    EXPECT_EQ(pods[0].state(), v1::SANDBOX_READY);
    auto containers = RemoteContainers(name);
    ASSERT_EQ(containers.size(), 1u) << name;
    EXPECT_EQ(containers[0].state(), v1::CONTAINER_RUNNING);
    // A running container alone would not do: it has to sit in the sandbox that is ready now, not
    // in an earlier one.
    EXPECT_EQ(containers[0].pod_sandbox_id(), pods[0].id());
  }

  // Declared before the daemon, so it is destroyed after it and the directory stays in place as
  // long as the daemon uses it.
  TempDir state_{"vozava-death"};
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> kubelet_;
  std::unique_ptr<v1::RuntimeService::Stub> direct_;
};

TEST_F(DeathContainerdTest, KilledContainerIsExitedAndRestarted) {
  StartDaemon();
  const std::string pod = RunPod("web", 0);
  const std::string id = CreateAndStart("web", pod, 0, 0);
  auto remote = RemoteContainers("web");
  ASSERT_EQ(remote.size(), 1u);
  const int64_t pid = RemoteContainerPid(remote[0].id());
  ASSERT_GT(pid, 0);

  // The signal goes straight to the process, past both CRI endpoints, so the daemon has to find
  // out from containerd that the container ended.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return Status(id).state() == v1::CONTAINER_EXITED; }, 30s))
      << daemon_->Log();
  // 128 plus 9, the code of a process ended by SIGKILL.
  EXPECT_EQ(Status(id).exit_code(), 137);

  // kubelet's restart of the container: attempt 1, created and started.
  const std::string restarted = CreateAndStart("web", pod, 0, 1);
  EXPECT_EQ(Status(restarted).state(), v1::CONTAINER_RUNNING);
  ExpectOneLivePod("web");
  // A different ID shows that containerd got a new container rather than the dead one being
  // reported as running.
  EXPECT_NE(RemoteContainers("web")[0].id(), remote[0].id());
}

TEST_F(DeathContainerdTest, KilledSandboxIsNotReadyAndRecycled) {
  StartDaemon();
  const std::string pod = RunPod("web", 0);
  CreateAndStart("web", pod, 0, 0);
  auto remote = RemotePods("web");
  ASSERT_EQ(remote.size(), 1u);
  const int64_t pid = RemotePodPid(remote[0].id());
  ASSERT_GT(pid, 0);

  // Only the sandbox's process is hit, so the daemon has to judge the pod by its sandbox and not
  // by its container.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return PodState(pod) == v1::SANDBOX_NOTREADY; }, 30s))
      << daemon_->Log();

  // After the sandbox's death a new container is not enough: the pod is run again as attempt 1,
  // with a container that starts at attempt 0.
  auto [pod2, id2] = Recycle("web", pod, 1);
  EXPECT_EQ(PodState(pod2), v1::SANDBOX_READY);
  EXPECT_EQ(Status(id2).state(), v1::CONTAINER_RUNNING);
  ExpectOneLivePod("web");
  EXPECT_NE(RemotePods("web")[0].id(), remote[0].id());
}

// A node reboot kills every sandbox and container; vozava restarts with the node, or (a
// restart of containerd alone) keeps running throughout.
class RebootContainerdTest : public DeathContainerdTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(RebootContainerdTest, EveryPodIsReportedDeadAndTheRecycleBringsItBack) {
  const bool restart_vozava = GetParam();
  StartDaemon();
  const std::vector<std::string> names = {"web", "db"};
  std::map<std::string, std::pair<std::string, std::string>> pods;  // name: pod id, container id
  for (const auto& name : names) {
    const std::string pod = RunPod(name, 0);
    pods[name] = {pod, CreateAndStart(name, pod, 0, 0)};
  }

  if (restart_vozava) {
    // Stopped before the reboot, so the stored records still describe live pods when the daemon
    // starts again and has to correct them.
    ASSERT_TRUE(daemon_->Stop());
    daemon_.reset();
  }
  auto rebooted = containerd().Reboot();
  ASSERT_TRUE(rebooted) << rebooted.error().text();
  if (restart_vozava) {
    // The start-up compares before serving: the first answers already tell the truth.
    StartDaemon();
    // There is no waiting in this branch on purpose: the first answer after the start-up is the
    // one under test.
    for (const auto& [name, ids] : pods) {
      SCOPED_TRACE(name);
      EXPECT_EQ(PodState(ids.first), v1::SANDBOX_NOTREADY);
      EXPECT_EQ(Status(ids.second).state(), v1::CONTAINER_EXITED);
    }
  } else {
    for (const auto& [name, ids] : pods) {
      SCOPED_TRACE(name);
      // Here the daemon notices by polling, so the test waits. Pod and container must both be
      // reported dead in the same round.
      EXPECT_TRUE(WaitUntil(
          [&] {
            return PodState(ids.first) == v1::SANDBOX_NOTREADY &&
                   Status(ids.second).state() == v1::CONTAINER_EXITED;
          },
          30s))
          << daemon_->Log();
    }
  }

  for (const auto& [name, ids] : pods) {
    SCOPED_TRACE(name);
    // The IDs from before the reboot must still address the records, or the stop and the remove
    // could not be made.
    auto [pod2, id2] = Recycle(name, ids.first, 1);
    EXPECT_EQ(PodState(pod2), v1::SANDBOX_READY);
    EXPECT_EQ(Status(id2).state(), v1::CONTAINER_RUNNING);
    ExpectOneLivePod(name);
  }
}

// Bool() yields false and true, so both cases run and are named LeftRunning and Restarted.
INSTANTIATE_TEST_SUITE_P(Vozava, RebootContainerdTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Restarted" : "LeftRunning"; });

// containerd down for a minute (a crash that took its containers) and back: vozava reconnects
// as kubelet does, within seconds, and its records tell the deaths at once.
TEST_F(DeathContainerdTest, AfterAMinuteWithoutTheRuntimeTheDaemonFollowsWithinSeconds) {
  StartDaemon();
  const std::string pod = RunPod("web", 0);
  const std::string id = CreateAndStart("web", pod, 0, 0);
  auto off = containerd().PowerOff();
  ASSERT_TRUE(off) << off.error().text();
  auto version_answers = [&] {
    v1::VersionResponse resp;
    // The one-second deadline keeps a probe short while the runtime is off. Each probe has its own
    // context, as gRPC requires.
    return kubelet_->Version(KubeletContext(1s).get(), {}, &resp).ok();
  };
  // Fixed before the first probe, so the time that probe takes counts towards the minute instead
  // of adding to it.
  const auto back_at = std::chrono::steady_clock::now() + 60s;
  EXPECT_FALSE(version_answers());
  std::this_thread::sleep_until(back_at);
  // From the moment containerd answers again (its start goes on importing images meanwhile).
  Result<void> on;
  // Runs beside the test because PowerOn returns later than the endpoint answers. The result is
  // declared before the thread, whose destructor joins, so it outlives the thread even if an
  // assertion ends the test early.
  std::jthread power_on([&] { on = containerd().PowerOn(); });
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A new channel each time: a channel's own reconnect back-off would delay this.
        auto fresh = v1::RuntimeService::NewStub(UnixChannel(containerd().endpoint()));
        v1::VersionResponse resp;
        return fresh->Version(KubeletContext(1s).get(), {}, &resp).ok();
      },
      60s, 20ms));
  // The clock starts when containerd answers a direct call, so the five seconds below measure the
  // daemon's reconnection and not the runtime's start.
  const auto on_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The order matters: PodState and Status go through MustCall, so they are tried only once
        // the daemon answers the plain version call.
        return version_answers() && PodState(pod) == v1::SANDBOX_NOTREADY &&
               Status(id).state() == v1::CONTAINER_EXITED;
      },
      5s))
      << daemon_->Log();
  std::cout << "followed the runtime again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - on_at)
                   .count()
            << " ms after it came back\n";
  // The result is written by the thread, so it may be read only after the join.
  power_on.join();
  EXPECT_TRUE(on) << on.error().text();
}

// A killed container whose stop from kubelet reaches vozava before vozava learns of the death:
// the record ends up with the real ending (137), and the pod's stop moves nothing of it.
TEST_F(DeathContainerdTest, AKillThatKubeletsStopOvertakesKeepsItsExitCode) {
  StartDaemon();
  const std::string pod = RunPod("web", 0);
  const std::string id = CreateAndStart("web", pod, 0, 0);
  const std::string remote = RemoteContainers("web").at(0).id();
  const int64_t pid = RemoteContainerPid(remote);
  ASSERT_GT(pid, 0);
  // No wait follows the kill: the stop has to arrive before the daemon's next poll, which may be
  // up to a second away.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  v1::StopContainerRequest stop;
  stop.set_container_id(id);
  stop.set_timeout(30);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::StopContainer, stop);

  // The stop may return before the real exit code is known, so the test waits for 137 rather than
  // for the exited state, which a stop alone could also bring about.
  EXPECT_TRUE(WaitUntil([&] { return Status(id).exit_code() == 137; }, 15s)) << daemon_->Log();
  // Kept as a snapshot, so that the end time can be compared after the pod's stop.
  const auto ended = Status(id);
  EXPECT_EQ(ended.state(), v1::CONTAINER_EXITED);
  EXPECT_EQ(ended.reason(), "Error");
  v1::StopPodSandboxRequest stop_pod;
  stop_pod.set_pod_sandbox_id(pod);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::StopPodSandbox, stop_pod);
  // An equal time shows that stopping the pod did not write a new ending over the recorded one.
  EXPECT_EQ(Status(id).finished_at(), ended.finished_at());
  EXPECT_EQ(Status(id).exit_code(), 137);
}

TEST_F(DeathContainerdTest, DefaultOptionsReuseTheSandboxOfContainerd) {
  // The empty list replaces the helper's default argument, so the daemon runs without
  // --disable-update.
  StartDaemon({});
  const std::string first = RunPod("web", 0);
  v1::StopPodSandboxRequest stop;
  stop.set_pod_sandbox_id(first);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::StopPodSandbox, stop);
  const std::string second = RunPod("web", 1);
  // The daemon gives out a new pod ID while containerd still has one sandbox: the second run made
  // a new record over the old sandbox.
  EXPECT_NE(first, second);
  EXPECT_EQ(RemotePods("web").size(), 1u);
  const auto warned = daemon_->LinesWithMsg(
      "effective runtime ignores updates, existing pods and containers are re-used unchanged as "
      "with disable-update; set disable-update to choose");
  // The two literals above join into one message, which must match in full. Two pods were run, yet
  // the warning is expected once.
  ASSERT_EQ(warned.size(), 1u) << daemon_->Log();
  EXPECT_EQ(warned[0].Get("level"), "warning");
  EXPECT_EQ(warned[0].Get("name"), "containerd");

  // The next start-up finds one ready sandbox of the pod and starts.
  ASSERT_TRUE(daemon_->Stop());
  daemon_.reset();
  StartDaemon({});
  EXPECT_EQ(RemotePods("web").size(), 1u);
}

}  // namespace
}  // namespace vozava::testing
