// The container calls of the real daemon in front of the test runtime, made as kubelet makes
// them: the retained life cycle of a pod's containers and their volume copies, the streaming
// calls, listing, and the answers to bad input.
#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/record_json.h"
#include "persistence/records.h"
#include "persistence/store.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using google::protobuf::util::MessageDifferencer;

// What a record reports as start and finish time before its first start and stop.
constexpr int64_t kZeroTime = -6795364578871345152;
constexpr const char* kAppImage = "localhost/vozava-test/app:1";
const std::string kUpdate(kUpdateAnnotation);

template <class Req, class Resp>
using Method = grpc::Status (v1::RuntimeService::Stub::*)(grpc::ClientContext*, const Req&, Resp*);

// One call as kubelet makes it, with kubelet's deadline.
template <class Req, class Resp>
grpc::Status Call(v1::RuntimeService::Stub& rt, Method<Req, Resp> m, const Req& req, Resp* resp) {
  return (rt.*m)(KubeletContext().get(), req, resp);
}

// A volume as kubelet's atomic writer leaves it: the keys in a dated directory, "..data"
// linking to it and one visible link per key into "..data".
void WriteAtomicVolume(const fs::path& dir, const std::map<std::string, std::string>& keys) {
  const std::string dated = "..2026_01_02_03_04_05.000000001";
  fs::create_directories(dir / dated);
  for (const auto& [key, value] : keys) std::ofstream(dir / dated / key) << value;
  fs::create_directory_symlink(dated, dir / "..data");
  for (const auto& [key, value] : keys) fs::create_symlink(fs::path("..data") / key, dir / key);
}

// Every path below `dir`, for comparing what a call created.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

bool IsInternalID(const std::string& id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

struct Pod {
  v1::PodSandboxConfig config;
  std::string id;         // vozava's internal ID
  std::string remote_id;  // the test runtime's
};

class ContainerTest : public ::testing::Test {
 protected:
  explicit ContainerTest(TestRuntime::Options options = {}) : runtime_(std::move(options)) {}
  void SetUp() override { ASSERT_TRUE(runtime_.Start()); }

  void StartDaemon(DaemonOptions options = {}) {
    options.remote_runtime = runtime_.endpoint();
    auto d = Daemon::Start(std::move(options));
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    rt_ = daemon_->RuntimeV1();
  }

  // A pod as kubelet sends it (labels included), run through vozava.
  Pod RunPod(const std::string& name, const std::string& ns = "default",
             const std::map<std::string, std::string>& annotations = {}) {
    Pod pod;
    for (const auto& [k, v] : annotations) (*pod.config.mutable_annotations())[k] = v;
    auto& md = *pod.config.mutable_metadata();
    md.set_name(name);
    md.set_namespace_(ns);
    md.set_uid("uid-" + name);
    (*pod.config.mutable_labels())["io.kubernetes.pod.name"] = name;
    (*pod.config.mutable_labels())["io.kubernetes.pod.namespace"] = ns;
    (*pod.config.mutable_labels())["io.kubernetes.pod.uid"] = "uid-" + name;
    pod.config.set_log_directory((runtime_.dir() / "logs" / name).string());
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = pod.config;
    v1::RunPodSandboxResponse resp;
    auto st = Call(*rt_, &v1::RuntimeService::Stub::RunPodSandbox, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    pod.id = resp.pod_sandbox_id();
    for (const auto& p : runtime_.PodSandboxes()) {
      if (p.metadata().name() == name && p.metadata().namespace_() == ns) pod.remote_id = p.id();
    }
    EXPECT_FALSE(pod.remote_id.empty());
    return pod;
  }

  // A create request as kubelet sends it: the four labels, a log path, the given mounts.
  static v1::CreateContainerRequest ContainerRequest(
      const Pod& pod, const std::string& name,
      const std::vector<std::pair<fs::path, std::string>>& mounts = {}, uint32_t attempt = 0) {
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod.id);
    *req.mutable_sandbox_config() = pod.config;
    auto& c = *req.mutable_config();
    c.mutable_metadata()->set_name(name);
    c.mutable_metadata()->set_attempt(attempt);
    c.mutable_image()->set_image(kAppImage);
    c.set_log_path(fmt::format("{}/{}.log", name, attempt));
    auto& labels = *c.mutable_labels();
    labels["io.kubernetes.container.name"] = name;
    labels["io.kubernetes.pod.name"] = pod.config.metadata().name();
    labels["io.kubernetes.pod.namespace"] = pod.config.metadata().namespace_();
    labels["io.kubernetes.pod.uid"] = pod.config.metadata().uid();
    (*c.mutable_annotations())["io.kubernetes.container.restartCount"] = std::to_string(attempt);
    for (const auto& [host, container] : mounts) {
      auto* m = c.add_mounts();
      m->set_host_path(host.string());
      m->set_container_path(container);
      m->set_readonly(true);
    }
    return req;
  }

  grpc::Status Create(const v1::CreateContainerRequest& req, std::string* id) {
    v1::CreateContainerResponse resp;
    auto st = Call(*rt_, &v1::RuntimeService::Stub::CreateContainer, req, &resp);
    *id = resp.container_id();
    return st;
  }
  std::string MustCreate(const v1::CreateContainerRequest& req) {
    std::string id;
    auto st = Create(req, &id);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return id;
  }
  grpc::Status Start(const std::string& id) {
    v1::StartContainerRequest req;
    req.set_container_id(id);
    v1::StartContainerResponse resp;
    return Call(*rt_, &v1::RuntimeService::Stub::StartContainer, req, &resp);
  }
  grpc::Status Stop(const std::string& id) {
    v1::StopContainerRequest req;
    req.set_container_id(id);
    v1::StopContainerResponse resp;
    return Call(*rt_, &v1::RuntimeService::Stub::StopContainer, req, &resp);
  }
  grpc::Status Remove(const std::string& id) {
    v1::RemoveContainerRequest req;
    req.set_container_id(id);
    v1::RemoveContainerResponse resp;
    return Call(*rt_, &v1::RuntimeService::Stub::RemoveContainer, req, &resp);
  }
  grpc::Status Status(const std::string& id, v1::ContainerStatus* status) {
    v1::ContainerStatusRequest req;
    req.set_container_id(id);
    v1::ContainerStatusResponse resp;
    auto st = Call(*rt_, &v1::RuntimeService::Stub::ContainerStatus, req, &resp);
    EXPECT_TRUE(resp.info().empty());
    *status = resp.status();
    return st;
  }
  v1::ContainerStatus MustStatus(const std::string& id) {
    v1::ContainerStatus status;
    auto st = Status(id, &status);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return status;
  }

  // The remote container of a pod's container, by its labels.
  std::vector<std::string> RemoteContainers(const Pod& pod, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& c : runtime_.Containers()) {
      if (c.labels().at("io.kubernetes.pod.name") == pod.config.metadata().name() &&
          c.labels().at("io.kubernetes.container.name") == name) {
        ids.push_back(c.id());
      }
    }
    return ids;
  }
  v1::ContainerState RemoteState(const std::string& remote_id) {
    auto s = runtime_.ContainerStatus(remote_id);
    EXPECT_TRUE(s) << remote_id;
    return s ? s->state() : v1::ContainerState(-1);
  }

  std::vector<LogLine> ErrorLines() const {
    std::vector<LogLine> out;
    for (auto& l : daemon_->Lines()) {
      if (l.Get("level") == "error") out.push_back(l);
    }
    return out;
  }

  TestRuntime runtime_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> rt_;
};

// ---- The kubelet cycle, with updates of the remote container allowed and disabled ----

class ContainerUpdateModeTest : public ContainerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    if (HasFatalFailure()) return;
    disable_update_ = GetParam();
    DaemonOptions options;
    if (disable_update_) options.extra_args = {"--disable-update"};
    StartDaemon(std::move(options));
  }
  bool disable_update_ = false;
};

INSTANTIATE_TEST_SUITE_P(, ContainerUpdateModeTest, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "DisableUpdate" : "Update";
});

