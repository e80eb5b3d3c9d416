// The informer's list-and-watch loop and its store.
//
//   list ──ok──> watch from version ──ended──> watch again
//    ^  └─fail─┐        │ failed / 410 Gone
//    └── wait <┘<───────┘
#include "outbound/resource_informer.h"

#include <random>

#include <fmt/format.h>

#include "base/metrics.h"
#include "cli/log.h"

namespace vozava::outbound {
namespace {

using Json = nlohmann::json;

// Waits `delay`; false when `stop` stopped meanwhile.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds delay) {
  // Nothing ever notifies this condition variable, and the predicate is always false, so a
  // spurious wake-up goes back to waiting. The wait ends only when the delay runs out or the stop
  // token fires.
  std::mutex mu;
  std::condition_variable_any never;
  std::unique_lock lock(mu);
  never.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

std::string ResourceVersion(const Json& obj) {
  return NestedString(obj, {"metadata", "resourceVersion"});
}

}  // namespace

// Walks one object level per step and gives up with an empty string at the first step that is
// missing or whose parent is no object, so callers need no checks of their own on partial objects.
std::string NestedString(const Json& obj, std::initializer_list<const char*> path) {
  const Json* at = &obj;
  for (const char* step : path) {
    if (!at->is_object()) return {};
    auto it = at->find(step);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

std::string ObjectKey(const Json& obj) {
  const std::string ns = NestedString(obj, {"metadata", "namespace"});
  const std::string name = NestedString(obj, {"metadata", "name"});
  return ns.empty() ? name : ns + "/" + name;
}

Result<std::optional<Json>> ResourceStore::GetByKey(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  // A missing key is a success holding an empty optional, not an error.
  if (it == items_.end()) return std::optional<Json>();
  return std::optional<Json>(it->second);
}

std::vector<std::string> ResourceStore::ListKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : items_) keys.push_back(k);
  return keys;
}

void ResourceStore::Set(const std::string& key, Json obj) {
  std::lock_guard lock(mu_);
  items_[key] = std::move(obj);
}

std::optional<Json> ResourceStore::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  // The state is moved out before the erase, which destroys the entry it lives in.
  Json last = std::move(it->second);
  items_.erase(it);
  return last;
}

// Compares old and new content by key under one lock, so no reader sees a half-replaced store.
// With a and b stored and b and c given, it returns the old a and keeps b and c in their new
// state.
std::vector<Json> ResourceStore::Replace(std::map<std::string, Json> items) {
  std::lock_guard lock(mu_);
  std::vector<Json> gone;
  for (auto& [key, obj] : items_) {
    if (!items.contains(key)) gone.push_back(std::move(obj));
  }
  items_ = std::move(items);
  return gone;
}

bool ResourceInformer::HasSynced() const {
  std::lock_guard lock(sync_mu_);
  return synced_;
}

bool ResourceInformer::WaitForCacheSync(std::stop_token stop) {
  std::unique_lock lock(sync_mu_);
  // The result is the predicate's value, so an informer that has synced gives true even when stop
  // was already requested.
  return synced_changed_.wait(lock, stop, [&] { return synced_; });
}

void ResourceInformer::Seed(const Json& list) {
  std::lock_guard lock(sync_mu_);
  // A second seed given before Run takes the first one replaces it.
  if (!synced_) seed_ = list;
}

// Shared by a seeded and a fetched list. The store is filled and the deletions are reported before
// synced_ is set, so whoever waits for the sync finds the list's content in place. The handler
// runs after Replace has released the store's lock and may therefore read the store.
std::string ResourceInformer::replace(const Json& list) {
  std::map<std::string, Json> items;
  if (auto it = list.find("items"); it != list.end() && it->is_array()) {
    for (const auto& obj : *it) items[ObjectKey(obj)] = obj;
  }
  // Objects the new list lacks were deleted while nobody watched: their last known state
  // is all there is.
  for (const Json& last : store_->Replace(std::move(items))) on_delete_(last);
  {
    std::lock_guard lock(sync_mu_);
    synced_ = true;
    // Drops a seed that came in while the first list was under way; a later round would otherwise
    // put that older state back.
    seed_.reset();
  }
  synced_changed_.notify_all();
  return ResourceVersion(list);
}

Result<std::string> ResourceInformer::listAndReplace(std::stop_token stop) {
  ListOptions options = options_;
  options.limit = kListPageSize;
  const Json list = VZ_TRY(client_->List(CallContext::Background(), options, stop));
  return replace(list);
}

