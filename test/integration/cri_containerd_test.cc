// vozava's newer CRI calls in front of a real containerd, made as kubelet makes them: stats of
// a retained running container under its internal ID, log rotation, an in-place resize that
// reaches the container's cgroup, StreamContainers against ListContainers, and the container
// events of a create, a start and a killed task.
#include <csignal>
#include <fstream>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

// Drives a vozava daemon in front of a real containerd through one gRPC stub and asks containerd
// itself through a second one, so what the daemon reports can be held against what the runtime
// has. SetUp gives each test a random pod name; log directory, uid and labels derive from it, and
// the label finds the pod's containers on containerd's side. The helpers build on each other in
// kubelet's order: run the pod, create the container with its ID, start it. Process-level checks
// begin from the pid in containerd's verbose status.
class CriContainerdTest : public ContainerdTest {
 protected:
  void SetUp() override {
    ContainerdTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the daemon would still be started for a test that is already over.
    if (IsSkipped() || HasFatalFailure()) return;
    pod_name_ = "web-" + RandomHexId().substr(0, 8);
    // The fixture's default interval of one hour leaves only the start-up poll; with one second
    // the daemon can learn of a killed task while the test waits. Following by events stays off.
    auto d = Daemon::Start({.remote_runtime = containerd().endpoint(),
                            .extra_args = {"--disable-update"},
                            .follow_interval = "1s"});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    kubelet_ = daemon_->RuntimeV1();
    direct_ = v1::RuntimeService::NewStub(UnixChannel(containerd().endpoint()));
  }
  void TearDown() override {
    // The daemon is killed while its runtime is still up. After a skipped SetUp the pointer is
    // null and this does nothing.
    daemon_.reset();
    ContainerdTest::TearDown();
  }

  v1::PodSandboxConfig PodConfig() {
    v1::PodSandboxConfig pod;
    pod.mutable_metadata()->set_name(pod_name_);
    pod.mutable_metadata()->set_namespace_("default");
    pod.mutable_metadata()->set_uid("uid-" + pod_name_);
    (*pod.mutable_labels())["io.kubernetes.pod.name"] = pod_name_;
    (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*pod.mutable_labels())["io.kubernetes.pod.uid"] = "uid-" + pod_name_;
    pod.set_log_directory(log_dir().string());
    // NODE is the host's network namespace, so the sandbox needs no CNI network set up on the test
    // machine.
    pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
        v1::NODE);
    return pod;
  }
  fs::path log_dir() { return containerd().dir() / "pod-logs" / pod_name_; }

  std::string RunPod() {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = PodConfig();
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::RunPodSandbox, req).pod_sandbox_id();
  }
  // The app container (attempt `attempt`), which prints a line every 100 ms.
  std::string Create(const std::string& pod_id, uint32_t attempt) {
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod_id);
    *req.mutable_sandbox_config() = PodConfig();
    auto& c = *req.mutable_config();
    c.mutable_metadata()->set_name("app");
    c.mutable_metadata()->set_attempt(attempt);
    c.mutable_image()->set_image(Containerd::kAppImage);
    // The loop does not end by itself, so the container is there to be measured, rotated and
    // resized, and it keeps writing to its log.
    for (const char* arg : {"sh", "-c", "while true; do echo tick; sleep 0.1; done"}) {
      c.add_command(arg);
    }
    // The path is relative to the pod's log directory and does not change with the attempt, so the
    // log stays at app/0.log after the restart.
    c.set_log_path("app/0.log");
    (*c.mutable_labels())["io.kubernetes.container.name"] = "app";
    (*c.mutable_labels())["io.kubernetes.pod.name"] = pod_name_;
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*c.mutable_labels())["io.kubernetes.pod.uid"] = "uid-" + pod_name_;
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::CreateContainer, req).container_id();
  }
  void Start(const std::string& id) {
    v1::StartContainerRequest start;
    start.set_container_id(id);
    MustCall(*kubelet_, &v1::RuntimeService::Stub::StartContainer, start);
  }
  // Bypasses the daemon, so the IDs in the result are containerd's. The filter names no state, so
  // exited containers are returned and counted too.
  std::vector<v1::Container> RemoteContainers() {
    v1::ListContainersRequest req;
    (*req.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = pod_name_;
    auto resp = MustCall(*direct_, &v1::RuntimeService::Stub::ListContainers, req);
    return {resp.containers().begin(), resp.containers().end()};
  }
  int64_t RemotePid(const std::string& remote_id) {
    v1::ContainerStatusRequest req;
    req.set_container_id(remote_id);
    // CRI fills the info map only for verbose requests, and the pid is read from there.
    req.set_verbose(true);
    return VerbosePid(MustCall(*direct_, &v1::RuntimeService::Stub::ContainerStatus, req).info());
  }

  std::string pod_name_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> kubelet_;
  std::unique_ptr<v1::RuntimeService::Stub> direct_;
};

