// The daemon's pod sandbox calls in front of the test runtime, called as kubelet calls them:
// retained remote sandboxes, records on disk, list filters, restarts, races, bad IDs and crashes.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using google::protobuf::util::MessageDifferencer;
using nlohmann::json;

// Label keys under which kubelet names a pod. The daemon finds a pod's remote sandbox by the first
// two; the UID is left out of that lookup because it changes when a pod is recreated under its old
// name.
constexpr const char* kName = "io.kubernetes.pod.name";
constexpr const char* kNamespace = "io.kubernetes.pod.namespace";
constexpr const char* kUid = "io.kubernetes.pod.uid";

// The UID follows from the name, so PodConfig("c") has "uid-c", and two configs with one name
// describe the same pod. Labels are set only as passed: a call without them leaves the map empty,
// which makes the daemon fill in its defaults.
v1::PodSandboxConfig PodConfig(const std::string& name, uint32_t attempt = 0,
                               std::map<std::string, std::string> labels = {}) {
  v1::PodSandboxConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_metadata()->set_namespace_("shop");
  c.mutable_metadata()->set_uid("uid-" + name);
  c.mutable_metadata()->set_attempt(attempt);
  c.mutable_labels()->insert(labels.begin(), labels.end());
  c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(v1::NODE);
  return c;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Parent directories are made first because a collection that holds no record yet may have no
// directory. The temporary stream closes at the end of its statement, so the text is in the file
// when this returns.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every regular file below `dir` with its content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Paths are taken relative to `dir` and the map is ordered by them, so comparing two trees shows
  // added, missing and changed files at once. Directories themselves do not appear in the result.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadText(e.path());
  }
  return out;
}

// Fixture for one test runtime with one daemon in front of it. The call helpers go through `rt_`
// as kubelet would, while the file helpers read and write the store behind the daemon's back.
// Tests compare three views: the daemon's answers, its records on disk and the calls the runtime
// has recorded.
class PodSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime comes first because the daemon is started with its endpoint.
    ASSERT_TRUE(runtime_.Start());
    StartDaemon();
  }

  // Extra command line flags for the daemon, read again at each StartDaemon(), so a restart keeps
  // the flags of the first start.
  virtual std::vector<std::string> ExtraArgs() const { return {}; }

  // Serves as first start and as restart. The old daemon object is dropped before the new one
  // starts, so two daemons do not share the state directory. The directory and the runtime outlive
  // the restart, and with them the records and the remote sandboxes. The stub is replaced too, as
  // the old one belongs to the old daemon's channel.
  void StartDaemon() {
    daemon_.reset();
    auto d = Daemon::Start({.remote_runtime = runtime_.endpoint(),
                            .extra_args = ExtraArgs(),
                            .state_dir = state_.path()});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    rt_ = daemon_->RuntimeV1();
  }

  fs::path PodFile(const std::string& id) const {
    return daemon_->store_dir() / "pods" / (id + ".json");
  }
  fs::path ContainerFile(const std::string& id) const {
    return daemon_->store_dir() / "containers" / (id + ".json");
  }
  // Parsing throws on a missing file, since that reads as empty text; the test then fails at this
  // point.
  json Stored(const fs::path& file) const { return json::parse(ReadText(file)); }

  // A failed run is reported but does not stop the test; the ID returned is then empty. A test
  // that expects the failure has to make the call itself.
  std::string Run(const v1::PodSandboxConfig& config) {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = config;
    v1::RunPodSandboxResponse resp;
    grpc::Status st = rt_->RunPodSandbox(KubeletContext().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.pod_sandbox_id();
  }
  grpc::Status Stop(const std::string& id) {
    v1::StopPodSandboxRequest req;
    req.set_pod_sandbox_id(id);
    v1::StopPodSandboxResponse resp;
    return rt_->StopPodSandbox(KubeletContext().get(), req, &resp);
  }
  grpc::Status Remove(const std::string& id) {
    v1::RemovePodSandboxRequest req;
    req.set_pod_sandbox_id(id);
    v1::RemovePodSandboxResponse resp;
    return rt_->RemovePodSandbox(KubeletContext().get(), req, &resp);
  }
  // The status is returned rather than checked, so tests can also ask for pods that must be
  // unknown. When the call fails, `out` is still written and holds an empty status, so check the
  // returned code first.
  grpc::Status Status(const std::string& id, v1::PodSandboxStatus* out = nullptr) {
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(id);
    v1::PodSandboxStatusResponse resp;
    grpc::Status st = rt_->PodSandboxStatus(KubeletContext().get(), req, &resp);
    EXPECT_TRUE(resp.info().empty());
    if (out != nullptr) *out = resp.status();
    return st;
  }
  grpc::Status StopContainer(const std::string& id) {
    v1::StopContainerRequest req;
    req.set_container_id(id);
    v1::StopContainerResponse resp;
    return rt_->StopContainer(KubeletContext().get(), req, &resp);
  }
  grpc::Status RemoveContainer(const std::string& id) {
    v1::RemoveContainerRequest req;
    req.set_container_id(id);
    v1::RemoveContainerResponse resp;
    return rt_->RemoveContainer(KubeletContext().get(), req, &resp);
  }
  // The listed IDs in answer order; failures are reported and give an empty list.
  std::vector<std::string> List(const std::optional<v1::PodSandboxFilter>& filter = {},
                                v1::ListPodSandboxResponse* out = nullptr) {
    v1::ListPodSandboxRequest req;
    // A missing filter and an empty one are different messages on the wire. The optional keeps
    // them apart so that both can be tested.
    if (filter) *req.mutable_filter() = *filter;
    v1::ListPodSandboxResponse resp;
    grpc::Status st = rt_->ListPodSandbox(KubeletContext().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> ids;
    for (const auto& item : resp.items()) ids.push_back(item.id());
    if (out != nullptr) *out = resp;
    return ids;
  }

  // A container record as the container calls would have written it.
  void SeedContainer(const std::string& id, const std::string& pod_id, int state) {
    // The states are the CRI numbers: 0 created, 1 running, 2 exited. The creation time is a fixed
    // past moment in nanoseconds, so a finish time set by a stop during the test must be greater.
    WriteText(ContainerFile(id), json{{"id", id},
                                      {"metadata", {{"name", "ctr-" + id}, {"attempt", 1}}},
                                      {"state", state},
                                      {"created_at", 1700000000000000000},
                                      {"pod_sandbox_id", pod_id}}
                                     .dump(1, '\t'));
  }

  // No call that would stop or remove anything reached the effective runtime.
  void ExpectNothingStoppedRemotely() {
    // The counts cover the whole life of the test runtime or the time since the last ClearCalls().
    // They include calls made by the test itself on a direct stub, so tests that do so cannot use
    // this check afterwards.
    for (const char* m :
         {"StopPodSandbox", "RemovePodSandbox", "StopContainer", "RemoveContainer"}) {
      EXPECT_EQ(runtime_.CallCount(m), 0u) << m;
    }
  }

  // Members are destroyed from the last to the first: the stub and the daemon go before the
  // runtime they depend on, and the state directory goes last. Keep this order when adding
  // members.
  TempDir state_{"vozava-pods"};
  TestRuntime runtime_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> rt_;
};

// ---- The kubelet cycle, with updates on and off ----

class PodCycleTest : public PodSandboxTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter is true when updates are off, the reverse of what the suite's prefix "Update"
  // may suggest.
  bool DisableUpdate() const { return GetParam(); }
  // SetUp() reaches this override through StartDaemon(). That works because gtest calls SetUp()
  // after the object is fully constructed; from the base constructor the empty base version would
  // run.
  std::vector<std::string> ExtraArgs() const override {
    return DisableUpdate() ? std::vector<std::string>{"--disable-update"}
                           : std::vector<std::string>{};
  }
};

