// The reconcile worker's loop and back-off book-keeping.
#include "outbound/work_queue.h"

#include <algorithm>

namespace vozava::outbound {

// The loop stops once the delay reaches the cap, so a large failure count cannot keep doubling it.
// With the default 5s and 60s, five failures step through 10, 20, 40 and 80, and the result is cut
// to 60s.
std::chrono::nanoseconds WorkQueue::BackOff(int failures) const {
  std::chrono::nanoseconds delay = timing_.base_delay;
  for (int i = 1; i < failures && delay < timing_.max_delay; ++i) delay *= 2;
  return std::min(delay, timing_.max_delay);
}

void WorkQueue::enqueueLocked(const std::string& key) {
  if (!dirty_.insert(key).second) return;
  // A key still being handled is only marked in dirty_; Run queues it once its reconcile returns.
  if (!processing_.contains(key)) queue_.push_back(key);
  changed_.notify_all();
}

void WorkQueue::Add(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
  // A due time left here would bring the key up a second time later.
  waiting_.erase(key);
  enqueueLocked(key);
}

void WorkQueue::AddRateLimited(const std::string& key) {
  std::lock_guard lock(mu_);
  if (dirty_.contains(key)) return;  // due at once already
  const int failures = ++failures_[key];
  scheduleLocked(key, BackOff(failures));
}

void WorkQueue::AddAfter(const std::string& key, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  if (dirty_.contains(key)) return;  // due at once already
  scheduleLocked(key, delay);
}

void WorkQueue::scheduleLocked(const std::string& key, std::chrono::nanoseconds delay) {
  const auto due = std::chrono::steady_clock::now() + delay;
  auto [it, added] = waiting_.try_emplace(key, due);
  // The earlier time wins: a key due in 10s and rescheduled for 3s is due in 3s, but not the other
  // way round.
  if (!added) it->second = std::min(it->second, due);
  ++scheduled_;
  changed_.notify_all();
}

void WorkQueue::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    auto next_due = Clock::time_point::max();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second <= now) {
        const std::string key = it->first;
        it = waiting_.erase(it);
        enqueueLocked(key);
      } else {
        next_due = std::min(next_due, it->second);
        ++it;
      }
    }
    if (queue_.empty()) {
      // A changed count ends the wait even with an empty queue, so the next pass works out
      // next_due afresh.
      const uint64_t seen = scheduled_;
      const auto woken = [&] { return !queue_.empty() || scheduled_ != seen; };
      if (next_due == Clock::time_point::max()) {
        changed_.wait(lock, stop, woken);
      } else {
        changed_.wait_until(lock, stop, next_due, woken);
      }
      continue;
    }

    const std::string key = queue_.front();
    queue_.pop_front();
    // Cleared before the reconcile, so that an Add during it inserts the key anew and shows up as
    // added_meanwhile.
    dirty_.erase(key);
    processing_.insert(key);
    lock.unlock();
    const Result<void> done = reconcile_(key);
    lock.lock();
    processing_.erase(key);
    const bool added_meanwhile = dirty_.contains(key);
    if (done) {
      failures_.erase(key);
    } else if (!added_meanwhile) {
      // A key added again while it was handled is handled at once instead.
      const int failures = ++failures_[key];
      waiting_[key] = Clock::now() + BackOff(failures);
    }
    // Pushed directly, because the key is already in dirty_ and enqueueLocked would return early.
    if (added_meanwhile) queue_.push_back(key);
  }
}

}  // namespace vozava::outbound
