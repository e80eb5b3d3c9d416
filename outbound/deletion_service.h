// The deletion service: runs the upstream sources (watchers) and deletes, one at a time, the
// pods whose declarations they report gone, retrying failed deletions. It owns every thread it
// starts and ends them all on Stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "outbound/watcher.h"

namespace vozava::metrics {
class Metrics;
}

namespace vozava::outbound {

class DeletionQueue;

struct DeletionTiming {
  // Before a watcher whose Run returned runs again.
  std::chrono::nanoseconds watcher_restart_delay = std::chrono::seconds(5);
  // Before a failed deletion is queued again: this after its first failure, doubled after
  // every further failure of the same pod, never more than the maximum. A runtime that was
  // down for a moment gets the deletion again within seconds; one that stays down is asked
  // once a minute.
  std::chrono::nanoseconds deletion_retry_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds deletion_retry_max_delay = std::chrono::seconds(60);
};

// Threads: Run's caller consumes the deletion queue; the service owns one runner thread per
// watcher and, while Run runs, one worker that puts failed deletions back after their delay.
// They share only the deletion queue. Stop closes it, which ends them all; Run joins them.
class DeletionService {
 public:
  // Deletes the pod of a reference: the removed sandbox's ID, empty when there was none.
  using DeleteFn = std::function<Result<std::string>(const ObjectMeta&)>;

  explicit DeletionService(DeleteFn delete_fn) : delete_fn_(std::move(delete_fn)) {}
  ~DeletionService() { Stop(); }
  DeletionService(const DeletionService&) = delete;
  DeletionService& operator=(const DeletionService&) = delete;

  // Runs the service in the calling thread: a runner thread for each of `watchers` (and for
  // every watcher given to Follow meanwhile), and the consumer here. Returns after Stop; at
  // once when Stop came first. Deletions and watcher states are recorded in `metrics` unless
  // it is null (not owned).
  void Run(const std::vector<std::shared_ptr<Watcher>>& watchers, DeletionTiming timing,
           metrics::Metrics* metrics);
  // Runs `watcher` too unless the service runs it already; before Run, once Run starts. Safe
  // from any thread.
  void Follow(const std::shared_ptr<Watcher>& watcher);
  // Ends a running service and refuses a later Run. Safe from any thread.
  void Stop();
  // The deletions waiting to be taken (0 when not running). Safe from any thread.
  size_t QueueDepth();

 private:
  class Retries;
  void consume(DeletionQueue& queue, Retries& retries);
  void runWatcherWithRetry(Watcher& watcher, DeletionQueue& queue,
                           std::chrono::nanoseconds restart_delay);

  const DeleteFn delete_fn_;
  // Set by Run before its threads start; they only read it.
  metrics::Metrics* metrics_ = nullptr;

  std::mutex mu_;                         // guards everything below
  std::shared_ptr<DeletionQueue> queue_;  // while Run runs
  DeletionTiming timing_;                 // of the running service
  std::vector<std::jthread> runners_;     // one per watcher in running_
  std::vector<const Watcher*> running_;   // watchers with a runner thread
  // Watchers given to Follow before Run: Run follows them too.
  std::vector<std::shared_ptr<Watcher>> early_;
  bool stopped_ = false;  // Stop was called; a later Run returns at once
};

}  // namespace vozava::outbound
