// vozava with updates disabled in front of a real containerd: a pod's container runs with a
// retained copy of a ConfigMap-like volume, survives kubelet's stop, remove and re-create
// cycles as the very same running container, and sees atomic updates of the volume.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/integration/atomic_volume.h"
#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/integration/kubelet_configs.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using namespace std::chrono_literals;

class ContainerContainerdTest : public ContainerdTest {
 protected:
  void SetUp() override {
    ContainerdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto d = Daemon::Start(
        {.remote_runtime = containerd().endpoint(), .extra_args = {"--disable-update"}});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    kubelet_ = daemon_->RuntimeV1();
    direct_ = v1::RuntimeService::NewStub(UnixChannel(containerd().endpoint()));
  }
  void TearDown() override {
    daemon_.reset();
    ContainerdTest::TearDown();
  }

  // What containerd itself says about the container(s) with the pod's and container's labels.
  std::vector<v1::Container> RemoteContainers(const std::string& pod, const std::string& name) {
    v1::ListContainersRequest req;
    auto& selector = *req.mutable_filter()->mutable_label_selector();
    selector["io.kubernetes.pod.name"] = pod;
    selector["io.kubernetes.container.name"] = name;
    auto resp = MustCall(*direct_, &v1::RuntimeService::Stub::ListContainers, req);
    return {resp.containers().begin(), resp.containers().end()};
  }
  v1::ContainerStatusResponse RemoteStatus(const std::string& remote_id) {
    v1::ContainerStatusRequest req;
    req.set_container_id(remote_id);
    req.set_verbose(true);
    return MustCall(*direct_, &v1::RuntimeService::Stub::ContainerStatus, req);
  }
  // The container's init process as containerd reports it (verbose info).
  static int64_t Pid(const v1::ContainerStatusResponse& status) {
    return VerbosePid(status.info());
  }

  // A pod sandbox config as kubelet sends it, on the node's network.
  v1::PodSandboxConfig PodConfig(const std::string& name, const std::string& uid,
                                 const std::string& ns = "default") {
    return NodePodConfig(containerd(), name, uid, ns);
  }
  std::string RunPod(const v1::PodSandboxConfig& pod) {
    v1::RunPodSandboxRequest run;
    *run.mutable_config() = pod;
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::RunPodSandbox, run).pod_sandbox_id();
  }
  // kubelet's create and start of container `name` (attempt `attempt`) of the pod, with the
  // image and the identity labels filled in and `shape` applied last; returns the record's ID.
  std::string CreateAndStart(const std::string& pod_id, const v1::PodSandboxConfig& pod,
                             const std::string& name, uint32_t attempt,
                             const std::function<void(v1::ContainerConfig&)>& shape = {}) {
    v1::CreateContainerRequest req = AppContainerRequest(pod_id, pod, name, attempt);
    if (shape) shape(*req.mutable_config());
    std::string id =
        MustCall(*kubelet_, &v1::RuntimeService::Stub::CreateContainer, req).container_id();
    v1::StartContainerRequest start;
    start.set_container_id(id);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::StartContainer, start);
    return id;
  }

  // `cat path` in the container through vozava: (exit code, stdout + stderr).
  std::pair<int, std::string> Cat(const std::string& id, const std::string& path) {
    v1::ExecSyncRequest req;
    req.set_container_id(id);
    req.add_cmd("cat");
    req.add_cmd(path);
    req.set_timeout(20);
    auto resp = MustCall(*kubelet_, &v1::RuntimeService::Stub::ExecSync, req);
    return {resp.exit_code(), resp.stdout() + resp.stderr()};
  }

  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> kubelet_;
  std::unique_ptr<v1::RuntimeService::Stub> direct_;
};

