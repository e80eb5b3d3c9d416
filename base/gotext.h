// Go's text forms of values that operators and tools of this field know: %q quoting, %v of
// maps, lists and floats, JSON strings and numbers. Durations are in base/go_duration.h, the
// time layouts in base/go_time.h. Each form is built once; everything else calls these.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vozava::gotext {

// %q: double-quoted, with \" \\ \a \b \f \n \r \t \v, \xNN for invalid UTF-8 bytes and other
// control bytes, \uNNNN / \UNNNNNNNN for other non-printable runes. Printable runes stay.
std::string Quote(std::string_view s);
// The time package's own quoting in its error texts: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s);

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

}  // namespace vozava::gotext
