#include <gtest/gtest.h>

#include "test/outbound/upstream_fixture.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;

// Name and namespace go both into the metadata and into the kubelet's standard labels. Keep the
// two in step: a test that changed one alone would describe a pod with two identities.
v1::PodSandboxConfig PodConfig(const std::string& name, const std::string& ns) {
  v1::PodSandboxConfig config;
  config.mutable_metadata()->set_name(name);
  config.mutable_metadata()->set_namespace_(ns);
  (*config.mutable_labels())["io.kubernetes.pod.name"] = name;
  (*config.mutable_labels())["io.kubernetes.pod.namespace"] = ns;
  return config;
}

v1::ContainerConfig ContainerConfig(const std::string& pod, const std::string& ns,
                                    const std::string& name,
                                    const std::vector<std::string>& host_paths = {}) {
  v1::ContainerConfig config;
  config.mutable_metadata()->set_name(name);
  (*config.mutable_labels())["io.kubernetes.pod.name"] = pod;
  (*config.mutable_labels())["io.kubernetes.pod.namespace"] = ns;
  (*config.mutable_labels())["io.kubernetes.container.name"] = name;
  // Each host path becomes its own mount, but they all get the container path /etc/config. Tests
  // that need distinct container paths cannot get them from this helper.
  for (const auto& path : host_paths) {
    auto* m = config.add_mounts();
    m->set_container_path("/etc/config");
    m->set_host_path(path);
  }
  return config;
}