TEST_F(ContainerContainerdTest, RetainedContainerKeepsRunningAndFollowsItsVolume) {
  const std::string pod_name = "web-" + RandomHexId().substr(0, 8);
  const std::string uid = "uid-" + pod_name;
  AtomicVolume volume(daemon_->kubelet_root() / "pods" / uid /
                      "volumes/kubernetes.io~configmap/cfg");
  volume.Write({{"greeting", "hello\n"}});

  v1::PodSandboxConfig pod;
  pod.mutable_metadata()->set_name(pod_name);
  pod.mutable_metadata()->set_namespace_("default");
  pod.mutable_metadata()->set_uid(uid);
  (*pod.mutable_labels())["io.kubernetes.pod.name"] = pod_name;
  (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  (*pod.mutable_labels())["io.kubernetes.pod.uid"] = uid;
  pod.set_log_directory((containerd().dir() / "pod-logs" / uid).string());
  pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      v1::NODE);

  auto run_pod = [&](uint32_t attempt) {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = pod;
    req.mutable_config()->mutable_metadata()->set_attempt(attempt);
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::RunPodSandbox, req).pod_sandbox_id();
  };
  auto create_and_start = [&](const std::string& pod_id, uint32_t attempt) {
    return CreateAndStart(pod_id, pod, "app", attempt, [&](v1::ContainerConfig& c) {
      auto* m = c.add_mounts();
      m->set_host_path(volume.dir().string());
      m->set_container_path("/etc/cfg");
      m->set_readonly(true);
    });
  };

  std::string pod_id = run_pod(0);
  ASSERT_FALSE(pod_id.empty());
  std::string id = create_and_start(pod_id, 0);
  ASSERT_FALSE(id.empty());

  // containerd runs the container on the copy, which the container reads.
  auto remote = RemoteContainers(pod_name, "app");
  ASSERT_EQ(remote.size(), 1u);
  const std::string remote_id = remote[0].id();
  const auto first = RemoteStatus(remote_id);
  ASSERT_EQ(first.status().state(), v1::CONTAINER_RUNNING);
  const int64_t started_at = first.status().started_at();
  const int64_t pid = Pid(first);
  EXPECT_GT(pid, 0) << "containerd's verbose status carries the pid";
  const fs::path target = daemon_->mounts_dir() / (pod_name + "_default_app") / "_etc_cfg";
  ASSERT_EQ(first.status().mounts_size(), 1);
  EXPECT_EQ(first.status().mounts(0).host_path(), target.string());
  EXPECT_EQ(Cat(id, "/etc/cfg/greeting"), std::make_pair(0, std::string("hello\n")));

  // Two kubelet cycles: a container restart, then a pod restart (stop and remove of the pod,
  // a new sandbox attempt). Each ends with the same containerd container still running.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    v1::StopContainerRequest stop;
    stop.set_container_id(id);
    stop.set_timeout(30);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::StopContainer, stop);
    v1::ContainerStatusRequest status;
    status.set_container_id(id);
    EXPECT_EQ(
        MustCall(*kubelet_, &v1::RuntimeService::Stub::ContainerStatus, status).status().state(),
        v1::CONTAINER_EXITED);
    if (cycle == 1) {
      v1::RemoveContainerRequest remove;
      remove.set_container_id(id);
      MustCall(*kubelet_, &v1::RuntimeService::Stub::RemoveContainer, remove);
    } else {
      v1::StopPodSandboxRequest stop_pod;
      stop_pod.set_pod_sandbox_id(pod_id);
      MustCall(*kubelet_, &v1::RuntimeService::Stub::StopPodSandbox, stop_pod);
      v1::RemovePodSandboxRequest remove_pod;
      remove_pod.set_pod_sandbox_id(pod_id);
      MustCall(*kubelet_, &v1::RuntimeService::Stub::RemovePodSandbox, remove_pod);
      pod_id = run_pod(1);
    }
    // Between kubelet's calls the container runs on.
    auto between = RemoteStatus(remote_id);
    EXPECT_EQ(between.status().state(), v1::CONTAINER_RUNNING);

    const std::string again = create_and_start(pod_id, cycle);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again, id);
    id = again;

    remote = RemoteContainers(pod_name, "app");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].id(), remote_id);
    const auto after = RemoteStatus(remote_id);
    EXPECT_EQ(after.status().state(), v1::CONTAINER_RUNNING);
    EXPECT_EQ(after.status().started_at(), started_at);
    EXPECT_EQ(Pid(after), pid);
    v1::ContainerStatusResponse old_record;
    EXPECT_EQ(kubelet_->ContainerStatus(KubeletContext().get(), status, &old_record).error_code(),
              grpc::StatusCode::NOT_FOUND)
        << "kubelet removed the old record";
    status.set_container_id(id);
    EXPECT_EQ(
        MustCall(*kubelet_, &v1::RuntimeService::Stub::ContainerStatus, status).status().state(),
        v1::CONTAINER_RUNNING);
    EXPECT_EQ(Cat(id, "/etc/cfg/greeting"), std::make_pair(0, std::string("hello\n")));
  }

  // kubelet updates the ConfigMap: the running container sees the new content and key.
  volume.Write({{"greeting", "bonjour\n"}, {"extra", "more\n"}});
  std::pair<int, std::string> greeting, extra;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    greeting = Cat(id, "/etc/cfg/greeting");
    extra = Cat(id, "/etc/cfg/extra");
    if (greeting.second == "bonjour\n" && extra.second == "more\n") break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(greeting, std::make_pair(0, std::string("bonjour\n")));
  EXPECT_EQ(extra, std::make_pair(0, std::string("more\n")));
  EXPECT_EQ(RemoteContainers(pod_name, "app").size(), 1u);
  EXPECT_EQ(Pid(RemoteStatus(remote_id)), pid);
}