TEST_P(ContainerUpdateModeTest, KubeletCycleRetainsVolumesAndRemoteContainers) {
  const fs::path volume =
      daemon_->kubelet_root() / "pods/uid-web/volumes/kubernetes.io~configmap/cfg";
  WriteAtomicVolume(volume, {{"app.conf", "a=1\n"}, {"mode", "fast"}});
  const fs::path outside = runtime_.dir() / "hostdata";  // not below kubelet's root
  fs::create_directories(outside);
  const Pod pod = RunPod("web");

  // Create: the mount below kubelet's root reaches the runtime as the copy, the other as sent.
  const std::vector<std::string> names = {"app", "sidecar"};
  std::map<std::string, std::string> ids, remote;
  for (const auto& name : names) {
    ids[name] =
        MustCreate(ContainerRequest(pod, name, {{volume, "/etc/" + name}, {outside, "/data"}}));
    EXPECT_TRUE(IsInternalID(ids[name])) << ids[name];
  }
  auto creates = runtime_.Calls("CreateContainer");
  ASSERT_EQ(creates.size(), 2u);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& sent = creates[i].Request<v1::CreateContainerRequest>();
    remote[names[i]] = creates[i].Response<v1::CreateContainerResponse>().container_id();
    const fs::path folder = daemon_->mounts_dir() / ("web_default_" + names[i]);
    const fs::path target = folder / ("_etc_" + names[i]);
    EXPECT_EQ(sent.pod_sandbox_id(), pod.remote_id);
    ASSERT_EQ(sent.config().mounts_size(), 2);
    EXPECT_EQ(sent.config().mounts(0).host_path(), target.string());
    EXPECT_EQ(sent.config().mounts(0).container_path(), "/etc/" + names[i]);
    EXPECT_TRUE(sent.config().mounts(0).readonly());
    EXPECT_EQ(sent.config().mounts(1).host_path(), outside.string());
    EXPECT_FALSE(sent.config().annotations().contains(kUpdate));
    EXPECT_EQ(ReadFile(target / "app.conf"), "a=1\n");
    EXPECT_EQ(ReadFile(target / "mode"), "fast");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "app.conf")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "..data")));
    EXPECT_EQ(ReadFile(folder / (".._etc_" + names[i] + ".vozava.source")), volume.string());

    const auto status = MustStatus(ids[names[i]]);
    const auto remote_status = runtime_.ContainerStatus(remote[names[i]]);
    ASSERT_TRUE(remote_status);
    EXPECT_EQ(status.id(), ids[names[i]]);
    EXPECT_EQ(status.state(), v1::CONTAINER_CREATED);
    EXPECT_EQ(status.started_at(), kZeroTime);
    EXPECT_EQ(status.finished_at(), kZeroTime);
    EXPECT_GT(status.created_at(), 0);
    EXPECT_EQ(status.metadata().name(), names[i]);
    EXPECT_EQ(status.image().image(), kAppImage);
    EXPECT_EQ(status.image_ref(), remote_status->image_ref());
    EXPECT_EQ(status.log_path(), remote_status->log_path());
    EXPECT_EQ(status.log_path(), (runtime_.dir() / "logs/web" / (names[i] + "/0.log")).string());
    ASSERT_EQ(status.mounts_size(), 2);
    EXPECT_EQ(status.mounts(0).host_path(), target.string());
    EXPECT_EQ(status.labels().at("io.kubernetes.container.name"), names[i]);
  }
  EXPECT_EQ(daemon_->LinesWithMsg("create container").size(), 2u);

  // Start: each remote container starts once.
  for (const auto& name : names) ASSERT_TRUE(Start(ids[name]).ok());
  auto starts = runtime_.Calls("StartContainer");
  ASSERT_EQ(starts.size(), 2u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(starts[i].Request<v1::StartContainerRequest>().container_id(), remote[names[i]]);
    const auto status = MustStatus(ids[names[i]]);
    EXPECT_EQ(status.state(), v1::CONTAINER_RUNNING);
    EXPECT_GE(status.started_at(), status.created_at());
    EXPECT_EQ(status.finished_at(), kZeroTime);
  }

  // Stop and remove: only the records change; the remote container keeps running.
  ASSERT_TRUE(Stop(ids["app"]).ok());
  auto stopped = MustStatus(ids["app"]);
  EXPECT_EQ(stopped.state(), v1::CONTAINER_EXITED);
  EXPECT_GE(stopped.finished_at(), stopped.started_at());
  EXPECT_EQ(stopped.exit_code(), 0);
  ASSERT_TRUE(Remove(ids["app"]).ok());
  v1::ContainerStatus gone;
  EXPECT_EQ(Status(ids["app"], &gone).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(RemoteState(remote["app"]), v1::CONTAINER_RUNNING);
  EXPECT_EQ(runtime_.CallCount("StopContainer"), 0u);
  EXPECT_EQ(runtime_.CallCount("RemoveContainer"), 0u);

  // Create again (kubelet's next attempt): the remote container is updated or adopted.
  const size_t pod_lookups = runtime_.CallCount("ListPodSandbox");
  const std::string again =
      MustCreate(ContainerRequest(pod, "app", {{volume, "/etc/app"}, {outside, "/data"}}, 1));
  EXPECT_NE(again, ids["app"]);
  EXPECT_EQ(RemoteContainers(pod, "app"), std::vector<std::string>{remote["app"]});
  creates = runtime_.Calls("CreateContainer");
  auto created_again = MustStatus(again);
  EXPECT_EQ(created_again.state(), v1::CONTAINER_CREATED);
  EXPECT_EQ(created_again.started_at(), kZeroTime);
  EXPECT_EQ(created_again.metadata().attempt(), 1u);
  ASSERT_EQ(created_again.mounts_size(), 2);
  EXPECT_EQ(created_again.mounts(0).host_path(),
            (daemon_->mounts_dir() / "web_default_app/_etc_app").string());
  if (disable_update_) {
    EXPECT_EQ(creates.size(), 2u);
    EXPECT_EQ(runtime_.CallCount("ListPodSandbox"), pod_lookups);
    EXPECT_FALSE(created_again.annotations().contains(kUpdate));
    EXPECT_TRUE(daemon_->LinesWithMsg("update container").empty());
  } else {
    ASSERT_EQ(creates.size(), 3u);
    const auto& sent = creates[2].Request<v1::CreateContainerRequest>();
    EXPECT_EQ(sent.pod_sandbox_id(), pod.remote_id);
    EXPECT_EQ(sent.config().annotations().at(kUpdate), remote["app"]);
    EXPECT_EQ(sent.config().mounts(0).host_path(), created_again.mounts(0).host_path());
    EXPECT_EQ(created_again.annotations().at(kUpdate), remote["app"]);
    auto update = daemon_->LinesWithMsg("update container");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].Get("level"), "info");
    EXPECT_EQ(update[0].Get("relatedid"), remote["app"]);
    EXPECT_EQ(update[0].Get("remoteidpod"), pod.remote_id);
  }

  // Start again: the record runs, the remote container is not started a second time.
  ASSERT_TRUE(Start(again).ok());
  EXPECT_EQ(MustStatus(again).state(), v1::CONTAINER_RUNNING);
  EXPECT_EQ(runtime_.CallCount("StartContainer"), 2u);
  EXPECT_EQ(RemoteState(remote["app"]), v1::CONTAINER_RUNNING);
  EXPECT_EQ(ReadFile(daemon_->mounts_dir() / "web_default_app/_etc_app/app.conf"), "a=1\n");
  // The only failure was the status of the removed record.
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << daemon_->Log();
  EXPECT_EQ(errors[0].Get("msg"), "ContainerStatus: could not load data");
}

TEST_P(ContainerUpdateModeTest, ParallelCreatesOfOneContainerMakeOneRemoteContainer) {
  const Pod pod = RunPod("web");
  // Long enough that both calls would have looked for an existing container before either
  // remote create answers, were they not serialised.
  runtime_.DelayMethod("CreateContainer", std::chrono::milliseconds(300));
  const auto req = ContainerRequest(pod, "app");
  std::array<std::string, 2> ids;
  std::array<grpc::Status, 2> results;
  {
    std::jthread other([&] { results[1] = Create(req, &ids[1]); });
    results[0] = Create(req, &ids[0]);
  }
  for (const auto& st : results) ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_EQ(RemoteContainers(pod, "app").size(), 1u);
  const std::string remote = RemoteContainers(pod, "app")[0];
  auto creates = runtime_.Calls("CreateContainer");
  if (disable_update_) {
    EXPECT_EQ(creates.size(), 1u);
  } else {
    ASSERT_EQ(creates.size(), 2u);
    const auto& first = creates[0].Request<v1::CreateContainerRequest>().config();
    const auto& second = creates[1].Request<v1::CreateContainerRequest>().config();
    EXPECT_FALSE(first.annotations().contains(kUpdate));
    EXPECT_EQ(second.annotations().at(kUpdate), remote);
  }
}

