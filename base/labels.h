// The Kubernetes labels that kubelet puts on every pod sandbox and container, which identify
// them on both sides of the shim, and how a label is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vozava {

inline constexpr std::string_view kPodName = "io.kubernetes.pod.name";
inline constexpr std::string_view kPodNamespace = "io.kubernetes.pod.namespace";
inline constexpr std::string_view kPodUID = "io.kubernetes.pod.uid";
inline constexpr std::string_view kContainerName = "io.kubernetes.container.name";

// The value of a label (or annotation) in a protobuf or standard map; a missing one counts as
// the empty text.
template <class LabelMap>
std::string Label(const LabelMap& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

// The time stamps of records: nanoseconds since the Unix epoch.
inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keys for serialising work on one identity; NUL cannot occur in label values.
inline std::string PodIdentity(std::string_view name, std::string_view ns) {
  return std::string(name) + '\0' + std::string(ns);
}
inline std::string ContainerIdentity(std::string_view pod, std::string_view ns,
                                     std::string_view container) {
  return PodIdentity(pod, ns) + '\0' + std::string(container);
}

}  // namespace vozava