TEST_F(ContainerContainerdTest, MainAndSidecarSharingAConfigMapBothFollowItAndOutliveItsTeardown) {
  const std::string pod_name = "mesh-" + RandomHexId().substr(0, 8);
  const std::string uid = "uid-" + pod_name;
  const fs::path pod_dir = daemon_->kubelet_root() / "pods" / uid;
  AtomicVolume volume(pod_dir / "volumes/kubernetes.io~configmap/shared");
  volume.Write({{"app.conf", "v1\n"}, {"tls/cert.pem", "cert-1\n"}});

  v1::PodSandboxConfig pod;
  pod.mutable_metadata()->set_name(pod_name);
  pod.mutable_metadata()->set_namespace_("default");
  pod.mutable_metadata()->set_uid(uid);
  (*pod.mutable_labels())["io.kubernetes.pod.name"] = pod_name;
  (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  (*pod.mutable_labels())["io.kubernetes.pod.uid"] = uid;
  pod.set_log_directory((containerd().dir() / "pod-logs" / uid).string());
  pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      v1::NODE);
  v1::RunPodSandboxRequest run;
  *run.mutable_config() = pod;
  const std::string pod_id =
      MustCall(*kubelet_, &v1::RuntimeService::Stub::RunPodSandbox, run).pod_sandbox_id();
  ASSERT_FALSE(pod_id.empty());

  auto create_and_start = [&](const std::string& name, const std::string& path) {
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod_id);
    *req.mutable_sandbox_config() = pod;
    auto& c = *req.mutable_config();
    c.mutable_metadata()->set_name(name);
    c.mutable_image()->set_image(Containerd::kAppImage);
    c.set_log_path(name + "/0.log");
    (*c.mutable_labels())["io.kubernetes.container.name"] = name;
    (*c.mutable_labels())["io.kubernetes.pod.name"] = pod_name;
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*c.mutable_labels())["io.kubernetes.pod.uid"] = uid;
    auto* m = c.add_mounts();
    m->set_host_path(volume.dir().string());
    m->set_container_path(path);
    m->set_readonly(true);
    std::string id =
        MustCall(*kubelet_, &v1::RuntimeService::Stub::CreateContainer, req).container_id();
    v1::StartContainerRequest start;
    start.set_container_id(id);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::StartContainer, start);
    return id;
  };
  const std::string app = create_and_start("app", "/etc/app");
  const std::string proxy = create_and_start("proxy", "/etc/proxy");
  ASSERT_FALSE(app.empty());
  ASSERT_FALSE(proxy.empty());

  struct Reader {
    std::string id, dir;
  };
  const Reader readers[] = {{app, "/etc/app"}, {proxy, "/etc/proxy"}};
  auto both_read = [&](const std::string& conf, const std::string& cert) {
    for (const auto& r : readers) {
      if (Cat(r.id, r.dir + "/app.conf") != std::make_pair(0, conf)) return false;
      if (Cat(r.id, r.dir + "/tls/cert.pem") != std::make_pair(0, cert)) return false;
    }
    return true;
  };
  EXPECT_TRUE(both_read("v1\n", "cert-1\n"));

  // Each update reaches both containers, the nested item too.
  for (int update = 2; update <= 3; ++update) {
    SCOPED_TRACE(update);
    const std::string conf = fmt::format("v{}\n", update);
    const std::string cert = fmt::format("cert-{}\n", update);
    volume.Write({{"app.conf", conf}, {"tls/cert.pem", cert}});
    EXPECT_TRUE(WaitUntil([&] { return both_read(conf, cert); }));
  }

  // kubelet tears the volume down (orphaned pod directory clean-up): both copies stay.
  fs::remove_all(pod_dir);
  const fs::path gone = volume.dir();
  EXPECT_TRUE(WaitUntil([&] {
    return daemon_->Log().find("source is gone, its copies keep their content") !=
           std::string::npos;
  })) << "the daemon saw the teardown";
  EXPECT_TRUE(both_read("v3\n", "cert-3\n"));
  EXPECT_FALSE(fs::exists(gone));
}

