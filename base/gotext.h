// Go's text forms of values that operators and tools of this field know: %q quoting, %v of
// maps, lists and floats, JSON strings and numbers, durations and the time layouts we print.
// Each form is built here once; everything else calls these.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vozava::gotext {

using TimePoint = std::chrono::system_clock::time_point;

// Which zone a time is shown in: the process's local zone (TZ) or UTC.
enum class Zone { Local, UTC };

// %q: double-quoted, with \" \\ \a \b \f \n \r \t \v, \xNN for invalid UTF-8 bytes and other
// control bytes, \uNNNN / \UNNNNNNNN for other non-printable runes. Printable runes stay.
std::string Quote(std::string_view s);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);
// Number of runes as Go counts them (each invalid UTF-8 byte is one rune).
size_t RuneCount(std::string_view s);

// %v of a map with text keys and values: "map[k1:v1 k2:v2]", "map[]" when empty. The pairs are
// written in the order given (callers pass them sorted by key).
std::string MapText(const std::vector<std::pair<std::string, std::string>>& sorted_pairs);
std::string MapText(const std::map<std::string, std::string>& m);
// %v of a list of texts: "[a b]", "[]" when empty.
std::string ListText(const std::vector<std::string>& items);

// %v of a float64: shortest representation, exponent form below 1e-4 and from 1e6 on
// ("1e+06", "1.5e-05"), "NaN", "+Inf", "-Inf".
std::string FloatText(double v);
// encoding/json's form of a float64: shortest, plain decimal from 1e-6 up to below 1e21,
// else exponent form ("1e+21", "1e-7"). Not finite values give their FloatText.
std::string FloatJSON(double v);
// Appends s as a JSON string the way encoding/json writes it: \" \\ \b \f \n \r \t, other
// control bytes as \u00xx, invalid UTF-8 as \ufffd, U+2028/U+2029 as \u2028/\u2029, and with
// escape_html also < > & as \u003c \u003e \u0026.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);
std::string JSONString(std::string_view s, bool escape_html);

// Parses Go duration notation: "300ms", "1h2m3.5s", "-1.5h", ".5s", "0"; units ns, us, µs, μs,
// ms, s, m, h. Errors read as Go's: time: invalid duration "x".
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Prints a duration as Go's Duration.String(): "1h2m3.5s", "1m0s", "1.5µs", "0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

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
