// The daemon's connection to the effective runtime: two channels (runtime and image service),
// created once at start-up and shared by every task until the process ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "outbound/runtime_client.h"

namespace vozava::outbound {

// Owns the clients of both services and the runtime service's channel; they are never
// replaced, so the references it hands out stay valid while it lives.
class RuntimeConnection {
 public:
  struct Parts {
    // Calls to the remote runtime service (wrapped in dry-run mode).
    std::unique_ptr<RuntimeApi> runtime;
    // Calls to the remote image service; never wrapped.
    std::unique_ptr<ImageApi> image;
    // The streaming list calls of both services; they only read, so they are never wrapped.
    std::unique_ptr<RuntimeStreamApi> runtime_streams;
    std::unique_ptr<ImageStreamApi> image_streams;
    // The runtime service's channel, for the container event stream (which changes nothing,
    // so it needs no dry-run wrapper).
    std::shared_ptr<grpc::Channel> runtime_channel;
    // The runtime endpoint as configured, and `remote-timeout`: the bound of every call that
    // start-up makes (StartupContext); zero means none.
    std::string runtime_endpoint;
    std::chrono::nanoseconds timeout{0};
  };

  explicit RuntimeConnection(Parts parts) : parts_(std::move(parts)) {}

  RuntimeApi& Runtime() const { return *parts_.runtime; }
  ImageApi& Image() const { return *parts_.image; }
  RuntimeStreamApi& RuntimeStreams() const { return *parts_.runtime_streams; }
  ImageStreamApi& ImageStreams() const { return *parts_.image_streams; }
  const std::shared_ptr<grpc::Channel>& RuntimeChannel() const { return parts_.runtime_channel; }

  // The context of a call made during start-up: it ends `timeout` from now.
  CallContext StartupContext() const;

  // EnsureUp asks Version and Status and fails with "type %v is not ready: %s: %s" naming
  // the last runtime condition that is absent or false. Returns (name, version). A call that
  // fails or finds no answer within `timeout` fails with
  // "effective runtime <endpoint>: <cause>".
  [[nodiscard]] Result<std::pair<std::string, std::string>> EnsureUp() const;

 private:
  Parts parts_;
};

// True for an effective runtime, named by its Version answer's runtime name, that is known to
// ignore the annotation "cri-vozava-update" (containerd, CRI-O): a create call that carries it
// makes a second object instead of updating the first.
bool IgnoresUpdateAnnotation(std::string_view runtime_name);

// The largest message vozava accepts from the effective runtime, as kubelet does.
inline constexpr int kMaxReceiveMessageSize = 16 * 1024 * 1024;

// How a channel to the effective runtime reconnects after losing it: kubelet's CRI client's
// back-off (first retry after 100 ms, growing to at most 3 s) with at least 1 s per connect.
inline constexpr int kReconnectInitialBackoffMs = 100;
inline constexpr int kReconnectMaxBackoffMs = 3000;
inline constexpr int kReconnectMinConnectTimeoutMs = 1000;

// NewRuntimeConnection opens (lazily) one channel per endpoint; failures read
// "setup connection unsuccessful: <cause>". `timeout` bounds the calls start-up makes
// (EnsureUp, the start-up checks), so a runtime that accepts connections and never answers
// ends start-up with an error instead of blocking it.
// In dry-run mode the runtime service client refuses every changing call
// (RuntimeServiceClientDry) and, when `dry_log_file_path` is set, the refusals are also
// written to that file. The runtime and image calls are recorded in `metrics` unless it is
// null.
[[nodiscard]] Result<std::unique_ptr<RuntimeConnection>> NewRuntimeConnection(
    const std::string& runtime_endpoint, const std::string& image_endpoint,
    std::chrono::nanoseconds timeout, bool dry_run = false,
    const std::string& dry_log_file_path = {}, metrics::Metrics* metrics = nullptr);

// A channel to a resolved unix socket address with vozava's dial options (plaintext,
// 16 MiB receive limit, kubelet's reconnect back-off); it connects on first use. Every channel
// the daemon opens to the effective runtime (runtime, image, events) is made here.
std::shared_ptr<grpc::Channel> NewUnixChannel(const std::string& address);

}  // namespace vozava::outbound