// kubelet stops a container and creates the next attempt both for its own reasons (the same
// spec) and for the user's (a changed spec). The first re-uses the remote container, the second
// replaces it: stopped with kubelet's grace period, removed, created anew. A create that fails
// after the old container went is completed by kubelet's retry.
TEST_P(ContainerUpdateModeTest, AChangedSpecReplacesTheRemoteContainerARepeatedOneReusesIt) {
  const Pod pod = RunPod("web");
  auto request = [&](const std::string& version, uint32_t attempt) {
    auto req = ContainerRequest(pod, "app", {}, attempt);
    auto& c = *req.mutable_config();
    c.add_command("/bin/app");
    auto* env = c.add_envs();
    env->set_key("VERSION");
    env->set_value(version);
    (*c.mutable_annotations())["io.kubernetes.container.hash"] = "hash-" + version;
    return req;
  };
  // kubelet stops with the pod's grace period.
  auto stop = [&](const std::string& id) {
    v1::StopContainerRequest req;
    req.set_container_id(id);
    req.set_timeout(7);
    v1::StopContainerResponse resp;
    return Call(*rt_, &v1::RuntimeService::Stub::StopContainer, req, &resp);
  };
  const std::string first = MustCreate(request("v1", 0));
  ASSERT_TRUE(Start(first).ok());
  const std::string remote = RemoteContainers(pod, "app").at(0);
  ASSERT_TRUE(stop(first).ok());

  // kubelet's own hash changed alone (another kubelet version): the same process.
  auto same = request("v1", 1);
  (*same.mutable_config()->mutable_annotations())["io.kubernetes.container.hash"] = "hash-new";
  const std::string repeated = MustCreate(same);
  EXPECT_EQ(RemoteContainers(pod, "app"), std::vector<std::string>{remote});
  EXPECT_EQ(runtime_.CallCount("StopContainer"), 0u);
  const std::string shape = MustStatus(repeated).annotations().at("cri-vozava-shape");
  EXPECT_EQ(shape.size(), 64u);
  ASSERT_TRUE(stop(repeated).ok());

  // The user's change: the new create fails once after the old container is gone.
  runtime_.FailMethod("CreateContainer", grpc::StatusCode::UNAVAILABLE, "disk full", 1);
  std::string failed;
  EXPECT_FALSE(Create(request("v2", 2), &failed).ok());
  EXPECT_TRUE(RemoteContainers(pod, "app").empty());
  const std::string changed = MustCreate(request("v2", 2));
  const auto now = RemoteContainers(pod, "app");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], remote);
  auto stops = runtime_.Calls("StopContainer");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Request<v1::StopContainerRequest>().container_id(), remote);
  EXPECT_EQ(stops[0].Request<v1::StopContainerRequest>().timeout(), 7);
  EXPECT_EQ(runtime_.CallCount("RemoveContainer"), 1u);
  const auto& sent = runtime_.Calls("CreateContainer").back().Request<v1::CreateContainerRequest>();
  EXPECT_FALSE(sent.config().annotations().contains(kUpdate));
  EXPECT_EQ(sent.config().envs(0).value(), "v2");
  auto replacing = daemon_->LinesWithMsg("container spec changed, replacing");
  ASSERT_EQ(replacing.size(), 1u);
  EXPECT_EQ(replacing[0].Get("level"), "info");
  EXPECT_EQ(replacing[0].Get("oldshape"), shape);
  EXPECT_EQ(replacing[0].Get("newshape"), MustStatus(changed).annotations().at("cri-vozava-shape"));

  // The new remote container is started by the next start.
  ASSERT_TRUE(Start(changed).ok());
  EXPECT_EQ(RemoteState(now[0]), v1::CONTAINER_RUNNING);
}

// ---- Single behaviours ----

// A pod that is not retained is managed as kubelet asks: its stop and remove calls reach the
// effective runtime after the records change, and a re-create starts a new container. The
// annotation chooses per pod; the node's default applies to the others.
TEST_F(ContainerTest, APodThatIsNotRetainedIsStoppedAndRemovedAsKubeletAsks) {
  StartDaemon({.extra_args = {"--disable-update", "--retain-default=false"}});
  const Pod kept = RunPod("kept", "default", {{"cri-vozava-retain", "true"}});
  const Pod pod = RunPod("agent");  // the node's default: not retained
  const std::string kept_id = MustCreate(ContainerRequest(kept, "app"));
  ASSERT_TRUE(Start(kept_id).ok());
  ASSERT_TRUE(Stop(kept_id).ok());
  EXPECT_EQ(runtime_.CallCount("StopContainer"), 0u);

  const std::string first = MustCreate(ContainerRequest(pod, "app"));
  ASSERT_TRUE(Start(first).ok());
  const std::string remote = RemoteContainers(pod, "app").at(0);
  ASSERT_TRUE(Stop(first).ok());
  EXPECT_EQ(MustStatus(first).state(), v1::CONTAINER_EXITED);
  auto stops = runtime_.Calls("StopContainer");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Request<v1::StopContainerRequest>().container_id(), remote);
  EXPECT_EQ(RemoteState(remote), v1::CONTAINER_EXITED);

  // kubelet's next attempt: a new remote container, started.
  const std::string second = MustCreate(ContainerRequest(pod, "app", {}, 1));
  ASSERT_TRUE(Start(second).ok());
  const auto now = RemoteContainers(pod, "app");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], remote);
  EXPECT_EQ(RemoteState(now[0]), v1::CONTAINER_RUNNING);
  ASSERT_TRUE(Remove(first).ok());
  EXPECT_EQ(RemoteState(now[0]), v1::CONTAINER_RUNNING) << "the live one is never removed";

  // The pod goes: its sandbox and container are stopped and removed in the runtime too.
  v1::StopPodSandboxRequest stop_pod;
  stop_pod.set_pod_sandbox_id(pod.id);
  v1::StopPodSandboxResponse stopped_pod;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::StopPodSandbox, stop_pod, &stopped_pod).ok());
  EXPECT_EQ(RemoteState(now[0]), v1::CONTAINER_EXITED);
  EXPECT_EQ(runtime_.CallCount("StopPodSandbox"), 1u);
  v1::RemovePodSandboxRequest remove_pod;
  remove_pod.set_pod_sandbox_id(pod.id);
  v1::RemovePodSandboxResponse removed_pod;
  ASSERT_TRUE(
      Call(*rt_, &v1::RuntimeService::Stub::RemovePodSandbox, remove_pod, &removed_pod).ok());
  EXPECT_TRUE(RemoteContainers(pod, "app").empty());
  for (const auto& p : runtime_.PodSandboxes()) EXPECT_NE(p.id(), pod.remote_id);
  // The retained pod's objects are untouched throughout.
  EXPECT_EQ(RemoteState(RemoteContainers(kept, "app").at(0)), v1::CONTAINER_RUNNING);
}

// A stop of vozava (an upgrade, systemd's restart) lets the calls in flight finish: kubelet's
// create is answered and its record is written, then the daemon ends with status 0.
TEST_F(ContainerTest, AStopLetsTheCallsInFlightFinish) {
  StartDaemon();
  const Pod pod = RunPod("web");
  runtime_.DelayMethod("CreateContainer", std::chrono::milliseconds(1500));
  std::string id;
  grpc::Status created;
  std::jthread kubelet([&] { created = Create(ContainerRequest(pod, "app"), &id); });
  ASSERT_TRUE(daemon_->process().WaitForLog("msg=\"create container\"", std::chrono::seconds(10)))
      << daemon_->Log();
  const auto status = daemon_->Stop();
  kubelet.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Is(0)) << *status << daemon_->Log();
  EXPECT_TRUE(created.ok()) << created.error_message();
  EXPECT_TRUE(fs::exists(daemon_->store_dir() / "containers" / (id + ".json"))) << id;
}

TEST_F(ContainerTest, ConcurrentStartsOfOneIdentityStartItsRemoteContainerOnce) {
  StartDaemon({.extra_args = {"--disable-update"}});
  const Pod pod = RunPod("web");
  constexpr int kRecords = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) ids.push_back(MustCreate(ContainerRequest(pod, "app", {}, i)));
  runtime_.DelayMethod("StartContainer", std::chrono::milliseconds(100));
  std::vector<grpc::Status> results(kRecords);
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < kRecords; ++i) starts.emplace_back([&, i] { results[i] = Start(ids[i]); });
  }
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error_message();
    EXPECT_EQ(MustStatus(ids[i]).state(), v1::CONTAINER_RUNNING) << i;
  }
  EXPECT_EQ(runtime_.CallCount("StartContainer"), 1u);
}

TEST_F(ContainerTest, StopBeforeTheFirstStartLeavesTheRemoteContainerUnstarted) {
  StartDaemon();
  const Pod pod = RunPod("web");
  const std::string id = MustCreate(ContainerRequest(pod, "app"));
  const std::string remote = RemoteContainers(pod, "app").at(0);
  ASSERT_TRUE(Stop(id).ok());
  EXPECT_EQ(MustStatus(id).state(), v1::CONTAINER_EXITED);
  ASSERT_TRUE(Start(id).ok());
  const auto status = MustStatus(id);
  EXPECT_EQ(status.state(), v1::CONTAINER_RUNNING);
  EXPECT_GT(status.started_at(), 0);
  EXPECT_EQ(RemoteState(remote), v1::CONTAINER_CREATED);
  EXPECT_EQ(runtime_.CallCount("StartContainer"), 0u);
  EXPECT_EQ(runtime_.CallCount("StopContainer"), 0u);
}

