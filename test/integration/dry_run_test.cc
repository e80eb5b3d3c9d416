// Dry-run mode through the real daemon: kubelet's changing calls are refused before they
// change anything, reading and image calls pass, and refusals reach the dry-run log file.
#include <fstream>

#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;

// The same text is expected in three places: as the whole gRPC message, as the error field of a
// log line, and inside the longer message of a refused start.
constexpr char kDryError[] = "not allowed because dry run is enabled";

// The same configuration serves as kubelet's request and as the pod put into the runtime
// beforehand, so the two agree when the daemon looks for a pod to adopt.
v1::PodSandboxConfig PodConfig() {
  v1::PodSandboxConfig c;
  c.mutable_metadata()->set_name("web");
  c.mutable_metadata()->set_namespace_("default");
  c.mutable_metadata()->set_uid("uid-web");
  (*c.mutable_labels())["io.kubernetes.pod.name"] = "web";
  (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  return c;
}

v1::ContainerConfig ContainerConfig() {
  v1::ContainerConfig c;
  c.mutable_metadata()->set_name("app");
  // An attempt other than the default 0 shows that the value in the refusal's log line came from
  // the request.
  c.mutable_metadata()->set_attempt(2);
  c.mutable_image()->set_image("busybox");
  (*c.mutable_labels())["io.kubernetes.container.name"] = "app";
  (*c.mutable_labels())["io.kubernetes.pod.name"] = "web";
  (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  return c;
}

// Counts files and directories at every depth. With the error code overload a missing directory
// yields the end iterator instead of throwing, so a directory that was never created counts 0,
// like an empty one.
size_t Entries(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST(DryRunTest, ChangingCallsAreRefusedBeforeTheyChangeAnything) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir logs("vozava-dry-log");
  const fs::path dry_log = logs / "dry.log";
  auto d = Daemon::Start({.remote_runtime = rt.endpoint(),
                          .extra_args = {"--dry-run", "--dry-log-file-path", dry_log.string()}});
  ASSERT_TRUE(d) << d.error().text();
  auto stub = (*d)->RuntimeV1();
  // One line is expected for each of the three parts that dry run replaces. The next test expects
  // the server's and the mount manager's lines to be absent.
  EXPECT_FALSE((*d)->LinesWithMsg("loaded dried RuntimeServiceServer").empty());
  EXPECT_FALSE((*d)->LinesWithMsg("loaded dried RuntimeServiceClient").empty());
  EXPECT_FALSE((*d)->LinesWithMsg("loaded dried MountManager").empty());
  // Calls that the daemon made while starting are dropped, so the counts below come from this
  // test's requests.
  rt.ClearCalls();

  v1::RunPodSandboxRequest run;
  *run.mutable_config() = PodConfig();
  v1::RunPodSandboxResponse run_resp;
  auto st = stub->RunPodSandbox(KubeletContext().get(), run, &run_resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), kDryError);

  v1::CreateContainerRequest create;
  // No pod with this id was created, yet the answer below is the dry-run error and not a missing
  // pod: the refusal comes before any lookup.
  create.set_pod_sandbox_id("internalpodid234");
  *create.mutable_config() = ContainerConfig();
  v1::CreateContainerResponse create_resp;
  st = stub->CreateContainer(KubeletContext().get(), create, &create_resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), kDryError);
  auto refused = (*d)->LinesWithMsg("CreateContainer not allowed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Get("level"), "warning");
  // The request was refused before a container had an id, so the field is empty and the name and
  // attempt identify it instead.
  EXPECT_EQ(refused[0].Get("id"), "");
  EXPECT_EQ(refused[0].Get("name"), "app");
  EXPECT_EQ(refused[0].Get("attempt"), "2");
  EXPECT_EQ(refused[0].Get("error"), kDryError);

  // Reading and image calls pass as without dry-run.
  v1::ListContainersResponse list;
  EXPECT_TRUE(stub->ListContainers(KubeletContext().get(), {}, &list).ok());
  v1::StatusResponse status;
  EXPECT_TRUE(stub->Status(KubeletContext().get(), {}, &status).ok());
  v1::ListContainerStatsResponse stats;
  EXPECT_TRUE(stub->ListContainerStats(KubeletContext().get(), {}, &stats).ok());
  // The count shows that the answer came from the runtime through the daemon, not just that the
  // call succeeded.
  EXPECT_EQ(rt.CallCount("ListContainerStats"), 1u);
  v1::PullImageRequest pull;
  pull.mutable_image()->set_image("busybox");
  v1::PullImageResponse pulled;
  EXPECT_TRUE((*d)->ImageV1()->PullImage(KubeletContext().get(), pull, &pulled).ok());
  EXPECT_EQ(rt.CallCount("PullImage"), 1u);

  // Nothing reached the effective runtime or the disk.
  EXPECT_EQ(rt.CallCount("RunPodSandbox") + rt.CallCount("CreateContainer"), 0u);
  // The counts cannot be negative, so a sum of 0 means that both directories hold nothing.
  EXPECT_EQ(Entries((*d)->store_dir() / "pods") + Entries((*d)->store_dir() / "containers"), 0u);
  EXPECT_EQ(Entries((*d)->mounts_dir()), 0u);

  // The file holds what carries the dry-run error itself: each refusal and the server's
  // report of the error it passed on, one key-value line each.
  const std::string file = ReadFile(dry_log);
  std::vector<std::string> msgs;
  // Level and message are joined so that one comparison covers severity, wording and order. As the
  // whole list has to match, it also shows that the calls that passed left nothing in the file.
  for (const auto& l : ParseLogLines(file)) msgs.push_back(l.Get("level") + " " + l.Get("msg"));
  EXPECT_EQ(msgs,
            (std::vector<std::string>{
                "warning RunPodSandbox not allowed", "error RunPodSandbox: untyped error",
                "warning CreateContainer not allowed", "error CreateContainer: untyped error"}))
      << file;
  const auto first = ParseLogLines(file).at(0);
  // Only the length is compared, since the time itself changes with each run: 10 characters of
  // date, a T, 12 of time with milliseconds and a Z make 24.
  EXPECT_EQ(first.Get("time").size(), std::string("2026-12-15T06:31:42.970Z").size())
      << first.Get("time");
}

// With internal changes allowed the shim's records change, but the effective runtime is
// still protected.
TEST(DryRunTest, AllowInternalProtectsOnlyTheEffectiveRuntime) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  // The pod and its container are put in before the daemon starts, without passing through it, so
  // it meets them as objects that already exist.
  const std::string remote_pod = rt.AddPodSandbox(PodConfig());
  v1::ContainerConfig existing = ContainerConfig();
  const std::string remote_container = rt.AddContainer(remote_pod, existing);
  auto d = Daemon::Start({.remote_runtime = rt.endpoint(),
                          .extra_args = {"--dry-run", "--dry-allow-internal", "--disable-update"}});
  ASSERT_TRUE(d) << d.error().text();
  auto stub = (*d)->RuntimeV1();
  // Only the protection of kubelet's side and of the mounts is lifted; the refused start below
  // shows that the client towards the runtime is still held back.
  EXPECT_TRUE((*d)->LinesWithMsg("loaded dried RuntimeServiceServer").empty());
  EXPECT_TRUE((*d)->LinesWithMsg("loaded dried MountManager").empty());

  // The existing remote pod and container are adopted: nothing is sent to change them.
  v1::RunPodSandboxRequest run;
  *run.mutable_config() = PodConfig();
  v1::RunPodSandboxResponse pod;
  auto st = stub->RunPodSandbox(KubeletContext().get(), run, &pod);
  ASSERT_TRUE(st.ok()) << st.error_message();
  v1::CreateContainerRequest create;
  create.set_pod_sandbox_id(pod.pod_sandbox_id());
  *create.mutable_sandbox_config() = PodConfig();
  *create.mutable_config() = ContainerConfig();
  v1::CreateContainerResponse created;
  st = stub->CreateContainer(KubeletContext().get(), create, &created);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // Starting would start the remote container: refused by the client side.
  v1::StartContainerRequest start;
  start.set_container_id(created.container_id());
  v1::StartContainerResponse started;
  st = stub->StartContainer(KubeletContext().get(), start, &started);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // Only the beginning is compared, up to the opening of the map, so the details printed after it
  // may vary.
  EXPECT_TRUE(st.error_message().starts_with(std::string("transit request unsuccessful: ") +
                                             kDryError + ": map["))
      << st.error_message();
  auto refused = (*d)->LinesWithMsg("StartContainer not allowed");
  ASSERT_EQ(refused.size(), 1u);
  // The id is the remote one, not the id kubelet sent: this refusal happens after the daemon has
  // translated the request, unlike the refusals in the first test.
  EXPECT_EQ(refused[0].Get("id"), remote_container);
  EXPECT_EQ(rt.CallCount("StartContainer"), 0u);

  // Stopping changes only the record.
  v1::StopContainerRequest stop;
  stop.set_container_id(created.container_id());
  v1::StopContainerResponse stopped;
  EXPECT_TRUE(stub->StopContainer(KubeletContext().get(), stop, &stopped).ok());
  v1::ContainerStatusRequest status_req;
  status_req.set_container_id(created.container_id());
  v1::ContainerStatusResponse status;
  ASSERT_TRUE(stub->ContainerStatus(KubeletContext().get(), status_req, &status).ok());
  // The record reads exited although the start was refused, so stopping does not depend on an
  // earlier successful start.
  EXPECT_EQ(status.status().state(), v1::CONTAINER_EXITED);
}