// The name function turns the parameter into readable test names, such as ".../Disabled" for true.
INSTANTIATE_TEST_SUITE_P(Update, PodCycleTest, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "Disabled" : "Enabled";
});

TEST_P(PodCycleTest, RunStopRemoveRunReusesTheRemoteSandbox) {
  runtime_.ClearCalls();  // the daemon's start-up checks list the runtime
  const auto first =
      PodConfig("web-0", 0, {{kName, "web-0"}, {kNamespace, "shop"}, {"app", "web"}});
  const std::string id1 = Run(first);
  // The daemon makes its own IDs: 16 characters of the lower-case base32 alphabet, 5 bits each, so
  // 80 bits in all.
  ASSERT_EQ(id1.size(), 16u);
  EXPECT_EQ(id1.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << id1;
  ASSERT_EQ(runtime_.CallCount("RunPodSandbox"), 1u);
  // The remote ID is taken from the runtime's recorded answer, because the daemon hands out its
  // own ID instead. Everything after this is measured against it.
  const std::string remote =
      runtime_.Calls("RunPodSandbox")[0].Response<v1::RunPodSandboxResponse>().pod_sandbox_id();
  // Nothing existed to update, so the first run must go out as a plain creation.
  EXPECT_FALSE(runtime_.Calls("RunPodSandbox")[0]
                   .Request<v1::RunPodSandboxRequest>()
                   .config()
                   .annotations()
                   .contains("cri-vozava-update"));
  // The lookup before the run matched on name and namespace only, in any state.
  const auto& lookup = runtime_.Calls("ListPodSandbox")[0].Request<v1::ListPodSandboxRequest>();
  const auto& selector = lookup.filter().label_selector();
  EXPECT_EQ((std::map<std::string, std::string>(selector.begin(), selector.end())),
            (std::map<std::string, std::string>{{kName, "web-0"}, {kNamespace, "shop"}}));
  EXPECT_FALSE(lookup.filter().has_state());

  v1::PodSandboxStatus status;
  ASSERT_TRUE(Status(id1, &status).ok());
  EXPECT_EQ(status.state(), v1::SANDBOX_READY);
  EXPECT_EQ(status.network().ip(), "127.0.0.1");
  EXPECT_EQ(status.linux().namespaces().options().network(), v1::NODE);

  ASSERT_TRUE(Stop(id1).ok());
  ASSERT_TRUE(Status(id1, &status).ok());
  EXPECT_EQ(status.state(), v1::SANDBOX_NOTREADY);
  // A stopped pod shows no IP even though its remote sandbox still has one. The network mode
  // stays, as the daemon keeps that part in its record.
  EXPECT_EQ(status.network().ip(), "");
  EXPECT_EQ(status.linux().namespaces().options().network(), v1::NODE);

  ASSERT_TRUE(Remove(id1).ok());
  EXPECT_EQ(Status(id1).error_code(), grpc::StatusCode::NOT_FOUND);
  // For kubelet the pod is gone: no status, no list entry, no file. The sandbox in the runtime is
  // still there, and the next run finds it by its labels.
  EXPECT_TRUE(List().empty());
  EXPECT_FALSE(fs::exists(PodFile(id1)));

  // Same pod, next attempt. The name and namespace labels match the remote sandbox, and the
  // declared shape has not changed, so it can be taken over.
  const std::string id2 =
      Run(PodConfig("web-0", 1, {{kName, "web-0"}, {kNamespace, "shop"}, {"app", "web"}}));
  ASSERT_FALSE(id2.empty());
  EXPECT_NE(id2, id1);
  const json record = Stored(PodFile(id2));
  if (DisableUpdate()) {
    // With updates disabled the count stays at the one call of the first run: the sandbox is
    // adopted without telling the runtime.
    EXPECT_EQ(runtime_.CallCount("RunPodSandbox"), 1u);
    EXPECT_EQ(record["annotations"].size(), 1u) << record.dump();  // the declared shape alone
    EXPECT_TRUE(daemon_->LinesWithMsg("update pod").empty());
  } else {
    // With updates enabled a second run request goes out, carrying the remote ID in an annotation.
    // The runtime answers with that same ID, so the new attempt number reaches the sandbox without
    // a new one being created.
    auto runs = runtime_.Calls("RunPodSandbox");
    ASSERT_EQ(runs.size(), 2u);
    const auto& update = runs[1].Request<v1::RunPodSandboxRequest>().config();
    EXPECT_EQ(update.annotations().at("cri-vozava-update"), remote);
    EXPECT_EQ(update.metadata().attempt(), 1u);
    EXPECT_EQ(runs[1].Response<v1::RunPodSandboxResponse>().pod_sandbox_id(), remote);
    EXPECT_EQ(record["annotations"]["cri-vozava-update"], remote);
    EXPECT_EQ(record["annotations"].size(), 2u) << record.dump();  // with the declared shape
    auto updated = daemon_->LinesWithMsg("update pod");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].Get("level"), "info");
    EXPECT_EQ(updated[0].Get("id"), id2);
    EXPECT_EQ(updated[0].Get("attempt"), "1");
  }
  // Status comes from the re-used remote sandbox in both modes.
  EXPECT_EQ(runtime_.Calls("PodSandboxStatus")
                .back()
                .Request<v1::PodSandboxStatusRequest>()
                .pod_sandbox_id(),
            remote);
  ASSERT_TRUE(Status(id2, &status).ok());
  EXPECT_EQ(status.state(), v1::SANDBOX_READY);
  EXPECT_EQ(status.network().ip(), "127.0.0.1");
  EXPECT_EQ(List(), std::vector<std::string>{id2});

  ExpectNothingStoppedRemotely();
  // The runtime's own view: after two runs, a stop and a removal there is still the one sandbox,
  // and it was READY throughout as far as kubelet's calls go.
  auto remotes = runtime_.PodSandboxes();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].id(), remote);
  EXPECT_EQ(remotes[0].state(), v1::SANDBOX_READY);

  // One line, from the first run; the second is not logged as a new pod in either mode. The
  // message is matched whole, or the two "retained run pod" lines below would count here as well.
  auto runs = daemon_->LinesWithMsg("run pod");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Get("level"), "info");
  EXPECT_EQ(runs[0].Get("id"), id1);
  EXPECT_EQ(runs[0].Get("name"), "web-0");
  EXPECT_EQ(runs[0].Get("namespace"), "shop");
  EXPECT_EQ(runs[0].Get("uid"), "uid-web-0");
  // Both runs log this line. The first had nothing to retain, and its ID field is empty; the
  // second is told apart by its attempt.
  auto retained = daemon_->LinesWithMsg("retained run pod");
  ASSERT_EQ(retained.size(), 2u);
  EXPECT_EQ(retained[0].Get("level"), "debug");
  EXPECT_EQ(retained[0].Get("id"), "");
  EXPECT_EQ(retained[1].Get("attempt"), "1");
}

