// The node the fuzzed daemon serves, all inside one temp tree the harness owns:
//
//   <tree>/node/                 the daemon's state dir (store/ and mounts/ are its own)
//   <tree>/node/kubelet/         kubelet's root: pods' volumes as kubelet lays them out, plus
//                                entries a container could plant in an emptyDir (links out to
//                                the canary, a fifo, a subdirectory), and one emptyDir that
//                                changes during the run (VolumeWriter)
//   <tree>/node/kubelet-canary/  a sibling whose path starts with the text of kubelet's root
//   <tree>/canary/               files no call may touch, and whose content no copy may hold
//   <tree>/runtime/              the test runtime's socket
//
// and the requests a kubelet sends for the node's pods.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/v1/api.pb.h"
#include "test/fuzz/fuzz_rng.h"

namespace vozava::testing {

// The content of every canary file: found in a copy, it shows a host file leaked into a
// container's mounts.
inline constexpr std::string_view kCanaryMarker = "VOZAVA-FUZZ-CANARY-5e1f0c93d2a7b4";

struct FuzzVolume {
  std::string host_path;
  std::string container_path;
  // Holds what a container could plant (links out of kubelet's root, a fifo, a subdirectory):
  // its copy fails, and with it the container's create.
  bool hostile = false;
};

struct FuzzPod {
  std::string name;
  std::string ns;
  std::string uid;
  std::vector<FuzzVolume> volumes = {};
};

class FuzzNode {
 public:
  // Lays the node out below `tree` (which exists and is empty).
  explicit FuzzNode(const std::filesystem::path& tree);

  const std::filesystem::path& tree() const { return tree_; }
  std::filesystem::path state_dir() const { return tree_ / "node"; }
  std::filesystem::path kubelet_root() const { return tree_ / "node" / "kubelet"; }
  std::filesystem::path canary() const { return tree_ / "canary"; }
  std::filesystem::path runtime_dir() const { return tree_ / "runtime"; }
  const std::vector<FuzzPod>& pods() const { return pods_; }
  const std::vector<std::string>& container_names() const { return container_names_; }

  // Host paths worth aiming at: every volume, ways out of kubelet's root into the canary,
  // /proc paths, the daemon's own directories, relative paths (which resolve against
  // `daemon_cwd`, the daemon's working directory).
  std::vector<std::string> HostilePaths(const std::filesystem::path& daemon_cwd) const;
  // Pod, namespace and container names, the node's own and ones that would leave a directory.
  std::vector<std::string> Names() const;
  // The volume the first pod's containers write to during the run (VolumeWriter), and its path
  // relative to the tree.
  std::filesystem::path written_volume() const;
  std::string written_volume_in_tree() const;

 private:
  std::filesystem::path tree_;
  std::vector<FuzzPod> pods_;
  std::vector<std::string> container_names_;
};

// What a pod's containers do to the emptyDir volume they share, while the daemon copies and
// follows it: files written, replaced and removed, and entries swapped for links out of kubelet's
// root (to the canary, to /proc), fifos and directories. Seeded. Not thread-safe: one thread,
// its owner's, calls Step.
class VolumeWriter {
 public:
  VolumeWriter(const FuzzNode& node, uint64_t seed);
  // Makes one change.
  void Step();
  uint64_t steps() const { return steps_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path canary_;
  FuzzRng rng_;
  uint64_t steps_ = 0;
};

// RunPodSandbox for `pod`, as kubelet sends it.
runtime::v1::RunPodSandboxRequest KubeletRunPod(const FuzzNode& node, const FuzzPod& pod);

// CreateContainer of `container` in `pod` (vozava's ID `pod_id`), as kubelet sends it, with a
// random choice of the pod's volumes mounted (a hostile one now and then).
runtime::v1::CreateContainerRequest KubeletCreateContainer(const FuzzNode& node, const FuzzPod& pod,
                                                           const std::string& pod_id,
                                                           const std::string& container,
                                                           FuzzRng& rng);

}  // namespace vozava::testing
