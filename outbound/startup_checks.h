// What the start-up checks in the effective runtime before vozava serves kubelet: no two
// objects with one identity, and every container's volumes retained and kept in sync.
#pragma once

#include "base/error.h"
#include "outbound/connection.h"

namespace vozava::persistence {
class MountManager;
}

namespace vozava::outbound {

// Every call is bounded by the connection's start-up timeout. Neither the connection nor the
// mount manager (shared with the shim server) is owned.
class StartupChecks {
 public:
  StartupChecks(const RuntimeConnection& connection, persistence::MountManager* mounter)
      : connection_(connection), mounter_(mounter) {}

  // CheckConsistency fails when the effective runtime holds two ready pod sandboxes with
  // the same namespace and name labels, or two created or running containers with the same
  // namespace, pod and container labels: vozava could not tell them apart. Dead leftovers
  // are never re-used, so they do not count.
  [[nodiscard]] Result<void> CheckConsistency() const;
  // ensureContainerMountsRetained checks that every container of the effective runtime
  // mounts only retained copies and re-establishes their synchronisation; the failures of
  // all containers are gathered into "some mounts for containers are not retained".
  [[nodiscard]] Result<void> ensureContainerMountsRetained() const;

 private:
  const RuntimeConnection& connection_;
  persistence::MountManager* const mounter_;
};

}  // namespace vozava::outbound
