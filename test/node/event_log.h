// The soak's clock and its per-identity event log: the recent history of every pod and
// container identity (and of the node), printed with each invariant violation.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vozava::testing {

class EventLog {
 public:
  // The identity of the node's own events (runtime and daemon restarts, model restarts).
  static constexpr const char* kNode = "node";

  explicit EventLog(size_t kept_per_identity = 30) : kept_(kept_per_identity) {}

  // Seconds since the log was made. Thread-safe.
  double Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  // Records one event of `identity`. Thread-safe.
  void Add(const std::string& identity, std::string what) {
    const double at = Now();
    std::lock_guard lock(mu_);
    auto& events = events_[identity];
    events.emplace_back(at, std::move(what));
    while (events.size() > kept_) events.pop_front();
  }

  // The kept events of `identity`, one indented line each.
  std::string History(const std::string& identity) const {
    std::lock_guard lock(mu_);
    std::string out;
    auto it = events_.find(identity);
    if (it == events_.end()) return "    (no events)\n";
    for (const auto& [at, what] : it->second) out += fmt::format("    {:9.3f}s {}\n", at, what);
    return out;
  }

 private:
  const size_t kept_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::pair<double, std::string>>> events_;
};

// "namespace/name" of a pod; "namespace/name/container" of a container.
inline std::string PodIdentity(const std::string& ns, const std::string& name) {
  return ns + "/" + name;
}
inline std::string ContainerIdentity(const std::string& pod_identity, const std::string& name) {
  return pod_identity + "/" + name;
}

}  // namespace vozava::testing
