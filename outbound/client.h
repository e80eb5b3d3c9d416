// The daemon's connection to the effective runtime: two channels (runtime and image
// service), created once at start-up and shared by every task until the process ends, with
// the upstream sources (watchers) whose declarations decide when a pod is deleted for good.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "outbound/deletion_service.h"
#include "outbound/runtime_client.h"
#include "outbound/watcher.h"

namespace vozava::persistence {
class MountManager;
}

namespace vozava::outbound {

class DeletionQueue;

struct Client {
  // Calls to the remote runtime service.
  std::unique_ptr<RuntimeApi> RuntimeClient;
  // Calls to the remote image service; never wrapped.
  std::unique_ptr<ImageApi> ImageClient;
  // The streaming list calls of both services; they only read, so they are never wrapped.
  std::unique_ptr<RuntimeStreamApi> RuntimeStreams;
  std::unique_ptr<ImageStreamApi> ImageStreams;
  // The runtime service's channel, for the container event stream (which changes nothing,
  // so it needs no dry-run wrapper).
  std::shared_ptr<grpc::Channel> RuntimeChannel;
  // Shared with the shim server; not owned.
  persistence::MountManager* mounter = nullptr;
  // Where the deletion service and the watchers record; null: nowhere. Not owned.
  metrics::Metrics* metrics = nullptr;
  // The runtime endpoint as configured, and `remote-timeout`: the bound of every call that
  // start-up makes (StartupContext); zero means none.
  std::string runtime_endpoint;
  std::chrono::nanoseconds timeout{0};

  // The context of a call made during start-up: it ends `timeout` from now.
  CallContext StartupContext() const;

  // How long the deletion service waits before it runs a watcher whose Run returned again,
  // and before it queues a failed deletion again.
  std::chrono::nanoseconds watcher_restart_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds deletion_retry_delay = std::chrono::seconds(60);

  // EnsureUp asks Version and Status and fails with "type %v is not ready: %s: %s" naming
  // the last runtime condition that is absent or false. Returns (name, version). A call that
  // fails or finds no answer within `timeout` fails with
  // "effective runtime <endpoint>: <cause>".
  [[nodiscard]] Result<std::pair<std::string, std::string>> EnsureUp();

  // ---- Start-up reconciliation (reconcile.cc) ----

  // CheckConsistency fails when the effective runtime holds two ready pod sandboxes with
  // the same namespace and name labels, or two created or running containers with the same
  // namespace, pod and container labels: vozava could not tell them apart. Dead leftovers
  // are never re-used, so they do not count.
  [[nodiscard]] Result<void> CheckConsistency();
  // ensureContainerMountsRetained checks that every container of the effective runtime
  // mounts only retained copies and re-establishes their synchronisation; the failures of
  // all containers are gathered into "some mounts for containers are not retained".
  [[nodiscard]] Result<void> ensureContainerMountsRetained();

  // ---- Upstream sources and pod deletion (cleanup.cc, deletion_service.cc) ----

  // Registers a source of declarations; sources are appended during start-up (one of them
  // possibly by the delayed set-up thread) and never removed.
  void AddWatcher(const std::shared_ptr<Watcher>& watcher);
  // The registered sources, in registration order.
  std::vector<std::shared_ptr<Watcher>> Watchers() const;

  // SetUpstreamKubeManifests registers a ManifestSource over the static manifest folder
  // `dir` (manifest.cc); a creation failure is returned unchanged and nothing registered.
  [[nodiscard]] Result<void> SetUpstreamKubeManifests(const std::string& dir,
                                                      const std::string& node_name);
  // SetUpstreamKubeAPI connects to the Kubernetes API of `kubeconfig`, checks that the node
  // exists (a failure is a NodeNotFoundError, outbound/node.h) and registers a
  // FlexibleController over the objects of `kind` in `api_version` whose node field
  // `field_node_name` names the node (resource_controller.cc). Returns the API server's
  // address and its version text.
  struct KubeAPIServer {
    std::string address;
    std::string version;
  };
  [[nodiscard]] Result<KubeAPIServer> SetUpstreamKubeAPI(
      const CallContext& ctx, const std::string& kubeconfig, const std::string& node_name,
      const std::string& api_version, const std::string& kind, const std::string& field_node_name);

  // CleanupGarbage compares the watchers' declarations with the pod sandboxes of the
  // effective runtime once and deletes every sandbox that no active declaration matches.
  // With no watcher registered there is nothing to compare with: it deletes nothing.
  [[nodiscard]] Result<void> CleanupGarbage(const CallContext& ctx);

  // Start runs the deletion service (outbound/deletion_service.h) over the registered
  // watchers in the calling thread: one runner thread per watcher (their Run restarted after
  // watcher_restart_delay whenever it returns), also for watchers registered while it runs,
  // and the consumer of the deletion queue here. Returns only after StopDeletions.
  void Start();
  // Closes the running deletion service's queue; Start then ends its threads and returns.
  // The daemon never stops it; tests do.
  void StopDeletions();
  // The deletions waiting to be taken by the running deletion service (0 when it is not
  // running). Safe from any thread.
  size_t DeletionQueueDepth();

  // deleteFn removes the one pod sandbox of the effective runtime whose labels name `ref`,
  // and then its retained volume copies. Returns the removed sandbox's ID, or an empty ID
  // when no sandbox has those labels.
  [[nodiscard]] Result<std::string> deleteFn(const ObjectMeta& ref);

 private:
  mutable std::mutex watchers_mu_;  // guards watchers_
  std::vector<std::shared_ptr<Watcher>> watchers_;
  // Owns the service's threads; deletes through deleteFn. Last, so that its Stop (on
  // destruction) ends the threads before the fields they use go.
  DeletionService deletions_{[this](const ObjectMeta& ref) { return deleteFn(ref); }};
};

// True for an effective runtime, named by its Version answer's runtime name, that is known to
// ignore the annotation "cri-vozava-update" (containerd, CRI-O): a create call that carries it
// makes a second object instead of updating the first.
bool IgnoresUpdateAnnotation(std::string_view runtime_name);

// The largest message vozava accepts from the effective runtime, as kubelet does.
inline constexpr int kMaxReceiveMessageSize = 16 * 1024 * 1024;

// NewClient opens (lazily) one channel per endpoint; failures read
// "setup connection unsuccessful: <cause>". `timeout` bounds the calls start-up makes
// (EnsureUp, the start-up reconciliation), so a runtime that accepts connections and never
// answers ends start-up with an error instead of blocking it.
// In dry-run mode the runtime service client refuses every changing call
// (RuntimeServiceClientDry) and, when `dry_log_file_path` is set, the refusals are also
// written to that file. The runtime and image calls, and the deletion service, are recorded in
// `metrics` unless it is null.
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient(
    const std::string& runtime_endpoint, const std::string& image_endpoint,
    std::chrono::nanoseconds timeout, persistence::MountManager* mounter, bool dry_run = false,
    const std::string& dry_log_file_path = {}, metrics::Metrics* metrics = nullptr);

// A channel to a resolved unix socket address with vozava's dial options (plaintext,
// 16 MiB receive limit); it connects on first use.
std::shared_ptr<grpc::Channel> NewUnixChannel(const std::string& address);

}  // namespace vozava::outbound
