// The bordered text table of the inspection client: +---+ borders, upper-case centred
// headers, multi-line cells, numbers right-aligned, cells never wrapped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vozava::shimctl {

// Columns a text occupies on a terminal: East Asian wide and fullwidth characters count two,
// combining marks, zero-width characters and control bytes none, everything else (an invalid
// UTF-8 byte included) one.
size_t DisplayWidth(std::string_view s);

// True when the text, without surrounding blanks, is a plain number: an optional minus,
// digits (optionally grouped in thousands by commas) and an optional decimal part.
bool IsPlainNumber(std::string_view s);

// The table of `header` and `rows`; a cell holds one line per line-break-separated part.
// Every row has as many cells as the header. Ends with a line break.
std::string TableText(const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows);

}  // namespace vozava::shimctl