TEST(CheckConsistencyTest, TwoObjectsWithOneIdentityStopTheStartUp) {
  struct Case {
    std::string desc;
    std::function<void(TestRuntime&)> seed;
    std::string error;  // empty: consistent
  };
  const std::vector<Case> cases = {
      {"one pod, one container per identity",
       [](TestRuntime& rt) {
         auto pod = rt.AddPodSandbox(PodConfig("web", "default"));
         rt.AddContainer(pod, ContainerConfig("web", "default", "app"));
         rt.AddContainer(pod, ContainerConfig("web", "default", "sidecar"));
         rt.AddPodSandbox(PodConfig("web", "prod"));
       },
       ""},
      {"a not-ready sandbox next to a ready one of the same pod",
       [](TestRuntime& rt) {
         // The state argument is left out for a ready sandbox. One ready and one not-ready sandbox
         // of default/web is the normal picture after a restart, so it must pass, while two ready
         // ones must not.
         rt.AddPodSandbox(PodConfig("web", "default"), v1::SANDBOX_NOTREADY);
         rt.AddPodSandbox(PodConfig("web", "default"));
       },
       ""},
      {"two ready sandboxes of one pod",
       [](TestRuntime& rt) {
         rt.AddPodSandbox(PodConfig("web", "default"));
         rt.AddPodSandbox(PodConfig("web", "default"));
       },
       "found multiple running pods with same naming `default/web`"},
      {"an exited leftover next to the running container of its identity",
       [](TestRuntime& rt) {
         auto pod = rt.AddPodSandbox(PodConfig("web", "default"));
         // Exited and unknown containers do not count towards a clash, so three containers of
         // default/web/app still leave one live holder of that name. The next case shows that a
         // created container does count.
         rt.AddContainer(pod, ContainerConfig("web", "default", "app"), v1::CONTAINER_EXITED);
         rt.AddContainer(pod, ContainerConfig("web", "default", "app"), v1::CONTAINER_UNKNOWN);
         rt.AddContainer(pod, ContainerConfig("web", "default", "app"), v1::CONTAINER_RUNNING);
       },
       ""},
      {"a created and a running container of one identity",
       [](TestRuntime& rt) {
         auto pod = rt.AddPodSandbox(PodConfig("web", "default"));
         rt.AddContainer(pod, ContainerConfig("web", "default", "app"), v1::CONTAINER_CREATED);
         rt.AddContainer(pod, ContainerConfig("web", "default", "app"), v1::CONTAINER_RUNNING);
       },
       "found multiple running containers with same naming `default/web/app`"},
      {"listing fails",
       [](TestRuntime& rt) {
         // A failed listing must surface as an error with the gRPC code and message, not pass as
         // an empty and therefore consistent runtime.
         rt.FailMethod("ListContainers", grpc::StatusCode::UNAVAILABLE, "down");
       },
       "transit request unsuccessful: rpc error: code = Unavailable desc = down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    Upstream up;
    c.seed(up.runtime());
    auto checked = up.checks().CheckConsistency();
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

TEST(EnsureContainerMountsRetainedTest, RetainedCopiesAreFollowedAgain) {
  Upstream up;
  const fs::path source = up.kubelet_root() / "pods/uid-1/volumes/kubernetes.io~configmap/cfg";
  fs::create_directories(source);
  std::ofstream(source / "key") << "v1";
  // The copy was made by an earlier run of the daemon: nothing follows it in this one yet.
  v1::Mount mount;
  mount.set_container_path("/etc/config");
  mount.set_host_path(source.string());
  {
    // This manager lives only in the inner scope. It works on the same two directories as
    // up.mounts(), so the copy on disk outlasts it while whatever it was following ends with it.
    auto earlier = persistence::MountManager::NewMountManager(up.kubelet_root().string(),
                                                              up.mounts_dir().string(), false);
    ASSERT_TRUE(earlier);
    // RetainMount has to rewrite the host path in mount itself: the container below is created
    // with that path, and a path still under the kubelet root would be reported as not retained,
    // as the next test shows.
    ASSERT_TRUE((*earlier)->RetainMount(mount, "web", "default", "app"));
  }
  auto pod = up.runtime().AddPodSandbox(PodConfig("web", "default"));
  up.runtime().AddContainer(pod, ContainerConfig("web", "default", "app", {mount.host_path()}));
  // Without this check the later expectation could hold because the target was already followed
  // before the call.
  ASSERT_FALSE(up.mounts().WatchedTarget(source.string()));

  ASSERT_TRUE(up.checks().ensureContainerMountsRetained());
  EXPECT_EQ(up.mounts().WatchedTarget(source.string()), mount.host_path());
  EXPECT_FALSE(up.log().Has("some mounts for containers are not retained"));
}

TEST(EnsureContainerMountsRetainedTest, EveryUnretainedContainerIsReported) {
  Upstream up;
  const std::string kubelet_path =
      (up.kubelet_root() / "pods/uid-1/volumes/kubernetes.io~configmap/cfg").string();
  auto pod = up.runtime().AddPodSandbox(PodConfig("web", "default"));
  const std::string first =
      up.runtime().AddContainer(pod, ContainerConfig("web", "default", "app", {kubelet_path}));
  const std::string one =
      "container " + first + " with host path " + kubelet_path + " is not retained";

  auto ensured = up.checks().ensureContainerMountsRetained();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(),
            "some mounts for containers are not retained: check failed: " + one);
  ASSERT_EQ(up.log().With("some mounts for containers are not retained").size(), 1u);

  const std::string second =
      up.runtime().AddContainer(pod, ContainerConfig("web", "default", "db", {kubelet_path}));
  // Cleared so that the two log lines counted below come from the second call alone.
  up.log().Clear();
  ensured = up.checks().ensureContainerMountsRetained();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(),
            "some mounts for containers are not retained: 2 errors: check failed: " + one +
                ", check failed: container " + second + " with host path " + kubelet_path +
                " is not retained");
  auto logged = up.log().With("some mounts for containers are not retained");
  // One log line per container, while the returned error joins both and puts "2 errors: " in
  // front. With a single failure, as above, there is no such count.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].level, log::Level::Error);
  EXPECT_EQ(logged[0].fields["error"], "check failed: " + one);
}

}  // namespace
}  // namespace vozava::testing
