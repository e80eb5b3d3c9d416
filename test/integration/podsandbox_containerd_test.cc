// vozava with updates disabled in front of a real containerd: kubelet's run, stop, remove and
// run again of one pod leave containerd's one pod sandbox running.
#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;

// A host-network pod as containerd here can run it (no CNI network, no hostname).
v1::PodSandboxConfig HostNetworkPod(uint32_t attempt, const std::string& log_dir) {
  v1::PodSandboxConfig c;
  c.mutable_metadata()->set_name("web-0");
  c.mutable_metadata()->set_namespace_("shop");
  c.mutable_metadata()->set_uid("uid-web-0");
  // The attempt is the one field in which the test's two runs differ. The last check on
  // containerd's list reads it back to tell which run's config the sandbox holds.
  c.mutable_metadata()->set_attempt(attempt);
  c.set_log_directory(log_dir);
  c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(v1::NODE);
  return c;
}

// A gRPC client context serves one call, so every call site makes a new one. The temporary in
// `Ctx().get()` lives to the end of the full expression, which covers the blocking call.
std::unique_ptr<grpc::ClientContext> Ctx() {
  return KubeletContext(std::chrono::seconds(60));
}

using PodSandboxContainerdTest = ContainerdTest;

TEST_F(PodSandboxContainerdTest, KubeletCycleWithUpdatesDisabledKeepsOneReadySandbox) {
  auto d = Daemon::Start(
      {.remote_runtime = containerd().endpoint(), .extra_args = {"--disable-update"}});
  ASSERT_TRUE(d) << d.error().text();
  auto shim = (*d)->RuntimeV1();
  // This stub goes around the daemon and asks containerd itself, so the two views of the pod can
  // be compared.
  auto direct = v1::RuntimeService::NewStub(UnixChannel(containerd().endpoint()));
  const std::string log_dir = (containerd().dir() / "pod-logs").string();

  auto run = [&](uint32_t attempt) {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = HostNetworkPod(attempt, log_dir);
    v1::RunPodSandboxResponse resp;
    grpc::Status st = shim->RunPodSandbox(Ctx().get(), req, &resp);
    // A failed call does not end the test here: the lambda returns an empty ID, and the caller's
    // ASSERT_FALSE on that ID does.
    EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << containerd().Log();
    return resp.pod_sandbox_id();
  };
  auto status = [&](const std::string& id) {
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(id);
    v1::PodSandboxStatusResponse resp;
    grpc::Status st = shim->PodSandboxStatus(Ctx().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.status();
  };
  auto remote_sandboxes = [&] {
    v1::ListPodSandboxResponse resp;
    // No filter is sent, so this counts all the sandboxes containerd holds, not just those of this
    // pod; the checks for exactly one rely on that.
    grpc::Status st = direct->ListPodSandbox(Ctx().get(), {}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  };

  const std::string first = run(0);
  ASSERT_FALSE(first.empty());
  auto remote = remote_sandboxes();
  ASSERT_EQ(remote.items_size(), 1);
  const std::string remote_id = remote.items(0).id();
  EXPECT_EQ(remote.items(0).labels().at("io.kubernetes.pod.name"), "web-0");
  EXPECT_EQ(status(first).state(), v1::SANDBOX_READY);

  v1::StopPodSandboxRequest stop;
  stop.set_pod_sandbox_id(first);
  v1::StopPodSandboxResponse stopped;
  ASSERT_TRUE(shim->StopPodSandbox(Ctx().get(), stop, &stopped).ok());
  // The daemon reports the pod as stopped while containerd's sandbox stays READY, which the list
  // after the second run confirms.
  EXPECT_EQ(status(first).state(), v1::SANDBOX_NOTREADY);
  v1::RemovePodSandboxRequest remove;
  remove.set_pod_sandbox_id(first);
  v1::RemovePodSandboxResponse removed;
  ASSERT_TRUE(shim->RemovePodSandbox(Ctx().get(), remove, &removed).ok());

  const std::string second = run(1);
  ASSERT_FALSE(second.empty());
  // The second run gets an ID of its own from the daemon, although the containerd sandbox behind
  // it is the same one.
  EXPECT_NE(second, first);
  EXPECT_EQ(status(second).state(), v1::SANDBOX_READY);
  EXPECT_EQ(status(second).linux().namespaces().options().network(), v1::NODE);

  remote = remote_sandboxes();
  ASSERT_EQ(remote.items_size(), 1);
  EXPECT_EQ(remote.items(0).id(), remote_id);
  EXPECT_EQ(remote.items(0).state(), v1::SANDBOX_READY);
  // The second run asked for attempt 1, so a 0 here shows that its config did not reach
  // containerd's sandbox.
  EXPECT_EQ(remote.items(0).metadata().attempt(), 0u) << "the sandbox was re-used unchanged";

  // Leave containerd as we found it.
  v1::StopPodSandboxRequest direct_stop;
  direct_stop.set_pod_sandbox_id(remote_id);
  EXPECT_TRUE(direct->StopPodSandbox(Ctx().get(), direct_stop, &stopped).ok());
  v1::RemovePodSandboxRequest direct_remove;
  direct_remove.set_pod_sandbox_id(remote_id);
  EXPECT_TRUE(direct->RemovePodSandbox(Ctx().get(), direct_remove, &removed).ok());
}

}  // namespace
}  // namespace vozava::testing
