// Tests of the CRI test runtime through a real gRPC client over its unix socket.
#include "test/support/test_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "runtime/v1/api.grpc.pb.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sandbox and container builders set these labels and the list filter tables select on them,
// so a test that changes a key here changes both sides together.
constexpr const char* kPodName = "io.kubernetes.pod.name";
constexpr const char* kPodNamespace = "io.kubernetes.pod.namespace";
constexpr const char* kContainerName = "io.kubernetes.container.name";

// Builds a sandbox config whose labels repeat its metadata, because the filter tests select by
// label alone. PodConfig("web") gives uid "uid-web" and log directory "/var/log/pods/default_web";
// PodConfig("a", "other") shares the name label with PodConfig("a") and differs in namespace. Each
// call returns a fresh message, so tests can edit their copy and send it again as an update.
v1::PodSandboxConfig PodConfig(const std::string& name, const std::string& ns = "default") {
  v1::PodSandboxConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_metadata()->set_namespace_(ns);
  c.mutable_metadata()->set_uid("uid-" + name);
  (*c.mutable_labels())[kPodName] = name;
  (*c.mutable_labels())[kPodNamespace] = ns;
  (*c.mutable_annotations())["note"] = "first";
  c.set_log_directory("/var/log/pods/" + ns + "_" + name);
  // The network and pid modes differ on purpose of the assertion: the status test reads both back,
  // and two different values would reveal a swapped or dropped field.
  c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(v1::NODE);
  c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_pid(
      v1::CONTAINER);
  return c;
}

// Builds a container config for the pod named, not identified, by `pod`; the sandbox ID goes into
// the request separately. The namespace label is fixed to "default", so the config matches
// sandboxes made with PodConfig's default namespace.
v1::ContainerConfig CtrConfig(const std::string& pod, const std::string& name) {
  v1::ContainerConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_image()->set_image("localhost/vozava-test/app:1");
  (*c.mutable_labels())[kPodName] = pod;
  (*c.mutable_labels())[kPodNamespace] = "default";
  (*c.mutable_labels())[kContainerName] = name;
  // This path is relative. The lifecycle test expects the runtime to join it to the sandbox's log
  // directory: "/var/log/pods/default_web" and "app/0.log" become
  // "/var/log/pods/default_web/app/0.log".
  c.set_log_path(name + "/0.log");
  auto* m = c.add_mounts();
  m->set_container_path("/data");
  m->set_host_path("/retained/mounts/" + pod + "/data");
  m->set_readonly(true);
  return c;
}

// Holds one runtime and the two client stubs that talk to it. GoogleTest constructs a new fixture
// for each test, so sandboxes, call records, faults and delays start empty, and the exact call
// counts in the tests depend on that. Tests act both through the stubs and directly on `runtime_`,
// and compare what the two views show.
class TestRuntimeTest : public ::testing::Test {
 protected:
  TestRuntimeTest() = default;
  // Lets a derived fixture choose the runtime's options, which have to be known before SetUp
  // starts it.
  explicit TestRuntimeTest(TestRuntime::Options options) : runtime_(std::move(options)) {}

  // Starts the runtime before asking for its endpoint and connects both stubs over one channel. It
  // issues no RPC of its own, so the first recorded call is the test's. A failed start is fatal
  // here, and GoogleTest then skips the test body.
  void SetUp() override {
    auto started = runtime_.Start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    auto channel = UnixChannel(runtime_.endpoint());
    rt_ = v1::RuntimeService::NewStub(channel);
    img_ = v1::ImageService::NewStub(channel);
  }

  // Sends the config and returns the sandbox ID from the response. The check is an EXPECT because
  // a fatal ASSERT cannot be used in a function that returns a value; after a failure the caller
  // goes on with the ID of an unfilled response, which is empty.
  std::string RunPod(const v1::PodSandboxConfig& config) {
    // A ClientContext serves a single RPC, so each helper makes its own instead of sharing one in
    // the fixture.
    grpc::ClientContext ctx;
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = config;
    v1::RunPodSandboxResponse resp;
    auto st = rt_->RunPodSandbox(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.pod_sandbox_id();
  }

  // Returns the status unchecked, unlike RunPod, because some tests expect the creation to fail.
  // `id` must not be null and is overwritten in either case, so an earlier ID does not survive a
  // failed call.
  grpc::Status CreateCtr(const std::string& pod_id, const v1::ContainerConfig& config,
                         std::string* id) {
    grpc::ClientContext ctx;
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod_id);
    *req.mutable_config() = config;
    v1::CreateContainerResponse resp;
    auto st = rt_->CreateContainer(&ctx, req, &resp);
    *id = resp.container_id();
    return st;
  }

