// The deletion service: runs every registered watcher (again after each return) and deletes
// the pods whose declarations they report gone, one at a time, retrying failed deletions.
//
// Threads: Start's caller runs the consumer; the Client owns one runner thread per watcher
// while the service runs, and Start, through Retries, one short-lived thread per failed
// deletion. They share only the deletion queue. Closing the queue (StopDeletions) ends them
// all, and Start joins them.
#include <algorithm>
#include <condition_variable>
#include <list>
#include <stop_token>
#include <thread>

#include "base/go_duration.h"
#include "base/metrics.h"
#include "cli/log.h"
#include "outbound/client.h"
#include "outbound/deletion_queue.h"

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

// The retry threads of one run of the deletion service. Used by the consumer thread only;
// finished threads are joined when the next one starts, the rest when the run ends.
class Client::Retries {
 public:
  void Add(std::function<void()> retry) {
    std::erase_if(running_, [](const std::unique_ptr<Retry>& r) { return r->done.load(); });
    auto r = std::make_unique<Retry>();
    Retry* raw = r.get();
    r->thread = std::jthread([raw, retry = std::move(retry)] {
      retry();
      raw->done = true;
    });
    running_.push_back(std::move(r));
  }

 private:
  struct Retry {
    std::atomic<bool> done = false;
    std::jthread thread;
  };
  std::list<std::unique_ptr<Retry>> running_;
};

void Client::AddWatcher(const std::shared_ptr<Watcher>& watcher) {
  {
    std::lock_guard lock(watchers_mu_);
    watchers_.push_back(watcher);
  }
  // A watcher set up late (by the delayed set-up) is followed from now on as well.
  startRunner(watcher);
}

std::vector<std::shared_ptr<Watcher>> Client::Watchers() const {
  std::lock_guard lock(watchers_mu_);
  return watchers_;
}

void Client::startRunner(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard lock(service_mu_);
  if (!queue_ || std::find(running_.begin(), running_.end(), watcher.get()) != running_.end()) {
    return;
  }
  running_.push_back(watcher.get());
  runners_.emplace_back([this, watcher, queue = queue_] { runWatcherWithRetry(*watcher, *queue); });
  log::StandardLogger().WithField("type", watcher->Type()).Info("watcher running");
}

void Client::Start() {
  auto queue = std::make_shared<DeletionQueue>();
  {
    std::lock_guard lock(service_mu_);
    if (stopped_) return;
    queue_ = queue;
  }
  for (const auto& watcher : Watchers()) startRunner(watcher);
  log::StandardLogger().NewEntry().Trace("watcher initialisation complete");

  {
    Retries retries;
    consumeDeletions(*queue, retries);
    queue->Close();
  }
  std::vector<std::jthread> runners;
  {
    std::lock_guard lock(service_mu_);
    queue_.reset();
    running_.clear();
    runners = std::move(runners_);
  }
  runners.clear();  // joins them; each ends on the closed queue
}

void Client::StopDeletions() {
  std::lock_guard lock(service_mu_);
  stopped_ = true;
  if (queue_) queue_->Close();
}

size_t Client::DeletionQueueDepth() {
  std::lock_guard lock(service_mu_);
  return queue_ ? queue_->Depth() : 0;
}

void Client::consumeDeletions(DeletionQueue& queue, Retries& retries) {
  while (std::optional<ObjectMeta> ref = queue.Take()) {
    const log::Entry entry = RefEntry(*ref);
    entry.Info("started deleting pod");
    auto removed = deleteFn(*ref);
    if (!removed) {
      entry.WithField("error", removed.error()).Error("couldn't delete pod");
      if (metrics != nullptr) {
        metrics->DeletionFailed();
        metrics->DeletionPending(1);
      }
      retries.Add([this, &queue, ref = *ref] { requeueDeletion(queue, ref); });
      continue;
    }
    if (metrics != nullptr) metrics->DeletionDone();
    if (!removed->empty()) {
      entry.WithField("remoteid", *removed).Info("effectively deleted pod");
    } else {
      entry.Info("pod to delete not found, mark entry as done");
    }
  }
}

void Client::requeueDeletion(DeletionQueue& queue, const ObjectMeta& ref) {
  RefEntry(ref)
      .WithField("wait", gotext::FormatDuration(deletion_retry_delay))
      .Warn("requeueing deletion");
  const bool retry = SleepUnlessClosed(queue, deletion_retry_delay);
  if (metrics != nullptr) {
    metrics->DeletionPending(-1);
    if (retry) metrics->DeletionRetried();
  }
  if (retry) queue.Put(ref);
}

void Client::runWatcherWithRetry(Watcher& watcher, DeletionQueue& queue) {
  while (!queue.Closed()) {
    if (metrics != nullptr) metrics->WatcherConnected(watcher.Type(), true);
    auto ran = watcher.Run(queue);
    if (metrics != nullptr) metrics->WatcherConnected(watcher.Type(), false);
    if (queue.Closed()) return;
    log::StandardLogger()
        .WithField("type", watcher.Type())
        .WithField("error", ran ? std::nullopt : std::optional<Error>(ran.error()))
        .Error("watcher exited, retrying");
    SleepUnlessClosed(queue, watcher_restart_delay);
  }
}

}  // namespace vozava::outbound
