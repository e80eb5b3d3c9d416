// The upstream sources (watchers) whose declarations decide when a pod is deleted for good.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "outbound/watcher.h"

namespace vozava::outbound {

// Sources are added during start-up (one of them possibly by the delayed set-up thread) and
// never removed. Safe from any thread.
class WatcherRegistry {
 public:
  // Told of every watcher added after it was set, once the watcher is registered.
  using Listener = std::function<void(const std::shared_ptr<Watcher>&)>;

  // Registers a source of declarations and tells the listener of it.
  void Add(const std::shared_ptr<Watcher>& watcher);
  // The registered sources, in registration order.
  std::vector<std::shared_ptr<Watcher>> Watchers() const;
  // Sets the listener (the deletion service follows watchers set up late through it).
  void OnAdd(Listener listener);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<Watcher>> watchers_;
  Listener listener_;
};

}  // namespace vozava::outbound
