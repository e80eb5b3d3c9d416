// The back-off's steps: initial, times factor each failure, capped; jitter on top.
#include "outbound/backoff.h"

#include <algorithm>

namespace vozava::outbound {

std::chrono::nanoseconds Backoff::Base(int n) const {
  double d = static_cast<double>(timing_.initial.count());
  const double cap = static_cast<double>(timing_.cap.count());
  // Stopping at the cap bounds the loop and keeps the product small enough for the integer cast.
  // With the defaults, n = 3 gives 6.4s and n = 6 reaches 51.2s, returned as 30s.
  for (int i = 0; i < n && d < cap; ++i) d *= timing_.factor;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(d, cap)));
}

std::chrono::nanoseconds Backoff::Next(Clock::time_point now) {
  if (failures_ > 0 && now - last_ > timing_.reset_after) failures_ = 0;
  const std::chrono::nanoseconds base = Base(failures_);
  ++failures_;
  last_ = now;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The cap limits the base alone: with a jitter of 1.0, a 30s base can wait almost 60s.
  const double extra = timing_.jitter * unit(random_) * static_cast<double>(base.count());
  return base + std::chrono::nanoseconds(static_cast<int64_t>(extra));
}

}  // namespace vozava::outbound
