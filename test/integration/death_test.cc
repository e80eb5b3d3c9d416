// Deaths in the effective runtime, seen through the real daemon in front of the test runtime:
// a dead remote container or sandbox reaches kubelet's status and list answers (by polling,
// by events, and at start-up), and kubelet's restart and recycle get live objects again.
#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// Each test holds both ends of the daemon: it changes objects directly in runtime_ and reads the
// result through kubelet_, so what it asserts has passed through the daemon. SetUp starts the test
// runtime only. A test calls StartDaemon before any helper that goes through kubelet_, which is
// null until then. Ids returned by RunPod and CreateAndStart are the daemon's, while OnlyRemotePod
// and OnlyRemoteContainer give the ids to use on runtime_.
class DeathTest : public ::testing::Test {
 protected:
  // Options have to arrive at construction, because gtest runs SetUp, and so starts the runtime,
  // before the test body can set anything.
  explicit DeathTest(TestRuntime::Options options = {}) : runtime_(std::move(options)) {}
  void SetUp() override { ASSERT_TRUE(runtime_.Start()); }

  void StartDaemon(DaemonOptions options) {
    // The endpoint is known only once the runtime has started, so it is filled in here and
    // replaces whatever the caller put there.
    options.remote_runtime = runtime_.endpoint();
    auto d = Daemon::Start(std::move(options));
    // gtest's ASSERT macros need a function returning void, so the daemon and its stub are stored
    // in members instead of being returned.
    ASSERT_TRUE(d) << d.error().text();
    // On a second call this assignment destroys the previous Daemon only after the new one has
    // started, so a test that restarts the daemon stops the old one first. The stub is then
    // renewed to reach the new process.
    daemon_ = std::move(*d);
    kubelet_ = daemon_->RuntimeV1();
  }

  template <class Req, class Resp>
  Resp MustCall(RuntimeMethod<Req, Resp> m, const Req& req) {
    // The qualified name is needed: a plain MustCall would find this member, which hides the free
    // function of the same name.
    return testing::MustCall(*kubelet_, m, req);
  }

  // Only the attempt differs between two results, so attempts 0 and 1 describe the same pod by
  // name, namespace, uid and labels, as after a recycle.
  v1::PodSandboxConfig PodConfig(uint32_t attempt) const {
    v1::PodSandboxConfig config;
    config.mutable_metadata()->set_name("web");
    config.mutable_metadata()->set_namespace_("default");
    config.mutable_metadata()->set_uid("uid-web");
    config.mutable_metadata()->set_attempt(attempt);
    (*config.mutable_labels())["io.kubernetes.pod.name"] = "web";
    (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    return config;
  }
  std::string RunPod(uint32_t attempt) {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = PodConfig(attempt);
    return MustCall(&v1::RuntimeService::Stub::RunPodSandbox, req).pod_sandbox_id();
  }
  // Creates and starts the pod's container "app" as kubelet does.
  std::string CreateAndStart(const std::string& pod_id, uint32_t pod_attempt, uint32_t attempt) {
    // The two attempts count different things. A container restart keeps the pod's and raises the
    // container's, as in CreateAndStart(pod, 0, 1), while a recycle raises the pod's and starts
    // the container again at 0, as in CreateAndStart(pod, 1, 0).
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod_id);
    *req.mutable_sandbox_config() = PodConfig(pod_attempt);
    auto& c = *req.mutable_config();
    c.mutable_metadata()->set_name("app");
    c.mutable_metadata()->set_attempt(attempt);
    c.mutable_image()->set_image("localhost/vozava-test/app:1");
    (*c.mutable_labels())["io.kubernetes.container.name"] = "app";
    (*c.mutable_labels())["io.kubernetes.pod.name"] = "web";
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    std::string id = MustCall(&v1::RuntimeService::Stub::CreateContainer, req).container_id();
    v1::StartContainerRequest start;
    start.set_container_id(id);
    MustCall(&v1::RuntimeService::Stub::StartContainer, start);
    return id;
  }
  // kubelet's pod recycle: stop and remove the old pod, run a new attempt with its container.
  std::pair<std::string, std::string> RecyclePod(const std::string& pod_id, uint32_t attempt) {
    v1::StopPodSandboxRequest stop;
    stop.set_pod_sandbox_id(pod_id);
    MustCall(&v1::RuntimeService::Stub::StopPodSandbox, stop);
    v1::RemovePodSandboxRequest remove;
    remove.set_pod_sandbox_id(pod_id);
    MustCall(&v1::RuntimeService::Stub::RemovePodSandbox, remove);
    // The old pod is removed before this call, so a caller that finds one remote sandbox
    // afterwards knows that the old one did not linger beside the new.
    const std::string pod = RunPod(attempt);
    return {pod, CreateAndStart(pod, attempt, 0)};
  }

