// Container events of vozava's records (GetContainerEvents): a hub that hands each event to every
// open subscription, and the event of one record change as kubelet's evented PLEG reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/v1/api.pb.h"

namespace vozava::persistence {

class Store;

// ContainerEventHub: writers Publish, each subscriber reads its own queue. A queue holds at
// most `queue_limit` events; a subscriber that falls that far behind is dropped (its next read
// says so) instead of slowing the writers, which never block on a reader. All state, the queues
// included, is guarded by the hub's one mutex `mu_`. Safe for concurrent use; the hub must
// outlive its subscriptions.
class ContainerEventHub {
 public:
  static constexpr size_t kDefaultQueueLimit = 4096;

  explicit ContainerEventHub(size_t queue_limit = kDefaultQueueLimit) : limit_(queue_limit) {}
  ContainerEventHub(const ContainerEventHub&) = delete;
  ContainerEventHub& operator=(const ContainerEventHub&) = delete;

  enum class Read { kEvent, kTimeout, kDropped, kClosed };

  // One subscriber's view: events published after Subscribe, in publishing order.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Waits up to `timeout` for the next event. kDropped once the queue overflowed (the events
    // queued before are lost with it), kClosed once the hub is closed.
    Read Next(runtime::v1::ContainerEventResponse* event, std::chrono::milliseconds timeout);

   private:
    friend class ContainerEventHub;
    struct Queue {
      std::deque<runtime::v1::ContainerEventResponse> events;
      bool dropped = false;
    };
    Subscription(ContainerEventHub& hub, std::shared_ptr<Queue> queue)
        : hub_(hub), queue_(std::move(queue)) {}
    ContainerEventHub& hub_;
    std::shared_ptr<Queue> queue_;
  };

  [[nodiscard]] std::unique_ptr<Subscription> Subscribe();
  // Hands `event` to every subscription; never blocks on a subscriber.
  void Publish(const runtime::v1::ContainerEventResponse& event);
  // Ends every subscription (their reads answer kClosed); later ones are closed at once.
  void Close();
  size_t Subscribers() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;  // guards queues_, closed_ and every queue's content
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Subscription::Queue>> queues_;
  bool closed_ = false;
};

// The event of a change of the record `subject_id` (a container's, or a pod sandbox's for the
// events of a pod), as containerd sends it: the pod sandbox's record status and the statuses of
// all container records of that pod. `removed` is the last status of a container record just
// removed, `removed_pod` that of the pod's record just removed. Nothing when the pod's status
// is unknown: kubelet needs it in each event.
struct RemovedRecords {
  const runtime::v1::ContainerStatus* container = nullptr;
  const runtime::v1::PodSandboxStatus* pod = nullptr;
};
std::optional<runtime::v1::ContainerEventResponse> RecordEvent(Store& store,
                                                               runtime::v1::ContainerEventType type,
                                                               const std::string& subject_id,
                                                               const std::string& pod_id,
                                                               RemovedRecords removed = {});

// Publishes RecordEvent when `hub` is set, has subscribers and the event can be made.
void PublishRecordEvent(ContainerEventHub* hub, Store& store, runtime::v1::ContainerEventType type,
                        const std::string& subject_id, const std::string& pod_id,
                        RemovedRecords removed = {});

}  // namespace vozava::persistence
