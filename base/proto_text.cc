// The compact text form of protobuf messages.
#include "base/proto_text.h"

#include <memory>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

namespace vozava {

std::string MessageText(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "nil";
  // Elements added in wire encoding (base/encoded_elements.h) sit among the unknown fields;
  // a copy parsed from the message's encoding shows them in their fields.
  if (!msg->GetReflection()->GetUnknownFields(*msg).empty()) {
    std::unique_ptr<google::protobuf::Message> parsed(msg->New());
    if (parsed->ParseFromString(msg->SerializeAsString()) &&
        parsed->GetReflection()->GetUnknownFields(*parsed).empty()) {
      return MessageText(parsed.get());
    }
  }
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace vozava
