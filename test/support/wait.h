// Waiting in tests for a condition that another thread or process brings about: checked
// every few milliseconds until it holds or the time is up, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vozava::testing {

// Waits until `done` holds; false when `timeout` passed first.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15),
                      std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vozava::testing
