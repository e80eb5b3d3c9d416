// Repeated message fields filled with elements that are already in protobuf wire encoding.
//
// A list answer built from stored records can send each record's cached encoding as it is,
// instead of copying every record into the answer and encoding it again. The element goes
// into the message's unknown fields under the repeated field's number; serialisation writes
// unknown fields verbatim, so the bytes on the wire are exactly those of the field with the
// element in it, and whoever parses the message sees the element in the field. In this
// process the element is not visible through the field's accessors; MessageText
// (base/proto_text.h) prints the message as a peer reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace vozava {

// Appends `encoded` (the wire encoding of one element) to the repeated message field
// numbered `field_number` of `msg`. The field must be a repeated field of message type.
void AppendEncodedElement(google::protobuf::Message* msg, int field_number,
                          std::string_view encoded);

// The same for a message kept in its wire encoding: `wire` gets one more element of field
// `field_number` (its tag, its length and `encoded`).
void AppendEncodedElement(std::string* wire, int field_number, std::string_view encoded);

// What goes before an element of `length` bytes in field `field_number`: its tag and its length,
// written to `head`. Returns how many bytes of `head` they take.
size_t EncodedElementHead(int field_number, size_t length, uint8_t (&head)[10]);

}  // namespace vozava
