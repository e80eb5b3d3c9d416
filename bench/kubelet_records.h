// Container records as kubelet's calls leave them (identity labels, kubelet's annotations, two
// volume mounts, a log path), for the benchmarks that fill a store with realistic records.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "persistence/mount_manager.h"
#include "persistence/records.h"

namespace vozava::bench {

inline constexpr int kContainersPerPod = 4;

inline std::string ContainerRecordID(int i) {
  return fmt::format("{:016x}", 0xb00000000000000ULL + i);
}
inline std::string PodRecordID(int pod) {
  return fmt::format("{:016x}", 0xa00000000000000ULL + pod);
}

// Container `i` (of pod i / kContainersPerPod) in `state`; an exited one has its finish time,
// others Go's zero time, as kubelet's records hold it.
inline persistence::StoreContainer KubeletContainerRecord(int i,
                                                          runtime::v1::ContainerState state) {
  const int pod = i / kContainersPerPod;
  const std::string pod_name = fmt::format("pod-{:05}", pod);
  const std::string name = fmt::format("container-{}", i % kContainersPerPod);
  persistence::StoreContainer r;
  r.PodSandboxID = PodRecordID(pod);
  auto& s = r.status;
  s.set_id(ContainerRecordID(i));
  s.mutable_metadata()->set_name(name);
  s.set_state(state);
  s.set_created_at(1767225600000000000LL + i);
  s.set_started_at(1767225601000000000LL + i);
  s.set_finished_at(state == runtime::v1::CONTAINER_EXITED ? 1767225602000000000LL + i
                                                           : -6795364578871345152LL);
  s.mutable_image()->set_image("registry.example/team/app:1.2." + std::to_string(i % 7));
  s.set_image_ref("sha256:" + std::string(64, static_cast<char>('a' + i % 6)));
  auto& labels = *s.mutable_labels();
  labels["io.kubernetes.container.name"] = name;
  labels["io.kubernetes.pod.name"] = pod_name;
  labels["io.kubernetes.pod.namespace"] = "production";
  labels["io.kubernetes.pod.uid"] = fmt::format("0b8f{:05}-1c2d-4e5f-8a9b-0c1d2e3f4a5b", pod);
  auto& annotations = *s.mutable_annotations();
  annotations["io.kubernetes.container.hash"] = "5f3c2a1b";
  annotations["io.kubernetes.container.restartCount"] = "0";
  annotations["io.kubernetes.container.terminationMessagePath"] = "/dev/termination-log";
  annotations["io.kubernetes.container.terminationMessagePolicy"] = "File";
  annotations["io.kubernetes.pod.terminationGracePeriod"] = "30";
  for (const char* path : {"/etc/config", "/var/run/secrets/kubernetes.io/serviceaccount"}) {
    auto* m = s.add_mounts();
    m->set_container_path(path);
    m->set_host_path(fmt::format("/var/lib/vozava/mounts/{}_production_{}/{}", pod_name, name,
                                 persistence::SanitizeContainerPath(path)));
    m->set_readonly(true);
  }
  s.set_log_path(fmt::format("/var/log/pods/production_{}/{}/0.log", pod_name, name));
  return r;
}

}  // namespace vozava::bench
