// The runtime follower against the test runtime over a real socket and a real store: which
// remote states make a record dead, what a dead record reports, and that failing, slow or
// contradictory answers change nothing.
#include "outbound/runtime_follower.h"

#include <gtest/gtest.h>

#include "base/labels.h"
#include "persistence/records.h"
#include "persistence/store.h"
#include "test/outbound/upstream_fixture.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// The record IDs used in these tests are never handed to the runtime, so these three labels are
// what links a stored container to its remote one. AppConfig puts the same set on the remote side.
const std::map<std::string, std::string> kWebApp = {{"io.kubernetes.pod.name", "web"},
                                                    {"io.kubernetes.pod.namespace", "default"},
                                                    {"io.kubernetes.container.name", "app"}};

// Carries the same two labels that AddPod writes on a stored pod, which lets the follower pair the
// sandbox with the record.
v1::PodSandboxConfig PodConfig() {
  v1::PodSandboxConfig config;
  config.mutable_metadata()->set_name("web");
  config.mutable_metadata()->set_namespace_("default");
  (*config.mutable_labels())["io.kubernetes.pod.name"] = "web";
  (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  return config;
}

v1::ContainerConfig AppConfig() {
  v1::ContainerConfig config;
  config.mutable_metadata()->set_name("app");
  for (const auto& [k, v] : kWebApp) (*config.mutable_labels())[k] = v;
  return config;
}

// The store and the follower of one test, over the Upstream fixture's connection.
class Follower {
 public:
  // Polls and events both run over the fixture's connection, so the Upstream has to outlive this
  // object. The tests declare it first for that reason.
  explicit Follower(Upstream& up, outbound::RuntimeFollower::Options options = {})
      : Follower(up.connection().Runtime(), up.connection().RuntimeChannel(), options) {}
  // Takes the runtime as an interface so that a test can put a wrapper in front of the real
  // client. The event channel may be null when a test calls Poll itself and needs no event stream.
  Follower(RuntimeApi& runtime, std::shared_ptr<grpc::Channel> events,
           outbound::RuntimeFollower::Options options) {
    auto store = persistence::Store::Open((dir_.path() / "store").string());
    if (!store) ADD_FAILURE() << store.error().text();
    store_ = std::move(*store);
    follower_ =
        std::make_unique<outbound::RuntimeFollower>(runtime, std::move(events), *store_, options);
  }

  persistence::Store& store() { return *store_; }
  outbound::RuntimeFollower& follower() { return *follower_; }

  // Writes the record straight into the store, so its state can disagree with the remote sandbox
  // from the start. The method returns void because ASSERT_TRUE leaves it with a plain return.
  void AddPod(const std::string& id, v1::PodSandboxState state, bool labelled = true) {
    persistence::StorePod pod;
    pod.set_id(id);
    pod.mutable_metadata()->set_name("web");
    pod.set_state(state);
    if (labelled) {
      (*pod.mutable_labels())["io.kubernetes.pod.name"] = "web";
      (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    }
    ASSERT_TRUE(persistence::WritePod(*store_, pod));
  }
  // Exit code, reason and finish time stay at their zero values. Whatever a test later finds in
  // them was therefore put there by the follower or by the test itself.
  void AddContainer(const std::string& id, v1::ContainerState state, bool labelled = true) {
    persistence::StoreContainer c;
    // No test stores a pod record under this ID, so container records are judged here without
    // their pod's record.
    c.PodSandboxID = "pod0000000000000";
    c.status.set_id(id);
    c.status.mutable_metadata()->set_name("app");
    c.status.set_state(state);
    if (labelled) {
      for (const auto& [k, v] : kWebApp) (*c.status.mutable_labels())[k] = v;
    }
    ASSERT_TRUE(persistence::WriteContainer(*store_, c));
  }
  // The record must exist: the result of the read is dereferenced without a check. The same holds
  // for Container below.
  v1::PodSandboxStatus Pod(const std::string& id) { return *persistence::ReadPod(*store_, id); }
  v1::ContainerStatus Container(const std::string& id) {
    return persistence::ReadContainer(*store_, id)->status;
  }
  // Every record file's text, to show that nothing changed.
  std::vector<std::string> Texts() {
    auto pods = store_->ReadAll(persistence::kPods);
    auto containers = store_->ReadAll(persistence::kContainers);
    std::vector<std::string> all = pods ? *pods : std::vector<std::string>{};
    if (containers) all.insert(all.end(), containers->begin(), containers->end());
    return all;
  }

 private:
  // Members are destroyed in reverse order: first the follower, then the store it was built on,
  // and last the directory that holds the store's files. Reordering them would pull the store away
  // from under the follower.
  TempDir dir_{"vozava-follower"};
  std::unique_ptr<persistence::Store> store_;
  std::unique_ptr<outbound::RuntimeFollower> follower_;
};

// Each case gets a new runtime with one ready pod, the listed remote containers and a single
// stored record. One direct Poll then has to bring the record to the expected state, and the
// follower's background work is never started.
TEST(RuntimeFollowerTest, ContainerRecordsFollowTheirRemoteContainer) {
  struct Remote {
    v1::ContainerState state;
    int exit_code = 0;
    std::string reason = {};
  };
  struct Case {
    std::string desc;
    v1::ContainerState record;
    // An empty list means the remote container has vanished, as in "gone", where the record must
    // end with 255 and "ContainerGone".
    std::vector<Remote> remote;  // containers with the record's labels
    bool labelled = true;
    // Expected record afterwards.
    v1::ContainerState state;
    // The defaults equal what AddContainer leaves in a record. A case that omits them thus also
    // checks that the follower wrote no ending, as for "running, remote created".
    int exit_code = 0;
    std::string reason = {};
  };
  const std::vector<Case> cases = {
      {"running and running",
       v1::CONTAINER_RUNNING,
       {{v1::CONTAINER_RUNNING}},
       true,
       v1::CONTAINER_RUNNING},
      {"running, remote created",
       v1::CONTAINER_RUNNING,
       {{v1::CONTAINER_CREATED}},
       true,
       v1::CONTAINER_RUNNING},
      {"killed",
       v1::CONTAINER_RUNNING,
       {{v1::CONTAINER_EXITED, 137, "Error"}},
       true,
       v1::CONTAINER_EXITED,
       137,
       "Error"},
      {"unknown after a reboot",
       v1::CONTAINER_RUNNING,
       {{v1::CONTAINER_UNKNOWN, 255, "Unknown"}},
       true,
       v1::CONTAINER_EXITED,
       255,
       "Unknown"},
      {"gone", v1::CONTAINER_RUNNING, {}, true, v1::CONTAINER_EXITED, 255, "ContainerGone"},
      {"created, remote adopted running and then exited",
       v1::CONTAINER_CREATED,
       {{v1::CONTAINER_EXITED, 1, "Error"}},
       true,
       v1::CONTAINER_EXITED,
       1,
       "Error"},
      {"stopped by kubelet keeps its own ending",
       v1::CONTAINER_EXITED,
       {{v1::CONTAINER_EXITED, 137, "Error"}},
       true,
       v1::CONTAINER_EXITED,
       0,
       ""},
      {"a dead leftover next to the live container",
       v1::CONTAINER_RUNNING,
       {{v1::CONTAINER_EXITED, 137, "Error"}, {v1::CONTAINER_RUNNING}},
       true,
       v1::CONTAINER_RUNNING},
      {"a record without identity labels is left alone",
       v1::CONTAINER_RUNNING,
       {},
       false,
       v1::CONTAINER_RUNNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    Upstream up;
    const std::string pod = up.runtime().AddPodSandbox(PodConfig());
    for (const auto& r : c.remote) {
      // Containers start out running and are moved afterwards, because the exit code and reason
      // are passed through SetContainerState. A remote that should be running needs no second
      // step.
      const std::string id = up.runtime().AddContainer(pod, AppConfig(), v1::CONTAINER_RUNNING);
      if (r.state != v1::CONTAINER_RUNNING) {
        up.runtime().SetContainerState(id, r.state, r.exit_code, r.reason, "the end");
      }
    }
    Follower f(up);
    // With c.labelled false the record has no identity to look up. The remote list is empty in
    // that case, so a follower that took "no match" for "gone" would wrongly end the record.
    f.AddContainer("c000000000000000", c.record, c.labelled);

    auto polled = f.follower().Poll();
    ASSERT_TRUE(polled) << polled.error().text();
    const auto record = f.Container("c000000000000000");
    EXPECT_EQ(record.state(), c.state);
    EXPECT_EQ(record.exit_code(), c.exit_code);
    EXPECT_EQ(record.reason(), c.reason);
    // A death is a change of the record's state, not the mere fact that the remote is dead. For
    // "stopped by kubelet keeps its own ending" both states are exited, so died is false and the
    // poll must count 0 although the remote reports 137.
    const bool died = c.record != c.state;
    EXPECT_EQ(polled->containers, died ? 1 : 0);
    if (died) {
      // This holds for "gone" as well, where no remote container is left to supply a finish time.
      EXPECT_GT(record.finished_at(), 0);
      // The log capture belongs to this iteration's Upstream, so the count of one covers this case
      // alone.
      EXPECT_EQ(up.log().With("container exited in the effective runtime").size(), 1u);
    }
  }
}

// kubelet's stop reached the record before the follower learned of the death: the record gets
// the real ending, once; a stop that came while the container still ran stands.
TEST(RuntimeFollowerTest, AStopAfterTheDeathTakesTheRemoteEndingOnce) {
  for (const bool died_first : {true, false}) {
    SCOPED_TRACE(died_first ? "died, then stopped" : "stopped, then died");
    Upstream up;
    const std::string pod = up.runtime().AddPodSandbox(PodConfig());
    const std::string remote = up.runtime().AddContainer(pod, AppConfig(), v1::CONTAINER_RUNNING);
    Follower f(up);
    f.AddContainer("c000000000000000", v1::CONTAINER_RUNNING);
    // Plays kubelet's stop: it reads the whole record, sets the state and the finish time, and
    // writes it back. The exit code stays 0 and the reason empty, so a later 137 and "Error" can
    // only have come from the remote container.
    auto stop = [&] {
      auto c = *persistence::ReadContainer(f.store(), "c000000000000000");
      c.status.set_state(v1::CONTAINER_EXITED);
      c.status.set_finished_at(NowNanos());
      ASSERT_TRUE(persistence::WriteContainer(f.store(), c));
    };
    if (died_first) {
      up.runtime().SetContainerState(remote, v1::CONTAINER_EXITED, 137, "Error", "killed");
      stop();
    } else {
      stop();
      ASSERT_TRUE(f.follower().Poll());  // the stop stands while the container runs
      up.runtime().SetContainerState(remote, v1::CONTAINER_EXITED, 137, "Error", "killed");
    }
    auto polled = f.follower().Poll();
    ASSERT_TRUE(polled) << polled.error().text();
    const auto record = f.Container("c000000000000000");
    EXPECT_EQ(record.state(), v1::CONTAINER_EXITED);
    // If the death came first, the remote's 137 replaces the 0 that the stop left behind. If the
    // stop came first, the 0 stays, even though the remote container later exits with 137 too.
    EXPECT_EQ(record.exit_code(), died_first ? 137 : 0);
    EXPECT_EQ(record.reason(), died_first ? "Error" : "");
    if (died_first) {
      // The finish time must be the remote one, not the later moment that the stop wrote into the
      // record.
      EXPECT_EQ(record.finished_at(), up.runtime().ContainerStatus(remote)->finished_at());
    }
    // A corrected ending counts as a change although the record was already exited before the
    // poll. In the other order nothing is rewritten, so the count is 0.
    EXPECT_EQ(polled->containers, died_first ? 1 : 0);

    // Judged once: later polls ask nothing more about it.
    const size_t asked = up.runtime().CallCount("ContainerStatus");
    ASSERT_TRUE(f.follower().Poll());
    EXPECT_EQ(up.runtime().CallCount("ContainerStatus"), asked);
    EXPECT_EQ(f.Container("c000000000000000").exit_code(), died_first ? 137 : 0);
  }
}

// The state of a pod record may move from ready to not ready but not back. In the last case the
// remote sandbox is ready while the record is not, and the record has to stay as it is.
TEST(RuntimeFollowerTest, PodRecordsFollowTheirRemoteSandboxAndAreNeverRevived) {
  struct Case {
    std::string desc;
    v1::PodSandboxState record;
    std::optional<v1::PodSandboxState> remote;  // nullopt: no remote sandbox
    v1::PodSandboxState expected;
  };
  const std::vector<Case> cases = {
      {"ready and ready", v1::SANDBOX_READY, v1::SANDBOX_READY, v1::SANDBOX_READY},
      {"pause process died", v1::SANDBOX_READY, v1::SANDBOX_NOTREADY, v1::SANDBOX_NOTREADY},
      {"gone", v1::SANDBOX_READY, std::nullopt, v1::SANDBOX_NOTREADY},
      {"stopped by kubelet, remote ready", v1::SANDBOX_NOTREADY, v1::SANDBOX_READY,
       v1::SANDBOX_NOTREADY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    Upstream up;
    // Without a value no sandbox is added, so the follower gets an empty but successful listing.
    // That must read as "gone", unlike a listing that fails.
    if (c.remote) up.runtime().AddPodSandbox(PodConfig(), *c.remote);
    Follower f(up);
    f.AddPod("p000000000000000", c.record);
    auto polled = f.follower().Poll();
    ASSERT_TRUE(polled) << polled.error().text();
    EXPECT_EQ(f.Pod("p000000000000000").state(), c.expected);
    // Counts changed records: 1 for "pause process died" and "gone", 0 for the two cases in which
    // record and expectation agree.
    EXPECT_EQ(polled->pods, c.record != c.expected ? 1 : 0);
  }
}

// Wraps the real client and lets a test rewrite list answers.
class MutatingRuntime final : public RuntimeApi {
 public:
  // Keeps a plain reference, so the wrapped client must outlive this object.
  explicit MutatingRuntime(RuntimeApi& real) : real_(real) {}
  // Both hooks start as functions that do nothing, so they can be called without a check and
  // answers pass unchanged until a test replaces one. Assigning an empty std::function instead
  // would make the call throw.
  std::function<void(v1::ListPodSandboxResponse&)> pods = [](auto&) {};
  std::function<void(v1::ListContainersResponse&)> containers = [](auto&) {};

// Generates one override per method name M: it forwards the call, passes a successful answer to
// Mutate and returns it. Errors go back untouched. Mutate is chosen by the response type, so the
// macro needs no special case for the list calls.
#define VZ_TEST_FORWARD(M)                                                                \
  Result<v1::M##Response> M(const CallContext& ctx, const v1::M##Request& req) override { \
    auto resp = real_.M(ctx, req);                                                        \
    if (resp) Mutate(*resp);                                                              \
    return resp;                                                                          \
  }
  // The two lists expand their argument for their methods, which spares this class from spelling
  // out the overrides by hand.
  VOZAVA_CRI_RUNTIME_METHODS(VZ_TEST_FORWARD)
  VOZAVA_CRI_RUNTIME_V1_METHODS(VZ_TEST_FORWARD)
#undef VZ_TEST_FORWARD

 private:
  // Catches the response types that have no overload of their own. For the two list responses the
  // plain overloads below win, because a non-template function is preferred when both match
  // equally well.
  template <class Resp>
  void Mutate(Resp&) {}
  void Mutate(v1::ListPodSandboxResponse& resp) {
    pods(resp);
  }
  void Mutate(v1::ListContainersResponse& resp) {
    containers(resp);
  }

  RuntimeApi& real_;
};

// Each case breaks one answer and expects the poll to fail with a telling error and leave the
// stored texts identical. The fault is then removed and the same poll must end both records, which
// shows that only the bad answer had held them back.
TEST(RuntimeFollowerTest, BadAnswersChangeNothing) {
  struct Case {
    std::string desc;
    // Gets both layers: the test runtime for calls that fail or hang, and the wrapper for answers
    // that arrive but contradict themselves.
    std::function<void(TestRuntime&, MutatingRuntime&)> fault;
    std::string error;  // part of the poll's error
  };
  const std::vector<Case> cases = {
      {"listing fails",
       [](TestRuntime& rt, MutatingRuntime&) {
         rt.FailMethod("ListContainers", grpc::StatusCode::UNAVAILABLE, "down");
       },
       "list containers: rpc error: code = Unavailable desc = down"},
      {"listing hangs past the poll's deadline",
       [](TestRuntime& rt, MutatingRuntime&) { rt.DelayMethod("ListPodSandbox", 5s); },
       "DeadlineExceeded"},
      {"an ID listed twice",
       [](TestRuntime&, MutatingRuntime& m) {
         m.containers = [](v1::ListContainersResponse& r) {
           // Turns a list of one container into two entries with the same ID. The reference to
           // containers(0) stays valid while the list grows, because a repeated message field
           // holds pointers to its elements.
           if (r.containers_size() > 0) *r.add_containers() = r.containers(0);
         };
       },
       "listed twice"},
      {"a state outside the enumeration",
       [](TestRuntime&, MutatingRuntime& m) {
         m.pods = [](v1::ListPodSandboxResponse& r) {
           // A proto3 enum field can hold a number that has no name, so the 7 stays in the message
           // and the follower itself has to reject it.
           for (auto& p : *r.mutable_items()) p.set_state(static_cast<v1::PodSandboxState>(7));
         };
       },
       "unknown state 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    Upstream up;
    // Everything is dead remotely: a poll that trusted the answer would change every record.
    const std::string pod = up.runtime().AddPodSandbox(PodConfig(), v1::SANDBOX_NOTREADY);
    const std::string cid = up.runtime().AddContainer(pod, AppConfig(), v1::CONTAINER_RUNNING);
    up.runtime().SetContainerState(cid, v1::CONTAINER_EXITED, 137, "Error");
    MutatingRuntime mutating(up.connection().Runtime());
    // The limit of 300 ms is far below the 5 s delay of the hanging case, so that poll ends by its
    // deadline and not by a late answer. The null channel leaves the direct Poll calls as the sole
    // source of changes.
    Follower f(mutating, nullptr, {.poll_timeout = 300ms});
    f.AddPod("p000000000000000", v1::SANDBOX_READY);
    f.AddContainer("c000000000000000", v1::CONTAINER_RUNNING);
    const auto before = f.Texts();

    c.fault(up.runtime(), mutating);
    auto polled = f.follower().Poll();
    ASSERT_FALSE(polled);
    EXPECT_NE(polled.error().text().find(c.error), std::string::npos) << polled.error().text();
    // Covers both kinds of record on purpose. When just ListContainers fails, the sandbox listing
    // is good and says the pod is dead, yet the pod record must not change either: one bad list
    // voids the whole poll.
    EXPECT_EQ(f.Texts(), before);

    up.runtime().ClearFaults();
    // ClearFaults resets the test runtime but knows nothing of the wrapper, so its hooks are put
    // back separately.
    mutating.pods = [](auto&) {};
    mutating.containers = [](auto&) {};
    ASSERT_TRUE(f.follower().Poll());
    EXPECT_EQ(f.Pod("p000000000000000").state(), v1::SANDBOX_NOTREADY);
    EXPECT_EQ(f.Container("c000000000000000").state(), v1::CONTAINER_EXITED);
  }
}

TEST(RuntimeFollowerTest, FailingPollsWarnOnceAndRecover) {
  Upstream up;
  const std::string pod = up.runtime().AddPodSandbox(PodConfig());
  const std::string cid = up.runtime().AddContainer(pod, AppConfig(), v1::CONTAINER_RUNNING);
  // The short interval lets several polls fail and later succeed within a fraction of a second.
  Follower f(up, {.interval = 20ms});
  f.AddContainer("c000000000000000", v1::CONTAINER_RUNNING);
  up.runtime().FailMethod("ListPodSandbox", grpc::StatusCode::UNAVAILABLE, "restarting");
  f.follower().Start();
  // Waits for the fifth call, so several polls have already failed when the warnings are counted.
  // A follower that warned on each failure would show more than one.
  ASSERT_TRUE(up.runtime().WaitForCalls("ListPodSandbox", 5, 10s));
  EXPECT_EQ(up.log().With("following the effective runtime failed").size(), 1u);

  up.runtime().ClearFaults();
  // The container ends only after the faults are cleared, so the exit code checked at the end also
  // shows that a recovered follower does its normal work again.
  up.runtime().SetContainerState(cid, v1::CONTAINER_EXITED, 137, "Error");
  EXPECT_TRUE(Upstream::WaitUntil(
      [&] { return f.Container("c000000000000000").state() == v1::CONTAINER_EXITED; }));
  f.follower().Stop();
  // Recovery is logged on the change from failing to working, not for each good poll.
  EXPECT_EQ(up.log().With("following the effective runtime again").size(), 1u);
  EXPECT_EQ(f.Container("c000000000000000").exit_code(), 137);
}

// Builds its own runtime instead of using Upstream, because the event service has to be switched
// on when the runtime is constructed.
TEST(RuntimeFollowerTest, ContainerEventsWakeTheFollowerBetweenPolls) {
  TestRuntime runtime({.serve_events = true});
  ASSERT_TRUE(runtime.Start());
  auto connection = outbound::NewRuntimeConnection(runtime.endpoint(), runtime.endpoint(), 5s);
  ASSERT_TRUE(connection);
  const std::string pod = runtime.AddPodSandbox(PodConfig());
  const std::string cid = runtime.AddContainer(pod, AppConfig(), v1::CONTAINER_RUNNING);
  // No poll would come for an hour: only the event can make the record follow.
  Follower f((*connection)->Runtime(), (*connection)->RuntimeChannel(), {.interval = 1h});
  f.AddContainer("c000000000000000", v1::CONTAINER_RUNNING);
  f.follower().Start();
  // The container may end only once the stream is open. Otherwise there might be no listener for
  // the event, and the next poll is an hour away.
  ASSERT_TRUE(runtime.WaitForEventStreams(1, 10s));

  runtime.SetContainerState(cid, v1::CONTAINER_EXITED, 137, "Error");
  // WaitUntil gives up after 10 s by default, far short of the one-hour interval, so a regular
  // poll cannot make this pass.
  EXPECT_TRUE(Upstream::WaitUntil(
      [&] { return f.Container("c000000000000000").state() == v1::CONTAINER_EXITED; }));
  // Stopping ends the open event stream.
  f.follower().Stop();
}

}  // namespace
}  // namespace vozava::testing