TEST_F(ContainerTest, StreamingCallsReachTheRemoteIDs) {
  StartDaemon();
  const Pod pod = RunPod("web");
  const std::string id = MustCreate(ContainerRequest(pod, "app"));
  const std::string remote = RemoteContainers(pod, "app").at(0);

  // Each call reaches the runtime as sent, with only the ID replaced, and its answer comes
  // back unchanged.
  auto forwarded = [&](const char* method, auto sent, auto set_remote_id) {
    SCOPED_TRACE(method);
    auto calls = runtime_.Calls(method);
    ASSERT_EQ(calls.size(), 1u);
    set_remote_id(sent);
    EXPECT_TRUE(MessageDifferencer::Equals(*calls[0].request, sent))
        << calls[0].request->ShortDebugString();
  };
  auto container_id = [&](auto& req) { req.set_container_id(remote); };

  v1::ExecSyncRequest exec_sync;
  exec_sync.set_container_id(id);
  exec_sync.add_cmd("cat");
  exec_sync.add_cmd("/etc/hostname");
  exec_sync.set_timeout(7);
  v1::ExecSyncResponse exec_sync_resp;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ExecSync, exec_sync, &exec_sync_resp).ok());
  EXPECT_EQ(exec_sync_resp.stdout(), "cat /etc/hostname\n");
  forwarded("ExecSync", exec_sync, container_id);

  v1::ExecRequest exec;
  exec.set_container_id(id);
  exec.add_cmd("sh");
  exec.set_tty(true);
  exec.set_stdin(true);
  v1::ExecResponse exec_resp;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::Exec, exec, &exec_resp).ok());
  EXPECT_EQ(exec_resp.url(), "http://127.0.0.1:1/exec/" + remote);
  forwarded("Exec", exec, container_id);

  v1::AttachRequest attach;
  attach.set_container_id(id);
  attach.set_stdout(true);
  v1::AttachResponse attach_resp;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::Attach, attach, &attach_resp).ok());
  EXPECT_EQ(attach_resp.url(), "http://127.0.0.1:1/attach/" + remote);
  forwarded("Attach", attach, container_id);

  v1::PortForwardRequest port_forward;
  port_forward.set_pod_sandbox_id(pod.id);
  port_forward.add_port(8080);
  v1::PortForwardResponse pf_resp;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::PortForward, port_forward, &pf_resp).ok());
  EXPECT_EQ(pf_resp.url(), "http://127.0.0.1:1/portforward/" + pod.remote_id);
  forwarded("PortForward", port_forward, [&](auto& req) { req.set_pod_sandbox_id(pod.remote_id); });

  // The record's state is not consulted: a container kubelet stopped still execs.
  ASSERT_TRUE(Stop(id).ok());
  EXPECT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ExecSync, exec_sync, &exec_sync_resp).ok());
  EXPECT_EQ(runtime_.CallCount("ExecSync"), 2u);
}

TEST_F(ContainerTest, ListContainersFilters) {
  StartDaemon();
  v1::ListContainersResponse empty;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ListContainers, {}, &empty).ok());
  EXPECT_EQ(empty.containers_size(), 0);  // no record written yet

  const Pod web = RunPod("web");
  const Pod db = RunPod("db");
  const std::string running = MustCreate(ContainerRequest(web, "app"));
  const std::string created = MustCreate(ContainerRequest(web, "side"));
  const std::string exited = MustCreate(ContainerRequest(db, "main"));
  ASSERT_TRUE(Start(running).ok());
  ASSERT_TRUE(Start(exited).ok());
  ASSERT_TRUE(Stop(exited).ok());

  auto filter = [](auto fill) {
    v1::ContainerFilter f;
    fill(f);
    return f;
  };
  auto state = [](v1::ContainerState s) {
    return [s](v1::ContainerFilter& f) { f.mutable_state()->set_state(s); };
  };
  struct Case {
    std::string name;
    std::optional<v1::ContainerFilter> filter;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {running, created, exited}},
      {"empty filter", v1::ContainerFilter(), {running, created, exited}},
      {"id", filter([&](auto& f) { f.set_id(created); }), {created}},
      {"unknown id", filter([](auto& f) { f.set_id("nosuchid"); }), {}},
      {"pod sandbox id",
       filter([&](auto& f) { f.set_pod_sandbox_id(web.id); }),
       {running, created}},
      {"pod name label",
       filter([](auto& f) { (*f.mutable_label_selector())["io.kubernetes.pod.name"] = "db"; }),
       {exited}},
      {"created", filter(state(v1::CONTAINER_CREATED)), {created}},
      {"running", filter(state(v1::CONTAINER_RUNNING)), {running}},
      {"exited", filter(state(v1::CONTAINER_EXITED)), {exited}},
      {"label and state",
       filter([&](auto& f) {
         (*f.mutable_label_selector())["io.kubernetes.pod.name"] = "web";
         f.mutable_state()->set_state(v1::CONTAINER_CREATED);
       }),
       {created}},
      {"pod id and other pod's label",
       filter([&](auto& f) {
         f.set_pod_sandbox_id(web.id);
         (*f.mutable_label_selector())["io.kubernetes.pod.name"] = "db";
       }),
       {}},
  };
  runtime_.ClearCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ListContainersRequest req;
    if (c.filter) *req.mutable_filter() = *c.filter;
    v1::ListContainersResponse resp;
    auto st = Call(*rt_, &v1::RuntimeService::Stub::ListContainers, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::set<std::string> got;
    for (const auto& item : resp.containers()) got.insert(item.id());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(static_cast<size_t>(resp.containers_size()), c.want.size()) << "duplicates";
  }

  // A created record leaves its zero state out, which is what the CREATED condition tests.
  const std::string created_json =
      ReadFile(daemon_->store_dir() / "containers" / (created + ".json"));
  EXPECT_NE(created_json.find("\"pod_sandbox_id\""), std::string::npos) << created_json;
  EXPECT_EQ(created_json.find("\"state\""), std::string::npos) << created_json;

  // A listed container carries the record's fields and the internal pod ID.
  v1::ListContainersRequest by_id;
  by_id.mutable_filter()->set_id(exited);
  v1::ListContainersResponse one;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ListContainers, by_id, &one).ok());
  ASSERT_EQ(one.containers_size(), 1);
  const auto& item = one.containers(0);
  EXPECT_EQ(item.pod_sandbox_id(), db.id);
  EXPECT_EQ(item.metadata().name(), "main");
  EXPECT_EQ(item.state(), v1::CONTAINER_EXITED);
  EXPECT_EQ(item.image().image(), kAppImage);
  EXPECT_FALSE(item.image_ref().empty());
  EXPECT_GT(item.created_at(), 0);
  EXPECT_EQ(item.labels().at("io.kubernetes.pod.name"), "db");
  EXPECT_EQ(item.annotations().at("io.kubernetes.container.restartCount"), "0");
  // Listing is answered from the records only.
  EXPECT_TRUE(runtime_.Calls().empty());

  // The unfiltered answer is kept between lists, never past a change others made to the files.
  fs::remove(daemon_->store_dir() / "containers" / (created + ".json"));
  v1::ListContainersResponse after;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ListContainers, {}, &after).ok());
  std::set<std::string> left;
  for (const auto& c : after.containers()) left.insert(c.id());
  EXPECT_EQ(left, (std::set<std::string>{running, exited}));
}

// ---- Calls forwarded with their IDs translated both ways ----