// The user's changes reach the container, kubelet's repetitions do not: a StatefulSet-like
// pod web-0 whose spec changes from v1 to v2, and a static pod whose manifest is edited (a new
// pod UID with the same name), first with the container unchanged, then with a new image.
TEST_F(ContainerContainerdTest, ADeclaredChangeReplacesTheContainerKubeletsRepetitionsDoNot) {
  const std::string pod_name = "web-" + RandomHexId().substr(0, 8);
  v1::PodSandboxConfig pod = PodConfig(pod_name, "uid-1");
  std::string pod_id = RunPod(pod);
  ASSERT_FALSE(pod_id.empty());

  struct Spec {
    std::string version;
    std::string image = Containerd::kAppImage;
  };
  uint32_t attempt = 0;
  auto create_and_start = [&](const Spec& spec) {
    const uint32_t this_attempt = attempt++;
    return CreateAndStart(pod_id, pod, "app", this_attempt, [&](v1::ContainerConfig& c) {
      c.mutable_image()->set_image(spec.image);
      auto* env = c.add_envs();
      env->set_key("VERSION");
      env->set_value(spec.version);
      (*c.mutable_annotations())["io.kubernetes.container.hash"] =
          fmt::format("hash-{}-{}", spec.version, this_attempt);
    });
  };
  auto kubelet_stops = [&](const std::string& id) {
    v1::StopContainerRequest stop;
    stop.set_container_id(id);
    stop.set_timeout(2);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::StopContainer, stop);
    v1::RemoveContainerRequest remove;
    remove.set_container_id(id);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::RemoveContainer, remove);
  };
  // The one containerd container of the identity, whatever state it is in.
  auto only_remote = [&] {
    auto remote = RemoteContainers(pod_name, "app");
    EXPECT_EQ(remote.size(), 1u);
    return remote.empty() ? v1::Container() : remote[0];
  };
  auto version_in = [&](const std::string& id) {
    v1::ExecSyncRequest req;
    req.set_container_id(id);
    req.add_cmd("/bin/sh");
    req.add_cmd("-c");
    req.add_cmd("echo $VERSION");
    req.set_timeout(20);
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::ExecSync, req).stdout();
  };

  std::string id = create_and_start({"v1"});
  const v1::Container v1_remote = only_remote();
  const int64_t v1_pid = Pid(RemoteStatus(v1_remote.id()));
  ASSERT_GT(v1_pid, 0);
  EXPECT_EQ(version_in(id), "v1\n");

  // kubelet's own cycle with the same spec (its hash changed): the same process.
  kubelet_stops(id);
  id = create_and_start({"v1"});
  EXPECT_EQ(only_remote().id(), v1_remote.id());
  EXPECT_EQ(Pid(RemoteStatus(v1_remote.id())), v1_pid);

  // The user's change: containerd runs v2, the v1 container is gone.
  kubelet_stops(id);
  id = create_and_start({"v2"});
  const v1::Container v2_remote = only_remote();
  EXPECT_NE(v2_remote.id(), v1_remote.id());
  EXPECT_EQ(RemoteStatus(v2_remote.id()).status().state(), v1::CONTAINER_RUNNING);
  EXPECT_EQ(version_in(id), "v2\n");
  EXPECT_FALSE(daemon_->LinesWithMsg("container spec changed, replacing").empty());

  // A static pod's manifest edited: a new sandbox with another UID; the container unchanged
  // keeps its process.
  const int64_t v2_pid = Pid(RemoteStatus(v2_remote.id()));
  kubelet_stops(id);
  v1::StopPodSandboxRequest stop_pod;
  stop_pod.set_pod_sandbox_id(pod_id);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::StopPodSandbox, stop_pod);
  v1::RemovePodSandboxRequest remove_pod;
  remove_pod.set_pod_sandbox_id(pod_id);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::RemovePodSandbox, remove_pod);
  pod = PodConfig(pod_name, "uid-2");
  pod_id = RunPod(pod);
  id = create_and_start({"v2"});
  EXPECT_EQ(only_remote().id(), v2_remote.id());
  EXPECT_EQ(Pid(RemoteStatus(v2_remote.id())), v2_pid);

  // ... and with a new image it is replaced.
  kubelet_stops(id);
  id = create_and_start({"v2", Containerd::kPauseImage});
  const v1::Container image_remote = only_remote();
  EXPECT_NE(image_remote.id(), v2_remote.id());
  EXPECT_EQ(RemoteStatus(image_remote.id()).status().state(), v1::CONTAINER_RUNNING);
}