TEST_F(PodSandboxTest, DeadRemoteSandboxesAreRemovedAndTheFirstReadyOneIsUpdated) {
  const auto config = PodConfig("dup", 0, {{kName, "dup"}, {kNamespace, "shop"}});
  // Three sandboxes with the same labels are put straight into the runtime, in this order: one
  // dead, then two ready. The daemon has no record of them and must sort them out from the lookup
  // alone.
  const std::string dead = runtime_.AddPodSandbox(config, v1::SANDBOX_NOTREADY);
  const std::string first = runtime_.AddPodSandbox(config);
  runtime_.AddPodSandbox(config);
  const std::string id = Run(config);
  ASSERT_EQ(runtime_.CallCount("RemovePodSandbox"), 1u);
  EXPECT_EQ(
      runtime_.Calls("RemovePodSandbox")[0].Request<v1::RemovePodSandboxRequest>().pod_sandbox_id(),
      dead);
  ASSERT_EQ(runtime_.CallCount("RunPodSandbox"), 1u);
  EXPECT_EQ(runtime_.Calls("RunPodSandbox")[0]
                .Request<v1::RunPodSandboxRequest>()
                .config()
                .annotations()
                .at("cri-vozava-update"),
            first);
  // Three were seeded and one was removed. The run updated `first` instead of creating a fourth,
  // and the second ready one was left alone, so two remain.
  EXPECT_EQ(runtime_.PodSandboxes().size(), 2u);
  v1::PodSandboxStatus status;
  ASSERT_TRUE(Status(id, &status).ok());
  EXPECT_EQ(status.state(), v1::SANDBOX_READY);
}

// A pod re-run with a change that needs a new sandbox (here its hostname) replaces the remote
// sandbox and its containers; a re-run that only kubelet changed (attempt, UID) re-uses it.
TEST_F(PodSandboxTest, AChangedPodShapeReplacesTheSandboxWithItsContainers) {
  auto config = PodConfig("web", 0, {{kName, "web"}, {kNamespace, "shop"}});
  config.set_hostname("web-0");
  Run(config);
  // With at(), an empty list throws here instead of being read out of bounds.
  const std::string remote = runtime_.PodSandboxes().at(0).id();
  // The container goes into the runtime directly and not through the daemon, so the daemon can
  // learn of it only by asking the runtime.
  v1::ContainerConfig app;
  app.mutable_metadata()->set_name("app");
  (*app.mutable_labels())[kName] = "web";
  (*app.mutable_labels())[kNamespace] = "shop";
  (*app.mutable_labels())["io.kubernetes.container.name"] = "app";
  const std::string container = runtime_.AddContainer(remote, app, v1::CONTAINER_RUNNING);

  // Attempt goes from 0 to 1 and the UID from "uid-web" to "uid-new", while the hostname stays
  // "web-0". These are the changes that must not cost the pod its sandbox.
  auto recycled = PodConfig("web", 1, {{kName, "web"}, {kNamespace, "shop"}});
  recycled.set_hostname("web-0");
  recycled.mutable_metadata()->set_uid("uid-new");
  Run(recycled);
  ASSERT_EQ(runtime_.PodSandboxes().size(), 1u);
  EXPECT_EQ(runtime_.PodSandboxes()[0].id(), remote);
  // A zero here means that the stop counted further down belongs to the renamed run.
  EXPECT_EQ(runtime_.CallCount("StopPodSandbox"), 0u);

  // A copy of the recycled config in which the hostname alone differs, so the replacement can have
  // no other cause.
  auto renamed = recycled;
  renamed.set_hostname("web-renamed");
  const std::string id = Run(renamed);
  // Still one sandbox, but with another ID: the old one was removed and not left beside the new
  // one, where a later lookup would find both.
  ASSERT_EQ(runtime_.PodSandboxes().size(), 1u);
  EXPECT_NE(runtime_.PodSandboxes()[0].id(), remote);
  // The container is stopped and removed as well as the sandbox, one call for each step. Had the
  // daemon dropped just the sandbox, the container counts would be 0.
  ASSERT_EQ(runtime_.CallCount("StopContainer"), 1u);
  EXPECT_EQ(runtime_.Calls("StopContainer")[0].Request<v1::StopContainerRequest>().container_id(),
            container);
  EXPECT_EQ(runtime_.CallCount("RemoveContainer"), 1u);
  EXPECT_EQ(runtime_.CallCount("StopPodSandbox"), 1u);
  EXPECT_EQ(runtime_.CallCount("RemovePodSandbox"), 1u);
  EXPECT_EQ(daemon_->LinesWithMsg("pod spec changed, replacing").size(), 1u);
  v1::PodSandboxStatus status;
  ASSERT_TRUE(Status(id, &status).ok());
  EXPECT_EQ(status.state(), v1::SANDBOX_READY);
}