TEST_F(ContainerTest, ForwardedCallsTranslateIDsBothWays) {
  StartDaemon();
  const Pod web = RunPod("web");
  const std::string app = MustCreate(ContainerRequest(web, "app"));
  ASSERT_TRUE(Start(app).ok());
  const std::string remote_app = RemoteContainers(web, "app").at(0);
  // An object of the runtime that vozava holds no record of.
  v1::PodSandboxConfig stranger;
  stranger.mutable_metadata()->set_name("stranger");
  (*stranger.mutable_labels())["io.kubernetes.pod.name"] = "stranger";
  (*stranger.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  const std::string stranger_pod = runtime_.AddPodSandbox(stranger);
  v1::ContainerConfig stranger_ctr;
  stranger_ctr.mutable_metadata()->set_name("x");
  *stranger_ctr.mutable_labels() = stranger.labels();
  (*stranger_ctr.mutable_labels())["io.kubernetes.container.name"] = "x";
  runtime_.AddContainer(stranger_pod, stranger_ctr, v1::CONTAINER_RUNNING);
  runtime_.ClearCalls();

  auto& rt = *rt_;
  // ContainerStats: the remote container's stats under the record's ID and labels.
  v1::ContainerStatsRequest stats_req;
  stats_req.set_container_id(app);
  v1::ContainerStatsResponse stats;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ContainerStats, stats_req, &stats).ok());
  EXPECT_EQ(
      runtime_.Calls("ContainerStats").at(0).Request<v1::ContainerStatsRequest>().container_id(),
      remote_app);
  EXPECT_EQ(stats.stats().attributes().id(), app);
  EXPECT_EQ(stats.stats().attributes().metadata().name(), "app");
  EXPECT_EQ(stats.stats().attributes().labels().at("io.kubernetes.pod.name"), "web");
  EXPECT_GT(stats.stats().cpu().usage_core_nano_seconds().value(), 0u);

  // ListContainerStats: only containers with a record, each under its internal ID; filters
  // name internal IDs. A record whose fields have the wrong types (here one written by hand
  // beside the others) is no container's newest record and fails nothing.
  const auto odd = daemon_->store_dir() / "containers" / "odd.json";
  std::ofstream(odd) << R"({"id": "odd", "created_at": "soon", "labels": {)"
                        R"("io.kubernetes.pod.name": "web", "io.kubernetes.pod.namespace": )"
                        R"("default", "io.kubernetes.container.name": "app"}})";
  v1::ListContainerStatsResponse all;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListContainerStats, {}, &all).ok());
  ASSERT_EQ(all.stats_size(), 1);
  EXPECT_EQ(all.stats(0).attributes().id(), app);
  fs::remove(odd);
  v1::ListContainerStatsRequest by_pod;
  by_pod.mutable_filter()->set_pod_sandbox_id(web.id);
  v1::ListContainerStatsResponse of_pod;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListContainerStats, by_pod, &of_pod).ok());
  ASSERT_EQ(of_pod.stats_size(), 1);
  EXPECT_EQ(runtime_.Calls("ListContainerStats")
                .back()
                .Request<v1::ListContainerStatsRequest>()
                .filter()
                .pod_sandbox_id(),
            web.remote_id);
  v1::ListContainerStatsRequest unknown;
  unknown.mutable_filter()->set_id("zzzzzzzzzzzzzzzz");
  v1::ListContainerStatsResponse none;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListContainerStats, unknown, &none).ok());
  EXPECT_EQ(none.stats_size(), 0);

  // Pod sandbox stats carry the pod's record and its containers' records.
  v1::PodSandboxStatsRequest pod_req;
  pod_req.set_pod_sandbox_id(web.id);
  v1::PodSandboxStatsResponse pod_stats;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::PodSandboxStats, pod_req, &pod_stats).ok());
  EXPECT_EQ(pod_stats.stats().attributes().id(), web.id);
  ASSERT_EQ(pod_stats.stats().linux().containers_size(), 1);
  EXPECT_EQ(pod_stats.stats().linux().containers(0).attributes().id(), app);
  v1::ListPodSandboxStatsResponse pods;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListPodSandboxStats, {}, &pods).ok());
  ASSERT_EQ(pods.stats_size(), 1);
  EXPECT_EQ(pods.stats(0).attributes().id(), web.id);

  // Metrics name objects by ID alone; those without a record are left out.
  v1::ListPodSandboxMetricsResponse metrics;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListPodSandboxMetrics, {}, &metrics).ok());
  ASSERT_EQ(metrics.pod_metrics_size(), 1);
  EXPECT_EQ(metrics.pod_metrics(0).pod_sandbox_id(), web.id);
  ASSERT_EQ(metrics.pod_metrics(0).container_metrics_size(), 1);
  EXPECT_EQ(metrics.pod_metrics(0).container_metrics(0).container_id(), app);
  v1::ListMetricDescriptorsResponse descriptors;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListMetricDescriptors, {}, &descriptors).ok());
  EXPECT_EQ(descriptors.descriptors_size(), 1);

  // Calls on the remote object of an internal ID.
  v1::ReopenContainerLogRequest reopen;
  reopen.set_container_id(app);
  v1::ReopenContainerLogResponse reopened;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ReopenContainerLog, reopen, &reopened).ok());
  EXPECT_EQ(runtime_.Calls("ReopenContainerLog")
                .at(0)
                .Request<v1::ReopenContainerLogRequest>()
                .container_id(),
            remote_app);
  v1::CheckpointContainerRequest checkpoint;
  checkpoint.set_container_id(app);
  checkpoint.set_location("/tmp/app.tar");
  v1::CheckpointContainerResponse checkpointed;
  ASSERT_TRUE(
      Call(rt, &v1::RuntimeService::Stub::CheckpointContainer, checkpoint, &checkpointed).ok());
  EXPECT_EQ(runtime_.Calls("CheckpointContainer")
                .at(0)
                .Request<v1::CheckpointContainerRequest>()
                .container_id(),
            remote_app);
  v1::UpdatePodSandboxResourcesRequest resize_pod;
  resize_pod.set_pod_sandbox_id(web.id);
  v1::UpdatePodSandboxResourcesResponse resized_pod;
  ASSERT_TRUE(
      Call(rt, &v1::RuntimeService::Stub::UpdatePodSandboxResources, resize_pod, &resized_pod)
          .ok());
  EXPECT_EQ(runtime_.Calls("UpdatePodSandboxResources")
                .at(0)
                .Request<v1::UpdatePodSandboxResourcesRequest>()
                .pod_sandbox_id(),
            web.remote_id);
  v1::CheckpointPodRequest checkpoint_pod;
  checkpoint_pod.set_pod_sandbox_id(web.id);
  checkpoint_pod.set_path("/tmp/web-checkpoint");
  v1::CheckpointPodResponse checkpointed_pod;
  ASSERT_TRUE(
      Call(rt, &v1::RuntimeService::Stub::CheckpointPod, checkpoint_pod, &checkpointed_pod).ok());
  EXPECT_EQ(
      runtime_.Calls("CheckpointPod").at(0).Request<v1::CheckpointPodRequest>().pod_sandbox_id(),
      web.remote_id);

  // A resize reaches the remote container and the record reports the new resources.
  v1::UpdateContainerResourcesRequest resize;
  resize.set_container_id(app);
  resize.mutable_linux()->set_cpu_shares(512);
  resize.mutable_linux()->set_memory_limit_in_bytes(64 << 20);
  v1::UpdateContainerResourcesResponse resized;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::UpdateContainerResources, resize, &resized).ok());
  EXPECT_EQ(runtime_.ContainerStatus(remote_app)->resources().linux().cpu_shares(), 512);
  EXPECT_EQ(MustStatus(app).resources().linux().memory_limit_in_bytes(), 64 << 20);

  // The runtime's configuration goes back unchanged.
  v1::RuntimeConfigResponse config;
  ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::RuntimeConfig, {}, &config).ok());
  EXPECT_EQ(config.linux().cgroup_driver(), v1::CGROUPFS);

  // An unknown internal ID is a missing record, and reaches nothing.
  runtime_.ClearCalls();
  stats_req.set_container_id("zzzzzzzzzzzzzzzz");
  auto st = Call(rt, &v1::RuntimeService::Stub::ContainerStats, stats_req, &stats);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << st.error_message();
  reopen.set_container_id("zzzzzzzzzzzzzzzz");
  st = Call(rt, &v1::RuntimeService::Stub::ReopenContainerLog, reopen, &reopened);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << st.error_message();
  EXPECT_EQ(runtime_.CallCount("ContainerStats") + runtime_.CallCount("ReopenContainerLog"), 0u);
}

// Stats filtered by a pod's ID wait for the lookup of the remote pod, on a thread of their own:
// kubelet's lists and the calls passed straight on are answered meanwhile, and a daemon stopped
// during the wait ends the call and exits cleanly.
TEST_F(ContainerTest, AStatsLookupHoldsUpNoOtherCall) {
  StartDaemon();
  const Pod web = RunPod("web");
  const size_t lookups = runtime_.CallCount("ListPodSandbox");
  runtime_.DelayMethod("ListPodSandbox", std::chrono::seconds(60));
  v1::ListContainerStatsRequest by_pod;
  by_pod.mutable_filter()->set_pod_sandbox_id(web.id);
  v1::ListContainerStatsResponse stats;
  auto ctx = KubeletContext(std::chrono::minutes(2));
  std::promise<grpc::Status> answered;
  rt_->async()->ListContainerStats(ctx.get(), &by_pod, &stats, [&answered](grpc::Status st) {
    answered.set_value(std::move(st));
  });
  ASSERT_TRUE(WaitUntil([&] { return runtime_.CallCount("ListPodSandbox") > lookups; }));

  v1::ListPodSandboxResponse pods;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ListPodSandbox, {}, &pods).ok());
  EXPECT_EQ(pods.items_size(), 1);
  v1::VersionResponse version;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::Version, {}, &version).ok());
  v1::ListContainerStatsResponse all;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ListContainerStats, {}, &all).ok());

  auto stopped = daemon_->Stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->Is(0)) << stopped->ToString() << "\n" << daemon_->Log();
  EXPECT_FALSE(answered.get_future().get().ok());
}

