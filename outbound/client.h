// The daemon's connection to the effective runtime: two channels (runtime and image
// service), created once at start-up and shared by every task until the process ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "outbound/runtime_client.h"

namespace vozava::persistence {
class MountManager;
}

namespace vozava::outbound {

struct Client {
  // Calls to the remote runtime service.
  std::unique_ptr<RuntimeApi> RuntimeClient;
  // Calls to the remote image service; never wrapped.
  std::unique_ptr<ImageApi> ImageClient;
  // Shared with the shim server; not owned.
  persistence::MountManager* mounter = nullptr;

  // EnsureUp asks Version and Status and fails with "type %v is not ready: %s: %s" naming
  // the last runtime condition that is absent or false. Returns (name, version).
  [[nodiscard]] Result<std::pair<std::string, std::string>> EnsureUp();
};

// The largest message vozava accepts from the effective runtime, as kubelet does.
inline constexpr int kMaxReceiveMessageSize = 16 * 1024 * 1024;

// NewClient opens (lazily) one channel per endpoint; failures read
// "setup connection unsuccessful: <cause>". `timeout` bounds the connection set-up only.
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient(const std::string& runtime_endpoint,
                                                        const std::string& image_endpoint,
                                                        std::chrono::nanoseconds timeout,
                                                        persistence::MountManager* mounter);

// A channel to a resolved unix socket address with vozava's dial options (plaintext,
// 16 MiB receive limit); it connects on first use.
std::shared_ptr<grpc::Channel> NewUnixChannel(const std::string& address);

}  // namespace vozava::outbound