TEST_F(PodSandboxTest, AFailureAfterTheRemoteRunLeavesNoRecordAndTheRetryFindsTheSandbox) {
  // The failure is limited to one call, so the status query of the retry below gets through.
  runtime_.FailMethod("PodSandboxStatus", grpc::StatusCode::INTERNAL, "status broken", 1);
  v1::RunPodSandboxRequest req;
  *req.mutable_config() = PodConfig("flaky");
  v1::RunPodSandboxResponse resp;
  grpc::Status st = rt_->RunPodSandbox(KubeletContext().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // The remote run had already succeeded when the status query failed, so the runtime holds a
  // sandbox that kubelet never got an ID for.
  ASSERT_EQ(runtime_.PodSandboxes().size(), 1u);
  const std::string remote = runtime_.PodSandboxes()[0].id();
  // The client sees code UNKNOWN; the runtime's own code survives as text inside the message,
  // followed by a map of context values.
  EXPECT_TRUE(st.error_message().starts_with(
      "transit request unsuccessful: rpc error: code = Internal desc = status broken: map["))
      << st.error_message();
  // The remote ID is part of that map, which makes the left-over sandbox traceable. It is searched
  // for instead of compared at a fixed place, so the order of the map's entries does not matter.
  EXPECT_NE(st.error_message().find("remoteid:" + remote), std::string::npos) << st.error_message();
  EXPECT_TRUE(List().empty());

  // The next attempt finds the left-over sandbox by its labels and updates it. The count stays at
  // one, and the new record names the sandbox in its annotation.
  const std::string id = Run(PodConfig("flaky", 1));
  EXPECT_EQ(runtime_.PodSandboxes().size(), 1u);
  EXPECT_EQ(Stored(PodFile(id))["annotations"]["cri-vozava-update"], remote);
}

TEST_F(PodSandboxTest, ALongErrorIsCutToAStatusTheClientAccepts) {
  // Under the runtime's own header limit, but with vozava's context over the status limit.
  const std::string cause(6000, 'x');
  runtime_.FailMethod("RunPodSandbox", grpc::StatusCode::INTERNAL, cause, 1);
  v1::RunPodSandboxRequest req;
  *req.mutable_config() = PodConfig("wordy");
  v1::RunPodSandboxResponse resp;
  grpc::Status st = rt_->RunPodSandbox(KubeletContext().get(), req, &resp);
  // Code and prefix show that the daemon's own answer arrived, and not an error of the transport
  // about oversized headers.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << st.error_message().substr(0, 200);
  EXPECT_TRUE(st.error_message().starts_with("transit request unsuccessful: rpc error: "));
  // The bound allows 4096 bytes of message and 32 for the closing note on how much was cut, 4128
  // together; the 6000-byte cause alone would exceed it.
  EXPECT_LE(st.error_message().size(), 4096u + 32u);
  EXPECT_TRUE(st.error_message().ends_with(" more bytes)")) << st.error_message().substr(4000);
}

// ---- Records, lists and the containers of a pod ----

TEST_F(PodSandboxTest, ListFiltersByIdLabelsAndState) {
  EXPECT_TRUE(List().empty());
  // The three pods differ in what the filters look at: `a` and `b` share the app label but not the
  // tier, `c` is sent without labels, and `b` is stopped.
  const std::string a = Run(
      PodConfig("a", 0, {{kName, "a"}, {kNamespace, "shop"}, {"app", "web"}, {"tier", "front"}}));
  const std::string b = Run(
      PodConfig("b", 0, {{kName, "b"}, {kNamespace, "shop"}, {"app", "web"}, {"tier", "back"}}));
  const std::string c = Run(PodConfig("c"));
  ASSERT_TRUE(Stop(b).ok());

  // The daemon lists by ascending ID. The IDs are not known beforehand, so expected lists with
  // several entries are sorted at run time.
  std::vector<std::string> all = {a, b, c};
  std::sort(all.begin(), all.end());
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // An empty ID and an empty label map leave those criteria open. The state is a plain int so that
  // the case with 7 can send a number outside the enumeration, which proto3 keeps as it is.
  auto filter = [](std::string id, std::map<std::string, std::string> labels,
                   std::optional<int> state) {
    v1::PodSandboxFilter f;
    f.set_id(id);
    f.mutable_label_selector()->insert(labels.begin(), labels.end());
    if (state) f.mutable_state()->set_state(static_cast<v1::PodSandboxState>(*state));
    return f;
  };
  struct Case {
    const char* what;
    std::optional<v1::PodSandboxFilter> filter;
    std::vector<std::string> want;
  };
  // Criteria are combined, and a pod must meet all of them. In "label and state", app=web matches
  // a and b, READY matches a and c, so a alone remains. The "defaulted label" case finds c by a
  // label that the daemon added itself.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, all},
      {"empty filter", v1::PodSandboxFilter{}, all},
      {"id", filter(b, {}, {}), {b}},
      {"unknown id", filter("zzzzzzzzzzzzzzzz", {}, {}), {}},
      {"two labels", filter("", {{"app", "web"}, {"tier", "front"}}, {}), {a}},
      {"one label", filter("", {{"app", "web"}}, {}), sorted({a, b})},
      {"defaulted label", filter("", {{kUid, "uid-c"}}, {}), {c}},
      {"ready (no state key)", filter("", {}, v1::SANDBOX_READY), sorted({a, c})},
      {"not ready", filter("", {}, v1::SANDBOX_NOTREADY), {b}},
      {"state outside the enumeration", filter("", {}, 7), {}},
      {"label and state", filter("", {{"app", "web"}}, v1::SANDBOX_READY), {a}},
      {"id and wrong state", filter(a, {}, v1::SANDBOX_NOTREADY), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(List(tc.filter), tc.want);
  }

  v1::ListPodSandboxResponse resp;
  List(filter(b, {}, {}), &resp);
  ASSERT_EQ(resp.items_size(), 1);
  EXPECT_EQ(resp.items(0).state(), v1::SANDBOX_NOTREADY);
  EXPECT_EQ(resp.items(0).metadata().name(), "b");
  EXPECT_EQ(resp.items(0).labels().at("tier"), "back");
  EXPECT_GT(resp.items(0).created_at(), 0);

  // The records on disk: labels as given or defaulted, no "state" while READY.
  const json ra = Stored(PodFile(a)), rb = Stored(PodFile(b)), rc = Stored(PodFile(c));
  EXPECT_EQ(ra["labels"],
            (json{{kName, "a"}, {kNamespace, "shop"}, {"app", "web"}, {"tier", "front"}}));
  // Defaults are filled in for a pod sent without labels. Pod a came with labels but no UID label,
  // and its record above shows none added.
  EXPECT_EQ(rc["labels"], (json{{kName, "c"}, {kNamespace, "shop"}, {kUid, "uid-c"}}));
  // Index 2 is the run of c, the third pod. The defaulted labels went to the runtime too, or the
  // lookup of a later run could not find the sandbox.
  EXPECT_EQ(runtime_.Calls("RunPodSandbox")[2]
                .Request<v1::RunPodSandboxRequest>()
                .config()
                .labels()
                .size(),
            3u);
  EXPECT_FALSE(ra.contains("state"));
  // A pod sent without annotations carries only its declared shape.
  EXPECT_EQ(rc["annotations"].size(), 1u) << rc["annotations"].dump();
  EXPECT_TRUE(rc["annotations"].contains("cri-vozava-shape"));
  EXPECT_EQ(ra["id"], a);
  // Attempt 0 is missing because zero values are left out of the records, just as READY, which is
  // 0, leaves no state key.
  EXPECT_EQ(ra["metadata"], (json{{"name", "a"}, {"uid", "uid-a"}, {"namespace", "shop"}}));
  EXPECT_EQ(ra["network"], (json{{"ip", "127.0.0.1"}}));
  // Enumerations are stored as numbers: 2 is NODE, and the 1 in b's state below is NOTREADY.
  EXPECT_EQ(ra["linux"]["namespaces"]["options"]["network"], 2);
  EXPECT_EQ(rb["state"], 1);
  EXPECT_FALSE(rb["network"].contains("ip")) << rb.dump();
  EXPECT_FALSE(ra.contains("runtime_handler"));
}

TEST_F(PodSandboxTest, StopAndRemoveApplyToThePodsContainerRecordsOnly) {
  const std::string pod = Run(PodConfig("p"));
  const std::string other = Run(PodConfig("q"));
  // c1 is running and c2 merely created, both in the pod to be stopped. c3 belongs to another pod,
  // and its file must keep its exact content to the end.
  SeedContainer("c1", pod, 1);
  SeedContainer("c2", pod, 0);
  SeedContainer("c3", other, 1);
  const std::string untouched = ReadText(ContainerFile("c3"));

  ASSERT_TRUE(Stop(pod).ok());
  for (const char* id : {"c1", "c2"}) {
    const json c = Stored(ContainerFile(id));
    // Both end as exited, the created one included. The rest of the record is carried over, so a
    // stop must rewrite it and not start from an empty one.
    EXPECT_EQ(c["state"], 2) << id;
    EXPECT_GT(c["finished_at"].get<int64_t>(), 1700000000000000000) << id;
    EXPECT_EQ(c["pod_sandbox_id"], pod) << id;
    EXPECT_EQ(c["metadata"]["name"], std::string("ctr-") + id);
    EXPECT_FALSE(c.contains("exit_code"));
  }
  EXPECT_EQ(ReadText(ContainerFile("c3")), untouched);
  std::set<std::string> stopped;
  // In these lines `id` names the pod and `relatedid` the container. A set is used because the
  // order of the stops is not fixed.
  for (const auto& l : daemon_->LinesWithMsg("Stopping `internal` container")) {
    EXPECT_EQ(l.Get("id"), pod);
    stopped.insert(l.Get("relatedid"));
  }
  EXPECT_EQ(stopped, (std::set<std::string>{"c1", "c2"}));

  // A repeated stop keeps the pod stopped.
  ASSERT_TRUE(Stop(pod).ok());
  EXPECT_EQ(Stored(PodFile(pod))["state"], 1);

  // Removing the pod takes the records of its containers along; otherwise they would point to a
  // pod that no longer exists.
  ASSERT_TRUE(Remove(pod).ok());
  EXPECT_FALSE(fs::exists(ContainerFile("c1")));
  EXPECT_FALSE(fs::exists(ContainerFile("c2")));
  EXPECT_EQ(ReadText(ContainerFile("c3")), untouched);
  EXPECT_FALSE(fs::exists(PodFile(pod)));
  // Removing a pod that is already gone succeeds, so kubelet can repeat the call without harm.
  EXPECT_TRUE(Remove(pod).ok());

  // A pod without containers.
  const std::string lone = Run(PodConfig("r"));
  ASSERT_TRUE(Stop(lone).ok());
  ASSERT_TRUE(Remove(lone).ok());
  for (const char* msg : {"Found no matching `internal` containers, nothing to stop",
                          "Found no matching `internal` containers, nothing to remove"}) {
    auto lines = daemon_->LinesWithMsg(msg);
    // One line each, from the pod `r`. The repeated stop of `p` still found its two container
    // records, and the repeated removal of `p` must not log this line either.
    ASSERT_EQ(lines.size(), 1u) << msg;
    EXPECT_EQ(lines[0].Get("id"), lone);
    EXPECT_EQ(lines[0].Get("level"), "debug");
  }
  ExpectNothingStoppedRemotely();
  // The sandboxes of p, q and r are all still in the runtime, although two of the pods were
  // removed.
  EXPECT_EQ(runtime_.PodSandboxes().size(), 3u);
}

TEST_F(PodSandboxTest, RecordsSurviveARestart) {
  const std::string a = Run(PodConfig("a"));
  const std::string b = Run(PodConfig("b"));
  ASSERT_TRUE(Stop(b).ok());
  SeedContainer("c1", a, 1);
  v1::ListPodSandboxResponse before;
  List(std::nullopt, &before);
  // Taken before the shutdown, so the comparison after the start covers both: neither stopping nor
  // starting may change a record.
  const auto files = Tree(daemon_->store_dir());

  auto exit = daemon_->Stop();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Is(0)) << *exit;
  StartDaemon();
  EXPECT_EQ(Tree(daemon_->store_dir()), files);

  v1::ListPodSandboxResponse after;
  List(std::nullopt, &after);
  EXPECT_EQ(after.items_size(), 2);
  // This comparison is sensitive to the order of the items, so the list must come back in the same
  // order as well as with the same content.
  EXPECT_TRUE(MessageDifferencer::Equals(after, before)) << after.DebugString();
  v1::PodSandboxStatus status;
  ASSERT_TRUE(Status(b, &status).ok());
  EXPECT_EQ(status.state(), v1::SANDBOX_NOTREADY);
  // The restarted daemon still knows which container records belong to the pod, as that link is
  // read from the files.
  ASSERT_TRUE(Remove(a).ok());
  EXPECT_FALSE(fs::exists(ContainerFile("c1")));
}

