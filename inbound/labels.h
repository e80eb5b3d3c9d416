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
// A pod annotation, "true" or "false": whether kubelet's stop and remove calls leave the pod's
// remote objects running (retained) or also reach the effective runtime. Absent: the node's
// default (retain-default).
inline constexpr std::string_view kRetainAnnotation = "cri-vozava-retain";

// The record clock and the identity keys live in base/labels.h, shared with the runtime
// follower.
using vozava::ContainerIdentity;
using vozava::NowNanos;
using vozava::PodIdentity;

}  // namespace vozava::inbound