  // This is the daemon's answer from its own id. For the other side of the same container, tests
  // ask runtime_.ContainerStatus with the remote id.
  v1::ContainerStatus ContainerStatus(const std::string& id) {
    v1::ContainerStatusRequest req;
    req.set_container_id(id);
    return MustCall(&v1::RuntimeService::Stub::ContainerStatus, req).status();
  }
  v1::PodSandboxState PodState(const std::string& id) {
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(id);
    return MustCall(&v1::RuntimeService::Stub::PodSandboxStatus, req).status().state();
  }
  v1::ContainerState ListedState(const std::string& id) {
    v1::ListContainersRequest req;
    req.mutable_filter()->set_id(id);
    auto listed = MustCall(&v1::RuntimeService::Stub::ListContainers, req);
    // No CRI state has the value -1, so a container that is missing from the list, or listed
    // twice, fails a comparison with any real state.
    return listed.containers_size() == 1 ? listed.containers(0).state() : v1::ContainerState(-1);
  }

  // The one remote container (or sandbox) of the pod; empty unless there is exactly one.
  std::string OnlyRemoteContainer() const {
    // A leftover beside the new object gives an empty string too, so a caller's check for a
    // non-empty id also proves that the old object is gone.
    auto all = runtime_.Containers();
    return all.size() == 1 ? all[0].id() : std::string();
  }
  std::string OnlyRemotePod() const {
    auto all = runtime_.PodSandboxes();
    return all.size() == 1 ? all[0].id() : std::string();
  }

  // Members are destroyed in reverse order: the stub, then the daemon, then the runtime it talks
  // to. Keep runtime_ first so that the daemon does not outlive it.
  TestRuntime runtime_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> kubelet_;
};

TEST_F(DeathTest, DeathsReachStatusAndListByPolling) {
  // The follower works on its own clock, so a short interval keeps the waits below short.
  StartDaemon({.follow_interval = "100ms"});
  const std::string pod = RunPod(0);
  const std::string id = CreateAndStart(pod, 0, 0);
  const std::string remote = OnlyRemoteContainer();
  ASSERT_FALSE(remote.empty());

  runtime_.SetContainerState(remote, v1::CONTAINER_EXITED, 137, "OOMKilled", "out of memory");
  // The change reaches the record only at a later poll, hence the wait. The exit details are then
  // read without another wait, so they have to arrive together with the state.
  ASSERT_TRUE(WaitUntil([&] { return ContainerStatus(id).state() == v1::CONTAINER_EXITED; }));
  const auto status = ContainerStatus(id);
  EXPECT_EQ(status.exit_code(), 137);
  EXPECT_EQ(status.reason(), "OOMKilled");
  EXPECT_EQ(status.message(), "out of memory");
  // A finish time left at 0 fails this check as well as one earlier than the start.
  EXPECT_GT(status.finished_at(), status.started_at());
  EXPECT_EQ(ListedState(id), v1::CONTAINER_EXITED);

  runtime_.SetPodSandboxState(OnlyRemotePod(), v1::SANDBOX_NOTREADY);
  ASSERT_TRUE(WaitUntil([&] { return PodState(pod) == v1::SANDBOX_NOTREADY; }));
  // Each death is logged once, right after its record was written.
  for (const std::string msg : {"container exited in the effective runtime",
                                "pod sandbox is not ready in the effective runtime"}) {
    // The record can be visible a moment before its log line, so counting at once might find none.
    // The count of exactly one then shows that later polls, which meet the same dead object again,
    // do not log it again.
    EXPECT_TRUE(daemon_->process().WaitForLog(msg, 10s)) << msg;
    EXPECT_EQ(daemon_->LinesWithMsg(msg).size(), 1u) << msg;
  }
}

