// The JSON form of store records: a CRI protobuf message written as Go's encoding/json writes the
// generated struct (MarshalIndent with one tab per level), and read back from any valid JSON.
// Works over protobuf reflection, so one codec serves every record type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace google::protobuf {
class Message;
}

namespace vozava {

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
// A syntax error or a value of the wrong JSON type fails; msg is then partly filled.
[[nodiscard]] Result<void> DecodeRecord(std::string_view json, google::protobuf::Message* msg);

// The same, also reading the extra string members: each entry's value is set from the member
// named by its key (empty when absent or null).
[[nodiscard]] Result<void> DecodeRecord(std::string_view json, google::protobuf::Message* msg,
                                        std::vector<ExtraField>* extra);

// The value of one top-level string member of a record text; empty when absent or null.
[[nodiscard]] Result<std::string> DecodeStringKey(std::string_view json, std::string_view key);

}  // namespace vozava
