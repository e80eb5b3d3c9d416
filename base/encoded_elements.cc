/*
 * Adds an element that is already encoded to a repeated field, either through the unknown fields
 * of a message object or straight onto the end of a message's wire bytes. The second way writes
 * the tag and length itself, with the help of EncodedElementHead.
 */
#include "base/encoded_elements.h"

#include <cassert>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

namespace vozava {

void AppendEncodedElement(google::protobuf::Message* msg, int field_number,
                          std::string_view encoded) {
  // With NDEBUG the assert disappears and with it the only use of this variable, so keeping the
  // precondition is then up to the caller.
  [[maybe_unused]] const auto* field = msg->GetDescriptor()->FindFieldByNumber(field_number);
  assert(field != nullptr && field->is_repeated() &&
         field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE);
  msg->GetReflection()
      ->MutableUnknownFields(msg)
      ->AddLengthDelimited(field_number)
      ->assign(encoded);
}

size_t EncodedElementHead(int field_number, size_t length, uint8_t (&head)[10]) {
  using google::protobuf::internal::WireFormatLite;
  using google::protobuf::io::CodedOutputStream;
  const uint32_t tag =
      WireFormatLite::MakeTag(field_number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  uint8_t* end = CodedOutputStream::WriteVarint32ToArray(tag, head);
  // The length must fit 32 bits. For field 1 and 300 bytes, head gets 0A AC 02 and the result is
  // 3.
  end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(length), end);
  return static_cast<size_t>(end - head);
}

void AppendEncodedElement(std::string* wire, int field_number, std::string_view encoded) {
  uint8_t head[10];  // two varints of 32 bits, at most 5 bytes each
  const size_t head_size = EncodedElementHead(field_number, encoded.size(), head);
  wire->append(reinterpret_cast<const char*>(head), head_size);
  wire->append(encoded);
}

}  // namespace vozava