// The file of controller `controller`'s cgroup of process `pid` named `file` (cgroup v1), or
// empty when this machine does not show it.
fs::path CgroupFile(int64_t pid, const std::string& controller, const std::string& file) {
  // If the process is gone the file does not open, the loop has no lines to read and the result is
  // the empty path.
  std::ifstream in(fmt::format("/proc/{}/cgroup", pid));
  std::string line;
  while (std::getline(in, line)) {
    // "<n>:<controllers>:<path>"
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // In "4:cpu,cpuacct:/a/b" the colons are at 1 and 13, which gives 11 characters from position
    // 2: "cpu,cpuacct".
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // The added commas make only whole names match: ",cpu," is found in ",cpu,cpuacct," but not in
    // ",cpuset,". A cgroup v2 line has an empty controller list and is passed over.
    if (("," + controllers + ",").find("," + controller + ",") == std::string::npos) continue;
    // Skipping two characters drops the colon and the path's leading slash; an absolute right-hand
    // side would replace /sys/fs/cgroup instead of extending it.
    const fs::path path = fs::path("/sys/fs/cgroup") / controller / line.substr(second + 2) / file;
    return fs::exists(path) ? path : fs::path();
  }
  return {};
}

TEST_F(CriContainerdTest, RetainedContainerStatsLogRotationResizeAndStream) {
  const std::string pod = RunPod();
  const std::string first = Create(pod, 0);
  Start(first);
  // kubelet restarts the container: the record is replaced, containerd's container runs on.
  v1::StopContainerRequest stop;
  stop.set_container_id(first);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::StopContainer, stop);
  v1::RemoveContainerRequest remove;
  remove.set_container_id(first);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::RemoveContainer, remove);
  const std::string id = Create(pod, 1);
  Start(id);
  const auto remote = RemoteContainers();
  // Two creates went through the daemon, yet containerd holds one running container: the stop and
  // the remove did not end it, and the second create did not add another.
  ASSERT_EQ(remote.size(), 1u);
  ASSERT_EQ(remote[0].state(), v1::CONTAINER_RUNNING);

  // Stats: containerd's figures under the record's internal ID.
  v1::ContainerStatsRequest stats_req;
  stats_req.set_container_id(id);
  const auto stats = MustCall(*kubelet_, &v1::RuntimeService::Stub::ContainerStats, stats_req);
  EXPECT_EQ(stats.stats().attributes().id(), id);
  // containerd's container dates from the create with attempt 0, so a 1 here has to come from the
  // new record.
  EXPECT_EQ(stats.stats().attributes().metadata().attempt(), 1u);
  EXPECT_GT(stats.stats().memory().working_set_bytes().value(), 0u);
  const auto all = MustCall(*kubelet_, &v1::RuntimeService::Stub::ListContainerStats, {});
  ASSERT_EQ(all.stats_size(), 1);
  EXPECT_EQ(all.stats(0).attributes().id(), id);

  // Log rotation as kubelet does it: rename, then reopen; new lines land in a new file.
  const fs::path log = log_dir() / "app/0.log";
  // Existence is tested first because file_size throws on a missing file. The wait also makes sure
  // there is old output to rotate.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(log) && fs::file_size(log) > 0; }, 30s));
  const fs::path rotated = log_dir() / "app/0.log.20261215-000000";
  // A rename does not affect a descriptor that is already open, so output goes on into the renamed
  // file until the reopen creates a new one at the old path.
  fs::rename(log, rotated);
  v1::ReopenContainerLogRequest reopen;
  reopen.set_container_id(id);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::ReopenContainerLog, reopen);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(log) && fs::file_size(log) > 0; }, 30s))
      << "no new output in the reopened log";
  // Measured only after the new file has output, when the writer has switched over. Further growth
  // of the new file then gives a writer still on the old one time to show.
  const auto rotated_size = fs::file_size(rotated);
  ASSERT_TRUE(WaitUntil([&] { return fs::file_size(log) > 100; }, 30s));
  EXPECT_EQ(fs::file_size(rotated), rotated_size) << "the rotated file grew on";

  // In-place resize: containerd applies it to the container's cgroup; the record reports it.
  v1::UpdateContainerResourcesRequest resize;
  resize.set_container_id(id);
  resize.mutable_linux()->set_memory_limit_in_bytes(96 << 20);
  resize.mutable_linux()->set_cpu_period(100000);
  // 50000 of every 100000 microseconds is half a CPU.
  resize.mutable_linux()->set_cpu_quota(50000);
  MustCall(*kubelet_, &v1::RuntimeService::Stub::UpdateContainerResources, resize);
  v1::ContainerStatusRequest status_req;
  status_req.set_container_id(id);
  const auto status = MustCall(*kubelet_, &v1::RuntimeService::Stub::ContainerStatus, status_req);
  EXPECT_EQ(status.status().resources().linux().memory_limit_in_bytes(), 96 << 20);
  // The cgroup belongs to containerd's container, so its own ID is needed here, not the record's.
  const int64_t pid = RemotePid(remote[0].id());
  ASSERT_GT(pid, 0);
  const fs::path memory = CgroupFile(pid, "memory", "memory.limit_in_bytes");
  const fs::path quota = CgroupFile(pid, "cpu", "cpu.cfs_quota_us");
  ASSERT_FALSE(memory.empty() || quota.empty())
      << "the container's cgroup v1 files are not visible on this machine";
  // The kernel rounds the limit to whole pages; 96 << 20 is 100663296, a multiple of the page
  // size, so it reads back exactly, with a newline.
  EXPECT_EQ(ReadFile(memory), std::to_string(96 << 20) + "\n");
  EXPECT_EQ(ReadFile(quota), "50000\n");

  // StreamContainers answers what ListContainers answers.
  const auto listed = MustCall(*kubelet_, &v1::RuntimeService::Stub::ListContainers, {});
  auto ctx = KubeletContext();
  auto reader = kubelet_->StreamContainers(ctx.get(), {});
  std::vector<v1::Container> streamed;
  v1::StreamContainersResponse chunk;
  // Read returns false both at the end and on an error, and only Finish tells them apart. Chunks
  // are joined in arrival order because the comparison below goes by position.
  while (reader->Read(&chunk)) {
    streamed.insert(streamed.end(), chunk.containers().begin(), chunk.containers().end());
  }
  ASSERT_TRUE(reader->Finish().ok());
  ASSERT_EQ(streamed.size(), static_cast<size_t>(listed.containers_size()));
  for (size_t i = 0; i < streamed.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(streamed[i], listed.containers(static_cast<int>(i))))
        << streamed[i].DebugString();
  }
  // Two empty lists would also be equal; this makes sure that a container was compared.
  EXPECT_EQ(streamed.size(), 1u);
}

