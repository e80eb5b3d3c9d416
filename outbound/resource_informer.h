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
#include "outbound/backoff.h"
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

// How the informer waits after failures, how long it asks a watch to last and when it gives
// a watch up as stalled.
struct InformerTiming {
  // After a failed list or watch, an ERROR event or a watch that ended at once.
  BackoffTiming backoff;
  std::chrono::seconds min_watch_timeout = std::chrono::minutes(5);  // up to twice that
  // A watch stream that carries no byte for this long, or stays open this long past the time
  // asked for, is ended and watched again from its version. The API server sends bookmarks
  // about once a minute to a watch that asks for them, so a live stream is never this quiet.
  std::chrono::seconds stall_limit = std::chrono::minutes(2);
  // Where the informer records its connection state, events and lists again as the source
  // `metrics_type`; null: nowhere. Not owned.
  metrics::Metrics* metrics = nullptr;
  std::string_view metrics_type = "FlexibleController";
};

// Lists the selected objects into its store (every page), then watches for changes from the
// listed resource version with bookmarks, watching again when a watch ends and listing again
// after an ERROR event or when the server has forgotten the version (410 Gone, as an answer or
// as an ERROR event: one path). Failed lists and watches, ERROR events and watches that end
// at once wait an exponential back-off with jitter first. Additions and updates only change the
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
  // Takes `list` (an answer of the informer's own list request, as the start-up's clean-up
  // made it) as the first list, so that Run watches from its resource version and misses no
  // change after it. Ignored once Run has listed.
  void Seed(const nlohmann::json& list);
  // True once the first complete list has been stored.
  bool HasSynced() const;
  // Waits until HasSynced; false when `stop` stopped first.
  bool WaitForCacheSync(std::stop_token stop);

 private:
  // Lists and stores the result; the list's resource version.
  [[nodiscard]] Result<std::string> listAndReplace(std::stop_token stop);
  // Stores the items of a list answer and reports what it lacks; its resource version.
  std::string replace(const nlohmann::json& list);
  enum class WatchEnd { Again, AgainLater, Relist };
  // Watches from `version` until the watch ends; what to do next.
  WatchEnd watch(std::string& version, std::stop_token stop);

  const std::shared_ptr<const ResourceClient> client_;
  const ListOptions options_;
  const DeleteHandler on_delete_;
  const InformerTiming timing_;
  const std::shared_ptr<ResourceStore> store_;

  mutable std::mutex sync_mu_;  // guards synced_ and seed_
  std::condition_variable_any synced_changed_;
  bool synced_ = false;
  std::optional<nlohmann::json> seed_;
};

// The informer over every namespace whose requests carry the field and label selectors of
// `options`; `on_delete` is called in the informer's thread.
std::shared_ptr<ResourceInformer> NewResourceInformerFilteredDeletionOnly(
    std::shared_ptr<const ResourceClient> client, ListOptions options,
    ResourceInformer::DeleteHandler on_delete, InformerTiming timing = {});

}  // namespace vozava::outbound
