// The text form of a protobuf message in log fields (req, resp, filter): protobuf's compact
// one-line text format; an absent message prints "nil".
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace vozava {

std::string MessageText(const google::protobuf::Message* msg);

}  // namespace vozava
