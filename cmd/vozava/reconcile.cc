/*
 * Decides whether the pods folder is empty, then runs a list of watcher set-ups, each a closure
 * that can be called again after it fails. The first pass tolerates few failures and returns the
 * set-ups still pending. Those go to the delayed task, which retries them on a fixed tick until
 * none is left and only then cleans up garbage. Both passes share one helper and differ in the
 * predicate that says which errors may wait.
 */
#include "cmd/vozava/reconcile.h"

#include <dirent.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "cli/log.h"
#include "outbound/cleanup.h"
#include "outbound/manifest.h"
#include "outbound/node.h"
#include "outbound/resource_controller.h"
#include "outbound/watcher_registry.h"

namespace vozava::cmd {
namespace {

// Attempts the set-ups from the last to the first. A failure for which `tolerate` holds is
// logged and keeps its set-up pending; any other failure is returned at once.
Result<std::vector<WatcherSetup>> attempt(outbound::WatcherRegistry& watchers,
                                          const std::string& node_name,
                                          std::vector<WatcherSetup> setups,
                                          const std::function<bool(const Error&)>& tolerate) {
  std::vector<WatcherSetup> pending;
  for (auto it = setups.rbegin(); it != setups.rend(); ++it) {
    auto done = (*it)(watchers, node_name);
    if (done) continue;
    // Set-ups that already succeeded in this pass are not undone here, and the pending list is
    // dropped.
    if (!tolerate(done.error())) return Fail(done.error());
    log::StandardLogger()
        .WithField("error", done.error())
        .Warn("setup watcher failed, but allowed to continue");
    // Walking backwards and inserting at the front keeps the original order: of A, B, C with C and
    // A failing, pending becomes [C], then [A, C]. A retry therefore tries C first again.
    pending.insert(pending.begin(), std::move(*it));
  }
  return pending;
}

}  // namespace

Result<bool> IsEmptyOrMissing(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return true;
    return Fail(Error::FromErrno(errno, "open " + dir));
  }
  bool empty = true;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // Saved first because closedir may overwrite errno.
  const int read_errno = errno;
  closedir(d);
  if (empty && read_errno != 0) return Fail(Error::FromErrno(read_errno, "readdirent " + dir));
  return empty;
}

WatcherSetup enableManifestWatcher(std::string dir, metrics::Metrics* metrics) {
  // The closure owns its copy of the path, but `metrics` is a bare pointer that must outlive every
  // call, including delayed retries.
  return [dir = std::move(dir), metrics](outbound::WatcherRegistry& watchers,
                                         const std::string& node_name) -> Result<void> {
    VZ_CHECK(outbound::SetUpstreamKubeManifests(watchers, dir, node_name, metrics));
    log::StandardLogger().WithField("path", dir).Info("watching manifest folder");
    return {};
  };
}

WatcherSetup enableKubeAPIWatcher(std::string kubeconfig, std::string api_version, std::string kind,
                                  std::string field_node_name, metrics::Metrics* metrics) {
  return [kubeconfig = std::move(kubeconfig), api_version = std::move(api_version),
          kind = std::move(kind), field_node_name = std::move(field_node_name), metrics](
             outbound::WatcherRegistry& watchers, const std::string& node_name) -> Result<void> {
    auto server = VZ_TRY(outbound::SetUpstreamKubeAPI(watchers, CallContext::Background(),
                                                      kubeconfig, node_name, api_version, kind,
                                                      field_node_name, metrics));
    log::StandardLogger()
        .WithField("as", node_name)
        .WithField("version", server.version)
        .WithField("address", server.address)
        .Info("connected to the kubernetes API");
    return {};
  };
}

Result<std::vector<WatcherSetup>> setupWatchers(outbound::WatcherRegistry& watchers,
                                                const std::string& node_name,
                                                std::vector<WatcherSetup> setups,
                                                const std::string& pods_dir, bool pods_empty) {
  auto pending = attempt(watchers, node_name, std::move(setups), [&](const Error& err) {
    return pods_empty && outbound::IsNodeNotFoundError(err);
  });
  if (!pending) {
    const Error& cause = pending.error();
    return Fail(Error::WrapText(
        fmt::format("was {} empty? {}: {}", pods_dir, pods_empty ? "true" : "false", cause.text()),
        cause));
  }
  return pending;
}

void delayedWatcherSetupAndCleanup(outbound::WatcherRegistry& watchers,
                                   const outbound::GarbageCleanup& cleanup,
                                   const std::string& node_name, std::vector<WatcherSetup> pending,
                                   std::chrono::nanoseconds tick, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any ticker;
  // Deadlines advance from the previous deadline, not from the end of an attempt. With a 5 s tick,
  // an attempt running from 5 s to 12 s overshoots the 10 s deadline, so the next one starts at
  // once and the one after waits for 15 s.
  auto next = std::chrono::steady_clock::now() + tick;
  while (!pending.empty()) {
    {
      std::unique_lock lock(mu);
      // The predicate is never true, so only the deadline or a stop request ends this wait; a stop
      // wakes it immediately.
      ticker.wait_until(lock, stop, next, [] { return false; });
    }
    // Stopping here skips the clean-up, since some watchers are still missing.
    if (stop.stop_requested()) return;
    next += tick;
    // Every failure is tolerated here; the set-up stays pending for the next tick.
    pending = *attempt(watchers, node_name, std::move(pending), [](const Error&) { return true; });
  }
  // Reached without any wait when nothing was pending at the start.
  if (auto cleaned = cleanup.CleanupGarbage(CallContext::Background()); !cleaned) {
    log::StandardLogger()
        .WithField("error", cleaned.error())
        .Fatal("delayed cleanup failed, forcefully shutdown");
  }
  log::StandardLogger().NewEntry().Warn("delayed watcher setup completed");
}

}  // namespace vozava::cmd
