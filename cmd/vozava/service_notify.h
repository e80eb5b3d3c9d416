// The daemon's word to systemd: READY=1 once its CRI socket answers, and WATCHDOG=1 at the
// unit's rate for as long as it keeps answering. Without systemd nothing is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace grpc {
class Channel;
}

namespace vozava::cmd {

// Whether vozava's own CRI socket at `address` (a path) takes a connection within `timeout`.
bool SocketAnswers(grpc::Channel& channel, std::chrono::milliseconds timeout);

// Waits until the socket at `address` answers, then tells systemd READY=1. Fails when the
// socket does not answer within `timeout`; a failed notification is only logged.
[[nodiscard]] Result<void> NotifyReadyWhenServing(const std::string& address,
                                                  std::chrono::milliseconds timeout);

// Sends WATCHDOG=1 every half of the unit's watchdog interval while vozava's socket answers
// and `alive` (when given) holds; once either fails, systemd's watchdog runs out and restarts
// the service. `alive` is called on the watchdog's thread. Owns one
// thread, started by the constructor when the unit sets a watchdog, ended by the destructor;
// it shares only `stopping_` (guarded by `mu_`) with the owner.
class SystemdWatchdog {
 public:
  explicit SystemdWatchdog(const std::string& address, std::function<bool()> alive = {});
  ~SystemdWatchdog();
  SystemdWatchdog(const SystemdWatchdog&) = delete;
  SystemdWatchdog& operator=(const SystemdWatchdog&) = delete;

 private:
  void run(std::chrono::microseconds interval);

  std::shared_ptr<grpc::Channel> channel_;
  std::function<bool()> alive_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace vozava::cmd
