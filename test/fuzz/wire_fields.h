// Fields read straight from a protobuf wire form, without the UTF-8 check of a parse (which
// would log every request the harness damaged on purpose): what a request says, as a server
// whose parse accepts it reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vozava::testing {

// An embedded message field `number` of `bytes`: every occurrence, concatenated (a parser
// merges them). Empty when absent; nullopt when `bytes` is no valid wire form.
std::optional<std::string> WireMessage(std::string_view bytes, uint32_t number);
// A string field: its last occurrence (a parser keeps the last). Empty when absent.
std::optional<std::string> WireString(std::string_view bytes, uint32_t number);
// A map<string, string> field: its entries, a later one replacing an earlier one of its key.
std::optional<std::map<std::string, std::string>> WireMap(std::string_view bytes, uint32_t number);

}  // namespace vozava::testing
