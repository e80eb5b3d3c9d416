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
  [[maybe_unused]] const auto* field = msg->GetDescriptor()->FindFieldByNumber(field_number);
  assert(field != nullptr && field->is_repeated() &&
         field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE);
  msg->GetReflection()
      ->MutableUnknownFields(msg)
      ->AddLengthDelimited(field_number)
      ->assign(encoded);
}

void AppendEncodedElement(std::string* wire, int field_number, std::string_view encoded) {
  using google::protobuf::internal::WireFormatLite;
  using google::protobuf::io::CodedOutputStream;
  const uint32_t tag =
      WireFormatLite::MakeTag(field_number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  const auto length = static_cast<uint32_t>(encoded.size());
  uint8_t head[10];  // two varints of 32 bits, at most 5 bytes each
  uint8_t* end = CodedOutputStream::WriteVarint32ToArray(tag, head);
  end = CodedOutputStream::WriteVarint32ToArray(length, end);
  wire->append(reinterpret_cast<const char*>(head), static_cast<size_t>(end - head));
  wire->append(encoded);
}

}  // namespace vozava
