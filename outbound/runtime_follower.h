// RuntimeFollower: learns the effective runtime's state of the retained pod sandboxes and
// containers and writes their deaths into vozava's records, so that status and list answers,
// which come from the records alone, tell kubelet when a retained object has died.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/cri_api.h"
#include "base/error.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace vozava::persistence {
class Store;
class ContainerEventHub;
}  // namespace vozava::persistence

namespace vozava::metrics {
class Metrics;
}

namespace vozava::outbound {

// The reason and message a container record gets when its remote container no longer exists.
inline constexpr std::string_view kContainerGoneReason = "ContainerGone";
inline constexpr std::string_view kContainerGoneMessage =
    "the container no longer exists in the effective runtime";
// The exit code of a container whose remote container no longer exists.
inline constexpr int kContainerGoneExitCode = 255;

// Compares the records with the effective runtime and moves a record to its dead state when
// its remote object is dead or gone:
//
//   pod record SANDBOX_READY  --(no READY remote sandbox with its labels)-->  SANDBOX_NOTREADY
//   container record CREATED/RUNNING
//       --(no CREATED/RUNNING remote container with its labels)-->  CONTAINER_EXITED
//         (exit code, reason, message, finished_at from the remote status; a container that
//          is gone: kContainerGoneExitCode, kContainerGoneReason, now)
//
//   container record EXITED by kubelet's stop (no reason yet), its remote container dead and
//   ended no later than moments after the stop (judged once per record)
//       --> the same, with the remote ending (kubelet's stop reached the record before the
//           follower learned of the death; the container really died)
//
// A record is never revived, and a record changed by anyone between the follower's read and
// its write is left alone (Store::Replace). Records are read before the remote state is
// listed, so a record written while a poll runs (a pod or container being re-created) is
// never judged against a remote state older than itself. A failed, slow or contradictory
// poll (an ID listed twice, an unknown state) changes nothing.
//
// Threads: Start runs two threads owned by this object until Stop (or destruction):
//   - the poller polls once per interval, and at once when woken;
//   - the event listener reads the effective runtime's container events (GetContainerEvents)
//     and wakes the poller on each; a runtime that does not serve them (Unimplemented) is
//     followed by polling alone. A dropped stream is opened again after a pause.
// They share `wake_`, `stopping_` and `events_ctx_`, guarded by `mu_`. Poll itself may also be
// called directly (once at start-up, before the threads run).
class RuntimeFollower {
 public:
  struct Options {
    // Time between two polls when no event arrives.
    std::chrono::milliseconds interval{1000};
    // Deadline of each remote call of a poll.
    std::chrono::milliseconds poll_timeout{10000};
    // A failing poll is reported at most once per this period.
    std::chrono::milliseconds warn_every{60000};
    // Pause before the event stream is opened again after it ended.
    std::chrono::milliseconds events_retry{5000};
    // Where the poller records each poll; null: nowhere. Not owned.
    metrics::Metrics* metrics = nullptr;
    // The channel of `runtime`: while polls fail, its reconnect back-off is reset before
    // each, so that the poll after the runtime's return finds it. Null: left to the channel.
    std::shared_ptr<grpc::Channel> runtime_channel = nullptr;
  };

  // What one poll changed.
  struct Deaths {
    int pods = 0;
    int containers = 0;
  };

  // `events` is the channel for the container event stream; null follows by polling alone.
  // Each death written is published to `hub` (a STOPPED event of the record) when it is set.
  RuntimeFollower(RuntimeApi& runtime, std::shared_ptr<grpc::Channel> events,
                  persistence::Store& store, Options options,
                  persistence::ContainerEventHub* hub = nullptr);
  ~RuntimeFollower();
  RuntimeFollower(const RuntimeFollower&) = delete;
  RuntimeFollower& operator=(const RuntimeFollower&) = delete;

  // One comparison of the records with the effective runtime. Safe to call from any thread;
  // polls are serialised.
  [[nodiscard]] Result<Deaths> Poll();

  // Starts the poller and the event listener. Call once.
  void Start();
  // Ends both threads and waits for them. Idempotent.
  void Stop();

 private:
  void runPoller(std::stop_token stop);
  void runEvents(std::stop_token stop);
  // Waits until woken, stopped or `timeout` passed; false when stopping.
  bool waitForWake(std::chrono::milliseconds timeout);
  void wake();
  // Reports a failed poll, rate-limited; a success after failures is reported once.
  void reportPoll(const Result<Deaths>& polled);

  RuntimeApi& runtime_;
  std::shared_ptr<grpc::Channel> events_channel_;
  persistence::Store& store_;
  Options options_;
  persistence::ContainerEventHub* hub_;

  std::mutex poll_mu_;  // serialises Poll

  std::mutex mu_;  // guards wake_, stopping_ and events_ctx_
  std::condition_variable cv_;
  bool wake_ = false;
  bool stopping_ = false;
  grpc::ClientContext* events_ctx_ = nullptr;  // the open event stream's call, to cancel it

  // Container records stopped by kubelet whose ending was judged already (corrected, or the
  // remote container outlived the stop): never asked about again. Guarded by poll_mu_.
  std::set<std::string> settled_;

  // Only the poller thread touches these.
  bool failing_ = false;
  std::chrono::steady_clock::time_point last_warning_{};

  std::jthread poller_;
  std::jthread events_;
};

}  // namespace vozava::outbound
