// ContainerEventHub and the events of record changes.
#include "persistence/container_events.h"

#include <algorithm>

#include "base/labels.h"
#include "persistence/records.h"

namespace vozava::persistence {

ContainerEventHub::Subscription::~Subscription() {
  std::lock_guard lock(hub_.mu_);
  // Compares pointers, so only this subscription's own queue leaves the hub.
  std::erase(hub_.queues_, queue_);
}

ContainerEventHub::Read ContainerEventHub::Subscription::Next(
    runtime::v1::ContainerEventResponse* event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(hub_.mu_);
  // The predicate is tested before sleeping, so an event already queued is returned without
  // waiting.
  hub_.cv_.wait_for(lock, timeout,
                    [&] { return !queue_->events.empty() || queue_->dropped || hub_.closed_; });
  // Nothing resets the flag: after an overflow every further call answers kDropped, and the reader
  // has to subscribe again.
  if (queue_->dropped) return Read::kDropped;
  // Tested before closed_, so events queued before Close are still delivered.
  if (!queue_->events.empty()) {
    *event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return Read::kEvent;
  }
  return hub_.closed_ ? Read::kClosed : Read::kTimeout;
}

std::unique_ptr<ContainerEventHub::Subscription> ContainerEventHub::Subscribe() {
  auto queue = std::make_shared<Subscription::Queue>();
  std::lock_guard lock(mu_);
  queues_.push_back(queue);
  // The constructor is private, which rules out make_unique. The hub's list already holds its own
  // reference, so the local one can be moved.
  return std::unique_ptr<Subscription>(new Subscription(*this, std::move(queue)));
}

void ContainerEventHub::Publish(const runtime::v1::ContainerEventResponse& event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto& q : queues_) {
      if (q->dropped) continue;
      // With a limit of 4096, the event that finds 4096 unread ones overflows the queue. Clearing
      // it frees the backlog, and later events skip this subscriber.
      if (q->events.size() >= limit_) {
        q->dropped = true;
        q->events.clear();
        continue;
      }
      q->events.push_back(event);
    }
  }
  // All subscriptions share one condition variable, so each reader is woken and checks its own
  // queue.
  cv_.notify_all();
}

void ContainerEventHub::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t ContainerEventHub::Subscribers() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

std::optional<runtime::v1::ContainerEventResponse> RecordEvent(Store& store,
                                                               runtime::v1::ContainerEventType type,
                                                               const std::string& subject_id,
                                                               const std::string& pod_id,
                                                               RemovedRecords removed) {
  runtime::v1::ContainerEventResponse event;
  // A removed pod can't be read from the store any more, so the caller's last status stands in for
  // it.
  if (removed.pod != nullptr) {
    *event.mutable_pod_sandbox_status() = *removed.pod;
  } else {
    auto pod = ReadPod(store, pod_id);
    if (!pod) return std::nullopt;
    *event.mutable_pod_sandbox_status() = std::move(*pod);
  }
  event.set_container_id(subject_id);
  event.set_container_event_type(type);
  event.set_created_at(NowNanos());

  auto all = store.List(kContainers);
  // A failed listing does not fail the event; it then carries no statuses from the store.
  if (all) {
    const std::vector<Condition> of_pod = {Condition{"pod_sandbox_id", pod_id}};
    for (const auto& rec : Filter(**all, of_pod)) {
      auto container = DecodeContainer(rec->text());
      if (!container) continue;
      *event.add_containers_statuses() = std::move(container->status);
    }
  }
  // The removed container is no longer among the listed records, so its last status is appended
  // here.
  if (removed.container != nullptr) *event.add_containers_statuses() = *removed.container;
  return event;
}

void PublishRecordEvent(ContainerEventHub* hub, Store& store, runtime::v1::ContainerEventType type,
                        const std::string& subject_id, const std::string& pod_id,
                        RemovedRecords removed) {
  // Checked first to spare the store reads when nobody listens.
  if (hub == nullptr || hub->Subscribers() == 0) return;
  if (auto event = RecordEvent(store, type, subject_id, pod_id, removed)) hub->Publish(*event);
}

}  // namespace vozava::persistence
