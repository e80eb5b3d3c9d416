// Exponential back-off with jitter for the retries of a list-and-watch loop: each failure in a
// row waits longer, up to a cap, and a healthy period forgets the failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace vozava::outbound {

struct BackoffTiming {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(800);
  std::chrono::nanoseconds cap = std::chrono::seconds(30);
  double factor = 2.0;
  // The delay is the step's base plus up to `jitter` times the base, chosen at random.
  double jitter = 1.0;
  // Failures further apart than this start again from `initial`.
  std::chrono::nanoseconds reset_after = std::chrono::minutes(2);
};

// Not thread safe: owned by the one loop that retries.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Backoff(BackoffTiming timing, uint64_t seed = std::random_device{}())
      : timing_(timing), random_(seed) {}

  // The delay to wait after a failure at `now`.
  std::chrono::nanoseconds Next(Clock::time_point now = Clock::now());
  // The base delay of the `n`-th failure in a row (0 for the first), without jitter.
  std::chrono::nanoseconds Base(int n) const;

 private:
  const BackoffTiming timing_;
  std::mt19937_64 random_;
  int failures_ = 0;
  Clock::time_point last_;
};

}  // namespace vozava::outbound