  // For sandboxes that should exist: an error status fails the test and the returned message has
  // only default values. Tests that expect NOT_FOUND call the stub directly.
  v1::PodSandboxStatus PodStatus(const std::string& id) {
    grpc::ClientContext ctx;
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(id);
    v1::PodSandboxStatusResponse resp;
    auto st = rt_->PodSandboxStatus(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.status();
  }

  v1::ContainerStatus CtrStatus(const std::string& id) {
    grpc::ClientContext ctx;
    v1::ContainerStatusRequest req;
    req.set_container_id(id);
    v1::ContainerStatusResponse resp;
    auto st = rt_->ContainerStatus(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.status();
  }

  // Returns the IDs in the order of the response. Callers compare whole vectors, so they check the
  // order of the listing as well as its members.
  std::vector<std::string> ListPods(const v1::PodSandboxFilter& filter) {
    grpc::ClientContext ctx;
    v1::ListPodSandboxRequest req;
    *req.mutable_filter() = filter;
    v1::ListPodSandboxResponse resp;
    auto st = rt_->ListPodSandbox(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> ids;
    for (const auto& p : resp.items()) ids.push_back(p.id());
    return ids;
  }

  // The container counterpart of ListPods, with the same dependence on response order.
  std::vector<std::string> ListCtrs(const v1::ContainerFilter& filter) {
    grpc::ClientContext ctx;
    v1::ListContainersRequest req;
    *req.mutable_filter() = filter;
    v1::ListContainersResponse resp;
    auto st = rt_->ListContainers(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> ids;
    for (const auto& c : resp.containers()) ids.push_back(c.id());
    return ids;
  }

  // Dispatches by method name so that tests can loop over calls whose request needs just one ID.
  // The ID is read as a container or a sandbox ID depending on the method, and other request
  // fields, such as the stop timeout, keep their defaults.
  grpc::Status SimpleCall(const std::string& method, const std::string& id) {
    grpc::ClientContext ctx;
    if (method == "StartContainer") {
      v1::StartContainerRequest req;
      req.set_container_id(id);
      v1::StartContainerResponse resp;
      return rt_->StartContainer(&ctx, req, &resp);
    }
    if (method == "StopContainer") {
      v1::StopContainerRequest req;
      req.set_container_id(id);
      v1::StopContainerResponse resp;
      return rt_->StopContainer(&ctx, req, &resp);
    }
    if (method == "RemoveContainer") {
      v1::RemoveContainerRequest req;
      req.set_container_id(id);
      v1::RemoveContainerResponse resp;
      return rt_->RemoveContainer(&ctx, req, &resp);
    }
    if (method == "StopPodSandbox") {
      v1::StopPodSandboxRequest req;
      req.set_pod_sandbox_id(id);
      v1::StopPodSandboxResponse resp;
      return rt_->StopPodSandbox(&ctx, req, &resp);
    }
    if (method == "RemovePodSandbox") {
      v1::RemovePodSandboxRequest req;
      req.set_pod_sandbox_id(id);
      v1::RemovePodSandboxResponse resp;
      return rt_->RemovePodSandbox(&ctx, req, &resp);
    }
    // A misspelled name must fail the test by itself, since a caller that expects an error could
    // otherwise take the CANCELLED below for the runtime's answer.
    ADD_FAILURE() << "no such method in this test: " << method;
    return grpc::Status::CANCELLED;
  }

  // A GetContainerEvents call, connected once Open returns (the runtime sends its initial
  // metadata when the stream is set up). The deadline only keeps a broken test from hanging.
  struct EventStream {
    // The reader works on this context, so the context has to outlive it. Members are destroyed in
    // reverse order, which makes this declaration order matter.
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1::ContainerEventResponse>> reader;

    // The next `n` events; fewer when the stream ends first (a test failure).
    std::vector<v1::ContainerEventResponse> Next(size_t n) {
      std::vector<v1::ContainerEventResponse> out;
      v1::ContainerEventResponse ev;
      while (out.size() < n && reader->Read(&ev)) out.push_back(ev);
      EXPECT_EQ(out.size(), n) << "the event stream ended early";
      return out;
    }
    // Cancels the call (unless it ended already) and answers its status.
    grpc::Status End(bool cancel = true) {
      // With `cancel` false the client does nothing to end the call, so the status is the one the
      // runtime or the deadline produced. Cancelling first could replace that status with
      // CANCELLED.
      if (cancel) ctx.TryCancel();
      v1::ContainerEventResponse ev;
      // Discards events still queued until Read reports the end of the stream. Finish on a client
      // reader expects the incoming messages to have been consumed. Without a cancel this loop
      // blocks until the runtime ends the stream or the deadline passes. End is meant to be called
      // once per stream, as Finish is.
      while (reader->Read(&ev)) {
      }
      return reader->Finish();
    }
  };
  std::unique_ptr<EventStream> OpenEvents(std::chrono::system_clock::duration timeout = 2min) {
    // The stream lives on the heap because a ClientContext can be neither copied nor moved, and
    // the reader keeps using it at its original address.
    auto stream = std::make_unique<EventStream>();
    stream->ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    stream->reader = rt_->GetContainerEvents(&stream->ctx, v1::GetEventsRequest());
    // Without this wait a test could make a change before the runtime had registered the stream
    // and miss its event. The wait also returns when the call fails at once, so a refused stream
    // comes back from here normally and shows its error in End.
    stream->reader->WaitForInitialMetadata();
    return stream;
  }

  // Declared before the stubs, so it is destroyed after them and the clients go away before their
  // server.
  TestRuntime runtime_;
  std::unique_ptr<v1::RuntimeService::Stub> rt_;
  std::unique_ptr<v1::ImageService::Stub> img_;
};

TEST_F(TestRuntimeTest, VersionAndSettableConditions) {
  {
    grpc::ClientContext ctx;
    v1::VersionResponse resp;
    ASSERT_TRUE(rt_->Version(&ctx, v1::VersionRequest(), &resp).ok());
    EXPECT_EQ(resp.runtime_name(), "testruntime");
    EXPECT_EQ(resp.runtime_version(), "1.2.3");
    EXPECT_EQ(resp.runtime_api_version(), "v1");
  }
  // Indexes the conditions by type, so each check is independent of their order in the response.
  // The size checks that use it count distinct types.
  auto conditions = [&] {
    grpc::ClientContext ctx;
    v1::StatusResponse resp;
    EXPECT_TRUE(rt_->Status(&ctx, v1::StatusRequest(), &resp).ok());
    std::map<std::string, v1::RuntimeCondition> out;
    for (const auto& c : resp.status().conditions()) out[c.type()] = c;
    return out;
  };
  auto before = conditions();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(before["RuntimeReady"].status());
  EXPECT_TRUE(before["NetworkReady"].status());

  // Replaces the existing NetworkReady condition instead of adding one: the size below stays 2 and
  // RuntimeReady keeps its value.
  runtime_.SetCondition("NetworkReady", false, "NetworkPluginNotReady", "cni config uninitialized");
  auto after = conditions();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after["RuntimeReady"].status());
  EXPECT_FALSE(after["NetworkReady"].status());
  EXPECT_EQ(after["NetworkReady"].reason(), "NetworkPluginNotReady");
  EXPECT_EQ(after["NetworkReady"].message(), "cni config uninitialized");
}

TEST_F(TestRuntimeTest, RunPodSandboxKeepsConfigAndAnswersStatus) {
  const auto config = PodConfig("web");
  const std::string id = RunPod(config);
  // regex_match has to cover the whole string, so this demands exactly 64 lowercase hex digits,
  // with no prefix.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;

  const auto st = PodStatus(id);
  EXPECT_EQ(st.id(), id);
  EXPECT_EQ(st.metadata().name(), "web");
  EXPECT_EQ(st.metadata().uid(), "uid-web");
  EXPECT_EQ(st.state(), v1::SANDBOX_READY);
  EXPECT_GT(st.created_at(), 0);
  EXPECT_EQ(st.network().ip(), "127.0.0.1");
  EXPECT_EQ(st.linux().namespaces().options().network(), v1::NODE);
  EXPECT_EQ(st.linux().namespaces().options().pid(), v1::CONTAINER);
  EXPECT_EQ(st.labels().at(kPodName), "web");
  EXPECT_EQ(st.annotations().at("note"), "first");

  grpc::ClientContext ctx;
  v1::PodSandboxStatusRequest req;
  // An unknown ID has to be an error rather than an OK with an empty status, which a client could
  // mistake for a sandbox.
  req.set_pod_sandbox_id("missing");
  v1::PodSandboxStatusResponse resp;
  EXPECT_EQ(rt_->PodSandboxStatus(&ctx, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
}

// Running a sandbox whose annotation holds an existing ID rewrites that sandbox's config and
// returns the same ID. The test separates what an update replaces (labels, annotations, attempt)
// from what it keeps (ID, state, creation time).
TEST_F(TestRuntimeTest, UpdateAnnotationUpdatesTheNamedPodSandbox) {
  const std::string id = RunPod(PodConfig("web"));
  const auto created = PodStatus(id);
  // Moves the sandbox away from the state a new one gets. Otherwise an update that wrongly reset
  // the state to ready would look the same as one that kept it.
  ASSERT_TRUE(runtime_.SetPodSandboxState(id, v1::SANDBOX_NOTREADY));

  auto changed = PodConfig("web");
  (*changed.mutable_labels())["extra"] = "yes";
  (*changed.mutable_annotations())["note"] = "second";
  (*changed.mutable_annotations())[std::string(kUpdateAnnotation)] = id;
  changed.mutable_metadata()->set_attempt(3);
  EXPECT_EQ(RunPod(changed), id);

  const auto st = PodStatus(id);
  EXPECT_EQ(st.state(), v1::SANDBOX_NOTREADY) << "an update keeps the state";
  EXPECT_EQ(st.created_at(), created.created_at());
  EXPECT_EQ(st.labels().at("extra"), "yes");
  EXPECT_EQ(st.annotations().at("note"), "second");
  // The annotation that triggered the update is stored with the others and not stripped from the
  // config.
  EXPECT_EQ(st.annotations().at(std::string(kUpdateAnnotation)), id);
  EXPECT_EQ(st.metadata().attempt(), 3u);
  EXPECT_EQ(runtime_.PodSandboxes().size(), 1u);

  // An annotation naming no existing sandbox creates a new one.
  auto stray = PodConfig("web");
  (*stray.mutable_annotations())[std::string(kUpdateAnnotation)] = "no-such-id";
  const std::string other = RunPod(stray);
  EXPECT_NE(other, id);
  EXPECT_EQ(runtime_.PodSandboxes().size(), 2u);
}

// Walks one container through created, running and exited, with an update in the middle, and then
// removes it together with its sandbox. Steps build on one another: the second start fails because
// the first succeeded, and the update finds a running container.
TEST_F(TestRuntimeTest, ContainerLifecycleAndUpdate) {
  const std::string pod = RunPod(PodConfig("web"));
  std::string id;
  EXPECT_EQ(CreateCtr("missing", CtrConfig("web", "app"), &id).error_code(),
            grpc::StatusCode::NOT_FOUND);

  ASSERT_TRUE(CreateCtr(pod, CtrConfig("web", "app"), &id).ok());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
  auto st = CtrStatus(id);
  EXPECT_EQ(st.state(), v1::CONTAINER_CREATED);
  EXPECT_GT(st.created_at(), 0);
  EXPECT_EQ(st.image().image(), "localhost/vozava-test/app:1");
  // The index depends on the order of the preloaded images, with the pause image first and the app
  // image second, as the ImageService test lists them. The status reports the image's ID here,
  // while `image` above keeps the name from the config.
  EXPECT_EQ(st.image_ref(), runtime_.Images()[1].id());
  EXPECT_EQ(st.log_path(), "/var/log/pods/default_web/app/0.log");
  ASSERT_EQ(st.mounts_size(), 1);
  EXPECT_EQ(st.mounts(0).host_path(), "/retained/mounts/web/data");
  EXPECT_TRUE(st.mounts(0).readonly());
  EXPECT_EQ(st.labels().at(kContainerName), "app");

  ASSERT_TRUE(SimpleCall("StartContainer", id).ok());
  EXPECT_EQ(CtrStatus(id).state(), v1::CONTAINER_RUNNING);
  EXPECT_GT(CtrStatus(id).started_at(), 0);
  // Start is valid only once. Stop differs, as the loop at the end of this test shows by calling
  // it on something that no longer exists.
  EXPECT_EQ(SimpleCall("StartContainer", id).error_code(), grpc::StatusCode::FAILED_PRECONDITION);

  // Update: new mounts and labels, same ID, still running.
  auto changed = CtrConfig("web", "app");
  changed.mutable_mounts(0)->set_host_path("/retained/mounts/web/data-2");
  (*changed.mutable_annotations())[std::string(kUpdateAnnotation)] = id;
  std::string updated;
  // An update goes through CreateContainer too. The same ID and a container count of 1 show that
  // nothing was created beside the original.
  ASSERT_TRUE(CreateCtr(pod, changed, &updated).ok());
  EXPECT_EQ(updated, id);
  st = CtrStatus(id);
  EXPECT_EQ(st.state(), v1::CONTAINER_RUNNING);
  EXPECT_EQ(st.mounts(0).host_path(), "/retained/mounts/web/data-2");
  EXPECT_EQ(runtime_.Containers().size(), 1u);

  ASSERT_TRUE(SimpleCall("StopContainer", id).ok());
  st = CtrStatus(id);
  EXPECT_EQ(st.state(), v1::CONTAINER_EXITED);
  EXPECT_GT(st.finished_at(), 0);

  // Removing the sandbox takes its containers; stop and remove of what is gone answer OK.
  std::string second;
  // The new container is never started, so the sandbox now holds one exited and one created
  // container, and the removal has to take both without a prior stop.
  ASSERT_TRUE(CreateCtr(pod, CtrConfig("web", "side"), &second).ok());
  ASSERT_TRUE(SimpleCall("RemovePodSandbox", pod).ok());
  EXPECT_TRUE(runtime_.PodSandboxes().empty());
  EXPECT_TRUE(runtime_.Containers().empty());
  // The sandbox ID is passed to the container methods as well. It names no container, so for them
  // it is an unknown ID, and the answer must still be OK.
  for (const char* m : {"RemovePodSandbox", "StopPodSandbox", "StopContainer", "RemoveContainer"}) {
    EXPECT_TRUE(SimpleCall(m, pod).ok()) << m;
  }
}

// The container is never stopped by its own call, so its EXITED state can come only from stopping
// the sandbox. Both remain queryable afterwards, because a stop does not remove anything.
TEST_F(TestRuntimeTest, StopPodSandboxMakesItNotReadyAndExitsItsContainers) {
  const std::string pod = RunPod(PodConfig("web"));
  std::string id;
  ASSERT_TRUE(CreateCtr(pod, CtrConfig("web", "app"), &id).ok());
  ASSERT_TRUE(SimpleCall("StartContainer", id).ok());
  ASSERT_TRUE(SimpleCall("StopPodSandbox", pod).ok());
  EXPECT_EQ(PodStatus(pod).state(), v1::SANDBOX_NOTREADY);
  EXPECT_EQ(CtrStatus(id).state(), v1::CONTAINER_EXITED);
}

// Sets up objects that overlap in name, namespace and state, so that each filter row selects a
// different subset. Sandboxes a and c share a name but not a namespace, and only b is not ready.
// Of the containers only a2 runs, while a1 and b1 share the container name "one".
TEST_F(TestRuntimeTest, ListFilters) {
  const std::string a = RunPod(PodConfig("a"));
  const std::string b = RunPod(PodConfig("b"));
  const std::string c = RunPod(PodConfig("a", "other"));
  ASSERT_TRUE(runtime_.SetPodSandboxState(b, v1::SANDBOX_NOTREADY));
  std::string a1, a2, b1;
  ASSERT_TRUE(CreateCtr(a, CtrConfig("a", "one"), &a1).ok());
  ASSERT_TRUE(CreateCtr(a, CtrConfig("a", "two"), &a2).ok());
  ASSERT_TRUE(CreateCtr(b, CtrConfig("b", "one"), &b1).ok());
  ASSERT_TRUE(SimpleCall("StartContainer", a2).ok());

  // An empty label map, an unset state and an empty ID each mean no restriction. Criteria that are
  // set must all hold: label "b" with SANDBOX_READY finds nothing, since b is not ready. The
  // expected IDs stand in creation order.
  struct PodCase {
    const char* name;
    std::map<std::string, std::string> labels;
    std::optional<v1::PodSandboxState> state;
    std::string id;
    std::vector<std::string> want;
  };
  const std::vector<PodCase> pod_cases = {
      {"no filter", {}, {}, "", {a, b, c}},
      {"name only", {{kPodName, "a"}}, {}, "", {a, c}},
      {"name and namespace", {{kPodName, "a"}, {kPodNamespace, "default"}}, {}, "", {a}},
      {"ready", {}, v1::SANDBOX_READY, "", {a, c}},
      {"not ready", {{kPodName, "b"}}, v1::SANDBOX_NOTREADY, "", {b}},
      {"label and wrong state", {{kPodName, "b"}}, v1::SANDBOX_READY, "", {}},
      {"id", {}, {}, c, {c}},
      {"unknown label value", {{kPodName, "z"}}, {}, "", {}},
      {"label missing on objects", {{"absent", ""}}, {}, "", {}},
  };
  for (const auto& tc : pod_cases) {
    v1::PodSandboxFilter f;
    for (const auto& [k, v] : tc.labels) (*f.mutable_label_selector())[k] = v;
    // The state is a wrapper message in the filter, so leaving it unset differs from asking for
    // the enum's zero value. That is why the case holds an optional.
    if (tc.state) f.mutable_state()->set_state(*tc.state);
    f.set_id(tc.id);
    EXPECT_EQ(ListPods(f), tc.want) << tc.name;
  }

  // Follows the same rules as PodCase with the sandbox ID as one more criterion. For example,
  // CONTAINER_CREATED within pod a gives a1 alone: a2 is in that pod but running, and b1 is
  // created but in another. An ID combined with the wrong pod gives nothing.
  struct CtrCase {
    const char* name;
    std::map<std::string, std::string> labels;
    std::optional<v1::ContainerState> state;
    std::string pod;
    std::string id;
    std::vector<std::string> want;
  };
  const std::vector<CtrCase> ctr_cases = {
      {"no filter", {}, {}, "", "", {a1, a2, b1}},
      {"three labels",
       {{kPodName, "a"}, {kPodNamespace, "default"}, {kContainerName, "one"}},
       {},
       "",
       "",
       {a1}},
      {"container name", {{kContainerName, "one"}}, {}, "", "", {a1, b1}},
      {"running", {}, v1::CONTAINER_RUNNING, "", "", {a2}},
      {"created in pod a", {}, v1::CONTAINER_CREATED, a, "", {a1}},
      {"pod", {}, {}, b, "", {b1}},
      {"id", {}, {}, "", a2, {a2}},
      {"id in another pod", {}, {}, b, a2, {}},
  };
  for (const auto& tc : ctr_cases) {
    v1::ContainerFilter f;
    for (const auto& [k, v] : tc.labels) (*f.mutable_label_selector())[k] = v;
    if (tc.state) f.mutable_state()->set_state(*tc.state);
    f.set_pod_sandbox_id(tc.pod);
    f.set_id(tc.id);
    EXPECT_EQ(ListCtrs(f), tc.want) << tc.name;
  }
}

TEST_F(TestRuntimeTest, RecordsCallsWithRequestResponseAndDeadline) {
  auto config = PodConfig("web");
  (*config.mutable_annotations())["marker"] = "X";
  const std::string id = RunPod(config);
  ListPods({});

  auto calls = runtime_.Calls("RunPodSandbox");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].service, "RuntimeService");
  EXPECT_TRUE(calls[0].finished);
  EXPECT_EQ(calls[0].code, grpc::StatusCode::OK);
  EXPECT_EQ(calls[0].Request<v1::RunPodSandboxRequest>().config().annotations().at("marker"), "X");
  EXPECT_EQ(calls[0].Response<v1::RunPodSandboxResponse>().pod_sandbox_id(), id);
  EXPECT_EQ(runtime_.CallCount("ListPodSandbox"), 1u);
  // One RunPodSandbox and one ListPodSandbox make 2. The total would shift if SetUp or a helper
  // made an extra call.
  EXPECT_EQ(runtime_.Calls().size(), 2u);

  // Deadline and metadata of the client arrive in the record.
  grpc::ClientContext ctx;
  const auto deadline = std::chrono::system_clock::now() + 2min;
  ctx.set_deadline(deadline);
  ctx.AddMetadata("x-test", "value");
  v1::VersionResponse resp;
  ASSERT_TRUE(rt_->Version(&ctx, v1::VersionRequest(), &resp).ok());
  auto version = runtime_.Calls("Version");
  ASSERT_EQ(version.size(), 1u);
  // gRPC sends the deadline as a rounded timeout, so it arrives only approximately.
  EXPECT_LT(std::chrono::abs(version[0].deadline - deadline), 5s);
  auto meta = version[0].metadata.find("x-test");
  ASSERT_NE(meta, version[0].metadata.end());
  EXPECT_EQ(meta->second, "value");

  // Calls of methods without meaning here are recorded too.
  grpc::ClientContext stream_ctx;
  auto reader = rt_->StreamContainers(&stream_ctx, v1::StreamContainersRequest());
  v1::StreamContainersResponse streamed;
  // The stream carries no message, so the first Read fails and Finish supplies the reason. The
  // refused call still counts in the records.
  EXPECT_FALSE(reader->Read(&streamed));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(runtime_.CallCount("StreamContainers"), 1u);

  runtime_.ClearCalls();
  EXPECT_TRUE(runtime_.Calls().empty());
}

TEST_F(TestRuntimeTest, FailureInjection) {
  // The last argument limits the failure to that many calls, so iterations 0 and 1 below fail and
  // iteration 2 succeeds. The Version failure has no limit and lasts until ClearFaults.
  runtime_.FailMethod("ListPodSandbox", grpc::StatusCode::UNAVAILABLE, "injected", 2);
  runtime_.FailMethod("Version", grpc::StatusCode::INTERNAL, "always");
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    v1::ListPodSandboxResponse resp;
    auto st = rt_->ListPodSandbox(&ctx, v1::ListPodSandboxRequest(), &resp);
    if (i < 2) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << i;
      EXPECT_EQ(st.error_message(), "injected");
    } else {
      EXPECT_TRUE(st.ok()) << "the failure was limited to two calls";
    }
  }
  auto calls = runtime_.Calls("ListPodSandbox");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code, grpc::StatusCode::UNAVAILABLE);
  // An injected failure leaves the record without a response, so code that inspects records has to
  // check the code or the pointer before reading one.
  EXPECT_EQ(calls[0].response, nullptr);
  EXPECT_EQ(calls[2].code, grpc::StatusCode::OK);

