// sd_notify of libsystemd behind the frame's error values.
#include "cli/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace vozava::cli {

// Reports the service's state to systemd and reads the watchdog interval from it; the zero first
// argument of both libsystemd calls leaves the environment variables in place, so later calls
// still find them.
Result<void> NotifySystemd(std::string_view state) {
  const int sent = sd_notify(0, std::string(state).c_str());
  if (sent < 0) return Fail(Error::FromErrno(-sent, "notify systemd"));
  return {};
}

std::optional<std::chrono::microseconds> SystemdWatchdogInterval() {
  uint64_t usec = 0;
  // A negative result, an error, is treated like an absent watchdog.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace vozava::cli
