// What a call to the effective runtime inherits from the call it serves: deadline and
// cancellation of kubelet's request, or nothing for the daemon's own background calls.
#pragma once

#include <chrono>
#include <optional>

namespace grpc {
class ServerContextBase;
}

namespace vozava {

struct CallContext {
  // The server call being served (synchronous or callback); its deadline and cancellation
  // reach the effective runtime.
  const grpc::ServerContextBase* parent = nullptr;
  // An own deadline, for calls that serve no kubelet request (start-up checks, shimctl).
  std::optional<std::chrono::system_clock::time_point> deadline;

  static CallContext Background() { return {}; }
  static CallContext FromServer(const grpc::ServerContextBase* ctx) { return {ctx, std::nullopt}; }
  static CallContext WithDeadline(std::chrono::system_clock::time_point d) { return {nullptr, d}; }
};

}  // namespace vozava
