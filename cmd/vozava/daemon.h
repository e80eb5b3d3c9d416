// The daemon's start-up sequence: open the store, create the mount manager, connect to the
// effective runtime, build the shim server and serve kubelet on vozava's socket.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace vozava::cli {
class Registry;
}

namespace vozava::cmd {

// What a graceful stop (SIGINT/SIGTERM) does before the process ends: the serving daemon sets
// it once it serves and clears it before its parts go; the signal task runs it. Guarded by
// one mutex, so that a stop never runs on parts that are gone.
class GracefulStop {
 public:
  void Set(std::function<void()> stop) {
    std::lock_guard lock(mu_);
    stop_ = std::move(stop);
  }
  void Clear() { Set(nullptr); }
  // Runs the stop set, if any; returns when it is done.
  void Run() {
    std::lock_guard lock(mu_);
    if (stop_) stop_();
  }

 private:
  std::mutex mu_;  // guards stop_, and is held while it runs
  std::function<void()> stop_;
};

// How long the calls in flight may take to finish once a stop is asked for.
inline constexpr std::chrono::seconds kStopGrace{10};

// rootCmdRunE runs the start-up stages in order and then blocks for ever; it returns only
// the error of a failed stage (the frame logs it at fatal level). Once it serves, `graceful_stop`
// drains
// the server: calls in flight finish (within kStopGrace), new ones are refused.
[[nodiscard]] Result<void> rootCmdRunE(const cli::Registry& config, GracefulStop& graceful_stop);

}  // namespace vozava::cmd
