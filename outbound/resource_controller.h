// The Kubernetes API as an upstream source: the objects of one configurable kind whose node
// field names this node, and a deletion request whenever one is deleted or leaves the node.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/call_context.h"
#include "base/error.h"
#include "outbound/kube_client.h"
#include "outbound/resource_informer.h"
#include "outbound/watcher.h"
#include "outbound/watcher_registry.h"
#include "outbound/work_queue.h"

namespace vozava::outbound {

// The six selectors of a node field path, each printed in the Kubernetes selector syntax
// (the empty text selects everything).
struct Selectors {
  std::string field_missing;
  std::string field_empty;
  std::string field_matching;
  std::string label_missing;
  std::string label_empty;
  std::string label_matching;

  bool operator==(const Selectors&) const = default;
};

// getSelectors: for a field path P, "P=<node>" selects the active objects, "metadata.name="
// (nothing) and "P=" the invalid ones; for "metadata.labels.<K>" the label selectors
// "K=<node>", "!K" and "K=". An invalid label key or a node name that is no valid label value
// fails with the Kubernetes validation error (e.g. key: Invalid value: "a b": ...).
[[nodiscard]] Result<Selectors> getSelectors(const std::string& field_node_name,
                                             const std::string& node_name);

// Kubernetes' label rules, each failure a text as the API machinery words it.
std::vector<std::string> IsQualifiedName(std::string_view value);
std::vector<std::string> IsValidLabelValue(std::string_view value);
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);
// A value in a field selector with "\", "," and "=" escaped.
std::string EscapeFieldSelectorValue(std::string_view value);

// getAPIResource finds `kind` among the resources that discovery lists for `api_version`
// ("/v1", "v1" or "group/version"); the first match in the server's order, with the parsed
// group and version.
[[nodiscard]] Result<APIResource> getAPIResource(const KubeClient& client,
                                                 const std::string& api_version,
                                                 const std::string& kind);

// NewResourceClient connects with the kubeconfig again, finds the resource of `kind` and
// binds a resource client to it, its requests bounded by `limits`. Failures: "unable to build
// config", "unable to find api resource" or "unable to create resource client" wrapped around
// the cause.
[[nodiscard]] Result<std::shared_ptr<ResourceClient>> NewResourceClient(
    const std::string& kubeconfig, const std::string& api_version, const std::string& kind,
    const KubeClientLimits& limits = {});

// checkNodeExists reads the Node object `node_name`; any failure comes back as a
// NodeNotFoundError (outbound/node.h) with the failure's text.
[[nodiscard]] Result<void> checkNodeExists(const CallContext& ctx, const KubeClient& client,
                                           const std::string& node_name);

// The pod reference an object stands for: metadata name, namespace and uid.
ObjectMeta ObjectReference(const nlohmann::json& obj);

// Timings of the reconcile worker and the informer, and the bounds of the API client's
// requests; the defaults are the daemon's.
struct ControllerTiming {
  WorkQueueTiming worker;
  InformerTiming informer;
  KubeClientLimits client;
};

class FlexibleController;

// The API server SetUpstreamKubeAPI connected to: its address and its version text.
struct KubeAPIServer {
  std::string address;
  std::string version;
};

// SetUpstreamKubeAPI connects to the Kubernetes API of `kubeconfig`, checks that the node
// exists (a failure is a NodeNotFoundError, outbound/node.h) and registers in `watchers` a
// FlexibleController over the objects of `kind` in `api_version` whose node field
// `field_node_name` names the node. Its informer records in `metrics` unless it is null.
// Every request, from the version check on, is bounded by `limits` (and by `ctx`), so an API
// server that takes the connection and never answers fails the set-up instead of holding it.
[[nodiscard]] Result<KubeAPIServer> SetUpstreamKubeAPI(
    WatcherRegistry& watchers, const CallContext& ctx, const std::string& kubeconfig,
    const std::string& node_name, const std::string& api_version, const std::string& kind,
    const std::string& field_node_name, metrics::Metrics* metrics = nullptr,
    const KubeClientLimits& limits = {});

