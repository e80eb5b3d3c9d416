// The JSON form of store records: a CRI protobuf message written as Go's encoding/json writes the
// generated struct (MarshalIndent with one tab per level), and read back from any valid JSON.
// Works over protobuf reflection, so one codec serves every record type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace google::protobuf {
class Message;
}

namespace vozava {

// The record format this build writes and the highest one it reads. Format 1, every record
// written so far, carries no marker; a later format is named by the record's top-level member
// "format" (a whole number), which a build writing that format sets on each record it writes.
// A build never rewrites, deletes or decodes a record of a format above its own.
inline constexpr int64_t kRecordFormat = 1;
inline constexpr std::string_view kRecordFormatKey = "format";

// The payload of the error for a record of a format above kRecordFormat.
struct NewerRecordFormat {
  int64_t format;
};

// Checks the format of a parsed record: no "format" member (or null), or a whole number from 1 to
// kRecordFormat. A larger number fails with NewerRecordFormat ("record format 2 is newer than
// the formats this build reads (up to 1)"); any other value fails as a malformed record.
[[nodiscard]] Result<void> CheckRecordFormat(const nlohmann::json& doc);

// A string member of the record beside the message's own fields (e.g. "pod_sandbox_id" of a
// container record). Its key must not be a field name of the message.
struct ExtraField {
  std::string key;
  std::string value;
};

// The record text: the message's fields in declaration order under their protobuf names, zero
// values left out (a present empty sub-message is written as {}), then each non-empty extra
// field. No line break after the closing brace. NaN and infinite floats, which Go refuses to
// encode, are written as null.
std::string EncodeRecord(const google::protobuf::Message& msg,
                         const std::vector<ExtraField>& extra = {});

// Clears msg and fills it from the record text. Unknown keys are ignored, missing keys and null
// leave zero values; keys match field names exactly, else ASCII case-insensitively (as Go does).
// A syntax error, a value of the wrong JSON type or a format this build does not read
// (CheckRecordFormat) fails; msg is then partly filled.
[[nodiscard]] Result<void> DecodeRecord(std::string_view json, google::protobuf::Message* msg);

// The same, also reading the extra string members: each entry's value is set from the member
// named by its key (empty when absent or null).
[[nodiscard]] Result<void> DecodeRecord(std::string_view json, google::protobuf::Message* msg,
                                        std::vector<ExtraField>* extra);

// A rewrite keeps what a newer build added to a record. `json` is a record text of `type` with
// `extra_keys` that replaces `previous` (the parsed record before): the members of `previous`
// that no field and no extra key names, at its top and inside each sub-message that `json`
// holds too (list elements by position when both lists are as long, map values by key), are
// added to it after the known members of their object, in ascending order of key. The top-level
// "format" is the writer's own and is not taken over; a sub-message that `json` leaves out goes
// with its unknown members. With nothing to keep, and for a text with a format marker or unknown
// members of its own (its writer's whole record), `json` is returned as it is; else it is written
// again as EncodeRecord writes it. Fails, rather than build it, when the text would exceed
// `max_size` bytes.
[[nodiscard]] Result<std::string> KeepUnknownMembers(const nlohmann::json& previous,
                                                     std::string json,
                                                     const google::protobuf::Message& type,
                                                     const std::vector<std::string>& extra_keys,
                                                     size_t max_size);

// The value of one top-level string member of a record text; empty when absent or null.
[[nodiscard]] Result<std::string> DecodeStringKey(std::string_view json, std::string_view key);

}  // namespace vozava