TEST(DryRunTest, DryOptionsWithoutDryRunHaveNoEffect) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir logs("vozava-dry-log");
  auto d = Daemon::Start(
      {.remote_runtime = rt.endpoint(),
       .extra_args = {"--dry-allow-internal", "--dry-log-file-path", (logs / "dry.log").string()}});
  ASSERT_TRUE(d) << d.error().text();
  v1::RunPodSandboxRequest run;
  *run.mutable_config() = PodConfig();
  v1::RunPodSandboxResponse pod;
  // The call succeeds, so neither option turns on dry run by itself.
  EXPECT_TRUE((*d)->RuntimeV1()->RunPodSandbox(KubeletContext().get(), run, &pod).ok());
  // The log file must not even be created, which is stricter than finding it empty.
  EXPECT_FALSE(fs::exists(logs / "dry.log"));
}

TEST(DryRunTest, DeathsInTheRuntimeLeaveTheRecordsAsTheyWere) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir state("vozava-dry-state");
  // A running container whose remote container is gone.
  const std::string record =
      R"({"id":"cccccccccccccccc","metadata":{"name":"app"},"state":1,)"
      R"("labels":{"io.kubernetes.container.name":"app","io.kubernetes.pod.name":"web",)"
      R"("io.kubernetes.pod.namespace":"default"},"pod_sandbox_id":"pppppppppppppppp"})";
  // The store is laid out by hand before the daemon starts, with the record's id as the file name,
  // so the daemon loads it as its own earlier state.
  fs::create_directories(state / "store" / "containers");
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before the daemon reads it. The last check compares it byte for byte, so even a
  // rewrite with the same meaning would fail.
  std::ofstream(state / "store" / "containers" / "cccccccccccccccc.json") << record;
  auto d = Daemon::Start({.remote_runtime = rt.endpoint(),
                          .extra_args = {"--dry-run"},
                          .state_dir = state.path(),
                          .follow_interval = "50ms"});
  ASSERT_TRUE(d) << d.error().text();
  // The notice has to appear exactly once, not again with each poll of 50 ms.
  EXPECT_EQ(
      (*d)->LinesWithMsg("dry run: deaths in the effective runtime are not written to records")
          .size(),
      1u);
  // The start-up comparison, which runs before the socket serves, would have changed it.
  EXPECT_EQ(ReadFile(state / "store" / "containers" / "cccccccccccccccc.json"), record);
}

}  // namespace
}  // namespace vozava::testing