TEST_F(CriContainerdTest, EventsOfCreateStartAndAKilledTask) {
  grpc::ClientContext ctx;
  // The deadline covers the stream's whole life, including the pod's creation and every wait for
  // an event, so it is longer than that of a single call.
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  auto events = kubelet_->GetContainerEvents(&ctx, {});
  // Waits for the server's answer to the subscription before anything happens to the pod;
  // otherwise the first event could come before the stream is ready.
  events->WaitForInitialMetadata();

  const std::string pod = RunPod();
  const std::string id = Create(pod, 0);
  Start(id);
  const auto remote = RemoteContainers();
  ASSERT_EQ(remote.size(), 1u);
  const int64_t pid = RemotePid(remote[0].id());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

  // Read strictly in this order, so an extra event between them would fail the test as well. The
  // pod has a created event but no started one.
  const std::vector<std::pair<std::string, v1::ContainerEventType>> wants = {
      {pod, v1::CONTAINER_CREATED_EVENT},
      {id, v1::CONTAINER_CREATED_EVENT},
      {id, v1::CONTAINER_STARTED_EVENT},
      {id, v1::CONTAINER_STOPPED_EVENT},
  };
  for (const auto& [want_id, want_type] : wants) {
    v1::ContainerEventResponse e;
    // Read blocks until an event arrives or the stream ends, so the time the daemon needs to
    // notice the kill needs no polling here.
    ASSERT_TRUE(events->Read(&e)) << daemon_->Log();
    EXPECT_EQ(e.container_id(), want_id);
    EXPECT_EQ(e.container_event_type(), want_type);
    EXPECT_EQ(e.pod_sandbox_status().id(), pod);
    if (want_type == v1::CONTAINER_STOPPED_EVENT) {
      ASSERT_EQ(e.containers_statuses_size(), 1);
      EXPECT_EQ(e.containers_statuses(0).id(), id);
      EXPECT_EQ(e.containers_statuses(0).state(), v1::CONTAINER_EXITED);
      // 128 plus signal 9, SIGKILL.
      EXPECT_EQ(e.containers_statuses(0).exit_code(), 137);
    }
  }
  // The stream stays open for further events, so it is cancelled before Finish, whose status then
  // says nothing of interest.
  ctx.TryCancel();
  (void)events->Finish();
}

}  // namespace
}  // namespace vozava::testing
