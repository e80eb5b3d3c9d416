// Reflection-driven filling and mutation of request messages, and damaged encodings.
#include "test/fuzz/message_generator.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace vozava::testing {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Below this depth messages are left empty (CRI's messages are not recursive, but this bounds
// any that become so).
constexpr int kMaxDepth = 8;
// What a set field costs at least in the encoding (tag and length).
constexpr size_t kFieldCost = 3;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void AppendTag(std::string& out, uint64_t number, uint32_t wire_type) {
  AppendVarint(out, (number << 3) | wire_type);
}

void AppendLengthDelimited(std::string& out, uint64_t number, std::string_view payload) {
  AppendTag(out, number, kLengthDelimited);
  AppendVarint(out, payload.size());
  out += payload;
}

// Repeated fields with more elements than this are filled in bulk.
constexpr size_t kBulkElements = 256;

}  // namespace

std::string Encode(const Message& msg) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    msg.SerializeToCodedStream(&coded);
  }
  return out;
}

std::string MessageGenerator::Text(const FieldDescriptor* f, Budget& budget, bool plausible) {
  const FieldRole role = RoleOf(f);
  std::string s;
  if (bulk_) {
    s = fmt::format("{}-{}", values_.PlausibleText(role).substr(0, 48), ++bulk_serial_);
  } else if (f->type() == FieldDescriptor::TYPE_BYTES) {
    s = plausible ? values_.PlausibleText(role) : values_.Bytes(budget.left);
  } else {
    s = plausible ? values_.PlausibleText(role) : values_.Text(role, budget.left);
  }
  budget.Spend(s.size() + kFieldCost);
  return s;
}

void MessageGenerator::SetSingle(Message& msg, const FieldDescriptor* f, int depth, Budget& budget,
                                 bool plausible) {
  const Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(&msg, f, plausible ? static_cast<int32_t>(rng_.Below(100)) : values_.Int32());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(&msg, f, plausible ? static_cast<int64_t>(rng_.Below(100)) : values_.Int64());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(&msg, f, plausible ? static_cast<uint32_t>(rng_.Below(100)) : values_.UInt32());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(&msg, f, plausible ? rng_.Below(100) : values_.UInt64());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(&msg, f, plausible ? 1.0 : values_.Double());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(&msg, f, plausible ? 1.0f : values_.Float());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(&msg, f, rng_.Percent(50));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(&msg, f,
                      plausible
                          ? f->enum_type()
                                ->value(static_cast<int>(rng_.Below(f->enum_type()->value_count())))
                                ->number()
                          : values_.EnumNumber(f->enum_type()));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(&msg, f, Text(f, budget, plausible));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (depth < kMaxDepth) FillMessage(*r->MutableMessage(&msg, f), depth + 1, budget, plausible);
      break;
  }
  budget.Spend(kFieldCost);
}

void MessageGenerator::AddElement(Message& msg, const FieldDescriptor* f, int depth, Budget& budget,
                                  bool plausible) {
  const Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->AddInt32(&msg, f, plausible ? static_cast<int32_t>(rng_.Below(100)) : values_.Int32());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->AddInt64(&msg, f, plausible ? static_cast<int64_t>(rng_.Below(100)) : values_.Int64());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->AddUInt32(&msg, f, plausible ? static_cast<uint32_t>(rng_.Below(100)) : values_.UInt32());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->AddUInt64(&msg, f, plausible ? rng_.Below(100) : values_.UInt64());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->AddDouble(&msg, f, plausible ? 1.0 : values_.Double());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->AddFloat(&msg, f, plausible ? 1.0f : values_.Float());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->AddBool(&msg, f, rng_.Percent(50));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->AddEnumValue(&msg, f, values_.EnumNumber(f->enum_type()));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->AddString(&msg, f, Text(f, budget, plausible));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* element = r->AddMessage(&msg, f);
      if (f->is_map()) {
        FillMapEntry(*element, depth + 1, budget, plausible);
      } else if (depth < kMaxDepth) {
        FillMessage(*element, depth + 1, budget, plausible);
      }
      break;
    }
  }
  budget.Spend(kFieldCost);
}

void MessageGenerator::AddElements(Message& msg, const FieldDescriptor* f, size_t n, int depth,
                                   Budget& budget, bool plausible) {
  bulk_ = n > kBulkElements;
  for (size_t k = 0; k < n && budget.left > 0; ++k) AddElement(msg, f, depth, budget, plausible);
  bulk_ = false;
}

