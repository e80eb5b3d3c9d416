// The registry of upstream sources.
#include "outbound/watcher_registry.h"

namespace vozava::outbound {

void WatcherRegistry::Add(const std::shared_ptr<Watcher>& watcher) {
  Listener listener;
  {
    std::lock_guard lock(mu_);
    watchers_.push_back(watcher);
    listener = listener_;
  }
  // A watcher set up late (by the delayed set-up) is followed from now on as well.
  if (listener) listener(watcher);
}

std::vector<std::shared_ptr<Watcher>> WatcherRegistry::Watchers() const {
  std::lock_guard lock(mu_);
  return watchers_;
}

void WatcherRegistry::OnAdd(Listener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace vozava::outbound
