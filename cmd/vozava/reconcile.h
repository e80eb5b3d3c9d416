// The start-up reconciliation between connecting to the effective runtime and serving
// kubelet: the pods folder test, the watcher set-up with its tolerance on a fresh node, and
// the delayed set-up that finishes it once the node is known.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vozava::metrics {
class Metrics;
}

namespace vozava::outbound {
class GarbageCleanup;
class WatcherRegistry;
}  // namespace vozava::outbound

namespace vozava::cmd {

// True when the folder is missing or has no entry. Other failures to open or read it are
// returned.
[[nodiscard]] Result<bool> IsEmptyOrMissing(const std::string& dir);

// One watcher set-up: registers its watcher in `watchers` for the node, or fails.
using WatcherSetup =
    std::function<Result<void>(outbound::WatcherRegistry& watchers, const std::string& node_name)>;

// The static manifest folder's set-up; logs "watching manifest folder" when it succeeds. The
// watcher records in `metrics` unless it is null.
WatcherSetup enableManifestWatcher(std::string dir, metrics::Metrics* metrics = nullptr);
// The Kubernetes API set-up; logs "connected to the kubernetes API" when it succeeds. The
// watcher records in `metrics` unless it is null.
WatcherSetup enableKubeAPIWatcher(std::string kubeconfig, std::string api_version, std::string kind,
                                  std::string field_node_name, metrics::Metrics* metrics = nullptr);

// Attempts the set-ups from the last to the first and returns those still pending. A
// failure is tolerated (logged, the set-up stays pending) only when the pods folder was
// empty or missing and the failure is a NodeNotFoundError itself; any other failure ends the
// attempt with "was <pods_dir> empty? <true|false>: <cause>".
[[nodiscard]] Result<std::vector<WatcherSetup>> setupWatchers(outbound::WatcherRegistry& watchers,
                                                              const std::string& node_name,
                                                              std::vector<WatcherSetup> setups,
                                                              const std::string& pods_dir,
                                                              bool pods_empty);

// The delayed set-up task: every `tick` it attempts the pending set-ups again, tolerating
// every failure; once none is pending it runs the garbage clean-up (a failure ends the
// process) and returns. Returns early when `stop` is requested.
void delayedWatcherSetupAndCleanup(outbound::WatcherRegistry& watchers,
                                   const outbound::GarbageCleanup& cleanup,
                                   const std::string& node_name, std::vector<WatcherSetup> pending,
                                   std::chrono::nanoseconds tick, std::stop_token stop);

}  // namespace vozava::cmd
