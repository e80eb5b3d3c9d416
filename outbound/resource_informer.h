// A list-and-watch cache of the objects of one resource that match a selection, which
// reports only deletions: objects removed, or leaving the selection, upstream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "outbound/kube_client.h"

namespace vozava::metrics {
class Metrics;
}

namespace vozava::outbound {

// The key of an object in the store: "namespace/name", or the name alone for an object
// without namespace (cluster-scoped kinds).
std::string ObjectKey(const nlohmann::json& obj);
// A text nested in an object by path ("metadata", "name"); empty when missing or no text.
std::string NestedString(const nlohmann::json& obj, std::initializer_list<const char*> path);

// The informer's store: the last known state of every selected object, by ObjectKey.
// Safe for concurrent use.
class ResourceStore {
 public:
  // The object under `key`, nullopt when none. A copy: the store never hands out its own.
  [[nodiscard]] Result<std::optional<nlohmann::json>> GetByKey(const std::string& key) const;
  std::vector<std::string> ListKeys() const;

  void Set(const std::string& key, nlohmann::json obj);
  // Removes `key`; its last state, if it was there.
  std::optional<nlohmann::json> Remove(const std::string& key);
  // Replaces the whole content; the objects that were there and are not any more.
  std::vector<nlohmann::json> Replace(std::map<std::string, nlohmann::json> items);

 private:
  mutable std::mutex mu_;  // guards items_
  std::map<std::string, nlohmann::json> items_;
};

// How the informer waits after a failed request, and how long it asks a watch to last.
struct InformerTiming {
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(1);
  std::chrono::seconds min_watch_timeout = std::chrono::minutes(5);  // up to twice that
  // Where the informer records its connection state, events and lists again as the source
  // `metrics_type`; null: nowhere. Not owned.
  metrics::Metrics* metrics = nullptr;
  std::string_view metrics_type = "FlexibleController";
};

// Lists the selected objects into its store, then watches for changes from the listed
// resource version, watching again when a watch ends and listing again after a failure or
// when the server has forgotten the version (410 Gone). Additions and updates only change the
// store; a deletion calls the handler with the object's last known state: a DELETED event
// (also sent when an object leaves the selection), or an object that a new list no longer
// has. No periodic resynchronisation.
class ResourceInformer {
 public:
  using DeleteHandler = std::function<void(const nlohmann::json& last_state)>;

  ResourceInformer(std::shared_ptr<const ResourceClient> client, ListOptions options,
                   DeleteHandler on_delete, InformerTiming timing)
      : client_(std::move(client)),
        options_(std::move(options)),
        on_delete_(std::move(on_delete)),
        timing_(timing),
        store_(std::make_shared<ResourceStore>()) {}

  std::shared_ptr<ResourceStore> Store() const { return store_; }

  // Lists and watches in the calling thread until `stop` stops. One thread at a time.
  void Run(std::stop_token stop);
  // True once the first complete list has been stored.
  bool HasSynced() const;
  // Waits until HasSynced; false when `stop` stopped first.
  bool WaitForCacheSync(std::stop_token stop);

 private:
  // Lists and stores the result; the list's resource version.
  [[nodiscard]] Result<std::string> listAndReplace(std::stop_token stop);
  // Watches from `version` until the watch ends; false when the informer must list again.
  bool watch(std::string& version, std::stop_token stop);

  const std::shared_ptr<const ResourceClient> client_;
  const ListOptions options_;
  const DeleteHandler on_delete_;
  const InformerTiming timing_;
  const std::shared_ptr<ResourceStore> store_;

  mutable std::mutex sync_mu_;  // guards synced_
  std::condition_variable_any synced_changed_;
  bool synced_ = false;
};

// The informer over every namespace whose requests carry the field and label selectors of
// `options`; `on_delete` is called in the informer's thread.
std::shared_ptr<ResourceInformer> NewResourceInformerFilteredDeletionOnly(
    std::shared_ptr<const ResourceClient> client, ListOptions options,
    ResourceInformer::DeleteHandler on_delete, InformerTiming timing = {});

}  // namespace vozava::outbound