void MessageGenerator::FillMapEntry(Message& entry, int depth, Budget& budget, bool plausible) {
  const Descriptor* d = entry.GetDescriptor();
  const FieldDescriptor* key = d->map_key();
  const FieldDescriptor* value = d->map_value();
  SetSingle(entry, key, depth, budget, plausible);
  SetSingle(entry, value, depth, budget, plausible);
  // The update annotation names a remote object: point it at one, or at something hostile.
  if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING &&
      value->cpp_type() == FieldDescriptor::CPPTYPE_STRING &&
      entry.GetReflection()->GetString(entry, key) == kUpdateAnnotationKey && rng_.Percent(70)) {
    entry.GetReflection()->SetString(&entry, value, values_.PlausibleText(FieldRole::kId));
  }
}

void MessageGenerator::FillMessage(Message& msg, int depth, Budget& budget, bool plausible) {
  const Descriptor* d = msg.GetDescriptor();
  const int chance = plausible ? (depth == 0 ? 80 : 35) : std::max(15, 70 - 12 * depth);
  for (int i = 0; i < d->field_count() && budget.left > 0; ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!rng_.Percent(static_cast<uint64_t>(chance))) continue;
    if (f->is_repeated()) {
      const size_t n = plausible ? rng_.Below(3) : values_.Count(budget.left, 8);
      AddElements(msg, f, n, depth, budget, plausible);
    } else {
      SetSingle(msg, f, depth, budget, plausible);
    }
  }
}

void MessageGenerator::Fill(Message& msg, size_t budget) {
  Budget b{budget};
  FillMessage(msg, 0, b, false);
}

void MessageGenerator::FillPlausible(Message& msg) {
  Budget b{64 << 10};
  FillMessage(msg, 0, b, true);
}

void MessageGenerator::MutateField(Message& msg, const FieldDescriptor* f, int depth,
                                   Budget& budget) {
  const Reflection* r = msg.GetReflection();
  if (!f->is_repeated()) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && rng_.Percent(30)) {
      r->ClearField(&msg, f);
    } else {
      SetSingle(msg, f, depth, budget, false);
    }
    return;
  }
  const uint64_t roll = rng_.Below(100);
  if (roll < 20) {
    r->ClearField(&msg, f);
  } else if (roll < 30 && !f->is_map() && r->FieldSize(msg, f) > 1) {
    r->SwapElements(&msg, f, 0, r->FieldSize(msg, f) - 1);
  } else {
    AddElements(msg, f, std::max<size_t>(1, values_.Count(budget.left, 8)), depth, budget, false);
  }
}

void MessageGenerator::Mutate(Message& msg, size_t budget) {
  Budget b{budget};
  const uint64_t changes = 1 + rng_.Below(4);
  for (uint64_t c = 0; c < changes; ++c) {
    Message* m = &msg;
    for (int depth = 0; depth <= kMaxDepth; ++depth) {
      const Descriptor* d = m->GetDescriptor();
      if (d->field_count() == 0) break;
      const FieldDescriptor* f = d->field(static_cast<int>(rng_.Below(d->field_count())));
      const Reflection* r = m->GetReflection();
      const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
      if (message && !f->is_repeated() && depth < kMaxDepth && rng_.Percent(60)) {
        m = r->MutableMessage(m, f);
        continue;
      }
      if (message && f->is_repeated() && !f->is_map() && r->FieldSize(*m, f) > 0 &&
          rng_.Percent(50)) {
        m = r->MutableRepeatedMessage(m, f, static_cast<int>(rng_.Below(r->FieldSize(*m, f))));
        continue;
      }
      MutateField(*m, f, depth, b);
      break;
    }
  }
}

std::string MessageGenerator::WireSoup(const Descriptor& type, size_t budget) {
  std::string out;
  const uint64_t fields = 1 + rng_.Below(12);
  for (uint64_t i = 0; i < fields && out.size() < budget; ++i) {
    uint64_t number = 0;
    switch (rng_.Below(5)) {
      case 0:
        number = rng_.Below(20);
        break;
      case 1:
        number = (uint64_t{1} << 29) - 1;  // the largest field number
        break;
      case 2:
        number = rng_.Next() >> 3;  // beyond any valid number
        break;
      default:
        if (type.field_count() > 0) {
          number = static_cast<uint64_t>(
              type.field(static_cast<int>(rng_.Below(type.field_count())))->number());
        }
    }
    const auto wire = static_cast<uint32_t>(rng_.Below(8));  // 6 and 7 do not exist
    AppendTag(out, number, wire);
    switch (wire) {
      case kVarint:
        if (rng_.Percent(10)) {
          out.append(11, '\xff');  // a varint longer than any
        } else {
          AppendVarint(out, rng_.Next() >> rng_.Below(64));
        }
        break;
      case kFixed64:
        for (int b = 0; b < 8; ++b) out += static_cast<char>(rng_.Below(256));
        break;
      case kLengthDelimited: {
        const uint64_t roll = rng_.Below(100);
        if (roll < 15) {
          AppendVarint(out, rng_.Percent(50) ? 0xffffffffULL : (uint64_t{1} << 62));
        } else {
          const size_t n = std::min<size_t>(rng_.Below(64), budget);
          AppendVarint(out, roll < 25 ? n + 1 + rng_.Below(8) : n);  // sometimes past the end
          for (size_t b = 0; b < n; ++b) out += static_cast<char>(rng_.Below(256));
        }
        break;
      }
      case kStartGroup: {
        // Groups nested deeper than any parser's recursion limit, sometimes never closed.
        const uint64_t depth = rng_.Percent(50) ? rng_.Below(8) : 100 + rng_.Below(400);
        for (uint64_t k = 0; k < depth; ++k) AppendTag(out, 1 + rng_.Below(5), kStartGroup);
        if (rng_.Percent(70)) {
          for (uint64_t k = 0; k < depth; ++k) AppendTag(out, 1, kEndGroup);
        }
        break;
      }
      case kFixed32:
        for (int b = 0; b < 4; ++b) out += static_cast<char>(rng_.Below(256));
        break;
      default:
        break;
    }
  }
  return out;
}

