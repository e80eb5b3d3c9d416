// Readiness and watchdog messages to systemd, tied to vozava's own CRI socket answering.
#include "cmd/vozava/service_notify.h"

#include <grpcpp/grpcpp.h>

#include "cli/log.h"
#include "cli/systemd_notify.h"
#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::cmd {
namespace {

std::shared_ptr<grpc::Channel> OwnChannel(const std::string& address) {
  return grpc::CreateChannel(kubeutil::UnixTarget(address), grpc::InsecureChannelCredentials());
}

void Notify(std::string_view state) {
  if (auto notified = cli::NotifySystemd(state); !notified) {
    log::StandardLogger().WithError(notified.error()).Warn("unable to notify systemd");
  }
}

}  // namespace

// Creating a channel does not connect it; this wait starts the connection and takes an absolute
// deadline, hence now plus `timeout`.
bool SocketAnswers(grpc::Channel& channel, std::chrono::milliseconds timeout) {
  return channel.WaitForConnected(std::chrono::system_clock::now() + timeout);
}

Result<void> NotifyReadyWhenServing(const std::string& address, std::chrono::milliseconds timeout) {
  auto channel = OwnChannel(address);
  if (!SocketAnswers(*channel, timeout)) {
    return Fail(Errorf("CRI socket {} does not answer", address));
  }
  Notify("READY=1");
  return {};
}

SystemdWatchdog::SystemdWatchdog(const std::string& address, std::function<bool()> alive)
    : alive_(std::move(alive)) {
  const auto interval = cli::SystemdWatchdogInterval();
  // Without a watchdog interval `channel_` stays null and no thread runs, so the destructor has
  // nothing to join.
  if (!interval) return;
  channel_ = OwnChannel(address);
  thread_ = std::jthread([this, every = *interval] { run(every); });
}

// The join happens in the destructor of `thread_`, which is declared last and so destroyed first,
// while `mu_` and `cv_` still exist.
SystemdWatchdog::~SystemdWatchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void SystemdWatchdog::run(std::chrono::microseconds interval) {
  // For a 30 s interval the wait is 15 s and the probe takes at most 7.5 s, so messages are at
  // most about 22.5 s apart, plus the time `alive_` takes.
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2);
  for (;;) {
    if (SocketAnswers(*channel_, half / 2) && (!alive_ || alive_())) Notify("WATCHDOG=1");
    std::unique_lock lock(mu_);
    // The flag is tested before sleeping, so a stop set during the probe is not missed.
    if (cv_.wait_for(lock, half, [this] { return stopping_; })) return;
  }
}

}  // namespace vozava::cmd