// ---- Races and crashes ----

TEST_F(PodSandboxTest, ParallelRunsForOneNewPodCreateOneRemoteSandbox) {
  // Each remote run takes long enough for the other calls to look up the pod meanwhile.
  runtime_.DelayMethod("RunPodSandbox", std::chrono::milliseconds(400));
  // The calls share the pod name and use attempts 0, 1 and 2, as overlapping retries would.
  constexpr int kCalls = 3;
  std::vector<std::string> ids(kCalls);
  {
    // The threads are joined when this vector goes out of scope at the end of the block, so the
    // IDs can be read after it without a lock. Each thread writes to its own slot of the
    // preallocated vector.
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        auto stub = v1::RuntimeService::NewStub(daemon_->channel());
        v1::RunPodSandboxRequest req;
        *req.mutable_config() = PodConfig("racy", static_cast<uint32_t>(i));
        v1::RunPodSandboxResponse resp;
        grpc::Status st = stub->RunPodSandbox(KubeletContext().get(), req, &resp);
        EXPECT_TRUE(st.ok()) << st.error_message();
        ids[i] = resp.pod_sandbox_id();
      });
    }
  }
  // Three calls give three IDs of the daemon, all backed by one remote sandbox.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t{kCalls});
  ASSERT_EQ(runtime_.PodSandboxes().size(), 1u);
  const std::string remote = runtime_.PodSandboxes()[0].id();
  int updates = 0;
  for (const auto& call : runtime_.Calls("RunPodSandbox")) {
    const auto& annotations = call.Request<v1::RunPodSandboxRequest>().config().annotations();
    if (annotations.contains("cri-vozava-update")) {
      EXPECT_EQ(annotations.at("cri-vozava-update"), remote);
      ++updates;
    }
  }
  // One call creates the sandbox and the other two must wait for it and update it. Without that
  // ordering, all three lookups would come back empty and three sandboxes would be created.
  EXPECT_EQ(updates, kCalls - 1);
  auto listed = List();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(listed, ids);
}