TEST_F(DeathTest, GoneObjectsAreDeadAndRecordsAreNeverRevived) {
  StartDaemon({.follow_interval = "100ms"});
  const std::string pod = RunPod(0);
  const std::string id = CreateAndStart(pod, 0, 0);
  // This stub goes around the daemon, so the removal is not a request of kubelet's and the daemon
  // has to discover it.
  auto direct = v1::RuntimeService::NewStub(UnixChannel(runtime_.endpoint()));
  v1::RemovePodSandboxRequest remove;
  remove.set_pod_sandbox_id(OnlyRemotePod());
  v1::RemovePodSandboxResponse removed;
  ASSERT_TRUE(direct->RemovePodSandbox(KubeletContext().get(), remove, &removed).ok());

  // The container and the pod have separate records, which may change at different moments, so one
  // condition waits for both.
  ASSERT_TRUE(WaitUntil([&] {
    return ContainerStatus(id).state() == v1::CONTAINER_EXITED &&
           PodState(pod) == v1::SANDBOX_NOTREADY;
  }));
  // Nothing is left in the runtime to give an exit code or reason, so the daemon supplies these
  // values itself.
  EXPECT_EQ(ContainerStatus(id).exit_code(), 255);
  EXPECT_EQ(ContainerStatus(id).reason(), "ContainerGone");

  // The recycle brings the pod back; the old records stay dead.
  auto [pod2, id2] = RecyclePod(pod, 1);
  EXPECT_EQ(runtime_.PodSandboxes().size(), 1u);
  EXPECT_EQ(PodState(pod2), v1::SANDBOX_READY);
  EXPECT_EQ(ContainerStatus(id2).state(), v1::CONTAINER_RUNNING);
  // Three more list calls give the follower time to compare again: from a count of 7, say, the
  // wait ends at 10. The checks repeated after it show that polling does not take the new objects
  // for the dead ones.
  const size_t polls = runtime_.CallCount("ListContainers");
  ASSERT_TRUE(runtime_.WaitForCalls("ListContainers", polls + 3, 15s));
  EXPECT_EQ(PodState(pod2), v1::SANDBOX_READY);
  EXPECT_EQ(ContainerStatus(id2).state(), v1::CONTAINER_RUNNING);
}

// The restart and recycle kubelet makes after a death, with updates allowed and disabled.
class DeathRecoveryTest : public DeathTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeathRecoveryTest, RestartAndRecycleReplaceDeadRemoteObjects) {
  // Both values go through the same checks below: dead objects are replaced whether or not updates
  // are disabled.
  const bool disable_update = GetParam();
  StartDaemon({.extra_args = disable_update ? std::vector<std::string>{"--disable-update"}
                                            : std::vector<std::string>{},
               .follow_interval = "100ms"});
  const std::string pod = RunPod(0);
  const std::string id = CreateAndStart(pod, 0, 0);
  const std::string dead_container = OnlyRemoteContainer();
  runtime_.SetContainerState(dead_container, v1::CONTAINER_EXITED, 137, "Error");
  ASSERT_TRUE(WaitUntil([&] { return ContainerStatus(id).state() == v1::CONTAINER_EXITED; }));

  // A container restart: attempt 1 of the container gets a new remote container.
  runtime_.ClearCalls();
  // The pod attempt stays 0 and the container attempt becomes 1. The call log was cleared just
  // before, so the counts below belong to this restart alone.
  const std::string restarted = CreateAndStart(pod, 0, 1);
  // The count is asserted, not just expected, because the next check indexes the first call.
  ASSERT_EQ(runtime_.CallCount("RemoveContainer"), 1u);
  EXPECT_EQ(
      runtime_.Calls("RemoveContainer")[0].Request<v1::RemoveContainerRequest>().container_id(),
      dead_container);
  ASSERT_EQ(runtime_.CallCount("CreateContainer"), 1u);
  // The replacement has to be a plain creation, without the update annotation, in both modes.
  EXPECT_FALSE(runtime_.Calls("CreateContainer")[0]
                   .Request<v1::CreateContainerRequest>()
                   .config()
                   .annotations()
                   .contains(std::string(kUpdateAnnotation)));
  const std::string live_container = OnlyRemoteContainer();
  ASSERT_FALSE(live_container.empty());
  EXPECT_NE(live_container, dead_container);
  // The runtime and the daemon are asked separately, since a record could say running while the
  // remote container was never started.
  EXPECT_EQ(runtime_.ContainerStatus(live_container)->state(), v1::CONTAINER_RUNNING);
  EXPECT_EQ(ContainerStatus(restarted).state(), v1::CONTAINER_RUNNING);

