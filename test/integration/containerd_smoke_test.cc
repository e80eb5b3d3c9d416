// Smoke test of our CRI schema against a real containerd, and of the same pod sandbox run
// through the test runtime: the answers decode fully, with no field left unknown.
#include "runtime/v1/api.grpc.pb.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
namespace pb = google::protobuf;
using namespace std::chrono_literals;

// Paths of fields in `msg` that our schema did not recognise (a schema drift from the runtime).
void CollectUnknown(const pb::Message& msg, const std::string& path,
                    std::vector<std::string>& out) {
  // Protobuf keeps unknown fields separately in each message, so looking at the top-level message
  // alone would miss drift in a nested one; hence the recursion.
  const pb::Reflection* refl = msg.GetReflection();
  const pb::UnknownFieldSet& unknown = refl->GetUnknownFields(msg);
  for (int i = 0; i < unknown.field_count(); ++i) {
    // The field number follows the path: an unknown field 9 inside status.linux is reported as
    // "status.linux#9", and one in the top-level message, where the path is empty, as "#9".
    out.push_back(fmt::format("{}#{}", path, unknown.field(i).number()));
  }
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so absent submessages are not visited and the
  // recursion ends with the data actually received.
  refl->ListFields(msg, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string sub = path.empty() ? f->name() : path + "." + f->name();
    // Map fields also take this branch, since reflection presents a map as repeated entry
    // messages; the first label of a sandbox status gets the path "status.labels[0]".
    if (f->is_repeated()) {
      for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
        CollectUnknown(refl->GetRepeatedMessage(msg, f, i), fmt::format("{}[{}]", sub, i), out);
      }
    } else {
      CollectUnknown(refl->GetMessage(msg, f), sub, out);
    }
  }
}

std::vector<std::string> UnknownFields(const pb::Message& msg) {
  std::vector<std::string> out;
  CollectUnknown(msg, "", out);
  return out;
}

// A ClientContext serves a single RPC, so callers make a new one for each call. In Ctx().get() the
// temporary owner lives until the end of the full expression, which covers a blocking call. The
// deadline is an absolute time, counted from the creation of the context.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 60s);
  return ctx;
}

