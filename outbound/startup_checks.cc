// What the start-up checks in the effective runtime before vozava serves kubelet: no two
// objects with one identity, and every container's volumes retained and kept in sync.
#include "outbound/startup_checks.h"

#include <set>

#include <fmt/format.h>

#include "base/labels.h"
#include "cli/log.h"
#include "persistence/mount_manager.h"

namespace vozava::outbound {
namespace {

// Walks the ready sandboxes once and stops at the first repeated identity, so the error names one
// duplicate even if there are more; an empty list passes.
Result<void> checkPodsUnique(RuntimeApi& runtime, const CallContext& ctx) {
  runtime::v1::ListPodSandboxRequest req;
  // The runtime filters by state, so a sandbox that is not ready never reaches the loop and may
  // share its labels with a ready one.
  req.mutable_filter()->mutable_state()->set_state(runtime::v1::SANDBOX_READY);
  auto pods = runtime.ListPodSandbox(ctx, req);
  if (!pods) return Fail(Error::Wrap("transit request unsuccessful", pods.error()));
  std::set<std::string> seen;
  for (const auto& pod : pods->items()) {
    // No object of vozava's lacks its identity: such a one is the runtime's own business.
    if (Label(pod.labels(), kPodName).empty() || Label(pod.labels(), kPodNamespace).empty()) {
      log::StandardLogger()
          .WithField("remoteid", pod.id())
          .Warn("pod sandbox without identity labels is left out of the checks");
      continue;
    }
    // The namespace is part of the key: `a/web` and `b/web` can coexist, while a second `a/web`
    // makes the insert below answer false and fails the check.
    std::string key =
        fmt::format("{}/{}", Label(pod.labels(), kPodNamespace), Label(pod.labels(), kPodName));
    if (!seen.insert(key).second) {
      return Fail(Errorf("found multiple running pods with same naming `{}`", key));
    }
  }
  return {};
}

// Same scheme as checkPodsUnique, but the request carries no filter, so the loop picks the states
// itself.
Result<void> checkContainersUnique(RuntimeApi& runtime, const CallContext& ctx) {
  auto containers = runtime.ListContainers(ctx, {});
  if (!containers) return Fail(Error::Wrap("transit request unsuccessful", containers.error()));
  std::set<std::string> seen;
  for (const auto& c : containers->containers()) {
    // A dead leftover (an exited container next to its replacement) is never re-used: it
    // cannot make a retained container ambiguous.
    if (c.state() != runtime::v1::CONTAINER_CREATED &&
        c.state() != runtime::v1::CONTAINER_RUNNING) {
      continue;
    }
    // Tested after the state, so a dead container without labels is passed over without a warning.
    if (Label(c.labels(), kPodName).empty() || Label(c.labels(), kPodNamespace).empty() ||
        Label(c.labels(), kContainerName).empty()) {
      log::StandardLogger()
          .WithField("remoteid", c.id())
          .Warn("container without identity labels is left out of the checks");
      continue;
    }
    // With all three parts in the key, containers `app` and `proxy` of one pod differ
    // (`ns/web/app`, `ns/web/proxy`); only a second live `ns/web/app` is refused.
    std::string key = fmt::format("{}/{}/{}", Label(c.labels(), kPodNamespace),
                                  Label(c.labels(), kPodName), Label(c.labels(), kContainerName));
    if (!seen.insert(key).second) {
      return Fail(Errorf("found multiple running containers with same naming `{}`", key));
    }
  }
  return {};
}

}  // namespace

Result<void> StartupChecks::CheckConsistency() const {
  VZ_CHECK(checkPodsUnique(connection_.Runtime(), connection_.StartupContext()));
  return checkContainersUnique(connection_.Runtime(), connection_.StartupContext());
}

// Goes through all containers, whatever their state, and collects failures instead of stopping at
// the first, so one start-up attempt reports every container affected.
Result<void> StartupChecks::ensureContainerMountsRetained() const {
  auto containers = connection_.Runtime().ListContainers(connection_.StartupContext(), {});
  if (!containers) return Fail(Error::Wrap("transit request unsuccessful", containers.error()));

  std::vector<std::optional<Error>> failures;
  for (const auto& c : containers->containers()) {
    // The list answer carries no mounts, so each container costs one further status call; any
    // error from it, NotFound included, counts as a failure.
    runtime::v1::ContainerStatusRequest req;
    req.set_container_id(c.id());
    auto status = connection_.Runtime().ContainerStatus(connection_.StartupContext(), req);
    if (!status) {
      failures.emplace_back(Error::Wrap("transit request unsuccessful", status.error()));
      continue;
    }
    const auto& mounts = status->status().mounts();
    if (auto checked = mounter_->CheckContainerMountsRetained(mounts, status->status().id());
        !checked) {
      failures.emplace_back(Error::Wrap("check failed", checked.error()));
      continue;
    }
    // Reached only once the check above has passed: synchronisation is not re-established for a
    // container that failed it.
    if (auto ensured = mounter_->EnsurePod(mounts); !ensured) {
      failures.emplace_back(Error::Wrap("ensure failed", ensured.error()));
    }
  }
  std::optional<Error> combined = Error::Combine(failures);
  if (!combined) return {};
  // Only engaged errors are ever put into `failures`, which makes the dereference valid; each gets
  // its own log entry, while the caller receives the combined error.
  for (const auto& f : failures) {
    log::StandardLogger()
        .WithField("error", *f)
        .Error("some mounts for containers are not retained");
  }
  return Fail(Error::Wrap("some mounts for containers are not retained", *combined));
}

}  // namespace vozava::outbound
