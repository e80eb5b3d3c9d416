// The reconcile worker: a queue of keys handled one at a time by a reconcile function, with
// a per-key back-off for keys whose reconcile failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace vozava::outbound {

// When a failed key is handled again: `base_delay` after its first failure, doubled after
// every further failure, never more than `max_delay`.
struct WorkQueueTiming {
  std::chrono::nanoseconds base_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
};

// Keys wait in arrival order; a key waiting or being handled is not queued twice (one added
// while it is handled is handled again afterwards). Add may be called from any thread; Run
// by one thread at a time.
class WorkQueue {
 public:
  using Reconcile = std::function<Result<void>(const std::string& key)>;

  WorkQueue(std::string name, Reconcile reconcile, WorkQueueTiming timing = {})
      : name_(std::move(name)), reconcile_(std::move(reconcile)), timing_(timing) {}

  const std::string& Name() const { return name_; }

  // Queues `key` to be handled at once and forgets its failures.
  void Add(const std::string& key);
  // Queues `key` to be handled after the back-off of one more failure of it.
  void AddRateLimited(const std::string& key);
  // Queues `key` to be handled after `delay` (or sooner, when it is due sooner already).
  void AddAfter(const std::string& key, std::chrono::nanoseconds delay);
  // Handles keys in the calling thread until `stop` stops. A key that is being handled when
  // `stop` stops is finished first.
  void Run(std::stop_token stop);

  // The delay after the `failures`-th failure in a row (1 for the first).
  std::chrono::nanoseconds BackOff(int failures) const;

 private:
  void enqueueLocked(const std::string& key);
  // Makes `key` due after `delay` unless it is due sooner; mu_ is held.
  void scheduleLocked(const std::string& key, std::chrono::nanoseconds delay);

  const std::string name_;
  const Reconcile reconcile_;
  const WorkQueueTiming timing_;

  std::mutex mu_;  // guards everything below
  std::condition_variable_any changed_;
  std::deque<std::string> queue_;  // ready keys, in order
  std::set<std::string> dirty_;    // keys in queue_ or to be queued after handling
  std::set<std::string> processing_;
  std::map<std::string, std::chrono::steady_clock::time_point> waiting_;  // back-off ends
  std::map<std::string, int> failures_;
  uint64_t scheduled_ = 0;  // counts AddRateLimited calls, so that Run sees a new due time
};

}  // namespace vozava::outbound