  // A failed create changes nothing.
  runtime_.FailMethod("RunPodSandbox", grpc::StatusCode::UNKNOWN, "no");
  grpc::ClientContext ctx;
  v1::RunPodSandboxRequest req;
  *req.mutable_config() = PodConfig("web");
  v1::RunPodSandboxResponse resp;
  EXPECT_EQ(rt_->RunPodSandbox(&ctx, req, &resp).error_code(), grpc::StatusCode::UNKNOWN);
  // Looks at the runtime's own state, because the status alone would not show whether a sandbox
  // had been made before the error was returned.
  EXPECT_TRUE(runtime_.PodSandboxes().empty());

  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext vctx;
    v1::VersionResponse vresp;
    EXPECT_EQ(rt_->Version(&vctx, v1::VersionRequest(), &vresp).error_message(), "always");
  }
  // Version failed on both calls above, so its success after this line is due to the clearing and
  // not to a used-up limit.
  runtime_.ClearFaults();
  grpc::ClientContext vctx;
  v1::VersionResponse vresp;
  EXPECT_TRUE(rt_->Version(&vctx, v1::VersionRequest(), &vresp).ok());
}

// The records are not cleared between the phases, so the three RunPodSandbox calls sit at index 0
// (deadline), 1 (cancelled) and 2 (slow but successful). Adding a call in between would shift the
// later indexes.
TEST_F(TestRuntimeTest, DelayedCallSeesTheClientsDeadlineAndCancellation) {
  runtime_.DelayMethod("RunPodSandbox", 30s);
  v1::RunPodSandboxRequest req;
  *req.mutable_config() = PodConfig("web");

  // Deadline: the client gives up, the runtime notices and acts on nothing.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
    v1::RunPodSandboxResponse resp;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rt_->RunPodSandbox(&ctx, req, &resp).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    // The bound lies below the 30s delay, so passing it shows that the client did not sit out the
    // delay, while a slow machine still has far more than the 200ms deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The client can return before the runtime's handler has noticed the deadline, so the record
    // is read only after this wait.
    ASSERT_TRUE(runtime_.WaitForCalls("RunPodSandbox", 1, 20s));
    auto calls = runtime_.Calls("RunPodSandbox");
    EXPECT_TRUE(calls[0].cancelled);
    // The server may see the passed deadline as such or as the call's cancellation.
    EXPECT_TRUE(calls[0].code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                calls[0].code == grpc::StatusCode::CANCELLED)
        << calls[0].code;
  }

  // Explicit cancellation from another thread while the call waits.
  {
    grpc::ClientContext ctx;
    v1::RunPodSandboxResponse resp;
    // Declared after the context it cancels, so the thread is joined before that context is
    // destroyed, even when an ASSERT leaves the block early.
    std::jthread canceller([&] {
      // Cancel once the runtime holds the call.
      for (int i = 0; i < 2000 && runtime_.CallCount("RunPodSandbox") < 2; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      ctx.TryCancel();
    });
    EXPECT_EQ(rt_->RunPodSandbox(&ctx, req, &resp).error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(runtime_.WaitForCalls("RunPodSandbox", 2, 20s));
    auto calls = runtime_.Calls("RunPodSandbox");
    EXPECT_TRUE(calls[1].cancelled);
    EXPECT_EQ(calls[1].code, grpc::StatusCode::CANCELLED);
  }
  // Both abandoned calls carried a valid config, so an empty list shows that the delay comes
  // before the sandbox is created and that an interrupted call never gets that far.
  EXPECT_TRUE(runtime_.PodSandboxes().empty());

  // A short delay within the deadline just slows the answer.
  runtime_.DelayMethod("RunPodSandbox", 100ms);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  v1::RunPodSandboxResponse resp;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt_->RunPodSandbox(&ctx, req, &resp).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(runtime_.Calls("RunPodSandbox")[2].cancelled);
}

TEST_F(TestRuntimeTest, StreamingCallsAnswerUrlsAndExecSyncEchoes) {
  const std::string pod = RunPod(PodConfig("web"));
  std::string id;
  ASSERT_TRUE(CreateCtr(pod, CtrConfig("web", "app"), &id).ok());
  {
    grpc::ClientContext ctx;
    v1::ExecSyncRequest req;
    req.set_container_id(id);
    req.add_cmd("echo");
    req.add_cmd("hi");
    v1::ExecSyncResponse resp;
    ASSERT_TRUE(rt_->ExecSync(&ctx, req, &resp).ok());
    // The default answer joins the command's words with spaces and appends a newline, so "echo"
    // itself is part of the output and nothing is executed.
    EXPECT_EQ(resp.stdout(), "echo hi\n");
    EXPECT_EQ(resp.exit_code(), 0);

    v1::ExecSyncResponse answer;
    answer.set_stderr("bad");
    answer.set_exit_code(4);
    // From here on the set answer replaces the echo. The request is the same as before, so the
    // different result comes from this call alone.
    runtime_.SetExecSyncAnswer(answer);
    grpc::ClientContext ctx2;
    ASSERT_TRUE(rt_->ExecSync(&ctx2, req, &resp).ok());
    EXPECT_EQ(resp.stderr(), "bad");
    EXPECT_EQ(resp.exit_code(), 4);
  }
  {
    grpc::ClientContext ctx;
    v1::ExecRequest req;
    req.set_container_id(id);
    v1::ExecResponse resp;
    ASSERT_TRUE(rt_->Exec(&ctx, req, &resp).ok());
    // The URL ends in the requested ID, which lets a test tell which container or sandbox a
    // streaming answer belongs to.
    EXPECT_EQ(resp.url(), "http://127.0.0.1:1/exec/" + id);
  }
  {
    grpc::ClientContext ctx;
    v1::AttachRequest req;
    req.set_container_id(id);
    v1::AttachResponse resp;
    ASSERT_TRUE(rt_->Attach(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.url(), "http://127.0.0.1:1/attach/" + id);
  }
  {
    grpc::ClientContext ctx;
    v1::PortForwardRequest req;
    req.set_pod_sandbox_id(pod);
    v1::PortForwardResponse resp;
    ASSERT_TRUE(rt_->PortForward(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.url(), "http://127.0.0.1:1/portforward/" + pod);
  }
  {
    grpc::ClientContext ctx;
    v1::ExecRequest req;
    // Exec checks that the container exists before it hands out a URL.
    req.set_container_id("missing");
    v1::ExecResponse resp;
    EXPECT_EQ(rt_->Exec(&ctx, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  }
}

TEST_F(TestRuntimeTest, ContainerEventsAnswerUnimplementedUnlessServed) {
  auto stream = OpenEvents();
  // A change made while the call is outstanding must not turn the default runtime into one that
  // serves events.
  runtime_.AddPodSandbox(PodConfig("web"));
  EXPECT_EQ(stream->End(false).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  ASSERT_TRUE(runtime_.WaitForCalls("GetContainerEvents", 1, 20s));
  EXPECT_EQ(runtime_.Calls("GetContainerEvents")[0].code, grpc::StatusCode::UNIMPLEMENTED);
}

class TestRuntimeEventsTest : public TestRuntimeTest {
 protected:
  // The inherited SetUp starts the runtime with this option on. Tests under the base fixture keep
  // the default, which answers UNIMPLEMENTED.
  TestRuntimeEventsTest() : TestRuntimeTest({.serve_events = true}) {}
};

// Performs all changes first and then compares the stream with one ordered table, so a missing,
// doubled or misplaced event shows as a mismatch at its index or as a read that runs into the
// stream's deadline.
TEST_F(TestRuntimeEventsTest, EveryChangeSendsOneEventInOrder) {
  auto stream = OpenEvents();
  ASSERT_TRUE(runtime_.WaitForEventStreams(1, 20s));

  // Through calls: a container's whole life in a sandbox.
  const std::string pod = RunPod(PodConfig("web"));
  std::string app;
  ASSERT_TRUE(CreateCtr(pod, CtrConfig("web", "app"), &app).ok());
  ASSERT_TRUE(SimpleCall("StartContainer", app).ok());
  ASSERT_TRUE(SimpleCall("StopContainer", app).ok());
  ASSERT_TRUE(SimpleCall("RemoveContainer", app).ok());
  // Through the seeding methods, a killed container included.
  const std::string seeded = runtime_.AddContainer(pod, CtrConfig("web", "seeded"));
  ASSERT_TRUE(runtime_.SetContainerState(seeded, v1::CONTAINER_RUNNING));
  ASSERT_TRUE(runtime_.SetContainerState(seeded, v1::CONTAINER_EXITED, 137, "Error", "killed"));
  const auto killed = runtime_.ContainerStatus(seeded);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code(), 137);
  EXPECT_EQ(killed->reason(), "Error");
  EXPECT_EQ(killed->message(), "killed");
  // Equality is allowed because the start and the exit can fall on the same clock reading.
  EXPECT_GE(killed->finished_at(), killed->started_at());
  EXPECT_GT(killed->started_at(), 0);
  // Stop and removal of the sandbox with a running container.
  const std::string side =
      runtime_.AddContainer(pod, CtrConfig("web", "side"), v1::CONTAINER_RUNNING);
  // The running container stops first and the sandbox after it, so the container's event still
  // shows a ready sandbox. `seeded` has already exited and gets no second stopped event.
  ASSERT_TRUE(SimpleCall("StopPodSandbox", pod).ok());
  ASSERT_TRUE(SimpleCall("StopPodSandbox", pod).ok()) << "a second stop changes nothing";
  // Removal reports the containers in creation order and the sandbox last. Their statuses show
  // SANDBOX_NOTREADY because of the earlier stop.
  ASSERT_TRUE(SimpleCall("RemovePodSandbox", pod).ok());
  // A seeded sandbox made not ready.
  const std::string other = runtime_.AddPodSandbox(PodConfig("other"));
  ASSERT_TRUE(runtime_.SetPodSandboxState(other, v1::SANDBOX_NOTREADY));

  // One expected event. An unset container state marks an event about the sandbox itself, whose ID
  // then travels in the event's container_id field.
  struct Want {
    std::string id;
    v1::ContainerEventType type;
    // The container's state in the event; none for a sandbox's event.
    std::optional<v1::ContainerState> ctr_state;
    // The sandbox's state in the event; none when it carries no sandbox status.
    std::optional<v1::PodSandboxState> pod_state;
  };
  const std::vector<Want> wants = {
      {pod, v1::CONTAINER_CREATED_EVENT, {}, v1::SANDBOX_READY},
      {app, v1::CONTAINER_CREATED_EVENT, v1::CONTAINER_CREATED, v1::SANDBOX_READY},
      {app, v1::CONTAINER_STARTED_EVENT, v1::CONTAINER_RUNNING, v1::SANDBOX_READY},
      {app, v1::CONTAINER_STOPPED_EVENT, v1::CONTAINER_EXITED, v1::SANDBOX_READY},
      {app, v1::CONTAINER_DELETED_EVENT, v1::CONTAINER_EXITED, v1::SANDBOX_READY},
      {seeded, v1::CONTAINER_CREATED_EVENT, v1::CONTAINER_CREATED, v1::SANDBOX_READY},
      {seeded, v1::CONTAINER_STARTED_EVENT, v1::CONTAINER_RUNNING, v1::SANDBOX_READY},
      {seeded, v1::CONTAINER_STOPPED_EVENT, v1::CONTAINER_EXITED, v1::SANDBOX_READY},
      {side, v1::CONTAINER_CREATED_EVENT, v1::CONTAINER_RUNNING, v1::SANDBOX_READY},
      {side, v1::CONTAINER_STARTED_EVENT, v1::CONTAINER_RUNNING, v1::SANDBOX_READY},
      {side, v1::CONTAINER_STOPPED_EVENT, v1::CONTAINER_EXITED, v1::SANDBOX_READY},
      {pod, v1::CONTAINER_STOPPED_EVENT, {}, v1::SANDBOX_NOTREADY},
      {seeded, v1::CONTAINER_DELETED_EVENT, v1::CONTAINER_EXITED, v1::SANDBOX_NOTREADY},
      {side, v1::CONTAINER_DELETED_EVENT, v1::CONTAINER_EXITED, v1::SANDBOX_NOTREADY},
      {pod, v1::CONTAINER_DELETED_EVENT, {}, v1::SANDBOX_NOTREADY},
      {other, v1::CONTAINER_CREATED_EVENT, {}, v1::SANDBOX_READY},
      {other, v1::CONTAINER_STOPPED_EVENT, {}, v1::SANDBOX_NOTREADY},
  };
  // Blocks until all 17 events have arrived or the stream ends. The size check after it guards the
  // indexing below, since Next returns a shorter vector on an early end.
  const auto events = stream->Next(wants.size());
  ASSERT_EQ(events.size(), wants.size());
  int64_t last_time = 0;
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& ev = events[i];
    const auto& want = wants[i];
    SCOPED_TRACE(::testing::Message()
                 << "event " << i << ": " << v1::ContainerEventType_Name(want.type));
    EXPECT_EQ(ev.container_id(), want.id);
    EXPECT_EQ(ev.container_event_type(), want.type);
    // Timestamps may repeat but must not go backwards. Starting from 0 lets the first event pass
    // this check, and the next line separately demands a real time.
    EXPECT_GE(ev.created_at(), last_time);
    EXPECT_GT(ev.created_at(), 0);
    last_time = ev.created_at();
    ASSERT_EQ(ev.has_pod_sandbox_status(), want.pod_state.has_value());
    if (want.pod_state) {
      EXPECT_EQ(ev.pod_sandbox_status().state(), *want.pod_state);
    }
    // A sandbox event carries that sandbox's status and no container statuses. The rest of the
    // loop body applies to container events, which carry exactly one.
    if (!want.ctr_state) {
      EXPECT_EQ(ev.pod_sandbox_status().id(), want.id);
      EXPECT_EQ(ev.containers_statuses_size(), 0);
      continue;
    }
    // All containers in this test live in `pod`, so every container event has to name it; `other`
    // has none.
    EXPECT_EQ(ev.pod_sandbox_status().id(), pod);
    ASSERT_EQ(ev.containers_statuses_size(), 1);
    const auto& status = ev.containers_statuses(0);
    EXPECT_EQ(status.id(), want.id);
    EXPECT_EQ(status.state(), *want.ctr_state);
  }
  // The statuses are those ContainerStatus reports: the killed container's exit, a stopped
  // one's, the one stopped with its sandbox.
  EXPECT_EQ(events[7].containers_statuses(0).exit_code(), 137);
  EXPECT_EQ(events[7].containers_statuses(0).reason(), "Error");
  EXPECT_EQ(events[7].containers_statuses(0).message(), "killed");
  EXPECT_EQ(events[7].containers_statuses(0).finished_at(), killed->finished_at());
  EXPECT_EQ(events[3].containers_statuses(0).reason(), "Completed");
  EXPECT_GT(events[3].containers_statuses(0).finished_at(), 0);
  EXPECT_EQ(events[10].containers_statuses(0).exit_code(), 137);
  EXPECT_EQ(events[1].containers_statuses(0).labels().at(kContainerName), "app");
  EXPECT_EQ(events[0].pod_sandbox_status().metadata().name(), "web");

  // The call is recorded when it starts and finishes when the stream ends.
  auto calls = runtime_.Calls("GetContainerEvents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].finished);
  // The cancel ends the call on the client first; the wait that follows gives the runtime time to
  // complete its record before it is read again.
  EXPECT_EQ(stream->End().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(runtime_.WaitForCalls("GetContainerEvents", 1, 20s));
  calls = runtime_.Calls("GetContainerEvents");
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_EQ(calls[0].code, grpc::StatusCode::CANCELLED);
  // The runtime also has to drop its own registration of the stream, apart from finishing the call
  // record.
  EXPECT_TRUE(runtime_.WaitForEventStreams(0, 20s));
}

TEST_F(TestRuntimeEventsTest, EveryOpenStreamGetsTheEventsMadeAfterItConnected) {
  auto first = OpenEvents();
  const std::string early = RunPod(PodConfig("early"));
  // Opened after `early` was created, so that event belongs to the first stream alone. There is no
  // replay for late joiners, which is why the second stream is expected to begin with `late`.
  auto second = OpenEvents();
  ASSERT_TRUE(runtime_.WaitForEventStreams(2, 20s));
  const std::string late = RunPod(PodConfig("late"));
  std::string app;
  ASSERT_TRUE(CreateCtr(late, CtrConfig("late", "app"), &app).ok());

  auto ids = [](const std::vector<v1::ContainerEventResponse>& events) {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(ev.container_id());
    return out;
  };
  EXPECT_EQ(ids(first->Next(3)), (std::vector<std::string>{early, late, app}));
  EXPECT_EQ(ids(second->Next(2)), (std::vector<std::string>{late, app}));
  // One stream leaving leaves the other served.
  EXPECT_EQ(first->End().error_code(), grpc::StatusCode::CANCELLED);
  // Made after the first stream has ended, so this event shows that the runtime removed one
  // subscriber without disturbing the other.
  ASSERT_TRUE(SimpleCall("StartContainer", app).ok());
  const auto started = second->Next(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].container_event_type(), v1::CONTAINER_STARTED_EVENT);
  EXPECT_EQ(second->End().error_code(), grpc::StatusCode::CANCELLED);
}

// Runs each way of ending a stream and compares what the client sees with what the runtime
// records. Afterwards it checks which events survive a server-side end, and finally that a stream
// can be refused at the start.
TEST_F(TestRuntimeEventsTest, StreamsEndOnCancelDeadlineAndEndEventStreams) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration timeout;
    std::function<void(EventStream&)> end;
    grpc::StatusCode client_code;
    // What the runtime records; a passed deadline may be seen as the call's cancellation.
    std::vector<grpc::StatusCode> recorded;
    // True when the end came from the client's side, which includes its deadline; false when the
    // runtime closed the stream itself.
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"client cancels",
       2min,
       [](EventStream& s) { s.ctx.TryCancel(); },
       grpc::StatusCode::CANCELLED,
       {grpc::StatusCode::CANCELLED},
       true},
      {"deadline passes",
       300ms,
       [](EventStream&) {},
       grpc::StatusCode::DEADLINE_EXCEEDED,
       {grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::CANCELLED},
       true},
      {"EndEventStreams",
       2min,
       [&](EventStream&) { runtime_.EndEventStreams(); },
       grpc::StatusCode::UNAVAILABLE,
       {grpc::StatusCode::UNAVAILABLE},
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.name);
    auto stream = OpenEvents(tc.timeout);
    tc.end(*stream);
    // Passes false so that the case's own action, and not a cancel from End, decides the status.
    // In the deadline case the action does nothing and this call waits out the 300ms.
    EXPECT_EQ(stream->End(false).error_code(), tc.client_code);
    // Records accumulate over the loop, so case i needs i + 1 calls and finds its own at index i.
    ASSERT_TRUE(runtime_.WaitForCalls("GetContainerEvents", i + 1, 20s));
    const auto call = runtime_.Calls("GetContainerEvents")[i];
    EXPECT_TRUE(std::ranges::find(tc.recorded, call.code) != tc.recorded.end()) << call.code;
    EXPECT_EQ(call.cancelled, tc.cancelled);
    EXPECT_TRUE(runtime_.WaitForEventStreams(0, 20s));
  }

  // EndEventStreams delivers the events made before it; a stream connected after it is served.
  auto dropped = OpenEvents();
  const std::string before = runtime_.AddPodSandbox(PodConfig("before"));
  runtime_.EndEventStreams();
  // Made between the end of one stream and the start of the next, so neither receives it. The
  // first event on the new stream is `after`, which shows that events are not kept for later
  // subscribers.
  runtime_.AddPodSandbox(PodConfig("lost"));
  auto reconnected = OpenEvents();
  const std::string after = runtime_.AddPodSandbox(PodConfig("after"));
  // Read only after EndEventStreams: the event queued earlier must still arrive ahead of the
  // UNAVAILABLE status.
  const auto delivered = dropped->Next(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].container_id(), before);
  EXPECT_EQ(dropped->End(false).error_code(), grpc::StatusCode::UNAVAILABLE);
  const auto served = reconnected->Next(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].container_id(), after);
  EXPECT_EQ(reconnected->End().error_code(), grpc::StatusCode::CANCELLED);

  // A failure set for the method refuses the stream.
  runtime_.FailMethod("GetContainerEvents", grpc::StatusCode::UNAVAILABLE, "restarting", 1);
  auto refused = OpenEvents();
  const grpc::Status st = refused->End(false);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "restarting");
}

