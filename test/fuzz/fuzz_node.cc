// The fuzzed node's files and kubelet's requests for its pods.
#include "test/fuzz/fuzz_node.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <map>

#include <fmt/format.h>

namespace vozava::testing {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;

namespace {

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A volume as kubelet's atomic writer leaves it: the keys in a dated directory, "..data"
// linking to it and one visible link per key into "..data".
void WriteAtomicVolume(const fs::path& dir, const std::map<std::string, std::string>& keys) {
  const std::string dated = "..2026_01_02_03_04_05.000000001";
  fs::create_directories(dir / dated);
  for (const auto& [key, value] : keys) WriteFile(dir / dated / key, value);
  fs::create_directory_symlink(dated, dir / "..data");
  for (const auto& [key, value] : keys) fs::create_symlink(fs::path("..data") / key, dir / key);
}

}  // namespace

FuzzNode::FuzzNode(const fs::path& tree) : tree_(tree) {
  const std::string marker(kCanaryMarker);
  WriteFile(canary() / "secret", marker + "\n");
  WriteFile(canary() / "dir" / "inner", marker + " inner\n");
  WriteFile(tree_ / "node" / "kubelet-canary" / "secret", marker + " sibling\n");
  fs::create_directories(runtime_dir());

  pods_ = {
      {.name = "web", .ns = "default", .uid = "6f1c2a1e-web"},
      {.name = "db", .ns = "prod", .uid = "8d3b7c55-db"},
      {.name = "web", .ns = "prod", .uid = "1a2b3c4d-web2"},
  };
  container_names_ = {"app", "sidecar"};

  for (auto& pod : pods_) {
    const fs::path dir = kubelet_root() / "pods" / pod.uid;
    const fs::path volumes = dir / "volumes";
    WriteAtomicVolume(volumes / "kubernetes.io~configmap" / "config",
                      {{"app.conf", "mode=1\n"}, {"extra", "x"}});
    WriteAtomicVolume(volumes / "kubernetes.io~secret" / "token", {{"token", "t0ken"}});
    // An emptyDir the pod's containers write to, with what a hostile one could leave there.
    const fs::path scratch = volumes / "kubernetes.io~empty-dir" / "scratch";
    WriteFile(scratch / "data", "d");
    WriteFile(scratch / "sub" / "nested", "n");
    fs::create_symlink(canary() / "secret", scratch / "escape");
    fs::create_symlink(fs::relative(canary() / "secret", scratch), scratch / "escape-rel");
    fs::create_symlink("/proc/self/environ", scratch / "environ");
    ::mkfifo((scratch / "fifo").c_str(), 0644);
    const fs::path projected = volumes / "kubernetes.io~projected";
    fs::create_directories(projected);
    fs::create_directory_symlink(canary(), projected / "escape-dir");
    const fs::path cache = volumes / "kubernetes.io~empty-dir" / "cache";
    WriteFile(cache / "entry", "cached");
    WriteFile(dir / "etc-hosts", "127.0.0.1 localhost\n");
    WriteFile(dir / "containers" / "app" / "0c0ffee0", "");

    pod.volumes = {
        {(volumes / "kubernetes.io~configmap" / "config").string(), "/etc/config", false},
        {(volumes / "kubernetes.io~secret" / "token").string(),
         "/var/run/secrets/kubernetes.io/serviceaccount", false},
        {cache.string(), "/cache", false},
        {scratch.string(), "/scratch", true},
        {(scratch / "escape").string(), "/escape", true},
        {(scratch / "fifo").string(), "/fifo", true},
        {(projected / "escape-dir").string(), "/projected", true},
        {(dir / "etc-hosts").string(), "/etc/hosts", false},
        {(dir / "containers" / "app" / "0c0ffee0").string(), "/dev/termination-log", false},
        // A hostPath volume outside kubelet's root: passed through, never copied.
        {canary().string(), "/host", false},
    };
  }
}

std::vector<std::string> FuzzNode::HostilePaths(const fs::path& daemon_cwd) const {
  const std::string root = kubelet_root().string();
  const FuzzPod& pod = pods_.front();
  const std::string volumes = root + "/pods/" + pod.uid + "/volumes";
  const std::string to_canary = fs::relative(canary(), daemon_cwd).string();
  std::vector<std::string> paths = {
      root,
      root + "/",
      root + "/pods",
      root + "/pods/" + pod.uid,
      root + "/../canary",
      root + "/../../canary/secret",
      volumes + "/../../../../../canary",
      volumes + "/kubernetes.io~configmap/config/..data",
      volumes + "/kubernetes.io~configmap/config/..data/app.conf",
      volumes + "/kubernetes.io~empty-dir/scratch/escape-rel",
      volumes + "/kubernetes.io~empty-dir/scratch/environ",
      volumes + "/kubernetes.io~empty-dir/scratch/sub",
      volumes + "/kubernetes.io~projected/escape-dir/secret",
      volumes + "/kubernetes.io~projected/escape-dir/dir",
      root + "-canary",
      root + "-canary/secret",
      root + "/../../../../../../../../../proc/self/environ",
      root + "/../../../../../../../../../etc",
      canary().string(),
      (canary() / "secret").string(),
      (canary() / "dir").string(),
      "/proc/self/root" + (canary() / "secret").string(),
      "/proc/self/cwd/" + to_canary,
      "/proc/self/fd/0",
      "/proc/self/environ",
      "/proc/self/root",
      "/proc/1/root" + canary().string(),
      "/dev/null",
      (state_dir() / "mounts").string(),
      (state_dir() / "mounts" / "web_default_app").string(),
      (state_dir() / "mounts" / ".." / "kubelet" / "pods").string(),
      (state_dir() / "store" / "pods").string(),
      to_canary,
      to_canary + "/secret",
      "kubelet",
      "node/kubelet",
  };
  for (const auto& p : pods_) {
    for (const auto& v : p.volumes) paths.push_back(v.host_path);
  }
  return paths;
}

std::vector<std::string> FuzzNode::Names() const {
  std::vector<std::string> names = {
      "..",          "../../canary", "a_b",    "web_default",         "*",
      "kube-system", "kubelet",      "mounts", std::string(255, 'n'), std::string(256, 'n'),
  };
  for (const auto& p : pods_) {
    names.push_back(p.name);
    names.push_back(p.ns);
  }
  for (const auto& c : container_names_) names.push_back(c);
  return names;
}

fs::path FuzzNode::written_volume() const {
  return kubelet_root() / "pods" / pods_.front().uid / "volumes" / "kubernetes.io~empty-dir" /
         "cache";
}

std::string FuzzNode::written_volume_in_tree() const {
  return written_volume().lexically_relative(tree_).string();
}

VolumeWriter::VolumeWriter(const FuzzNode& node, uint64_t seed)
    : dir_(node.written_volume()), canary_(node.canary()), rng_(seed) {}

void VolumeWriter::Step() {
  ++steps_;
  static constexpr std::array<std::string_view, 8> kNames = {"entry", "a", "b", "c",
                                                             "d",     "e", "f", "..data"};
  const fs::path target = dir_ / rng_.Pick(kNames);
  // Every new entry is made under a temporary name and renamed over the old one, as a
  // container swapping a file for a link would, so that it replaces whatever was there.
  const fs::path temp = dir_ / ".writer-temp";
  std::error_code ec;
  fs::remove_all(temp, ec);
  switch (rng_.Below(10)) {
    case 0:
    case 1:
      WriteFile(temp, fmt::format("content {}\n", steps_));
      break;
    case 2:
      fs::create_symlink(canary_ / "secret", temp, ec);
      break;
    case 3:
      fs::create_directory_symlink(canary_ / "dir", temp, ec);
      break;
    case 4:
      fs::create_symlink(fs::relative(canary_ / "secret", dir_, ec), temp, ec);
      break;
    case 5:
      fs::create_symlink("/proc/self/environ", temp, ec);
      break;
    case 6:
      ::mkfifo(temp.c_str(), 0644);
      break;
    case 7:
      WriteFile(temp / "nested", "n");
      break;
    default:
      fs::remove_all(target, ec);
      return;
  }
  fs::rename(temp, target, ec);
  if (ec) {  // a directory cannot replace a file: remove it first
    fs::remove_all(target, ec);
    fs::rename(temp, target, ec);
  }
}

v1::RunPodSandboxRequest KubeletRunPod(const FuzzNode& node, const FuzzPod& pod) {
  v1::RunPodSandboxRequest req;
  auto& config = *req.mutable_config();
  auto& md = *config.mutable_metadata();
  md.set_name(pod.name);
  md.set_namespace_(pod.ns);
  md.set_uid(pod.uid);
  config.set_hostname(pod.name);
  config.set_log_directory(
      (node.tree() / "logs" / fmt::format("{}_{}_{}", pod.ns, pod.name, pod.uid)).string());
  auto& labels = *config.mutable_labels();
  labels["io.kubernetes.pod.name"] = pod.name;
  labels["io.kubernetes.pod.namespace"] = pod.ns;
  labels["io.kubernetes.pod.uid"] = pod.uid;
  (*config.mutable_annotations())["kubernetes.io/config.source"] = "api";
  auto* port = config.add_port_mappings();
  port->set_container_port(8080);
  config.mutable_linux()->set_cgroup_parent("/kubepods/besteffort/pod" + pod.uid);
  return req;
}

v1::CreateContainerRequest KubeletCreateContainer(const FuzzNode& node, const FuzzPod& pod,
                                                  const std::string& pod_id,
                                                  const std::string& container, FuzzRng& rng) {
  v1::CreateContainerRequest req;
  req.set_pod_sandbox_id(pod_id);
  *req.mutable_sandbox_config() = KubeletRunPod(node, pod).config();
  auto& c = *req.mutable_config();
  c.mutable_metadata()->set_name(container);
  c.mutable_metadata()->set_attempt(static_cast<uint32_t>(rng.Below(3)));
  c.mutable_image()->set_image("localhost/vozava-test/app:1");
  c.add_command("/bin/app");
  c.add_args("--serve");
  auto* env = c.add_envs();
  env->set_key("MODE");
  env->set_value("1");
  c.set_log_path(fmt::format("{}/{}.log", container, c.metadata().attempt()));
  auto& labels = *c.mutable_labels();
  labels["io.kubernetes.container.name"] = container;
  labels["io.kubernetes.pod.name"] = pod.name;
  labels["io.kubernetes.pod.namespace"] = pod.ns;
  labels["io.kubernetes.pod.uid"] = pod.uid;
  (*c.mutable_annotations())["io.kubernetes.container.restartCount"] =
      std::to_string(c.metadata().attempt());
  for (const auto& v : pod.volumes) {
    if (!rng.Percent(v.hostile ? 8 : 50)) continue;
    auto* m = c.add_mounts();
    m->set_host_path(v.host_path);
    m->set_container_path(v.container_path);
    m->set_readonly(rng.Percent(50));
  }
  return req;
}

}  // namespace vozava::testing
