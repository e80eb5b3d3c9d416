#include "base/encoded_elements.h"

#include <cassert>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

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

}  // namespace vozava
