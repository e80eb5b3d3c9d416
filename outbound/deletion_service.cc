// The deletion service: runs every registered watcher (again after each return) and deletes
// the pods whose declarations they report gone, one at a time, retrying failed deletions.
#include "outbound/deletion_service.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <stop_token>
#include <thread>

#include "base/go_duration.h"
#include "base/metrics.h"
#include "cli/log.h"
#include "outbound/deletion_queue.h"
#include "outbound/work_queue.h"

namespace vozava::outbound {
namespace {

// Waits `delay`; false when the queue closed meanwhile.
bool SleepUnlessClosed(const DeletionQueue& queue, std::chrono::nanoseconds delay) {
  std::mutex mu;
  std::condition_variable_any never;
  std::unique_lock lock(mu);
  never.wait_for(lock, queue.ClosedToken(), delay, [] { return false; });
  return !queue.Closed();
}

log::Entry RefEntry(const ObjectMeta& ref) {
  return log::StandardLogger().WithField("name", ref.Name).WithField("namespace", ref.Namespace);
}

}  // namespace

// The failed deletions of one run of the deletion service, each waiting out its delay in a
// work queue and then put back into the deletion queue, so that deletions still run one at a
// time in the consumer. One worker thread, owned here, serves them all; it ends when the
// object goes, after the deletion queue has closed.
class DeletionService::Retries {
 public:
  Retries(metrics::Metrics* metrics, const DeletionTiming& timing, DeletionQueue& queue)
      : metrics_(metrics),
        queue_(queue),
        work_(
            "deletion-retry", [this](const std::string& key) { return requeue(key); },
            WorkQueueTiming{.base_delay = timing.deletion_retry_delay,
                            .max_delay = timing.deletion_retry_max_delay}) {
    worker_ = std::jthread([this](std::stop_token stop) { work_.Run(stop); });
  }
  ~Retries() {
    worker_.request_stop();
    worker_.join();
    std::lock_guard lock(mu_);
    if (metrics_ != nullptr) {
      for (size_t i = 0; i < pending_.size(); ++i) metrics_->DeletionPending(-1);
    }
  }

  // Called by the consumer for a deletion that failed.
  void Add(const ObjectMeta& ref) {
    const std::string key = Key(ref);
    std::chrono::nanoseconds delay{};
    {
      std::lock_guard lock(mu_);
      delay = work_.BackOff(++failures_[key]);
      if (!pending_.insert_or_assign(key, ref).second) return;  // already waiting
    }
    RefEntry(ref).WithField("wait", gotext::FormatDuration(delay)).Warn("requeueing deletion");
    if (metrics_ != nullptr) metrics_->DeletionPending(1);
    work_.AddAfter(key, delay);
  }
  // Called by the consumer for a deletion that went through: its next failure, if ever, is a
  // first one again.
  void Done(const ObjectMeta& ref) {
    std::lock_guard lock(mu_);
    failures_.erase(Key(ref));
  }

 private:
  Result<void> requeue(const std::string& key) {
    std::optional<ObjectMeta> ref;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(key);
      if (it == pending_.end()) return {};
      ref = std::move(it->second);
      pending_.erase(it);
    }
    if (metrics_ != nullptr) {
      metrics_->DeletionPending(-1);
      if (!queue_.Closed()) metrics_->DeletionRetried();
    }
    queue_.Put(std::move(*ref));  // waits until taken; fails only once the queue closed
    return {};
  }

  static std::string Key(const ObjectMeta& ref) { return ref.Namespace + "/" + ref.Name; }

  metrics::Metrics* const metrics_;
  DeletionQueue& queue_;
  WorkQueue work_;
  std::mutex mu_;  // guards pending_ and failures_
  std::map<std::string, ObjectMeta> pending_;
  std::map<std::string, int> failures_;  // failed deletions in a row, by pod
  std::jthread worker_;                  // last: stopped and joined before the members above go
};

void DeletionService::Follow(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard lock(mu_);
  if (!queue_) {
    // Not running yet: a watcher set up while Run starts is not lost.
    if (!stopped_) early_.push_back(watcher);
    return;
  }
  if (std::find(running_.begin(), running_.end(), watcher.get()) != running_.end()) return;
  running_.push_back(watcher.get());
  runners_.emplace_back([this, watcher, queue = queue_, delay = timing_.watcher_restart_delay] {
    runWatcherWithRetry(*watcher, *queue, delay);
  });
  log::StandardLogger().WithField("type", watcher->Type()).Info("watcher running");
}

void DeletionService::Run(const std::vector<std::shared_ptr<Watcher>>& watchers,
                          DeletionTiming timing, metrics::Metrics* metrics) {
  auto queue = std::make_shared<DeletionQueue>();
  std::vector<std::shared_ptr<Watcher>> early;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_ = queue;
    timing_ = timing;
    metrics_ = metrics;
    early = std::move(early_);
  }
  for (const auto& watcher : watchers) Follow(watcher);
  for (const auto& watcher : early) Follow(watcher);
  log::StandardLogger().NewEntry().Trace("watcher initialisation complete");

  {
    Retries retries(metrics_, timing, *queue);
    consume(*queue, retries);
    queue->Close();
  }
  std::vector<std::jthread> runners;
  {
    std::lock_guard lock(mu_);
    queue_.reset();
    running_.clear();
    runners = std::move(runners_);
  }
  runners.clear();  // joins them; each ends on the closed queue
}

void DeletionService::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  early_.clear();
  if (queue_) queue_->Close();
}

size_t DeletionService::QueueDepth() {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->Depth() : 0;
}

void DeletionService::consume(DeletionQueue& queue, Retries& retries) {
  while (std::optional<ObjectMeta> ref = queue.Take()) {
    const log::Entry entry = RefEntry(*ref);
    entry.Info("started deleting pod");
    auto removed = delete_fn_(*ref);
    if (!removed) {
      entry.WithField("error", removed.error()).Error("couldn't delete pod");
      if (metrics_ != nullptr) metrics_->DeletionFailed();
      retries.Add(*ref);
      continue;
    }
    retries.Done(*ref);
    if (metrics_ != nullptr) metrics_->DeletionDone();
    if (!removed->empty()) {
      entry.WithField("remoteid", *removed).Info("effectively deleted pod");
    } else {
      entry.Info("pod to delete not found, mark entry as done");
    }
  }
}

void DeletionService::runWatcherWithRetry(Watcher& watcher, DeletionQueue& queue,
                                          std::chrono::nanoseconds restart_delay) {
  while (!queue.Closed()) {
    if (metrics_ != nullptr) metrics_->WatcherConnected(watcher.Type(), true);
    auto ran = watcher.Run(queue);
    if (metrics_ != nullptr) metrics_->WatcherConnected(watcher.Type(), false);
    if (queue.Closed()) return;
    log::StandardLogger()
        .WithField("type", watcher.Type())
        .WithField("error", ran ? std::nullopt : std::optional<Error>(ran.error()))
        .Error("watcher exited, retrying");
    SleepUnlessClosed(queue, restart_delay);
  }
}

}  // namespace vozava::outbound
