// The compact text form of protobuf messages.
#include "base/proto_text.h"

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace vozava {

std::string MessageText(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "nil";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace vozava
