// The pod sandbox and container configs kubelet sends for a pod on the node's network, with
// the identity labels it sets, for tests against a real containerd.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "runtime/v1/api.pb.h"
#include "test/support/containerd_fixture.h"

namespace vozava::testing {

inline runtime::v1::PodSandboxConfig NodePodConfig(const Containerd& containerd,
                                                   const std::string& name, const std::string& uid,
                                                   const std::string& ns = "default") {
  runtime::v1::PodSandboxConfig pod;
  pod.mutable_metadata()->set_name(name);
  pod.mutable_metadata()->set_namespace_(ns);
  pod.mutable_metadata()->set_uid(uid);
  (*pod.mutable_labels())["io.kubernetes.pod.name"] = name;
  (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = ns;
  (*pod.mutable_labels())["io.kubernetes.pod.uid"] = uid;
  pod.set_log_directory((containerd.dir() / "pod-logs" / uid).string());
  pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      runtime::v1::NODE);
  return pod;
}

// kubelet's CreateContainer of the test app as container `name` (attempt `attempt`).
inline runtime::v1::CreateContainerRequest AppContainerRequest(
    const std::string& pod_id, const runtime::v1::PodSandboxConfig& pod, const std::string& name,
    uint32_t attempt) {
  runtime::v1::CreateContainerRequest req;
  req.set_pod_sandbox_id(pod_id);
  *req.mutable_sandbox_config() = pod;
  auto& c = *req.mutable_config();
  c.mutable_metadata()->set_name(name);
  c.mutable_metadata()->set_attempt(attempt);
  c.mutable_image()->set_image(Containerd::kAppImage);
  c.set_log_path(fmt::format("{}/{}.log", name, attempt));
  *c.mutable_labels() = pod.labels();
  (*c.mutable_labels())["io.kubernetes.container.name"] = name;
  return req;
}

}  // namespace vozava::testing