// A pod annotated cri-vozava-retain: "false" (a CNI agent, a monitoring agent) is managed as on
// a node without vozava: kubelet's stop ends its process and the next attempt is a new one.
TEST_F(ContainerContainerdTest, APodThatIsNotRetainedRestartsAsKubeletAsks) {
  const std::string pod_name = "agent-" + RandomHexId().substr(0, 8);
  v1::PodSandboxConfig pod = PodConfig(pod_name, "uid-" + pod_name, "kube-system");
  (*pod.mutable_annotations())["cri-vozava-retain"] = "false";
  const std::string pod_id = RunPod(pod);
  auto create_and_start = [&](uint32_t attempt) {
    return CreateAndStart(pod_id, pod, "agent", attempt);
  };
  const std::string first = create_and_start(0);
  auto remote = RemoteContainers(pod_name, "agent");
  ASSERT_EQ(remote.size(), 1u);
  const int64_t pid = Pid(RemoteStatus(remote[0].id()));
  ASSERT_GT(pid, 0);

  // A liveness kill: kubelet stops the container; its process ends.
  v1::StopContainerRequest stop;
  stop.set_container_id(first);
  stop.set_timeout(1);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::StopContainer, stop);
  EXPECT_EQ(RemoteStatus(remote[0].id()).status().state(), v1::CONTAINER_EXITED);
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the old process is gone";

  create_and_start(1);
  auto again = RemoteContainers(pod_name, "agent");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].id(), remote[0].id());
  const auto status = RemoteStatus(again[0].id());
  EXPECT_EQ(status.status().state(), v1::CONTAINER_RUNNING);
  EXPECT_NE(Pid(status), pid);
}

// A container killed a moment before kubelet creates its next attempt (containerd may still
// list it running, its exit not yet taken in) is never re-used: the attempt gets a new
// container, which runs.
TEST_F(ContainerContainerdTest, AContainerKilledAMomentAgoIsNeverReused) {
  const std::string pod_name = "dying-" + RandomHexId().substr(0, 8);
  const v1::PodSandboxConfig pod = PodConfig(pod_name, "uid-" + pod_name);
  const std::string pod_id = RunPod(pod);
  CreateAndStart(pod_id, pod, "app", 0);
  const auto first = RemoteContainers(pod_name, "app");
  ASSERT_EQ(first.size(), 1u);
  const int64_t pid = Pid(RemoteStatus(first[0].id()));
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  CreateAndStart(pod_id, pod, "app", 1);
  const auto again = RemoteContainers(pod_name, "app");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].id(), first[0].id());
  const auto status = RemoteStatus(again[0].id());
  EXPECT_EQ(status.status().state(), v1::CONTAINER_RUNNING);
  EXPECT_NE(Pid(status), pid);
}

}  // namespace
}  // namespace vozava::testing