TEST_F(ContainerTest, UnknownIDsFailWithTheRecordReadError) {
  StartDaemon();
  runtime_.ClearCalls();  // the daemon's start-up checks list the runtime
  struct Case {
    const char* method;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string prefix;
  };
  const std::string id = "nosuchcontainer1";
  const std::vector<Case> cases = {
      {"StartContainer", [&] { return Start(id); }, grpc::StatusCode::UNKNOWN,
       "could not load data: "},
      {"ContainerStatus",
       [&] {
         v1::ContainerStatus s;
         return Status(id, &s);
       },
       grpc::StatusCode::NOT_FOUND, "could not load data: "},
      {"StopContainer", [&] { return Stop(id); }, grpc::StatusCode::NOT_FOUND,
       "could not load data: "},
      {"ExecSync",
       [&] {
         v1::ExecSyncRequest req;
         req.set_container_id(id);
         v1::ExecSyncResponse resp;
         return Call(*rt_, &v1::RuntimeService::Stub::ExecSync, req, &resp);
       },
       grpc::StatusCode::UNKNOWN, "lookup unsuccessful: could not load data: "},
      {"PortForward",
       [&] {
         v1::PortForwardRequest req;
         req.set_pod_sandbox_id(id);
         v1::PortForwardResponse resp;
         return Call(*rt_, &v1::RuntimeService::Stub::PortForward, req, &resp);
       },
       grpc::StatusCode::UNKNOWN, "lookup unsuccessful: could not load data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto st = c.call();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_TRUE(st.error_message().starts_with(c.prefix)) << st.error_message();
    EXPECT_TRUE(st.error_message().ends_with("map[id:" + id + "]")) << st.error_message();
  }
  // Removing an unknown container is fine (kubelet retries removals).
  EXPECT_TRUE(Remove(id).ok());
  for (const char* m : {"StartContainer", "ExecSync", "PortForward", "ListContainers"}) {
    EXPECT_EQ(runtime_.CallCount(m), 0u) << m;
  }
}

TEST_F(ContainerTest, ExecWithTwoMatchingRemoteContainersFailsListingBoth) {
  StartDaemon();
  const Pod pod = RunPod("web");
  const auto req = ContainerRequest(pod, "app");
  const std::string id = MustCreate(req);
  const std::string first = RemoteContainers(pod, "app").at(0);
  const std::string second = runtime_.AddContainer(pod.remote_id, req.config());
  ASSERT_FALSE(second.empty());

  v1::ExecRequest exec;
  exec.set_container_id(id);
  exec.add_cmd("sh");
  v1::ExecResponse resp;
  auto st = Call(*rt_, &v1::RuntimeService::Stub::Exec, exec, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(),
            fmt::format("lookup unsuccessful: zero or more than one container with matching "
                        "labels found: map[id:{} remoteids:[{} {}]]",
                        id, first, second));
  EXPECT_EQ(runtime_.CallCount("Exec"), 0u);
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << daemon_->Log();
  EXPECT_EQ(errors[0].Get("msg"), "Exec: lookup unsuccessful");
  EXPECT_EQ(errors[0].Get("remoteids"), fmt::format("[{} {}]", first, second));

  // StartContainer refuses the same way and starts neither.
  st = Start(id);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(st.error_message().starts_with("lookup unsuccessful: ")) << st.error_message();
  EXPECT_EQ(runtime_.CallCount("StartContainer"), 0u);
}

TEST_F(ContainerTest, LabelsAreDefaultedOnlyWhenAbsent) {
  StartDaemon();
  const Pod pod = RunPod("web");

  // No labels: the four identity labels from the two configs' metadata.
  auto bare = ContainerRequest(pod, "app");
  bare.mutable_config()->clear_labels();
  const std::string defaulted = MustCreate(bare);
  const std::map<std::string, std::string> want = {{"io.kubernetes.container.name", "app"},
                                                   {"io.kubernetes.pod.name", "web"},
                                                   {"io.kubernetes.pod.namespace", "default"},
                                                   {"io.kubernetes.pod.uid", "uid-web"}};
  auto labels = [](const auto& map) {
    return std::map<std::string, std::string>(map.begin(), map.end());
  };
  EXPECT_EQ(labels(MustStatus(defaulted).labels()), want);
  EXPECT_EQ(labels(runtime_.Calls("CreateContainer")
                       .back()
                       .Request<v1::CreateContainerRequest>()
                       .config()
                       .labels()),
            want);
  EXPECT_TRUE(Start(defaulted).ok());

  // Any label: kept exactly, never completed; without the identity labels the container could
  // never be found again, so the create is refused before anything is made.
  auto custom = ContainerRequest(pod, "side");
  custom.mutable_config()->clear_labels();
  (*custom.mutable_config()->mutable_labels())["team"] = "blue";
  std::string kept;
  auto st = Create(custom, &kept);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(st.error_message().find("the container has no identity"), std::string::npos)
      << st.error_message();
  EXPECT_EQ(runtime_.CallCount("CreateContainer"), 1u);
}

TEST_F(ContainerTest, CreateNeedsExactlyOneReadyRemotePod) {
  StartDaemon();
  struct Case {
    std::string name;
    int ready_pods;
  };
  for (const auto& c : std::vector<Case>{{"no remote pod", 0}, {"two remote pods", 2}}) {
    SCOPED_TRACE(c.name);
    Pod pod;
    pod.id = "internalpodid234";
    pod.config.mutable_metadata()->set_name(c.name == "no remote pod" ? "lost" : "twin");
    pod.config.mutable_metadata()->set_namespace_("default");
    (*pod.config.mutable_labels())["io.kubernetes.pod.name"] = pod.config.metadata().name();
    (*pod.config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    std::vector<std::string> remote_ids;
    for (int i = 0; i < c.ready_pods; ++i) remote_ids.push_back(runtime_.AddPodSandbox(pod.config));
    // A pod that is not ready never counts.
    runtime_.AddPodSandbox(pod.config, v1::SANDBOX_NOTREADY);

    std::string id;
    auto st = Create(ContainerRequest(pod, "app"), &id);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(st.error_message().starts_with("pod lookup failed: expected exactly one item: "))
        << st.error_message();
    EXPECT_NE(st.error_message().find(fmt::format("remoteids:[{}]", fmt::join(remote_ids, " "))),
              std::string::npos)
        << st.error_message();
  }
  EXPECT_EQ(runtime_.CallCount("CreateContainer"), 0u);
  v1::ListContainersResponse none;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::ListContainers, {}, &none).ok());
  EXPECT_EQ(none.containers_size(), 0);
}

TEST_F(ContainerTest, NamesThatWouldLeaveTheMountsDirectoryAreRefused) {
  // The state dir sits one level down so that an escape would land inside `outer` too.
  TempDir outer("vozava-escape");
  StartDaemon({.state_dir = outer / "state"});
  runtime_.ClearCalls();  // the daemon's start-up checks list the runtime
  const fs::path volume =
      daemon_->kubelet_root() / "pods/uid-x/volumes/kubernetes.io~configmap/cfg";
  WriteAtomicVolume(volume, {{"k", "v"}});

  struct Case {
    std::string name;
    std::string pod_name;   // the sandbox config's name (and the pod name label)
    std::string container;  // the container name label
  };
  const std::vector<Case> cases = {
      {"container label with parent steps", "web", "../../../x"},
      {"pod name with a slash", "a/b", "app"},
      {"pod name with parent steps", "../../evil", "app"},
      {"container label ..", "web", ".."},
  };
  const auto before = Tree(outer.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pod pod;
    pod.id = "internalpodid234";
    pod.config.mutable_metadata()->set_name(c.pod_name);
    pod.config.mutable_metadata()->set_namespace_("default");
    pod.config.mutable_metadata()->set_uid("uid-x");
    auto req = ContainerRequest(pod, "app", {{volume, "/etc/cfg"}});
    (*req.mutable_config()->mutable_labels())["io.kubernetes.container.name"] = c.container;
    std::string id;
    auto st = Create(req, &id);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(
        st.error_message().starts_with("Unable to setup retained mounts: unable to prepare "
                                       "mount folder for container: "))
        << st.error_message();
    EXPECT_TRUE(id.empty());
  }
  EXPECT_EQ(Tree(outer.path()), before);
  EXPECT_TRUE(fs::is_empty(daemon_->mounts_dir()));
  EXPECT_EQ(runtime_.CallCount("CreateContainer"), 0u);
  EXPECT_EQ(runtime_.CallCount("ListPodSandbox"), 0u);
}

