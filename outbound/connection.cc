// The daemon's connection to the effective runtime.
#include "outbound/connection.h"

#include <algorithm>
#include <cctype>

#include <grpcpp/grpcpp.h>

#include "cli/log.h"
#include "outbound/client_dry.h"

#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::outbound {

std::shared_ptr<grpc::Channel> NewUnixChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  // Reconnect as kubelet's CRI client does: after a runtime outage the runtime is seen again
  // within seconds, not after gRPC's default back-off that grows to two minutes. gRPC keeps its
  // default multiplier (1.6) and jitter (0.2).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectInitialBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectMaxBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kReconnectMinConnectTimeoutMs);
  return grpc::CreateCustomChannel(kubeutil::UnixTarget(address),
                                   grpc::InsecureChannelCredentials(), args);
}

bool IgnoresUpdateAnnotation(std::string_view runtime_name) {
  std::string name(runtime_name);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "containerd" || name == "cri-o";
}

Result<std::unique_ptr<RuntimeConnection>> NewRuntimeConnection(
    const std::string& runtime_endpoint, const std::string& image_endpoint,
    std::chrono::nanoseconds timeout, bool dry_run, const std::string& dry_log_file_path,
    metrics::Metrics* metrics) {
  // Channels connect lazily, so nothing here waits for the runtime: the first call
  // (Version in EnsureUp, bounded by `timeout`) finds out whether it is there.
  auto runtime_addr = kubeutil::GetAddressAndDialer(runtime_endpoint);
  if (!runtime_addr) {
    return Fail(Error::Wrap("setup connection unsuccessful", runtime_addr.error()));
  }
  RuntimeConnection::Parts parts;
  parts.runtime_channel = NewUnixChannel(*runtime_addr);
  parts.runtime = NewGrpcRuntimeClient(parts.runtime_channel, metrics);
  parts.runtime_streams = NewGrpcRuntimeStreamClient(parts.runtime_channel);
  if (dry_run) {
    log::StandardLogger().NewEntry().Warn("loaded dried RuntimeServiceClient");
    parts.runtime = std::make_unique<RuntimeServiceClientDry>(std::move(parts.runtime));
    if (!dry_log_file_path.empty()) {
      if (auto hooked = SetupDryRunLogFile(dry_log_file_path); !hooked) {
        return Fail(Error::Wrap("unable to setup dry-run log file", hooked.error()));
      }
    }
  }

  auto image_addr = kubeutil::GetAddressAndDialer(image_endpoint);
  if (!image_addr) return Fail(Error::Wrap("setup connection unsuccessful", image_addr.error()));
  auto image_channel = NewUnixChannel(*image_addr);
  parts.image = NewGrpcImageClient(image_channel, metrics);
  parts.image_streams = NewGrpcImageStreamClient(std::move(image_channel));
  parts.runtime_endpoint = runtime_endpoint;
  parts.timeout = timeout;
  return std::make_unique<RuntimeConnection>(std::move(parts));
}

CallContext RuntimeConnection::StartupContext() const {
  if (parts_.timeout <= std::chrono::nanoseconds(0)) return CallContext::Background();
  return CallContext::WithDeadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(parts_.timeout));
}

Result<std::pair<std::string, std::string>> RuntimeConnection::EnsureUp() const {
  auto unusable = [&](const Error& cause) {
    return Error::Wrap(fmt::format("effective runtime {}", parts_.runtime_endpoint), cause);
  };
  auto version = Runtime().Version(StartupContext(), {});
  if (!version) return Fail(unusable(version.error()));
  auto status = Runtime().Status(StartupContext(), {});
  if (!status) return Fail(unusable(status.error()));
  std::optional<Error> not_ready;
  for (const auto& cond : status->status().conditions()) {
    if (!cond.status()) {
      not_ready =
          Errorf("type {} is not ready: {}: {}", cond.type(), cond.reason(), cond.message());
    }
  }
  if (not_ready) return Fail(*not_ready);
  return std::pair{version->runtime_name(), version->runtime_version()};
}

}  // namespace vozava::outbound