std::string MessageGenerator::InvalidUtf8Field(const Descriptor& type) {
  // A path of fields from `type` down to a string field, through messages and map entries.
  std::vector<const FieldDescriptor*> path;
  const Descriptor* d = &type;
  for (int depth = 0; depth < 4 && d != nullptr && d->field_count() > 0; ++depth) {
    std::vector<const FieldDescriptor*> strings;
    std::vector<const FieldDescriptor*> messages;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->type() == FieldDescriptor::TYPE_STRING) strings.push_back(f);
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) messages.push_back(f);
    }
    if (!strings.empty() && (messages.empty() || rng_.Percent(50))) {
      path.push_back(rng_.Pick(strings));
      break;
    }
    if (messages.empty()) break;
    path.push_back(rng_.Pick(messages));
    d = path.back()->message_type();
  }
  if (path.empty() || path.back()->type() != FieldDescriptor::TYPE_STRING) return {};
  std::string bad = values_.PlausibleText(RoleOf(path.back()));
  bad.insert(rng_.Below(bad.size() + 1), rng_.Percent(50) ? "\xc0\x80" : "\xed\xa0\x80");
  std::string encoded;
  AppendLengthDelimited(encoded, static_cast<uint64_t>(path.back()->number()), bad);
  for (auto it = path.rbegin() + 1; it != path.rend(); ++it) {
    std::string outer;
    AppendLengthDelimited(outer, static_cast<uint64_t>((*it)->number()), encoded);
    encoded = std::move(outer);
  }
  return encoded;
}

std::string MessageGenerator::RandomBytes(const Descriptor& type, size_t budget) {
  if (rng_.Percent(60)) return WireSoup(type, budget);
  size_t n = 0;
  const uint64_t roll = rng_.Below(100);
  if (roll < 60) {
    n = rng_.Below(64);
  } else if (roll < 97) {
    n = rng_.Below(4096);
  } else {
    n = rng_.Below(budget + 1);
  }
  n = std::min(n, budget);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(rng_.Below(256));
  return out;
}

std::string MessageGenerator::Corrupt(std::string encoding, const Descriptor& type, size_t budget) {
  switch (rng_.Below(7)) {
    case 0: {  // flip bytes
      if (encoding.empty()) break;
      const uint64_t flips = 1 + rng_.Below(8);
      for (uint64_t i = 0; i < flips; ++i) {
        encoding[rng_.Below(encoding.size())] ^= static_cast<char>(1 + rng_.Below(255));
      }
      break;
    }
    case 1:  // cut short
      encoding.resize(rng_.Below(encoding.size() + 1));
      break;
    case 2: {  // random bytes inserted
      std::string noise = RandomBytes(type, std::min<size_t>(budget, 64));
      encoding.insert(rng_.Below(encoding.size() + 1), noise);
      break;
    }
    case 3: {  // a stretch repeated
      if (encoding.empty()) break;
      const size_t from = rng_.Below(encoding.size());
      const size_t len = 1 + rng_.Below(encoding.size() - from);
      const std::string piece = encoding.substr(from, len);
      const uint64_t times = 1 + rng_.Below(16);
      for (uint64_t i = 0; i < times && encoding.size() + piece.size() <= budget; ++i) {
        encoding.insert(from, piece);
      }
      break;
    }
    case 4:
      encoding += WireSoup(type, std::min<size_t>(budget, 4096));
      break;
    default: {  // a string field that is not UTF-8; it wins over the one already there
      std::string field = InvalidUtf8Field(type);
      if (field.empty()) field = WireSoup(type, 256);
      encoding += field;
      break;
    }
  }
  return encoding;
}

}  // namespace vozava::testing
