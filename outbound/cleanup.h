// The garbage clean-up: pod sandboxes of the effective runtime that no upstream declaration
// asks for are deleted, with their retained volume copies; and the deletion of one pod that
// the clean-up and the deletion service share.
#pragma once

#include <string>

#include "base/cri_api.h"
#include "base/error.h"
#include "outbound/watcher.h"
#include "outbound/watcher_registry.h"

namespace vozava::persistence {
class MountManager;
}

namespace vozava::outbound {

// Holds no state of its own: safe from any thread. Nothing it is given is owned.
class GarbageCleanup {
 public:
  GarbageCleanup(RuntimeApi& runtime, persistence::MountManager* mounter,
                 const WatcherRegistry& watchers)
      : runtime_(runtime), mounter_(mounter), watchers_(watchers) {}

  // CleanupGarbage compares the watchers' declarations with the pod sandboxes of the
  // effective runtime once and deletes every sandbox that no active declaration matches.
  // With no watcher registered there is nothing to compare with: it deletes nothing.
  [[nodiscard]] Result<void> CleanupGarbage(const CallContext& ctx) const;

  // DeletePod removes the one pod sandbox of the effective runtime whose labels name `ref`,
  // and then its retained volume copies. Returns the removed sandbox's ID, or an empty ID
  // when no sandbox has those labels.
  [[nodiscard]] Result<std::string> DeletePod(const ObjectMeta& ref) const;

  // DeleteUndeclaredPod is DeletePod for a queued deletion, which may have waited (a retry
  // after a failure): a pod that a watcher declares again by now (re-created with the same name
  // and namespace) is left alone and reported done with an empty ID.
  [[nodiscard]] Result<std::string> DeleteUndeclaredPod(const ObjectMeta& ref) const;

 private:
  RuntimeApi& runtime_;
  persistence::MountManager* const mounter_;
  const WatcherRegistry& watchers_;
};

}  // namespace vozava::outbound
