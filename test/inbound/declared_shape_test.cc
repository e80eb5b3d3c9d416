// The declared shape: every part that decides the process changes it, nothing that kubelet
// changes on its own does.
#include "inbound/declared_shape.h"

#include <functional>

#include <gtest/gtest.h>

namespace vozava::inbound {
namespace {

namespace v1 = runtime::v1;
// Pins down which parts of a container or pod config the shapes from ContainerShape and PodShape
// depend on. Two tables of single edits are applied to copies of one baseline container config:
// the first must change the shape, the second must leave it alone. The baseline's host paths lie
// under kRoot, which is passed along with each config, so the tables can separate the volume a
// path names from the pod and attempt it belongs to. Pod configs are checked the same way, with
// edited copies of one config.
constexpr std::string_view kRoot = "/var/lib/kubelet";

// A container config as kubelet sends it for attempt 0 of pod UID "uid-1".
v1::ContainerConfig Config() {
  // The tables edit this config by index: mount 0 is the volume, mount 1 the termination log, and
  // the command and environment have one entry each. Reordering the additions would make those
  // edits hit other parts.
  v1::ContainerConfig c;
  c.mutable_metadata()->set_name("app");
  c.mutable_image()->set_image("sha256:aaaa");
  // Both image names are set, so the tables can change one while the other stays.
  c.mutable_image()->set_user_specified_image("registry/app:v1");
  c.add_command("/bin/app");
  c.add_args("--serve");
  c.set_working_dir("/srv");
  auto* env = c.add_envs();
  env->set_key("VERSION");
  env->set_value("v1");
  auto* cfg = c.add_mounts();
  cfg->set_container_path("/etc/cfg");
  cfg->set_host_path("/var/lib/kubelet/pods/uid-1/volumes/kubernetes.io~configmap/cfg");
  cfg->set_readonly(true);
  auto* log = c.add_mounts();
  log->set_container_path("/dev/termination-log");
  log->set_host_path("/var/lib/kubelet/pods/uid-1/containers/app/4f1c2a3b");
  c.set_log_path("app/0.log");
  (*c.mutable_labels())["io.kubernetes.container.name"] = "app";
  (*c.mutable_annotations())["io.kubernetes.container.hash"] = "hash-v1";
  c.mutable_linux()->mutable_resources()->set_cpu_shares(512);
  c.mutable_linux()->mutable_security_context()->set_run_as_username("app");
  return c;
}

// One named edit of the baseline. `what` is printed when its comparison fails, as the shapes
// themselves would not tell which edit was at fault.
struct Change {
  std::string what;
  std::function<void(v1::ContainerConfig&)> apply;
};

TEST(DeclaredShapeTest, EveryPartThatDecidesTheProcessChangesTheShape) {
  const std::string base = ContainerShape(Config(), kRoot);
  const std::vector<Change> changes = {
      {"image named by the user",
       [](auto& c) { c.mutable_image()->set_user_specified_image("registry/app:v2"); }},
      {"command", [](auto& c) { c.set_command(0, "/bin/other"); }},
      {"args", [](auto& c) { c.add_args("--debug"); }},
      {"working dir", [](auto& c) { c.set_working_dir("/"); }},
      {"environment", [](auto& c) { c.mutable_envs(0)->set_value("v2"); }},
      {"mount's container path",
       [](auto& c) { c.mutable_mounts(0)->set_container_path("/etc/x"); }},
      {"mount's volume",
       [](auto& c) {
         // Only the last path element differs from the baseline, "cfg" against "other". The
         // volume's name has to count even though the pod UID in the same path does not.
         c.mutable_mounts(0)->set_host_path(
             "/var/lib/kubelet/pods/uid-1/volumes/kubernetes.io~configmap/other");
       }},
      {"mount's mode", [](auto& c) { c.mutable_mounts(0)->set_readonly(false); }},
      {"host path outside kubelet's root",
       [](auto& c) { c.mutable_mounts(0)->set_host_path("/srv/data"); }},
      {"device", [](auto& c) { c.add_devices()->set_host_path("/dev/fuse"); }},
      {"tty", [](auto& c) { c.set_tty(true); }},
      {"stdin", [](auto& c) { c.set_stdin(true); }},
      {"security context",
       [](auto& c) { c.mutable_linux()->mutable_security_context()->set_privileged(true); }},
      {"namespace mode",
       [](auto& c) {
         // The PID mode counts, while the target ID that goes with it is in the table of ignored
         // changes.
         c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_pid(
             v1::TARGET);
       }},
      {"CDI device", [](auto& c) { c.add_cdi_devices()->set_name("vendor.com/gpu=0"); }},
      {"stop signal", [](auto& c) { c.set_stop_signal(static_cast<v1::Signal>(5)); }},
  };
  for (const auto& change : changes) {
    // Each edit gets a fresh config, so edits do not pile up and every one has to change the shape
    // by itself.
    auto c = Config();
    change.apply(c);
    EXPECT_NE(ContainerShape(c, kRoot), base) << change.what;
  }
}

TEST(DeclaredShapeTest, WhatKubeletChangesOnItsOwnLeavesTheShape) {
  const std::string base = ContainerShape(Config(), kRoot);
  EXPECT_EQ(base.size(), 64u);
  const std::vector<Change> changes = {
      {"attempt", [](auto& c) { c.mutable_metadata()->set_attempt(3); }},
      {"log path", [](auto& c) { c.set_log_path("app/3.log"); }},
      {"labels", [](auto& c) { (*c.mutable_labels())["extra"] = "1"; }},
      {"kubelet's hash",
       [](auto& c) { (*c.mutable_annotations())["io.kubernetes.container.hash"] = "hash-x"; }},
      {"restart count annotation",
       [](auto& c) { (*c.mutable_annotations())["io.kubernetes.container.restartCount"] = "3"; }},
      {"resources", [](auto& c) { c.mutable_linux()->mutable_resources()->set_cpu_shares(1024); }},
      {"image resolved anew", [](auto& c) { c.mutable_image()->set_image("sha256:bbbb"); }},
      {"pod UID (a re-created static pod)",
       [](auto& c) {
         // A re-created pod moves all its paths to the new UID, so both mounts change together;
         // "uid-1" to "uid-2" must not show in either.
         c.mutable_mounts(0)->set_host_path(
             "/var/lib/kubelet/pods/uid-2/volumes/kubernetes.io~configmap/cfg");
         c.mutable_mounts(1)->set_host_path("/var/lib/kubelet/pods/uid-2/containers/app/0a0b0c0d");
       }},
      {"termination-log file of the attempt",
       [](auto& c) {
         // Here the last path element differs and must be ignored, the opposite of a volume path,
         // where it names the volume.
         c.mutable_mounts(1)->set_host_path("/var/lib/kubelet/pods/uid-1/containers/app/99999999");
       }},
      {"namespace target",
       [](auto& c) {
         // This also creates the namespace_options message, which the baseline lacks, so its mere
         // presence must not alter the shape.
         c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_target_id(
             "abc");
       }},
  };
  for (const auto& change : changes) {
    auto c = Config();
    change.apply(c);
    EXPECT_EQ(ContainerShape(c, kRoot), base) << change.what;
  }
}

TEST(DeclaredShapeTest, WithoutTheUsersImageTheResolvedOneCounts) {
  auto c = Config();
  // With the user's name present, a new resolved image leaves the shape alone, as the table above
  // checks. Once that name is cleared, the resolved image has to count, or two different images
  // would share a shape.
  c.mutable_image()->clear_user_specified_image();
  auto other = c;
  other.mutable_image()->set_image("sha256:bbbb");
  EXPECT_NE(ContainerShape(c, kRoot), ContainerShape(other, kRoot));
}

TEST(DeclaredShapeTest, PodShapeFollowsWhatNeedsANewSandbox) {
  v1::PodSandboxConfig p;
  p.mutable_metadata()->set_uid("uid-1");
  p.set_hostname("web-0");
  (*p.mutable_annotations())["a"] = "1";
  // The second argument is part of the shape too: the same config with "kata" must differ from
  // this one with an empty string.
  const std::string base = PodShape(p, "");
  auto renamed = p;
  renamed.set_hostname("web-1");
  EXPECT_NE(PodShape(renamed, ""), base);
  auto ported = p;
  ported.add_port_mappings()->set_host_port(8080);
  EXPECT_NE(PodShape(ported, ""), base);
  auto host_net = p;
  host_net.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      v1::NODE);
  EXPECT_NE(PodShape(host_net, ""), base);
  EXPECT_NE(PodShape(p, "kata"), base);
  // All these edits are made on one copy, so a single equality covers them; if it fails, it does
  // not tell which edit leaked into the shape.
  auto recycled = p;  // kubelet's own: a new UID, annotations, log directory
  recycled.mutable_metadata()->set_uid("uid-2");
  recycled.mutable_metadata()->set_attempt(1);
  (*recycled.mutable_annotations())["a"] = "2";
  recycled.set_log_directory("/var/log/pods/x");
  EXPECT_EQ(PodShape(recycled, ""), base);
}

}  // namespace
}  // namespace vozava::inbound
