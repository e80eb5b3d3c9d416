// The fuzz harness's source of randomness: one seeded engine whose raw output alone decides every
// draw, so a seed repeats a run on any standard library (the distributions of <random> are not
// specified bit for bit).
#pragma once

#include <cstdint>
#include <random>

namespace vozava::testing {

class FuzzRng {
 public:
  explicit FuzzRng(uint64_t seed) : engine_(seed) {}

  uint64_t Next() { return engine_(); }
  // Uniform enough in [0, n); 0 when n is 0.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // In [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1));
  }
  // True once in `n` draws on average.
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  // True in `percent` of the draws.
  bool Percent(uint64_t percent) { return Below(100) < percent; }
  template <class Container>
  const auto& Pick(const Container& c) {
    return c[Below(c.size())];
  }

 private:
  std::mt19937_64 engine_;
};

// The seed of worker `index` of a run with `seed`.
inline uint64_t WorkerSeed(uint64_t seed, int index) {
  return seed ^ (0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(index + 1));
}

}  // namespace vozava::testing