// Moves `version` forward with the events it applies, so the caller can pass the same variable
// again to resume where this watch stopped.
ResourceInformer::WatchEnd ResourceInformer::watch(std::string& version, std::stop_token stop) {
  std::random_device seed;
  std::mt19937 random(seed());
  const auto min_timeout = timing_.min_watch_timeout.count();
  ListOptions options = options_;
  options.resource_version = version;
  options.allow_watch_bookmarks = true;
  // Spreads the ends of watches over time: a minimum of 300 seconds gives 300 + (0 to 300), so 300
  // to 600 seconds.
  options.timeout_seconds = min_timeout + static_cast<int64_t>(random() % (min_timeout + 1));

  std::optional<Error> ended_by;  // an ERROR event
  size_t events = 0;
  const auto started = std::chrono::steady_clock::now();
  auto watched = client_->Watch(
      options,
      [&](WatchEvent event) {
        ++events;
        if (timing_.metrics != nullptr) timing_.metrics->WatcherEvent(timing_.metrics_type);
        // Read before the object is moved into the store below, as is the key.
        const std::string rv = ResourceVersion(event.object);
        if (event.type == "ADDED" || event.type == "MODIFIED") {
          const std::string key = ObjectKey(event.object);
          store_->Set(key, std::move(event.object));
        } else if (event.type == "DELETED") {
          // An object the store never had was never selected: nothing to report.
          if (store_->Remove(ObjectKey(event.object))) on_delete_(event.object);
        } else if (event.type == "BOOKMARK") {
          // only the version moves on
        } else if (event.type == "ERROR") {
          ended_by = StatusObjectError(event.object, 500);
          return false;
        } else {
          ended_by = Error(fmt::format("unexpected watch event type {}", event.type));
          return false;
        }
        // Reached only once the event has been applied, so an ERROR or unexpected event leaves the
        // version at the last good one.
        if (!rv.empty()) version = rv;
        return true;
      },
      stop, timing_.stall_limit);
  // Checked before the errors, so that a watch cut short by stopping is not logged or counted as a
  // failure. Run's loop then sees the stop itself.
  if (stop.stop_requested()) return WatchEnd::Again;
  if (!watched) ended_by = watched.error();
  if (ended_by) {
    // 410 Gone, as an answer or as an event: the version is forgotten, only a new list helps.
    if (IsKubeStatus(*ended_by, 410)) {
      log::StandardLogger()
          .WithField("error", *ended_by)
          .Info("watch version expired, listing again");
      return WatchEnd::Relist;
    }
    if (IsWatchStalled(*ended_by)) {
      // Also a stream that was merely quiet for that long; a new watch costs little.
      log::StandardLogger().WithField("error", *ended_by).Info("watch stream stalled");
      return WatchEnd::Again;
    }
    log::StandardLogger().WithField("error", *ended_by).Warn("watch of resources failed");
    if (timing_.metrics != nullptr) timing_.metrics->WatcherConnected(timing_.metrics_type, false);
    // A failed request may be retried from the same version; an ERROR event asks for a list.
    return watched ? WatchEnd::Relist : WatchEnd::AgainLater;
  }
  // A server that ends every watch at once must not make this loop spin.
  if (events == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
    // Less than a second without a single event counts as ending at once; one event, even a
    // bookmark, is enough to watch again without waiting.
    return WatchEnd::AgainLater;
  }
  return WatchEnd::Again;
}

void ResourceInformer::Run(std::stop_token stop) {
  metrics::Metrics* const metrics = timing_.metrics;
  Backoff backoff(timing_.backoff);
  auto wait = [&] { return SleepUnlessStopped(stop, backoff.Next()); };
  for (bool first = true; !stop.stop_requested();) {
    std::optional<Json> seeded;
    {
      std::lock_guard lock(sync_mu_);
      seeded = std::move(seed_);
      // A moved-from optional still holds a value, so without the reset the next round would take
      // an empty seed for a list.
      seed_.reset();
    }
    // A seed serves one round only; every later round asks the server.
    auto listed = seeded ? Result<std::string>(replace(*seeded)) : listAndReplace(stop);
    if (metrics != nullptr) {
      metrics->WatcherConnected(timing_.metrics_type, listed.has_value());
      // The first successful list is not a relist, however many attempts failed before it.
      if (listed && !first) metrics->WatcherRelist(timing_.metrics_type);
    }
    if (listed) first = false;
    if (!listed) {
      if (stop.stop_requested()) return;
      log::StandardLogger().WithField("error", listed.error()).Warn("failed to list resources");
      // The result can be ignored here, since the loop's condition checks for stop.
      wait();
      continue;
    }
    std::string version = *listed;
    while (!stop.stop_requested()) {
      const WatchEnd end = watch(version, stop);
      if (end == WatchEnd::Again) continue;
      if (!wait()) return;
      // AgainLater stays in this loop and, after the wait, watches from the same version; Relist
      // leaves it for a new list.
      if (end == WatchEnd::Relist) break;
    }
  }
}

std::shared_ptr<ResourceInformer> NewResourceInformerFilteredDeletionOnly(
    std::shared_ptr<const ResourceClient> client, ListOptions options,
    ResourceInformer::DeleteHandler on_delete, InformerTiming timing) {
  return std::make_shared<ResourceInformer>(std::move(client), std::move(options),
                                            std::move(on_delete), timing);
}

}  // namespace vozava::outbound
