// The annotation that tells the effective runtime which existing object a create call
// updates, the records' time stamps and the keys that serialise work on one identity (the
// identity labels themselves are in base/labels.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/labels.h"

namespace vozava::inbound {

inline constexpr std::string_view kUpdateAnnotation = "cri-vozava-update";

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

}  // namespace vozava::inbound