TEST_F(PodSandboxTest, KillDuringARunBurstLeavesNoEmptyOrTornRecord) {
  const fs::path pods = daemon_->store_dir() / "pods";
  // The error code keeps a missing directory from throwing when the iterator is opened. Temporary
  // files end in ".json.tmp", whose extension is ".tmp", so they are not counted as records.
  auto record_files = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pods, ec)) {
      if (e.path().extension() == ".json") out.push_back(e.path());
    }
    return out;
  };
  // Files created in the collection tell when the daemon starts writing a record.
  fs::create_directories(pods);
  const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  // Closes the descriptor on every way out, including the early returns of failed ASSERT macros.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{events};
  ASSERT_GE(inotify_add_watch(events, pods.c_str(), IN_CREATE), 0);

  // Large records (below the store's 1 MiB limit), so that writing one takes a while.
  const std::string pad(900 << 10, 'p');
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> burst;
    // Declared after the threads, so it is destroyed before them: the flag is set first, and then
    // the joins can finish. The other way round, the joins would wait for loops that nothing tells
    // to stop.
    struct StopOnExit {
      std::atomic<bool>& stop;
      ~StopOnExit() { stop = true; }
    } stop_on_exit{stop};
    for (int t = 0; t < 8; ++t) {
      // The channel is fetched here on the main thread and copied into the lambda, so the workers
      // do not touch `daemon_` while it is being killed.
      burst.emplace_back([&, t, channel = daemon_->channel()] {
        auto stub = v1::RuntimeService::NewStub(channel);
        for (int i = 0; !stop; ++i) {
          v1::RunPodSandboxRequest req;
          *req.mutable_config() = PodConfig(fmt::format("burst-{}-{}", t, i));
          (*req.mutable_config()->mutable_annotations())["pad"] = pad;
          v1::RunPodSandboxResponse resp;
          // Failures are expected once the daemon is dead. The deadline bounds a call that hangs,
          // and the short sleep keeps the loop from spinning until the flag is set.
          if (!stub->RunPodSandbox(KubeletContext(std::chrono::seconds(5)).get(), req, &resp)
                   .ok()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for a stock of finished records to check. Running into the deadline is not reported
    // here but by the size check after the kill.
    while (record_files().size() < 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL the moment the daemon creates its next file, in the middle of a record write.
    char buf[4096];
    // Throws away the events of files created so far, so that poll() below wakes for a new one.
    // The descriptor is non-blocking, so read() fails and ends the loop once the queue is empty.
    while (read(events, buf, sizeof buf) > 0) {
    }
    pollfd next{events, POLLIN, 0};
    EXPECT_EQ(poll(&next, 1, 10000), 1);
    // The block ends right after the kill, which stops and joins the workers before the files are
    // examined.
    daemon_->process().Kill();
  }

  const auto files = record_files();
  ASSERT_GE(files.size(), 20u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string text = ReadText(f);
    // Empty text is not valid JSON either, so this catches files that were created but never
    // filled as well as those cut off halfway.
    ASSERT_TRUE(json::accept(text)) << text.substr(0, 200);
    const json record = json::parse(text);
    ASSERT_TRUE(record.contains("id"));
    // The ID inside must match the file name, so a record under the wrong name is caught too.
    EXPECT_EQ(record["id"], f.stem().string());
  }

  // The restarted daemon lists every record. Its start-up checks list the effective
  // runtime's sandboxes, which with these large annotations would exceed gRPC's 16 MiB
  // message limit; they are not needed any more.
  auto remote = v1::RuntimeService::NewStub(UnixChannel(runtime_.endpoint()));
  for (const auto& p : runtime_.PodSandboxes()) {
    v1::RemovePodSandboxRequest req;
    req.set_pod_sandbox_id(p.id());
    v1::RemovePodSandboxResponse resp;
    ASSERT_TRUE(remote->RemovePodSandbox(KubeletContext().get(), req, &resp).ok());
  }
  StartDaemon();
  // Same number as the files found after the kill: no whole record was dropped at the start, and
  // no partial one was added.
  EXPECT_EQ(List().size(), files.size());
  // The temporary file of the write that was cut short is gone after the start.
  for (const auto& e : fs::directory_iterator(pods)) {
    EXPECT_FALSE(e.path().string().ends_with(".json.tmp")) << e.path();
  }
}

// ---- Unknown, malformed and hostile input ----

TEST_F(PodSandboxTest, UnknownAndPathLikeIdsTouchNothing) {
  const std::string pod = Run(PodConfig("kept"));
  SeedContainer("c1", pod, 1);
  // Valid-looking records where the IDs would resolve if they were used as paths.
  const fs::path store = daemon_->store_dir();
  for (const fs::path& p :
       {store / "x.json", store / "pods" / "a" / "b.json", store / "containers" / "a" / "b.json"}) {
    // From the collection directory, "../x" would lead to the first file and "a/b" to one of the
    // others. If an ID were used as a path, the calls would find a readable record instead of
    // nothing.
    WriteText(p, json{{"id", "x"}, {"metadata", {{"name", "x"}}}}.dump(1, '\t'));
  }
  // Makes sure that the bait can be reached by the path with "..", or the test would pass without
  // proving anything.
  ASSERT_EQ(ReadText(store / "pods" / ".." / "x.json"), ReadText(store / "x.json"));
  const auto before = Tree(store);
  // Cleared so that the check at the end can demand that the runtime got no call whatsoever.
  runtime_.ClearCalls();

  struct Op {
    const char* name;
    std::function<grpc::Status(const std::string&)> call;
    grpc::StatusCode unknown;  // the answer for an ID that names no record
  };
  // Status and stop of an unknown ID answer NOT_FOUND, while removal answers OK because the wanted
  // state already holds. This applies to pods and containers alike.
  const Op ops[] = {
      {"PodSandboxStatus", [&](const std::string& id) { return Status(id); },
       grpc::StatusCode::NOT_FOUND},
      {"StopPodSandbox", [&](const std::string& id) { return Stop(id); },
       grpc::StatusCode::NOT_FOUND},
      {"RemovePodSandbox", [&](const std::string& id) { return Remove(id); }, grpc::StatusCode::OK},
      {"StopContainer", [&](const std::string& id) { return StopContainer(id); },
       grpc::StatusCode::NOT_FOUND},
      {"RemoveContainer", [&](const std::string& id) { return RemoveContainer(id); },
       grpc::StatusCode::OK},
  };
  for (const auto& op : ops) {
    // The fifth ID would resolve to the record of a pod that really exists, and must still count
    // as unknown. The last has the length of a real ID but names nothing.
    for (const std::string& id :
         std::vector<std::string>{"../x", "a/b", "..", ".", "../pods/" + pod, "zzzzzzzzzzzzzzzz"}) {
      SCOPED_TRACE(fmt::format("{}({})", op.name, id));
      grpc::Status st = op.call(id);
      EXPECT_EQ(st.error_code(), op.unknown) << st.error_message();
      if (!st.ok()) {
        EXPECT_TRUE(st.error_message().starts_with("could not load data: ")) << st.error_message();
      }
    }
    // An empty ID is a broken request, not a missing record.
    SCOPED_TRACE(op.name);
    // Here even the removals fail, unlike for an ID that names no record.
    grpc::Status st = op.call("");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(st.error_message().starts_with(
        "could not load data: Missing resource - unable to save record (no name)!"))
        << st.error_message();
  }
  // The comparison includes the bait files and the seeded container, so it would show a removal or
  // rewrite of either.
  EXPECT_EQ(Tree(store), before);
  EXPECT_TRUE(runtime_.Calls().empty());
  v1::PodSandboxStatus status;
  ASSERT_TRUE(Status(pod, &status).ok());
  EXPECT_EQ(status.state(), v1::SANDBOX_READY);
}

// ---- Bad store entries ----

// What a bad entry is made of: a file's text, or another kind of entry made by `make`.
struct BadEntry {
  const char* name;
  // `key` is the file's name without its extension. Entries put it into their "id" when that field
  // should be right, so that the other defect is the only one.
  std::function<void(const fs::path& file, const std::string& key)> make;
};

TEST_F(PodSandboxTest, BadStoreEntriesAreLeftOutNamedOnceAndRemovable) {
  const std::string good = Run(PodConfig("good"));
  SeedContainer("goodcontainer", good, 1);
  // The exact text of the good records, compared after each removal below to show that nothing
  // else was touched.
  const std::string good_text = ReadText(PodFile(good));
  const std::string good_container_text = ReadText(ContainerFile("goodcontainer"));
  TempDir outside("vozava-outside");
  const fs::path outside_file = outside.path() / "secret.json";

  // The text is captured by value because the returned function runs after the parameter is gone.
  auto text = [](const std::string& t) {
    return [t](const fs::path& file, const std::string&) { WriteText(file, t); };
  };
  // The table mixes broken content with entries that are not regular files. A FIFO without a
  // writer would block a plain open for reading, so that case also shows that the daemon does not
  // hang. The text of the good record under another name is valid in itself and fails on its ID.
  const BadEntry pods[] = {
      {"invalid JSON", text("{\"id\": \"zzzz")},
      {"truncated", text(good_text.substr(0, good_text.size() / 2))},
      {"empty", text("")},
      {"null", text("null")},
      {"wrong types",
       [](const fs::path& file, const std::string& key) {
         WriteText(file, json{{"id", key}, {"metadata", 5}, {"labels", "x"}}.dump());
       }},
      {"directory", [](const fs::path& file, const std::string&) { fs::create_directory(file); }},
      {"FIFO",
       [](const fs::path& file, const std::string&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"link out",
       [&](const fs::path& file, const std::string& key) {
         // The target is a well-formed record with the matching ID, so the entry can be refused
         // only because it is a link.
         WriteText(outside_file, json{{"id", key}, {"annotations", {{"token", "s3"}}}}.dump());
         fs::create_symlink(outside_file, file);
       }},
      {"link to another record",
       [&](const fs::path& file, const std::string&) { fs::create_symlink(PodFile(good), file); }},
      {"inner id of another record", text(good_text)},
      {"oversized",
       [](const fs::path& file, const std::string& key) {
         // 2 << 20 is 2,097,152 bytes of padding, twice the store's limit of 1 MiB. Apart from its
         // size the record is valid.
         WriteText(file,
                   json{{"id", key}, {"annotations", {{"pad", std::string(2 << 20, 'p')}}}}.dump());
       }},
  };
  const BadEntry containers[] = {
      {"inner id of another record", text(good_container_text)},
      {"wrong types",
       [](const fs::path& file, const std::string& key) {
         WriteText(file, json{{"id", key}, {"state", "running"}, {"pod_sandbox_id", 7}}.dump());
       }},
  };
  std::map<std::string, std::string> bad_pods;  // key -> case
  std::map<std::string, std::string> bad_containers;
  for (size_t i = 0; i < std::size(pods); ++i) {
    // "badpod" and ten digits make 16 characters, the length of the daemon's own IDs, so these
    // keys are not turned down for their length.
    const std::string key = fmt::format("badpod{:010d}", i);
    SCOPED_TRACE(pods[i].name);
    pods[i].make(PodFile(key), key);
    bad_pods[key] = pods[i].name;
  }
  for (size_t i = 0; i < std::size(containers); ++i) {
    const std::string key = fmt::format("badctr{:010d}", i);
    SCOPED_TRACE(containers[i].name);
    containers[i].make(ContainerFile(key), key);
    bad_containers[key] = containers[i].name;
  }
  // Read after the loop, because the "link out" case is what creates this file.
  const std::string outside_text = ReadText(outside_file);

  auto list_containers = [&] {
    v1::ListContainersResponse resp;
    grpc::Status st = rt_->ListContainers(KubeletContext().get(), {}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> ids;
    for (const auto& c : resp.containers()) ids.push_back(c.id());
    return ids;
  };
  // Lists answer the good records; each bad entry is named in one error line. The daemon
  // sees changes by others through the directory's modification time, which may lag by a
  // clock tick, so the lists are asked until every entry was named.
  auto named = [&] {
    // Counts lines by file name without extension, over the whole log so far, so a second report
    // of the same entry would show as 2.
    std::map<std::string, int> count;
    for (const auto& l : daemon_->LinesWithMsg("bad record left out of the list")) {
      EXPECT_EQ(l.Get("level"), "error");
      ++count[fs::path(l.Get("path")).stem().string()];
    }
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] {
    // The lists must be right from the first round on; waiting is allowed just for the error
    // lines, which must name all 13 entries.
    EXPECT_EQ(List(), std::vector<std::string>{good});
    EXPECT_EQ(list_containers(), std::vector<std::string>{"goodcontainer"});
    return named().size() == bad_pods.size() + bad_containers.size();
  })) << daemon_->Log();
  EXPECT_EQ(List(), std::vector<std::string>{good});
  EXPECT_EQ(list_containers(), std::vector<std::string>{"goodcontainer"});
  // Several lists were asked by now, at least one of them after the last entry was named. A count
  // of 1 shows that a known bad entry is not reported again for each list.
  for (const auto& [key, count] : named()) {
    EXPECT_EQ(count, 1) << key;
    EXPECT_TRUE(bad_pods.contains(key) || bad_containers.contains(key)) << key;
  }

  // Each one's status fails clearly; removing it clears it and changes nothing else.
  for (const auto& [key, name] : bad_pods) {
    SCOPED_TRACE(name);
    // The answer is UNKNOWN and not NOT_FOUND, because something does exist under this ID. The
    // message gives the path, so the entry can be found on disk.
    grpc::Status st = Status(key);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(st.error_message().starts_with("could not load data: bad record "))
        << st.error_message();
    EXPECT_NE(st.error_message().find(PodFile(key).string()), std::string::npos)
        << st.error_message();
    ASSERT_TRUE(Remove(key).ok());
    // symlink_status() looks at the entry itself. A check that follows links would call a link
    // with a missing target gone although it is still there.
    EXPECT_EQ(fs::symlink_status(PodFile(key)).type(), fs::file_type::not_found);
    // This matters most for the link to the good record: removing the entry must delete the link
    // and not the file it points to.
    EXPECT_EQ(ReadText(PodFile(good)), good_text);
    EXPECT_EQ(ReadText(ContainerFile("goodcontainer")), good_container_text);
  }
  for (const auto& [key, name] : bad_containers) {
    SCOPED_TRACE(name);
    v1::ContainerStatusRequest req;
    req.set_container_id(key);
    v1::ContainerStatusResponse resp;
    grpc::Status st = rt_->ContainerStatus(KubeletContext().get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(st.error_message().starts_with("could not load data: bad record "))
        << st.error_message();
    // Containers follow the same rule as pods: the broken record cannot be read but can still be
    // removed by its ID.
    ASSERT_TRUE(RemoveContainer(key).ok());
    EXPECT_FALSE(fs::exists(ContainerFile(key)));
    EXPECT_EQ(ReadText(PodFile(good)), good_text);
    EXPECT_EQ(ReadText(ContainerFile("goodcontainer")), good_container_text);
  }
  // The file outside the store kept its content, so removing the link did not reach through it.
  EXPECT_EQ(ReadText(outside_file), outside_text);
  EXPECT_EQ(List(), std::vector<std::string>{good});
  EXPECT_EQ(list_containers(), std::vector<std::string>{"goodcontainer"});
  // The daemon got through all these entries without a crash, and clearing them caused no stop or
  // removal in the runtime.
  EXPECT_TRUE(daemon_->process().Running());
  ExpectNothingStoppedRemotely();
}

}  // namespace
}  // namespace vozava::testing
