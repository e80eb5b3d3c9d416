// How vozava's runtime service treats existing remote objects: updates, retention, and where it
// counts replacements.
#pragma once

#include <cstdint>

namespace vozava::metrics {
class Metrics;
}

namespace vozava::inbound {

struct RuntimeServiceConf {
  // Re-use an existing remote pod sandbox or container unchanged instead of updating it.
  bool DisableUpdate = false;
  // Whether a pod without the retain annotation is retained (kRetainAnnotation).
  bool RetainDefault = true;
  // Where replacements of remote objects whose declared shape changed are counted; none when
  // null.
  metrics::Metrics* metrics = nullptr;
};

// The grace period of a container replaced before kubelet ever stopped it, in seconds.
inline constexpr int64_t kDefaultStopGraceSeconds = 30;

}  // namespace vozava::inbound
