// The queue between the producers of deletion requests (the watchers' event handling, the
// deletion retries) and the deletion service's single consumer. It holds nothing: a producer
// waits until the consumer has taken its reference, so deletions run one at a time in the
// order taken and a slow deletion holds up every producer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "outbound/watcher.h"

namespace vozava::outbound {

class DeletionQueue {
 public:
  // Hands `ref` to the consumer and waits until it has taken it. False when the queue is
  // closed first; the reference was then not taken.
  bool Put(ObjectMeta ref);
  // Waits for the next reference; nullopt once the queue is closed.
  std::optional<ObjectMeta> Take();
  // The references being put and not yet taken. A taken reference stops counting when Take
  // returns, before its producer's Put does.
  size_t Depth();
  // Ends the queue: every waiting and later Put and Take returns at once.
  void Close();
  bool Closed() const { return closed_.stop_requested(); }
  // Stops when the queue closes; a producer waiting on something else (an event loop) can
  // register a std::stop_callback on it to wake up.
  std::stop_token ClosedToken() const { return closed_.get_token(); }

 private:
  std::mutex mu_;  // guards offered_, taken_ and waiting_
  std::condition_variable changed_;
  std::optional<ObjectMeta> offered_;  // put, not yet taken
  uint64_t taken_ = 0;                 // references taken so far
  size_t waiting_ = 0;                 // references in Put, not yet taken
  std::stop_source closed_;
};

}  // namespace vozava::outbound
