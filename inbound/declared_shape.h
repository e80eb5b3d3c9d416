// The declared shape of a container: a digest of what in kubelet's ContainerConfig decides the
// process, so that a change the user declared (a new image, command, environment or volume)
// replaces a retained container while kubelet's own repetitions of the same spec re-use it.
#pragma once

#include <string>
#include <string_view>

#include "runtime/v1/api.pb.h"

namespace vozava::inbound {

// The annotation that carries the declared shape on the remote container vozava creates and
// on its record.
inline constexpr std::string_view kShapeAnnotation = "cri-vozava-shape";

// The hex SHA-256 of the parts of `config` that decide the process, as kubelet sends them
// (before vozava points mounts at its copies):
//   in:  image (the image the user named, else the one kubelet resolved), command, args,
//        working dir, environment, mounts (by container path and volume: a host path below
//        `kubelet_root`/pods/<uid>/ counts without the pod's UID, and a termination-log file
//        without its per-attempt name), devices, stdin, stdin_once, tty, the Linux security
//        context (without the IDs of the namespaces it joins, which kubelet chooses anew),
//        CDI devices, the stop signal;
//   out: metadata (attempt), log path, labels, annotations (kubelet's own hash among them),
//        resources (resized in place).
std::string ContainerShape(const runtime::v1::ContainerConfig& config,
                           std::string_view kubelet_root);

// The same for a pod sandbox: what needs a new sandbox when it changes (hostname, DNS, port
// mappings, the namespace modes, sysctls, the runtime handler). Labels, annotations, log
// directory, cgroup parent and resources are left out.
std::string PodShape(const runtime::v1::PodSandboxConfig& config, std::string_view runtime_handler);

// A mount's host path with the parts kubelet chooses per pod or per attempt left out.
std::string MountShapePath(std::string_view host_path, std::string_view kubelet_root);

}  // namespace vozava::inbound