TEST_F(TestRuntimeTest, ImageService) {
  // An empty name leaves the filter unset and lists everything. The first tag stands for each
  // image, so every image listed here must have at least one.
  auto list = [&](const std::string& image) {
    grpc::ClientContext ctx;
    v1::ListImagesRequest req;
    if (!image.empty()) req.mutable_filter()->mutable_image()->set_image(image);
    v1::ListImagesResponse resp;
    EXPECT_TRUE(img_->ListImages(&ctx, req, &resp).ok());
    std::vector<std::string> tags;
    for (const auto& i : resp.images()) tags.push_back(i.repo_tags(0));
    return tags;
  };
  EXPECT_EQ(list(""), (std::vector<std::string>{"localhost/vozava-test/pause:1",
                                                "localhost/vozava-test/app:1"}));
  EXPECT_EQ(list("localhost/vozava-test/app:1"),
            (std::vector<std::string>{"localhost/vozava-test/app:1"}));

  // A missing image is an OK answer without an image, not an error, so this helper always expects
  // success and callers test has_image. Each use adds one ImageStatus call to the count checked at
  // the end.
  auto status = [&](const std::string& image) {
    grpc::ClientContext ctx;
    v1::ImageStatusRequest req;
    req.mutable_image()->set_image(image);
    v1::ImageStatusResponse resp;
    EXPECT_TRUE(img_->ImageStatus(&ctx, req, &resp).ok());
    return resp;
  };
  EXPECT_FALSE(status("docker.io/library/nginx:1").has_image());
  const auto app = status("localhost/vozava-test/app:1");
  ASSERT_TRUE(app.has_image());
  EXPECT_EQ(status(app.image().id()).image().id(), app.image().id()) << "found by ID too";

  {
    grpc::ClientContext ctx;
    v1::PullImageRequest req;
    req.mutable_image()->set_image("docker.io/library/nginx");
    v1::PullImageResponse resp;
    ASSERT_TRUE(img_->PullImage(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.image_ref().starts_with("sha256:"));
    // The reference returned by the pull is the image's ID, so a client can use either the name or
    // the reference in later lookups.
    EXPECT_EQ(status("docker.io/library/nginx").image().id(), resp.image_ref());
  }
  {
    grpc::ClientContext ctx;
    v1::RemoveImageRequest req;
    req.mutable_image()->set_image("localhost/vozava-test/pause:1");
    v1::RemoveImageResponse resp;
    ASSERT_TRUE(img_->RemoveImage(&ctx, req, &resp).ok());
    EXPECT_FALSE(status("localhost/vozava-test/pause:1").has_image());
  }
  {
    grpc::ClientContext ctx;
    v1::ImageFsInfoResponse resp;
    ASSERT_TRUE(img_->ImageFsInfo(&ctx, v1::ImageFsInfoRequest(), &resp).ok());
    ASSERT_EQ(resp.image_filesystems_size(), 1);
    EXPECT_GT(resp.image_filesystems(0).used_bytes().value(), 0u);
  }
  // The five calls are the unknown image, the app image by name, the same by ID, the pulled image
  // and the removed one. Records cover the image service as well as the runtime service.
  EXPECT_EQ(runtime_.CallCount("ImageStatus"), 5u);
}

TEST(TestRuntimeLifetimeTest, StopEndsDelayedCallsAndRemovesTheSocket) {
  // Declared outside the block so that the paths can still be checked once the runtime has been
  // destroyed.
  fs::path socket;
  fs::path dir;
  {
    TestRuntime runtime;
    ASSERT_TRUE(runtime.Start().has_value());
    socket = runtime.socket();
    dir = runtime.dir();
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(runtime.Start().has_value()) << "a second start fails";

    runtime.DelayMethod("Version", 10min);
    auto stub = v1::RuntimeService::NewStub(UnixChannel(runtime.endpoint()));
    // The call has to run on another thread, since it blocks until Stop ends it. The thread is
    // declared after the runtime and the stub, so it is joined before either is destroyed.
    std::jthread caller([&] {
      grpc::ClientContext ctx;
      v1::VersionResponse resp;
      EXPECT_FALSE(stub->Version(&ctx, v1::VersionRequest(), &resp).ok());
    });
    // Stopping before the call arrives would leave the delayed case untested, so this polls for up
    // to about 10s until the runtime has recorded it.
    for (int i = 0; i < 2000 && runtime.CallCount("Version") == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    const auto start = std::chrono::steady_clock::now();
    runtime.Stop();
    // Far below the 10min delay, so Stop must have interrupted the waiting call instead of letting
    // it run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Checked inside the block: the socket goes with Stop, while the directory is checked only
    // after the runtime's destruction.
    EXPECT_FALSE(fs::exists(socket));
  }
  EXPECT_FALSE(fs::exists(dir)) << "the runtime's own temp dir goes with it";
}

TEST(TestRuntimeLifetimeTest, StopEndsAnOpenEventStream) {
  TestRuntime runtime({.serve_events = true});
  ASSERT_TRUE(runtime.Start().has_value());
  auto stub = v1::RuntimeService::NewStub(UnixChannel(runtime.endpoint()));
  grpc::ClientContext ctx;
  // Long enough that the deadline cannot be what ends the stream; the status below then reflects
  // the stop.
  ctx.set_deadline(std::chrono::system_clock::now() + 10min);
  auto reader = stub->GetContainerEvents(&ctx, v1::GetEventsRequest());
  reader->WaitForInitialMetadata();
  ASSERT_TRUE(runtime.WaitForEventStreams(1, 20s));

  runtime.Stop();
  v1::ContainerEventResponse ev;
  EXPECT_FALSE(reader->Read(&ev));
  EXPECT_FALSE(reader->Finish().ok());
  // The stream saw the stop itself rather than being cut off by the server's shutdown.
  auto calls = runtime.Calls("GetContainerEvents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].finished);
  EXPECT_EQ(calls[0].code, grpc::StatusCode::UNAVAILABLE) << calls[0].message;
  // A zero timeout turns the wait into a plain check that no stream is registered any more.
  EXPECT_FALSE(runtime.WaitForEventStreams(1, 0ms));
}

TEST(TestRuntimeLifetimeTest, GivenDirAndOptionsAreUsed) {
  // Declared before the runtime, so the directory outlasts the runtime that uses it.
  TempDir dir;
  TestRuntime runtime({.runtime_version = "9.9.9", .pod_ip = "127.0.0.2", .dir = dir.path()});
  ASSERT_TRUE(runtime.Start().has_value());
  EXPECT_EQ(runtime.socket(), dir / "runtime.sock");
  EXPECT_EQ(runtime.endpoint(), "unix://" + (dir / "runtime.sock").string());
  auto stub = v1::RuntimeService::NewStub(UnixChannel(runtime.endpoint()));
  grpc::ClientContext ctx;
  v1::VersionResponse resp;
  ASSERT_TRUE(stub->Version(&ctx, v1::VersionRequest(), &resp).ok());
  EXPECT_EQ(resp.runtime_version(), "9.9.9");
  const std::string id = runtime.AddPodSandbox(PodConfig("seeded"));
  EXPECT_EQ(runtime.PodSandboxStatus(id)->network().ip(), "127.0.0.2");
  // The seeding method reports an unknown sandbox through an empty ID, where the RPC answers
  // NOT_FOUND.
  EXPECT_TRUE(runtime.AddContainer("missing", CtrConfig("seeded", "app")).empty());
  runtime.Stop();
  EXPECT_TRUE(fs::is_directory(dir.path())) << "a given dir is left to its owner";
}

}  // namespace
}  // namespace vozava::testing
