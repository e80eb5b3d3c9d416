// ParallelFor: one batch of independent jobs spread over the machine's cores, for work that
// is worth it only in bulk (reading and decoding thousands of record files at start-up).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace vozava {

// Runs body(i) for every i in [0, n), each exactly once, on up to one thread per core (the
// caller's among them), with at least `min_per_thread` jobs per thread; returns when all are
// done. The threads live only for the call and share nothing but the next job's number:
// `body` must be safe to run concurrently for different i.
template <class Body>
void ParallelFor(size_t n, size_t min_per_thread, Body&& body) {
  const size_t cores = std::max(1U, std::thread::hardware_concurrency());
  const size_t threads = std::min(cores, n / std::max<size_t>(min_per_thread, 1));
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) body(i);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

}  // namespace vozava