// RunAndCheckPodSandbox compares the values set here with what the runtime reports, including the
// literals "smoke", "kept" and attempt 1, so a change here needs the matching change there.
v1::PodSandboxConfig HostNetworkPod(const std::string& name, const std::string& log_dir) {
  v1::PodSandboxConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_metadata()->set_namespace_("smoke");
  c.mutable_metadata()->set_uid("uid-" + name);
  c.mutable_metadata()->set_attempt(1);
  c.set_log_directory(log_dir);
  (*c.mutable_labels())["io.kubernetes.pod.name"] = name;
  (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "smoke";
  (*c.mutable_annotations())["smoke/annotation"] = "kept";
  // Only the network mode is set. The pid mode stays at its default, POD, which the status check
  // also expects.
  c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(v1::NODE);
  return c;
}

// Runs a host-network pod sandbox on the runtime behind `rt`, checks that its status decodes
// with every field we rely on, and removes it again.
void RunAndCheckPodSandbox(v1::RuntimeService::Stub& rt, const std::string& name,
                           const std::string& log_dir) {
  const auto config = HostNetworkPod(name, log_dir);
  v1::RunPodSandboxRequest run;
  *run.mutable_config() = config;
  v1::RunPodSandboxResponse ran;
  auto st = rt.RunPodSandbox(Ctx().get(), run, &ran);
  // The ASSERT macros return from the current function only, which is why this helper returns
  // void; a caller carries on after a fatal failure in here.
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_FALSE(ran.pod_sandbox_id().empty());
  const std::string id = ran.pod_sandbox_id();

  v1::PodSandboxStatusRequest sreq;
  sreq.set_pod_sandbox_id(id);
  v1::PodSandboxStatusResponse sresp;
  st = rt.PodSandboxStatus(Ctx().get(), sreq, &sresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
  // paths of the unknown fields.
  EXPECT_EQ(UnknownFields(sresp), std::vector<std::string>{});
  const auto& s = sresp.status();
  EXPECT_EQ(s.id(), id);
  EXPECT_EQ(s.metadata().name(), name);
  EXPECT_EQ(s.metadata().namespace_(), "smoke");
  EXPECT_EQ(s.metadata().uid(), "uid-" + name);
  EXPECT_EQ(s.metadata().attempt(), 1u);
  EXPECT_EQ(s.state(), v1::SANDBOX_READY);
  // The window catches a wrong unit: a value in seconds such as 1700000000, read as nanoseconds,
  // lies 1.7 seconds after the epoch and gives an age of decades. The lower bound accepts a
  // timestamp up to a minute ahead of the local clock.
  const auto age = std::chrono::system_clock::now().time_since_epoch() -
                   std::chrono::nanoseconds(s.created_at());
  EXPECT_GT(age, -1min);
  EXPECT_LT(age, 5min) << "created_at is nanoseconds since the epoch";
  EXPECT_TRUE(s.has_network());
  EXPECT_TRUE(s.has_linux());
  EXPECT_EQ(s.linux().namespaces().options().network(), v1::NODE);
  EXPECT_EQ(s.linux().namespaces().options().pid(), v1::POD);
  // Equal sizes together with the lookup of each configured label mean that the runtime has
  // neither dropped nor added a label.
  EXPECT_EQ(s.labels().size(), config.labels().size());
  for (const auto& [k, v] : config.labels()) EXPECT_EQ(s.labels().at(k), v) << k;
  EXPECT_EQ(s.annotations().at("smoke/annotation"), "kept");

  // The filter selects by pod name alone, so the count of one below holds only if no other sandbox
  // on this runtime carries the same name.
  v1::ListPodSandboxRequest lreq;
  (*lreq.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = name;
  v1::ListPodSandboxResponse lresp;
  ASSERT_TRUE(rt.ListPodSandbox(Ctx().get(), lreq, &lresp).ok());
  EXPECT_EQ(UnknownFields(lresp), std::vector<std::string>{});
  ASSERT_EQ(lresp.items_size(), 1);
  EXPECT_EQ(lresp.items(0).id(), id);
  EXPECT_EQ(lresp.items(0).state(), v1::SANDBOX_READY);

  // The sandbox is removed while still ready, with no stop request before it. Repeating the same
  // filtered list then shows that it is really gone, not just that the call returned OK.
  v1::RemovePodSandboxRequest rreq;
  rreq.set_pod_sandbox_id(id);
  v1::RemovePodSandboxResponse rresp;
  st = rt.RemovePodSandbox(Ctx().get(), rreq, &rresp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  lresp.Clear();
  ASSERT_TRUE(rt.ListPodSandbox(Ctx().get(), lreq, &lresp).ok());
  EXPECT_EQ(lresp.items_size(), 0);
}

class ContainerdSmokeTest : public ContainerdTest {
 protected:
  void SetUp() override {
    ContainerdTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before containerd() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both stubs share this one channel, as the runtime and image services are reached through the
    // same socket.
    auto channel = UnixChannel(containerd().endpoint());
    rt_ = v1::RuntimeService::NewStub(channel);
    img_ = v1::ImageService::NewStub(channel);
  }

  std::string LogDir() { return (containerd().dir() / "pod-logs").string(); }

  std::unique_ptr<v1::RuntimeService::Stub> rt_;
  std::unique_ptr<v1::ImageService::Stub> img_;
};

TEST_F(ContainerdSmokeTest, VersionStatusAndImagesDecode) {
  v1::VersionResponse version;
  auto st = rt_->Version(Ctx().get(), v1::VersionRequest(), &version);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(UnknownFields(version), std::vector<std::string>{});
  EXPECT_EQ(version.runtime_name(), "containerd");
  EXPECT_FALSE(version.runtime_version().empty());
  EXPECT_EQ(version.runtime_api_version(), "v1");

  v1::StatusResponse status;
  st = rt_->Status(Ctx().get(), v1::StatusRequest(), &status);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(UnknownFields(status), std::vector<std::string>{});
  // Collecting into a map makes the comparison independent of the order of the conditions, while
  // an additional or missing condition type still fails it.
  std::map<std::string, bool> conditions;
  for (const auto& c : status.status().conditions()) conditions[c.type()] = c.status();
  EXPECT_EQ(conditions,
            (std::map<std::string, bool>{{"NetworkReady", true}, {"RuntimeReady", true}}))
      << status.DebugString();

  v1::ListImagesResponse images;
  st = img_->ListImages(Ctx().get(), v1::ListImagesRequest(), &images);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(UnknownFields(images), std::vector<std::string>{});
  // Tags are pooled over all images because one image can carry several; other images may be
  // present as well.
  std::set<std::string> tags;
  for (const auto& i : images.images()) {
    EXPECT_TRUE(i.id().starts_with("sha256:")) << i.id();
    EXPECT_GT(i.size(), 0u);
    tags.insert(i.repo_tags().begin(), i.repo_tags().end());
  }
  EXPECT_TRUE(tags.contains(Containerd::kPauseImage));
  EXPECT_TRUE(tags.contains(Containerd::kAppImage));
}

TEST_F(ContainerdSmokeTest, HostNetworkPodSandboxStatusDecodes) {
  // The random suffix keeps the name unique, which the list filter in the helper relies on.
  RunAndCheckPodSandbox(*rt_, "smoke-pod-" + RandomHexId().substr(0, 8), LogDir());
}

TEST_F(ContainerdSmokeTest, AppContainerRunsAndExecs) {
  const std::string name = "smoke-app-" + RandomHexId().substr(0, 8);
  const auto pod_config = HostNetworkPod(name, LogDir());
  v1::RunPodSandboxRequest run;
  *run.mutable_config() = pod_config;
  v1::RunPodSandboxResponse ran;
  auto st = rt_->RunPodSandbox(Ctx().get(), run, &ran);
  ASSERT_TRUE(st.ok()) << st.error_message();

  v1::CreateContainerRequest create;
  create.set_pod_sandbox_id(ran.pod_sandbox_id());
  *create.mutable_sandbox_config() = pod_config;
  // No command is set, so the container runs the default one of its image, which must still be
  // running when the status and exec calls below are made.
  auto* cc = create.mutable_config();
  cc->mutable_metadata()->set_name("app");
  cc->mutable_image()->set_image(Containerd::kAppImage);
  // This path is relative to the log directory of the pod; the status below reports the two
  // joined.
  cc->set_log_path("app/0.log");
  (*cc->mutable_labels())["io.kubernetes.container.name"] = "app";
  v1::CreateContainerResponse created;
  st = rt_->CreateContainer(Ctx().get(), create, &created);
  ASSERT_TRUE(st.ok()) << st.error_message();

  v1::StartContainerRequest start;
  start.set_container_id(created.container_id());
  v1::StartContainerResponse started;
  st = rt_->StartContainer(Ctx().get(), start, &started);
  ASSERT_TRUE(st.ok()) << st.error_message();

  v1::ContainerStatusRequest sreq;
  sreq.set_container_id(created.container_id());
  v1::ContainerStatusResponse sresp;
  st = rt_->ContainerStatus(Ctx().get(), sreq, &sresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(UnknownFields(sresp), std::vector<std::string>{});
  EXPECT_EQ(sresp.status().state(), v1::CONTAINER_RUNNING);
  EXPECT_EQ(sresp.status().labels().at("io.kubernetes.container.name"), "app");
  EXPECT_FALSE(sresp.status().image_ref().empty());
  EXPECT_EQ(sresp.status().log_path(), LogDir() + "/app/0.log");

  v1::ExecSyncRequest exec;
  exec.set_container_id(created.container_id());
  exec.add_cmd("sh");
  exec.add_cmd("-c");
  // The shell inside the container expands this: if /bin/sh links to /bin/busybox, basename leaves
  // "busybox", and echo adds the newline expected below.
  exec.add_cmd("echo hello from $(basename $(readlink /bin/sh))");
  // These 30 seconds are shorter than the 60-second deadline of the RPC, so a hanging command
  // meets the exec timeout first.
  exec.set_timeout(30);
  v1::ExecSyncResponse out;
  st = rt_->ExecSync(Ctx().get(), exec, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out.exit_code(), 0) << out.stderr();
  EXPECT_EQ(out.stdout(), "hello from busybox\n");

  // Removing the sandbox takes its running container with it, so the container gets no stop or
  // remove call of its own.
  v1::RemovePodSandboxRequest rreq;
  rreq.set_pod_sandbox_id(ran.pod_sandbox_id());
  v1::RemovePodSandboxResponse rresp;
  st = rt_->RemovePodSandbox(Ctx().get(), rreq, &rresp);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST(TestRuntimeSmokeTest, HostNetworkPodSandboxStatusDecodes) {
  TestRuntime runtime;
  auto started = runtime.Start();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto rt = v1::RuntimeService::NewStub(UnixChannel(runtime.endpoint()));
  // A fixed name is enough here, as the runtime is started by this test for itself.
  RunAndCheckPodSandbox(*rt, "smoke-pod", (runtime.dir() / "pod-logs").string());
  auto status = runtime.Calls("PodSandboxStatus");
  // The helper asks for the status exactly once. This must be fatal, since the next check indexes
  // the first recorded call.
  ASSERT_EQ(status.size(), 1u);
  // The helper only checks that a network status is present; the address is checked here, from the
  // recorded response.
  EXPECT_EQ(status[0].Response<v1::PodSandboxStatusResponse>().status().network().ip(),
            "127.0.0.1");
}

}  // namespace
}  // namespace vozava::testing
