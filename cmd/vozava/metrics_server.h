// The daemon's observability server: /metrics (Prometheus text format) and /healthz on one
// HTTP listener (cpp-httplib), off unless `metrics-address` is set; and the health checks,
// which the systemd watchdog uses too.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/cri_api.h"
#include "base/error.h"
#include "base/metrics.h"

namespace grpc {
class Channel;
}

namespace vozava::persistence {
class Store;
}

namespace vozava::cmd {

// The retained records by kind and state (every state listed, zero counts too), the volume
// copies that live container records mount from `mounts_dir`, and the bad records seen.
metrics::Metrics::Records CountRecords(persistence::Store& store, const std::string& mounts_dir);

// One line of a health answer.
struct HealthCheck {
  std::string name;  // "cri-socket", "runtime", "follower", "watcher <type>"
  bool ok = false;
  std::string detail;
};

// The health of a running daemon: vozava's CRI socket answers, the effective runtime answered
// its most recent call (else a Version call with a short deadline is made now), the runtime
// follower completes polls (when it runs), every upstream source is connected.
class Health {
 public:
  struct Options {
    // The follower's poll interval and per-poll deadline; zero interval: it does not run.
    std::chrono::milliseconds follow_interval{0};
    std::chrono::milliseconds poll_timeout{10000};
    // How long a call to the runtime or to vozava's socket may take in a check.
    std::chrono::milliseconds probe_timeout{2000};
  };

  // `socket_address` is vozava's own socket (a path). `runtime` should record its calls in
  // `metrics`, so that a successful probe counts as an answer.
  Health(const std::string& socket_address, const metrics::Metrics& metrics, RuntimeApi& runtime,
         Options options);
  ~Health();

  // Every check, in a fixed order. Safe from any thread.
  std::vector<HealthCheck> Check() const;
  // vozava's own parts only (the socket and the follower), for the systemd watchdog: a
  // restart cannot mend a runtime or an API server that does not answer.
  bool SelfAlive() const;

 private:
  HealthCheck socketCheck() const;
  HealthCheck followerCheck() const;

  std::shared_ptr<grpc::Channel> channel_;
  const metrics::Metrics& metrics_;
  RuntimeApi& runtime_;
  const Options options_;
};

// "host:port" or "[v6]:port"; a port alone ("9090" or ":9090") listens on 127.0.0.1.
struct ListenAddress {
  std::string host;
  int port = 0;
};
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view address);

// The HTTP listener; owns its serving thread from Start until destruction. Publishes the
// program's build (vozava_build_info) in `metrics`.
class MetricsServer {
 public:
  MetricsServer(metrics::Metrics& metrics, const Health& health);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds `address` and serves /metrics and /healthz until destruction. Returns the address
  // bound ("127.0.0.1:9090"; port 0 picks a free port).
  [[nodiscard]] Result<std::string> Start(const std::string& address);

 private:
  class Http;
  std::unique_ptr<Http> http_;
};

}  // namespace vozava::cmd