  // The sandbox dies: kubelet recycles the pod onto a new sandbox.
  const std::string dead_pod = OnlyRemotePod();
  runtime_.SetPodSandboxState(dead_pod, v1::SANDBOX_NOTREADY);
  // kubelet recycles a pod only after it sees it not ready, so the test waits for the same answer
  // before it acts.
  ASSERT_TRUE(WaitUntil([&] { return PodState(pod) == v1::SANDBOX_NOTREADY; }));
  runtime_.ClearCalls();
  auto [pod2, id2] = RecyclePod(pod, 1);
  // The dead sandbox is stopped (tearing down what it left) before its removal.
  ASSERT_EQ(runtime_.CallCount("StopPodSandbox"), 1u);
  EXPECT_EQ(
      runtime_.Calls("StopPodSandbox")[0].Request<v1::StopPodSandboxRequest>().pod_sandbox_id(),
      dead_pod);
  ASSERT_EQ(runtime_.CallCount("RemovePodSandbox"), 1u);
  EXPECT_EQ(
      runtime_.Calls("RemovePodSandbox")[0].Request<v1::RemovePodSandboxRequest>().pod_sandbox_id(),
      dead_pod);
  ASSERT_EQ(runtime_.CallCount("RunPodSandbox"), 1u);
  EXPECT_FALSE(runtime_.Calls("RunPodSandbox")[0]
                   .Request<v1::RunPodSandboxRequest>()
                   .config()
                   .annotations()
                   .contains(std::string(kUpdateAnnotation)));
  const std::string live_pod = OnlyRemotePod();
  ASSERT_FALSE(live_pod.empty());
  EXPECT_NE(live_pod, dead_pod);
  EXPECT_EQ(runtime_.PodSandboxStatus(live_pod)->state(), v1::SANDBOX_READY);
  // One container here means that the old sandbox's container is gone too, and that the recycled
  // pod got its own.
  ASSERT_FALSE(OnlyRemoteContainer().empty());
  EXPECT_EQ(runtime_.ContainerStatus(OnlyRemoteContainer())->state(), v1::CONTAINER_RUNNING);
  EXPECT_EQ(PodState(pod2), v1::SANDBOX_READY);
  EXPECT_EQ(ContainerStatus(id2).state(), v1::CONTAINER_RUNNING);
}

// Bool() gives false and then true, so the test runs twice, with names ending in Allowed and
// Disabled.
INSTANTIATE_TEST_SUITE_P(UpdateMode, DeathRecoveryTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Disabled" : "Allowed"; });

TEST_F(DeathTest, DeathsWhileTheDaemonWasDownAreReportedFromTheFirstCall) {
  // The test owns the state directory, so the second daemon finds the records that the first one
  // wrote.
  TempDir state("vozava-death");
  StartDaemon({.state_dir = state.path()});
  const std::string pod = RunPod(0);
  const std::string id = CreateAndStart(pod, 0, 0);
  // The daemon stops before anything dies, so its records still say running and ready when the
  // next one loads them.
  ASSERT_TRUE(daemon_->Stop());

  // The node rebooted: every sandbox and container is dead when vozava starts again.
  runtime_.SetContainerState(OnlyRemoteContainer(), v1::CONTAINER_EXITED, 255, "Unknown");
  runtime_.SetPodSandboxState(OnlyRemotePod(), v1::SANDBOX_NOTREADY);
  StartDaemon({.state_dir = state.path()});
  // There is no WaitUntil here on purpose: the first answer after start-up already has to show the
  // death, without waiting for a later poll.
  EXPECT_EQ(ContainerStatus(id).state(), v1::CONTAINER_EXITED);
  EXPECT_EQ(ContainerStatus(id).exit_code(), 255);
  EXPECT_EQ(PodState(pod), v1::SANDBOX_NOTREADY);
}

class EventDeathTest : public DeathTest {
 protected:
  // The runtime is told to serve events through the base constructor, as it is already running
  // when the test body begins.
  EventDeathTest() : DeathTest({.serve_events = true}) {}
};

TEST_F(EventDeathTest, ContainerEventsReportDeathsBetweenPolls) {
  // With an hour between polls, a death seen within the wait below can only have come by an event.
  StartDaemon({.follow_interval = "1h", .follow_events = true});
  const std::string pod = RunPod(0);
  const std::string id = CreateAndStart(pod, 0, 0);
  // An event sent before the daemon has subscribed could be missed, and the next poll is an hour
  // away, so the stream has to be open first.
  ASSERT_TRUE(runtime_.WaitForEventStreams(1, 10s));
  runtime_.SetContainerState(OnlyRemoteContainer(), v1::CONTAINER_EXITED, 137, "Error");
  ASSERT_TRUE(WaitUntil([&] { return ContainerStatus(id).state() == v1::CONTAINER_EXITED; }));
  EXPECT_EQ(ContainerStatus(id).exit_code(), 137);
}

}  // namespace
}  // namespace vozava::testing