// ---- Records written before the daemon starts ----

struct LogPathCase {
  std::string tmpdir;  // the daemon's TMPDIR
  std::string want;
};

void PrintTo(const LogPathCase& c, std::ostream* os) {
  *os << "TMPDIR=\"" << c.tmpdir << '"';
}

class ContainerLogPathTest : public ContainerTest,
                             public ::testing::WithParamInterface<LogPathCase> {};

INSTANTIATE_TEST_SUITE_P(, ContainerLogPathTest,
                         ::testing::Values(LogPathCase{"/var/tmp", "/var/tmp/vozava-nonexistent"},
                                           LogPathCase{"", "/tmp/vozava-nonexistent"}),
                         [](const auto& param_info) {
                           return param_info.param.tmpdir.empty() ? "Empty" : "Set";
                         });

TEST_P(ContainerLogPathTest, MissingLogPathFallsBackToTmpdir) {
  TempDir state("vozava-logpath");
  persistence::StoreContainer record;
  record.PodSandboxID = "internalpodid234";
  record.status.set_id("abcdefghijklmnop");
  record.status.mutable_metadata()->set_name("app");
  record.status.set_state(v1::CONTAINER_RUNNING);
  {
    auto store = persistence::Store::Open((state / "store").string());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(persistence::WriteContainer(**store, record));
  }
  StartDaemon({.state_dir = state.path(), .env = {{"TMPDIR", GetParam().tmpdir}}});
  const auto status = MustStatus("abcdefghijklmnop");
  EXPECT_EQ(status.log_path(), GetParam().want);
  EXPECT_EQ(status.state(), v1::CONTAINER_RUNNING);
  // The fallback is only in the answer, never written back.
  EXPECT_EQ(ReadFile(state / "store/containers/abcdefghijklmnop.json").find("log_path"),
            std::string::npos);
}

// ---- Container events and the streaming lists ----

// Reads the next event of an open GetContainerEvents stream; fails the test when it ended.
v1::ContainerEventResponse NextEvent(grpc::ClientReader<v1::ContainerEventResponse>& events) {
  v1::ContainerEventResponse e;
  EXPECT_TRUE(events.Read(&e)) << "the event stream ended";
  return e;
}

// The status of container `id` among an event's container statuses; none when absent.
std::optional<v1::ContainerStatus> StatusIn(const v1::ContainerEventResponse& e,
                                            const std::string& id) {
  for (const auto& c : e.containers_statuses()) {
    if (c.id() == id) return c;
  }
  return std::nullopt;
}

TEST_F(ContainerTest, EventsOfRecordsAndDeathsCarryInternalIDs) {
  // The follower polls often, so that a death in the runtime reaches the records.
  StartDaemon({.follow_interval = "100ms"});
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto events = rt_->GetContainerEvents(&ctx, {});
  events->WaitForInitialMetadata();  // subscribed: every change from here on is sent

  const Pod web = RunPod("web");
  const std::string app = MustCreate(ContainerRequest(web, "app"));
  ASSERT_TRUE(Start(app).ok());
  ASSERT_TRUE(Stop(app).ok());
  ASSERT_TRUE(Remove(app).ok());
  const std::string db = MustCreate(ContainerRequest(web, "db"));
  ASSERT_TRUE(Start(db).ok());
  // The runtime's task is killed: the follower writes the death and sends it.
  ASSERT_TRUE(runtime_.SetContainerState(RemoteContainers(web, "db").at(0), v1::CONTAINER_EXITED,
                                         137, "Error"));

  struct Want {
    std::string id;
    v1::ContainerEventType type;
    v1::ContainerState state;  // of the subject container in the event
  };
  const std::vector<Want> wants = {
      {web.id, v1::CONTAINER_CREATED_EVENT, v1::ContainerState(-1)},
      {app, v1::CONTAINER_CREATED_EVENT, v1::CONTAINER_CREATED},
      {app, v1::CONTAINER_STARTED_EVENT, v1::CONTAINER_RUNNING},
      {app, v1::CONTAINER_STOPPED_EVENT, v1::CONTAINER_EXITED},
      {app, v1::CONTAINER_DELETED_EVENT, v1::CONTAINER_EXITED},
      {db, v1::CONTAINER_CREATED_EVENT, v1::CONTAINER_CREATED},
      {db, v1::CONTAINER_STARTED_EVENT, v1::CONTAINER_RUNNING},
      {db, v1::CONTAINER_STOPPED_EVENT, v1::CONTAINER_EXITED},
  };
  for (const auto& want : wants) {
    SCOPED_TRACE(want.id + " " + v1::ContainerEventType_Name(want.type));
    const auto e = NextEvent(*events);
    EXPECT_EQ(e.container_id(), want.id);
    EXPECT_EQ(e.container_event_type(), want.type);
    EXPECT_GT(e.created_at(), 0);
    // Every event carries the pod's record and its containers' records, internal IDs only.
    EXPECT_EQ(e.pod_sandbox_status().id(), web.id);
    EXPECT_EQ(e.pod_sandbox_status().metadata().uid(), "uid-web");
    for (const auto& c : e.containers_statuses()) EXPECT_TRUE(IsInternalID(c.id())) << c.id();
    if (want.id != web.id) {
      const auto subject = StatusIn(e, want.id);
      ASSERT_TRUE(subject);
      EXPECT_EQ(subject->state(), want.state);
    }
  }
  // The killed task's exit code is in the record the event carries.
  EXPECT_EQ(MustStatus(db).exit_code(), 137);

  // Stopping and removing the pod: its own events, and the container record's removal.
  v1::StopPodSandboxRequest stop;
  stop.set_pod_sandbox_id(web.id);
  v1::StopPodSandboxResponse stopped;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::StopPodSandbox, stop, &stopped).ok());
  v1::RemovePodSandboxRequest remove;
  remove.set_pod_sandbox_id(web.id);
  v1::RemovePodSandboxResponse removed;
  ASSERT_TRUE(Call(*rt_, &v1::RuntimeService::Stub::RemovePodSandbox, remove, &removed).ok());
  for (const auto& [id, type] : std::vector<std::pair<std::string, v1::ContainerEventType>>{
           {web.id, v1::CONTAINER_STOPPED_EVENT},
           {db, v1::CONTAINER_DELETED_EVENT},
           {web.id, v1::CONTAINER_DELETED_EVENT}}) {
    const auto e = NextEvent(*events);
    EXPECT_EQ(e.container_id(), id);
    EXPECT_EQ(e.container_event_type(), type);
    EXPECT_EQ(e.pod_sandbox_status().id(), web.id);
  }
  ctx.TryCancel();
  EXPECT_EQ(events->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Every chunk of a streaming call, and its status.
template <class Resp>
std::pair<std::vector<Resp>, grpc::Status> ReadAll(grpc::ClientReaderInterface<Resp>& reader) {
  std::vector<Resp> chunks;
  Resp chunk;
  while (reader.Read(&chunk)) chunks.push_back(chunk);
  return {std::move(chunks), reader.Finish()};
}

// The IDs a streaming answer names, in order, through `ids` of each chunk.
template <class Resp, class Ids>
std::vector<std::string> StreamedIDs(const std::vector<Resp>& chunks, Ids ids) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    for (auto& id : ids(c)) out.push_back(id);
  }
  return out;
}

template <class Items, class Id>
std::vector<std::string> IDsOf(const Items& items, Id id) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(id(item));
  return out;
}

// With the parameter set the runtime serves the streaming lists, else it lacks them.
class StreamingListTest : public ContainerTest, public ::testing::WithParamInterface<bool> {
 protected:
  StreamingListTest() : ContainerTest({.serve_list_streams = GetParam()}) {}
};

INSTANTIATE_TEST_SUITE_P(, StreamingListTest, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "RuntimeStreams" : "RuntimeListsOnly";
});

