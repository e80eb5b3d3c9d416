// The effective runtime's ListContainerStats answer reported under vozava's records, translated
// in its wire encoding: kubelet asks for every container's stats every few seconds, and only
// the attributes of each element change, so the rest of its bytes are copied as they came
// instead of being decoded and encoded again.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "inbound/newest_records.h"

namespace vozava::inbound {

// The answer `remote` (a ListContainerStatsResponse in wire encoding) with each element whose
// container has a record in `newest` (by its identity labels) reported under the record's ID,
// metadata, labels and annotations; the element's other fields, and fields of the answer or of
// the attributes that this version does not know, are kept as they came. Elements without a
// record are left out. Fails on bytes that are not a message's wire encoding.
[[nodiscard]] Result<std::string> TranslateContainerStatsWire(std::string_view remote,
                                                              const NewestRecords& newest);

}  // namespace vozava::inbound
