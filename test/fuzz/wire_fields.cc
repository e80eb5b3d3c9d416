// A lenient walk over the protobuf wire form.
#include "test/fuzz/wire_fields.h"

#include <vector>

namespace vozava::testing {

namespace {

// Walks the top level of a protobuf message by hand and collects the payloads of one
// length-delimited field. The public readers differ only in how they combine those payloads:
// joined, last one kept, or decoded as map entries. The walk's position is the string_view itself,
// which shrinks from the front as tags, lengths and values are consumed. Malformed bytes give
// nullopt, which the callers pass on; an absent field gives an empty result instead.
bool ReadVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    // A clear top bit ends the number. Bytes 96 01 give 0x16 first, then 1 << 7, so 150.
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The payloads of the length-delimited field `number` at the top level of `bytes`, in order.
std::optional<std::vector<std::string_view>> Payloads(std::string_view bytes, uint32_t number) {
  std::vector<std::string_view> out;
  int groups = 0;  // depth inside groups, whose fields are not this message's
  while (!bytes.empty()) {
    uint64_t tag = 0;
    if (!ReadVarint(bytes, tag)) return std::nullopt;
    const uint64_t field = tag >> 3;
    uint64_t skip = 0;
    switch (tag & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!ReadVarint(bytes, ignored)) return std::nullopt;
        break;
      }
      case 1:
        skip = 8;
        break;
      case 2: {
        uint64_t length = 0;
        if (!ReadVarint(bytes, length) || length > bytes.size()) return std::nullopt;
        if (groups == 0 && field == number) out.push_back(bytes.substr(0, length));
        skip = length;
        break;
      }
      case 3:
        ++groups;
        break;
      case 4:
        if (groups == 0) return std::nullopt;
        --groups;
        break;
      case 5:
        skip = 4;
        break;
      default:
        return std::nullopt;
    }
    // The fixed skips of 8 and 4 get their bounds check here, since remove_prefix past the end is
    // undefined. Field number 0 is refused for every wire type.
    if (field == 0 || skip > bytes.size()) return std::nullopt;
    bytes.remove_prefix(skip);
  }
  if (groups != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> WireMessage(std::string_view bytes, uint32_t number) {
  auto payloads = Payloads(bytes, number);
  if (!payloads) return std::nullopt;
  std::string merged;
  for (auto p : *payloads) merged += p;
  return merged;
}

std::optional<std::string> WireString(std::string_view bytes, uint32_t number) {
  auto payloads = Payloads(bytes, number);
  if (!payloads) return std::nullopt;
  return payloads->empty() ? std::string() : std::string(payloads->back());
}

std::optional<std::map<std::string, std::string>> WireMap(std::string_view bytes, uint32_t number) {
  auto payloads = Payloads(bytes, number);
  if (!payloads) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto entry : *payloads) {
    // An entry is a message of its own, key in field 1 and value in field 2. A missing half reads
    // as the empty string; a malformed entry fails the whole map.
    auto key = WireString(entry, 1);
    auto value = WireString(entry, 2);
    if (!key || !value) return std::nullopt;
    out[*key] = *value;
  }
  return out;
}

}  // namespace vozava::testing