// Each streaming list answers as its List call does, with the same filters and internal IDs:
// pod sandboxes and containers from the records; images, stats and metrics forwarded to the
// runtime's streaming call, or to its List call when it lacks that.
TEST_P(StreamingListTest, StreamingListsAnswerAsTheirListCalls) {
  const bool runtime_streams = GetParam();
  StartDaemon();
  const Pod web = RunPod("web");
  const Pod db = RunPod("db");
  const std::string app = MustCreate(ContainerRequest(web, "app"));
  const std::string side = MustCreate(ContainerRequest(web, "side"));
  const std::string sql = MustCreate(ContainerRequest(db, "sql"));
  ASSERT_TRUE(Start(app).ok());
  // A runtime object without a record is left out of every forwarded answer.
  v1::PodSandboxConfig stranger;
  stranger.mutable_metadata()->set_name("stranger");
  (*stranger.mutable_labels())["io.kubernetes.pod.name"] = "stranger";
  (*stranger.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  runtime_.AddPodSandbox(stranger);
  runtime_.ClearCalls();
  auto& rt = *rt_;
  auto img = daemon_->ImageV1();

  {  // Containers, all and by pod.
    for (const std::string& pod_id : {std::string(), web.id}) {
      v1::StreamContainersRequest req;
      v1::ListContainersRequest list;
      if (!pod_id.empty()) {
        req.mutable_filter()->set_pod_sandbox_id(pod_id);
        list.mutable_filter()->set_pod_sandbox_id(pod_id);
      }
      grpc::ClientContext ctx;
      auto [chunks, st] = ReadAll(*rt.StreamContainers(&ctx, req));
      ASSERT_TRUE(st.ok()) << st.error_message();
      v1::ListContainersResponse listed;
      ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListContainers, list, &listed).ok());
      EXPECT_EQ(StreamedIDs(chunks,
                            [](const auto& c) {
                              return IDsOf(c.containers(), [](const auto& x) { return x.id(); });
                            }),
                IDsOf(listed.containers(), [](const auto& x) { return x.id(); }));
      EXPECT_EQ(listed.containers_size(), pod_id.empty() ? 3 : 2);
    }
  }
  {  // Pod sandboxes.
    grpc::ClientContext ctx;
    auto [chunks, st] = ReadAll(*rt.StreamPodSandboxes(&ctx, {}));
    ASSERT_TRUE(st.ok()) << st.error_message();
    v1::ListPodSandboxResponse listed;
    ASSERT_TRUE(Call(rt, &v1::RuntimeService::Stub::ListPodSandbox, {}, &listed).ok());
    EXPECT_EQ(StreamedIDs(chunks,
                          [](const auto& c) {
                            return IDsOf(c.pod_sandboxes(), [](const auto& x) { return x.id(); });
                          }),
              IDsOf(listed.items(), [](const auto& x) { return x.id(); }));
    EXPECT_EQ(listed.items_size(), 2);
  }
  // Neither reaches the runtime.
  EXPECT_EQ(runtime_.CallCount("StreamContainers") + runtime_.CallCount("StreamPodSandboxes") +
                runtime_.CallCount("ListContainers") + runtime_.CallCount("ListPodSandbox"),
            0u);

  {  // Container stats by pod: the filter names the remote pod, the answer internal IDs.
    v1::StreamContainerStatsRequest req;
    req.mutable_filter()->set_pod_sandbox_id(web.id);
    grpc::ClientContext ctx;
    auto [chunks, st] = ReadAll(*rt.StreamContainerStats(&ctx, req));
    ASSERT_TRUE(st.ok()) << st.error_message();
    auto ids = StreamedIDs(chunks, [](const auto& c) {
      return IDsOf(c.container_stats(), [](const auto& x) { return x.attributes().id(); });
    });
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = {app, side};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    const RecordedCall sent = runtime_streams ? runtime_.Calls("StreamContainerStats").at(0)
                                              : runtime_.Calls("ListContainerStats").at(0);
    EXPECT_EQ(runtime_streams
                  ? sent.Request<v1::StreamContainerStatsRequest>().filter().pod_sandbox_id()
                  : sent.Request<v1::ListContainerStatsRequest>().filter().pod_sandbox_id(),
              web.remote_id);
  }
  {  // Pod sandbox stats: the pods with a record, and their containers, under internal IDs.
    grpc::ClientContext ctx;
    auto [chunks, st] = ReadAll(*rt.StreamPodSandboxStats(&ctx, {}));
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::map<std::string, std::set<std::string>> pods;
    for (const auto& c : chunks) {
      for (const auto& p : c.pod_sandbox_stats()) {
        auto& containers = pods[p.attributes().id()];
        for (const auto& x : p.linux().containers()) containers.insert(x.attributes().id());
      }
    }
    EXPECT_EQ(pods, (std::map<std::string, std::set<std::string>>{{web.id, {app, side}},
                                                                  {db.id, {sql}}}));
  }
  {  // Metrics.
    grpc::ClientContext ctx;
    auto [chunks, st] = ReadAll(*rt.StreamPodSandboxMetrics(&ctx, {}));
    ASSERT_TRUE(st.ok()) << st.error_message();
    auto ids = StreamedIDs(chunks, [](const auto& c) {
      return IDsOf(c.pod_sandbox_metrics(), [](const auto& x) { return x.pod_sandbox_id(); });
    });
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = {web.id, db.id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
  }
  {  // Images, unchanged.
    grpc::ClientContext ctx;
    auto [chunks, st] = ReadAll(*img->StreamImages(&ctx, {}));
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(StreamedIDs(chunks,
                          [](const auto& c) {
                            return IDsOf(c.images(), [](const auto& x) { return x.id(); });
                          }),
              IDsOf(runtime_.Images(), [](const auto& x) { return x.id(); }));
  }
  // Each forwarded call tried the runtime's streaming call first; the List call followed only
  // where the runtime lacked it.
  for (const char* m : {"StreamContainerStats", "StreamPodSandboxStats", "StreamPodSandboxMetrics",
                        "StreamImages"}) {
    EXPECT_EQ(runtime_.CallCount(m), 1u) << m;
  }
  EXPECT_EQ(runtime_.CallCount("ListContainerStats") + runtime_.CallCount("ListPodSandboxStats") +
                runtime_.CallCount("ListPodSandboxMetrics") + runtime_.CallCount("ListImages"),
            runtime_streams ? 0u : 4u);
}

TEST_F(ContainerTest, FiftyThousandContainersStreamPastTheListLimit) {
  // 50 000 exited container records, written straight into the store before vozava starts;
  // a large annotation takes their list answer past 16 MiB, which vozava warns of.
  constexpr int kRecords = 50000;
  // In memory where the machine has it: making and removing 50 000 files on a disk that other
  // programs keep busy with syncs takes minutes.
  TempDir state = fs::is_directory("/dev/shm") ? TempDir("vozava-manyrecords", "/dev/shm")
                                               : TempDir("vozava-manyrecords");
  fs::create_directories(state / "store/containers");
  const std::string note(400, 'n');
  for (int i = 0; i < kRecords; ++i) {
    v1::ContainerStatus status;
    status.set_id(fmt::format("c{:015d}", i));
    status.mutable_metadata()->set_name(fmt::format("app{}", i));
    status.set_state(v1::CONTAINER_EXITED);
    status.mutable_image()->set_image(kAppImage);
    (*status.mutable_labels())["io.kubernetes.pod.name"] = fmt::format("pod{}", i);
    (*status.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*status.mutable_labels())["io.kubernetes.container.name"] = fmt::format("app{}", i);
    (*status.mutable_annotations())["note"] = note;
    std::ofstream(state / "store/containers" / (status.id() + ".json"))
        << EncodeRecord(status, {{"pod_sandbox_id", "internalpodid234"}});
  }
  StartDaemon({.log_level = "warning", .state_dir = state.path()});

  // kubelet's receive limit.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  auto kubelet = v1::RuntimeService::NewStub(
      grpc::CreateCustomChannel(daemon_->endpoint(), grpc::InsecureChannelCredentials(), args));

  // vozava says so at start-up (its answer is made before it serves), and at each list, with
  // the number of records.
  const std::string kOversized =
      "list answer exceeds 16 MiB, kubelet cannot receive it; the streaming list calls can";
  const size_t at_start = daemon_->LinesWithMsg(kOversized).size();
  EXPECT_EQ(at_start, 1u) << daemon_->Log();
  v1::ListContainersResponse listed;
  auto st = kubelet->ListContainers(KubeletContext().get(), {}, &listed);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  const auto oversized = daemon_->LinesWithMsg(kOversized);
  ASSERT_EQ(oversized.size(), at_start + 1) << daemon_->Log();
  EXPECT_EQ(oversized.back().Get("level"), "warning");
  EXPECT_EQ(oversized.back().Get("records"), std::to_string(kRecords));

  auto ctx = KubeletContext(std::chrono::minutes(2));
  auto reader = kubelet->StreamContainers(ctx.get(), {});
  std::set<std::string> ids;
  size_t chunks = 0;
  v1::StreamContainersResponse chunk;
  while (reader->Read(&chunk)) {
    ++chunks;
    for (const auto& c : chunk.containers()) ids.insert(c.id());
  }
  st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRecords));
  EXPECT_GT(chunks, 4u);  // no chunk comes near the limit
  // The daemon ends before its state directory is removed, so that it sees none of that.
  daemon_.reset();
}

}  // namespace
}  // namespace vozava::testing
