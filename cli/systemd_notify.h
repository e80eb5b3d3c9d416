// Telling systemd how a service is doing, for units of Type=notify (sd_notify): ready once it
// serves, stopping, and alive at the watchdog's rate. Without NOTIFY_SOCKET in the environment
// (not started by systemd) nothing is sent and nothing fails.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vozava::cli {

// Sends `state` ("READY=1", "STOPPING=1", "WATCHDOG=1"). Fails when NOTIFY_SOCKET is set but
// names nothing that takes the message.
[[nodiscard]] Result<void> NotifySystemd(std::string_view state);

// How often systemd expects WATCHDOG=1 (the unit's WatchdogSec), or nullopt when the unit sets
// no watchdog for this process.
std::optional<std::chrono::microseconds> SystemdWatchdogInterval();

}  // namespace vozava::cli
