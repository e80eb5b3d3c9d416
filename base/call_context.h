// What a call to the effective runtime inherits from the call it serves: deadline and
// cancellation of kubelet's request, or nothing for the daemon's own background calls.
#pragma once

#include <chrono>
#include <optional>

namespace grpc {
class CompletionQueue;
class ServerContextBase;
}  // namespace grpc

namespace vozava {

// An operation started on a completion queue that one thread drives: the thread calls
// Proceed with the event's `ok` once the operation has completed. Used as the queue's tag.
class QueuedOperation {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~QueuedOperation() = default;
};

struct CallContext {
  // The server call being served (synchronous or queued); its deadline and
  // cancellation reach the effective runtime.
  const grpc::ServerContextBase* parent = nullptr;
  // An own deadline, for calls that serve no kubelet request (start-up checks, shimctl).
  std::optional<std::chrono::system_clock::time_point> deadline;
  // The completion queue of the thread serving the call (its tags are QueuedOperations): the
  // asynchronous forms start their remote calls there, so that the answer comes back to that
  // thread. Null: the answer arrives on one of gRPC's callback threads.
  grpc::CompletionQueue* queue = nullptr;

  static CallContext Background() { return {}; }
  static CallContext FromServer(const grpc::ServerContextBase* ctx,
                                grpc::CompletionQueue* queue = nullptr) {
    return {ctx, std::nullopt, queue};
  }
  static CallContext WithDeadline(std::chrono::system_clock::time_point d) {
    return {nullptr, d, nullptr};
  }
};

}  // namespace vozava