// NewFlexibleController builds the selectors (their failure returned unchanged), the
// reconcile worker "worker", the resource client ("unable to create resource client" wrapped
// around its failure; it connects on its own from `kubeconfig`) and the informer over every
// namespace under the matching selectors.
[[nodiscard]] Result<std::shared_ptr<FlexibleController>> NewFlexibleController(
    const std::string& kubeconfig, const std::string& node_name, const std::string& api_version,
    const std::string& kind, const std::string& field_node_name, ControllerTiming timing = {});

// Watches the objects of one kind. ListActive and ListInvalid ask the API server directly
// and work before Run; they may be called from any thread. Run is called by one thread at a
// time.
class FlexibleController final : public Watcher {
 public:
  // Watcher:
  std::string_view Type() const override { return "FlexibleController"; }
  // The objects whose node field names this node. Before Run, the answer also becomes the
  // informer's first list, so that Run follows every change after the snapshot the caller
  // (the start-up's clean-up) acted on.
  [[nodiscard]] Result<std::vector<ObjectMeta>> ListActive(const CallContext& ctx) override;
  // The objects without node field (label paths only; field paths select nothing there),
  // followed by those whose node field is empty.
  [[nodiscard]] Result<std::vector<ObjectMeta>> ListInvalid(const CallContext& ctx) override;
  // Runs the informer and, once its first list is stored, the reconcile worker, which puts a
  // reference to each deleted object into `queue`. Returns "deletion queue closed" once the
  // queue is closed ("timed out waiting for cache to sync" when that happens before the
  // first list), and never otherwise.
  [[nodiscard]] Result<void> Run(DeletionQueue& queue) override;

  const Selectors& selectors() const { return selectors_; }
  const ResourceClient& resourceClient() const { return *client_; }
  // The informer's store of the selected objects.
  std::shared_ptr<const ResourceStore> store() const { return store_; }

  // reconcile handles the key of a deleted object: nothing under the key in the store sends
  // a reference to the deletion queue; an object there again is an error, so the worker
  // retries later.
  [[nodiscard]] Result<void> reconcile(const std::string& ns, const std::string& name);

 private:
  FlexibleController(std::shared_ptr<ResourceClient> client, std::string node_name,
                     std::string field_node_name, Selectors selectors)
      : client_(std::move(client)),
        node_name_(std::move(node_name)),
        field_node_name_(std::move(field_node_name)),
        selectors_(std::move(selectors)) {}

  // A deep copy of the object under `key` in the informer's store; nullopt when none.
  [[nodiscard]] Result<std::optional<nlohmann::json>> objCopyFromCache(
      const std::string& key) const;
  // Puts a reference with `name` and `ns` into the deletion queue and waits until it is
  // taken.
  [[nodiscard]] Result<void> deleteObject(const std::string& name, const std::string& ns);
  // A paged list under the selectors; `seed` hands the answer to the informer as its first
  // list (the active selection only).
  [[nodiscard]] Result<std::vector<ObjectMeta>> list(const CallContext& ctx,
                                                     const std::string& field_selector,
                                                     const std::string& label_selector,
                                                     bool seed = false) const;

  friend Result<std::shared_ptr<FlexibleController>> NewFlexibleController(
      const std::string& kubeconfig, const std::string& node_name, const std::string& api_version,
      const std::string& kind, const std::string& field_node_name, ControllerTiming timing);

  std::shared_ptr<ResourceClient> client_;
  std::shared_ptr<ResourceStore> store_;
  std::shared_ptr<ResourceInformer> controller_;
  std::unique_ptr<WorkQueue> worker_;
  const std::string node_name_;
  const std::string field_node_name_;
  const Selectors selectors_;
  std::atomic<DeletionQueue*> delete_ch_ = nullptr;  // set by Run before the worker starts
};

}  // namespace vozava::outbound
