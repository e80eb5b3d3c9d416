// The time layouts vozava prints (logs, records, documentation) and parses, in Go's forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vozava::gotext {

using TimePoint = std::chrono::system_clock::time_point;

// Which zone a time is shown in: the process's local zone (TZ) or UTC.
enum class Zone { Local, UTC };

// 2006-01-02T15:04:05.999999999Z07:00: fraction with trailing zeros trimmed (none when zero),
// "Z" for offset 0, else +hh:mm.
std::string FormatRFC3339Nano(TimePoint t, Zone zone = Zone::Local);
// 2006-01-02T15:04:05.000Z07:00: always three digits of milliseconds.
std::string FormatISO8601Millis(TimePoint t, Zone zone = Zone::Local);
// 01-02|15:04:05.000
std::string FormatPrettyStamp(TimePoint t, Zone zone = Zone::Local);
// RFC 2822 with numeric zone: "Tue, 30 Jun 2026 19:51:52 +0000".
std::string FormatRFC2822Z(TimePoint t, Zone zone = Zone::Local);
// Parses the form FormatRFC2822Z writes (a fraction of seconds after the seconds is accepted).
[[nodiscard]] Result<TimePoint> ParseRFC2822Z(std::string_view value);

}  // namespace vozava::gotext
