// The store-record JSON codec: Go encoding/json's form of a CRI message, over protobuf
// reflection. Writing follows json.MarshalIndent(v, "", "\t") of the generated Go struct byte for
// byte; reading follows json.Unmarshal (unknown keys ignored, null and missing keys leave zeros).
#include "base/record_json.h"

#include "base/base64.h"
#include "base/gotext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace vozava {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
// Objects are parsed into a sorted map: a record with tens of thousands of keys (a pod's
// annotations) parses in n log n, where an insertion-ordered one searches every key it holds
// for each new one. Keys are therefore applied in byte order, not in the text's order; that
// differs only for a text that repeats a key or spells one in two cases, which no record
// written here does.
using Json = nlohmann::json;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// What a record's member names, matched as the Decoder matches keys: a field of the message,
// an extra key (top level only: `extra_keys` is null below it), or neither.
struct Member {
  const FieldDescriptor* field = nullptr;
  bool extra = false;
  bool known() const { return field != nullptr || extra; }
};

Member Classify(const Descriptor* d, const std::string& key,
                const std::vector<std::string>* extra_keys) {
  if (const FieldDescriptor* f = d->FindFieldByName(key)) return {f, false};
  auto is_extra = [&](bool fold) {
    return extra_keys != nullptr && std::ranges::any_of(*extra_keys, [&](const std::string& e) {
             return fold ? EqualFoldAscii(e, key) : e == key;
           });
  };
  if (is_extra(false)) return {nullptr, true};
  for (int i = 0; i < d->field_count(); ++i) {
    if (EqualFoldAscii(d->field(i)->name(), key)) return {d->field(i), false};
  }
  return {nullptr, is_extra(true)};
}

// The format marker of a record (a top-level member: extra keys given) belongs to its writer; a
// rewrite never takes it from the text it replaces.
bool IsFormatMarker(std::string_view key, const std::vector<std::string>* extra_keys) {
  return extra_keys != nullptr && key == kRecordFormatKey;
}

// The member of object `obj` for field `f`: its name, else a key differing only in case.
const Json* FieldMember(const Json* obj, const FieldDescriptor* f) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  if (auto it = obj->find(f->name()); it != obj->end()) return &*it;
  for (const auto& [key, value] : obj->items()) {
    if (EqualFoldAscii(key, f->name())) return &value;
  }
  return nullptr;
}

// The element `i` of a list member, or null.
const Json* Element(const Json* list, size_t i) {
  return list != nullptr && list->is_array() && i < list->size() ? &(*list)[i] : nullptr;
}

// The value under `key` of a map member, or null.
const Json* MapValue(const Json* map, const std::string& key) {
  if (map == nullptr || !map->is_object()) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &*it;
}

// Whether `obj`, a record object of message type d, holds a member this build does not know,
// at its top or inside its sub-messages.
bool HasUnknown(const Json& obj, const Descriptor* d, const std::vector<std::string>* extra_keys) {
  if (!obj.is_object()) return false;
  for (const auto& [key, value] : obj.items()) {
    const Member member = Classify(d, key, extra_keys);
    if (!member.known()) {
      if (IsFormatMarker(key, extra_keys)) continue;
      return true;
    }
    const FieldDescriptor* f = member.field;
    if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      const FieldDescriptor* value_field = f->message_type()->map_value();
      if (value_field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !value.is_object()) {
        continue;
      }
      for (const auto& [k, v] : value.items()) {
        if (HasUnknown(v, value_field->message_type(), nullptr)) return true;
      }
    } else if (f->is_repeated()) {
      if (!value.is_array()) continue;
      for (const Json& element : value) {
        if (HasUnknown(element, f->message_type(), nullptr)) return true;
      }
    } else if (HasUnknown(value, f->message_type(), nullptr)) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing

// A JSON string as Go writes it with HTML escaping on.
void AppendQuoted(std::string& out, std::string_view s) {
  gotext::AppendJSONString(out, s, /*escape_html=*/true);
}

void AppendBase64(std::string& out, std::string_view data) {
  out += '"';
  out += EncodeBase64(data);
  out += '"';
}

// A float as Go's encoding/json writes it: the shortest text that reads back to the same value,
// in plain notation, or in exponent notation (e-07 shortened to e-7) outside [1e-6, 1e21).
template <class F>
void AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  F abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
  } else {
    out.append(text);
  }
}

// Go's omitempty test: a message field is empty when absent, anything else when it holds its
// type's zero value or has no elements.
bool IsEmpty(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetStringReference(m, f, nullptr).empty();
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
  }
  return true;
}

class Encoder {
 public:
  Encoder() = default;
  // An encoder that keeps the unknown members of the texts given to WriteMessage; it stops
  // writing them once the text exceeds `max_size` bytes (over()).
  Encoder(const std::vector<std::string>* extra_keys, size_t max_size)
      : extra_keys_(extra_keys), max_size_(max_size) {}

  std::string Take() { return std::move(out_); }
  bool over() const { return out_.size() > max_size_; }

  // Writes message m. `prev` is the object at the same place in the record being replaced, or
  // null: its members that this build does not know follow the known ones.
  void WriteMessage(const Message& m, int depth, const std::vector<ExtraField>* extra = nullptr,
                    const Json* prev = nullptr) {
    const Descriptor* d = m.GetDescriptor();
    out_ += '{';
    bool any = false;
    auto member = [&](std::string_view key) {
      if (any) out_ += ',';
      any = true;
      Newline(depth + 1);
      AppendQuoted(out_, key);
      out_ += ": ";
    };
    // Declaration order: the order of the generated Go struct's fields.
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (IsEmpty(m, f)) continue;
      member(f->name());
      const Json* prev_value = FieldMember(prev, f);
      if (f->is_map()) {
        WriteMap(m, f, depth + 1, prev_value);
      } else if (f->is_repeated()) {
        WriteList(m, f, depth + 1, prev_value);
      } else {
        WriteValue(m, f, -1, depth + 1, prev_value);
      }
    }
    if (extra != nullptr) {
      for (const ExtraField& e : *extra) {
        if (e.value.empty()) continue;
        member(e.key);
        AppendQuoted(out_, e.value);
      }
    }
    if (prev != nullptr && prev->is_object()) {
      const std::vector<std::string>* keys = depth == 0 ? extra_keys_ : nullptr;
      for (const auto& [key, value] : prev->items()) {
        if (over()) break;
        if (Classify(d, key, keys).known() || IsFormatMarker(key, keys)) continue;
        member(key);
        WriteJson(value, depth + 1);
      }
    }
    if (any) Newline(depth);
    out_ += '}';
  }

 private:
  void Newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth), '\t');
  }

  // One value of field f: the singular value for index -1, else element `index`. `prev` is
  // its value in the record being replaced, for WriteMessage.
  void WriteValue(const Message& m, const FieldDescriptor* f, int index, int depth,
                  const Json* prev = nullptr) {
    const Reflection* r = m.GetReflection();
    bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        WriteMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), depth, nullptr,
                     prev);
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          AppendBase64(out_, s);
        } else {
          AppendQuoted(out_, s);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        out_ += std::to_string(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloat(out_, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(out_, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
        break;
    }
  }

  // The elements of the replaced list are matched by position only when it is as long.
  void WriteList(const Message& m, const FieldDescriptor* f, int depth, const Json* prev) {
    int n = m.GetReflection()->FieldSize(m, f);
    if (prev != nullptr && (!prev->is_array() || prev->size() != static_cast<size_t>(n))) {
      prev = nullptr;
    }
    out_ += '[';
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      Newline(depth + 1);
      WriteValue(m, f, i, depth + 1, Element(prev, i));
    }
    Newline(depth);
    out_ += ']';
  }

  // Go writes a map's keys (integers in decimal) in ascending byte order of their text.
  void WriteMap(const Message& m, const FieldDescriptor* f, int depth, const Json* prev) {
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* key_field = f->message_type()->map_key();
    const FieldDescriptor* value_field = f->message_type()->map_value();
    std::vector<std::pair<std::string, const Message*>> entries;
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = entry.GetReflection();
      std::string key;
      switch (key_field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          key = er->GetString(entry, key_field);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          key = std::to_string(er->GetInt32(entry, key_field));
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          key = std::to_string(er->GetInt64(entry, key_field));
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          key = std::to_string(er->GetUInt32(entry, key_field));
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          key = std::to_string(er->GetUInt64(entry, key_field));
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          key = er->GetBool(entry, key_field) ? "true" : "false";
          break;
        default:
          break;
      }
      entries.emplace_back(std::move(key), &entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      Newline(depth + 1);
      AppendQuoted(out_, entries[i].first);
      out_ += ": ";
      WriteValue(*entries[i].second, value_field, -1, depth + 1, MapValue(prev, entries[i].first));
    }
    Newline(depth);
    out_ += '}';
  }

  // Any JSON value, as Go writes a decoded one (object keys in ascending order). Walks with a
  // stack of its own, as a value may nest deeper than the call stack allows.
  void WriteJson(const Json& root, int depth) {
    struct Open {
      const Json* value;
      Json::const_iterator next;
    };
    std::vector<Open> open;
    auto write = [&](const Json& v) {
      switch (v.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
          if (v.empty()) {
            out_ += v.is_object() ? "{}" : "[]";
          } else {
            out_ += v.is_object() ? '{' : '[';
            open.push_back({&v, v.begin()});
          }
          break;
        case Json::value_t::string:
          AppendQuoted(out_, v.get_ref<const std::string&>());
          break;
        case Json::value_t::boolean:
          out_ += v.get<bool>() ? "true" : "false";
          break;
        case Json::value_t::number_integer:
          out_ += std::to_string(v.get<int64_t>());
          break;
        case Json::value_t::number_unsigned:
          out_ += std::to_string(v.get<uint64_t>());
          break;
        case Json::value_t::number_float:
          AppendFloat(out_, v.get<double>());
          break;
        default:
          out_ += "null";
          break;
      }
    };
    write(root);
    while (!open.empty() && !over()) {
      const int level = depth + static_cast<int>(open.size());
      Open& top = open.back();
      if (top.next == top.value->end()) {
        Newline(level - 1);
        out_ += top.value->is_object() ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (top.next != top.value->begin()) out_ += ',';
      Newline(level);
      if (top.value->is_object()) {
        AppendQuoted(out_, top.next.key());
        out_ += ": ";
      }
      const Json& child = *top.next;
      ++top.next;
      write(child);  // may grow `open`: `top` is not used after it
    }
  }

  const std::vector<std::string>* extra_keys_ = nullptr;
  size_t max_size_ = std::numeric_limits<size_t>::max();
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Reading

// The Go name of a generated type: the package's last element, then the nested name joined by
// "_" (runtime.v1.PodSandboxState -> v1.PodSandboxState).
template <class D>
std::string GoTypeName(const D* d) {
  std::string_view package = d->file()->package();
  std::string_view full = d->full_name();
  std::string_view local = full.substr(package.empty() ? 0 : package.size() + 1);
  std::string name(local);
  std::replace(name.begin(), name.end(), '.', '_');
  size_t dot = package.rfind('.');
  std::string_view last = dot == std::string_view::npos ? package : package.substr(dot + 1);
  return last.empty() ? name : std::string(last) + "." + name;
}

// The Go type of one value of field f (an element for repeated fields).
std::string GoElementType(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING:
      return "string";
    case FieldDescriptor::TYPE_BYTES:
      return "[]uint8";
    case FieldDescriptor::TYPE_BOOL:
      return "bool";
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      return "int32";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return "int64";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return "uint32";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return "uint64";
    case FieldDescriptor::TYPE_FLOAT:
      return "float32";
    case FieldDescriptor::TYPE_DOUBLE:
      return "float64";
    case FieldDescriptor::TYPE_ENUM:
      return GoTypeName(f->enum_type());
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return GoTypeName(f->message_type());
  }
  return "?";
}

std::string GoFieldType(const FieldDescriptor* f) {
  auto pointer = [](const FieldDescriptor* e) {
    return e->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ? "*" + GoElementType(e)
                                                             : GoElementType(e);
  };
  if (f->is_map()) {
    return "map[" + GoElementType(f->message_type()->map_key()) + "]" +
           pointer(f->message_type()->map_value());
  }
  if (f->is_repeated()) return "[]" + pointer(f);
  return GoElementType(f);
}

// The kind of a JSON value as Go's type errors name it.
std::string JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

class Decoder {
 public:
  Result<void> DecodeObject(const Json& j, Message* m, std::vector<ExtraField>* extra) {
    const Descriptor* d = m->GetDescriptor();
    for (const auto& [key, value] : j.items()) {
      const FieldDescriptor* f = d->FindFieldByName(key);
      ExtraField* e = nullptr;
      if (f == nullptr && extra != nullptr) e = FindExtra(extra, key, false);
      for (int i = 0; f == nullptr && e == nullptr && i < d->field_count(); ++i) {
        if (EqualFoldAscii(d->field(i)->name(), key)) f = d->field(i);
      }
      if (f == nullptr && e == nullptr && extra != nullptr) e = FindExtra(extra, key, true);
      if (f == nullptr && e == nullptr) continue;  // unknown keys are ignored
      path_.push_back(key);
      if (f != nullptr) {
        VZ_CHECK(DecodeField(value, m, f));
      } else if (value.is_string()) {
        e->value = value.get<std::string>();
      } else if (!value.is_null()) {
        return Fail(TypeError(JsonKind(value), d, "string"));
      }
      path_.pop_back();
    }
    return {};
  }

 private:
  static ExtraField* FindExtra(std::vector<ExtraField>* extra, std::string_view key, bool fold) {
    for (ExtraField& e : *extra) {
      if (fold ? EqualFoldAscii(e.key, key) : e.key == key) return &e;
    }
    return nullptr;
  }

  Error TypeError(std::string_view value_kind, const Descriptor* d, std::string_view type) const {
    std::string field;
    for (const std::string& p : path_) {
      if (!field.empty()) field += '.';
      field += p;
    }
    return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value_kind,
                  d->name(), field, type);
  }

  Result<void> DecodeField(const Json& v, Message* m, const FieldDescriptor* f) {
    const Reflection* r = m->GetReflection();
    if (v.is_null()) {
      // Go sets pointers, maps and slices to nil and leaves other values as they are.
      if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        r->ClearField(m, f);
      return {};
    }
    if (f->is_map()) {
      if (!v.is_object()) return Fail(TypeError(JsonKind(v), m->GetDescriptor(), GoFieldType(f)));
      const FieldDescriptor* key_field = f->message_type()->map_key();
      const FieldDescriptor* value_field = f->message_type()->map_value();
      for (const auto& [key, value] : v.items()) {
        path_.push_back(key);
        Message* entry = r->AddMessage(m, f);
        VZ_CHECK(SetMapKey(key, entry, key_field, m->GetDescriptor()));
        VZ_CHECK(DecodeValue(value, entry, value_field, m->GetDescriptor(), false));
        path_.pop_back();
      }
      return {};
    }
    if (f->is_repeated()) {
      if (!v.is_array()) return Fail(TypeError(JsonKind(v), m->GetDescriptor(), GoFieldType(f)));
      r->ClearField(m, f);
      for (const Json& element : v) {
        VZ_CHECK(DecodeValue(element, m, f, m->GetDescriptor(), true));
      }
      return {};
    }
    return DecodeValue(v, m, f, m->GetDescriptor(), false);
  }

  Result<void> SetMapKey(const std::string& key, Message* entry, const FieldDescriptor* f,
                         const Descriptor* owner) {
    const Reflection* r = entry->GetReflection();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      r->SetString(entry, f, key);
      return {};
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL && (key == "true" || key == "false")) {
      r->SetBool(entry, f, key == "true");
      return {};
    }
    Json number = Json::parse(key, nullptr, false);
    if (!number.is_discarded() && number.is_number_integer()) {
      return DecodeValue(number, entry, f, owner, false);
    }
    return Fail(TypeError("number " + key, owner, GoElementType(f)));
  }

  // Sets singular field f of m (or appends to repeated f) from a JSON value.
  Result<void> DecodeValue(const Json& v, Message* m, const FieldDescriptor* f,
                           const Descriptor* owner, bool add) {
    const Reflection* r = m->GetReflection();
    auto mismatch = [&](std::string_view kind) {
      return Fail(TypeError(kind, owner, GoElementType(f)));
    };
    auto number_text = [&] { return "number " + v.dump(); };
    // Go leaves a scalar element zero for null (a message element becomes nil; we add an empty
    // one, the closest protobuf has).
    if (v.is_null()) {
      if (add) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          r->AddMessage(m, f);
        } else {
          return DecodeValue(ZeroJson(f), m, f, owner, add);
        }
      }
      return {};
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        if (!v.is_object()) return mismatch(JsonKind(v));
        Message* sub = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        return DecodeObject(v, sub, nullptr);
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        if (!v.is_string()) return mismatch(JsonKind(v));
        const std::string& s = v.get_ref<const std::string&>();
        std::string value = s;
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          value = VZ_TRY(DecodeBase64(s));
        }
        add ? r->AddString(m, f, std::move(value)) : r->SetString(m, f, std::move(value));
        return {};
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!v.is_boolean()) return mismatch(JsonKind(v));
        add ? r->AddBool(m, f, v.get<bool>()) : r->SetBool(m, f, v.get<bool>());
        return {};
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        if (!v.is_number()) return mismatch(JsonKind(v));
        double d = v.get<double>();
        bool single = f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
        if (!std::isfinite(d) || (single && std::fabs(d) > std::numeric_limits<float>::max())) {
          return mismatch(number_text());
        }
        if (single) {
          add ? r->AddFloat(m, f, static_cast<float>(d)) : r->SetFloat(m, f, static_cast<float>(d));
        } else {
          add ? r->AddDouble(m, f, d) : r->SetDouble(m, f, d);
        }
        return {};
      }
      default:
        break;
    }
    // Integers and enums: Go accepts only integer literals within the type's range.
    if (!v.is_number()) return mismatch(JsonKind(v));
    if (v.is_number_float()) return mismatch(number_text());
    bool negative = !v.is_number_unsigned() && v.get<int64_t>() < 0;
    uint64_t magnitude = v.is_number_unsigned() ? v.get<uint64_t>() : 0;
    int64_t signed_value = v.is_number_unsigned() ? 0 : v.get<int64_t>();
    auto in_signed = [&](int64_t lo, int64_t hi) {
      if (v.is_number_unsigned()) return magnitude <= static_cast<uint64_t>(hi);
      return signed_value >= lo && signed_value <= hi;
    };
    auto in_unsigned = [&](uint64_t hi) {
      if (negative) return false;
      uint64_t u = v.is_number_unsigned() ? magnitude : static_cast<uint64_t>(signed_value);
      return u <= hi;
    };
    auto as_signed = [&] {
      return v.is_number_unsigned() ? static_cast<int64_t>(magnitude) : signed_value;
    };
    auto as_unsigned = [&] {
      return v.is_number_unsigned() ? magnitude : static_cast<uint64_t>(signed_value);
    };
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_ENUM: {
        if (!in_signed(INT32_MIN, INT32_MAX)) return mismatch(number_text());
        auto x = static_cast<int32_t>(as_signed());
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
          add ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
        } else {
          add ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
        }
        return {};
      }
      case FieldDescriptor::CPPTYPE_INT64:
        if (!in_signed(INT64_MIN, INT64_MAX)) return mismatch(number_text());
        add ? r->AddInt64(m, f, as_signed()) : r->SetInt64(m, f, as_signed());
        return {};
      case FieldDescriptor::CPPTYPE_UINT32:
        if (!in_unsigned(UINT32_MAX)) return mismatch(number_text());
        add ? r->AddUInt32(m, f, static_cast<uint32_t>(as_unsigned()))
            : r->SetUInt32(m, f, static_cast<uint32_t>(as_unsigned()));
        return {};
      case FieldDescriptor::CPPTYPE_UINT64:
        if (!in_unsigned(UINT64_MAX)) return mismatch(number_text());
        add ? r->AddUInt64(m, f, as_unsigned()) : r->SetUInt64(m, f, as_unsigned());
        return {};
      default:
        return mismatch(JsonKind(v));
    }
  }

  static Json ZeroJson(const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        return "";
      case FieldDescriptor::CPPTYPE_BOOL:
        return false;
      default:
        return 0;
    }
  }

  std::vector<std::string> path_;  // JSON keys from the record's top to the current value
};

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // nlohmann's text starts with "[json.exception.parse_error.101] "; keep what follows.
    std::string_view what = e.what();
    if (size_t end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return Fail(Errorf("json: {}", what));
  }
}

}  // namespace

std::string EncodeRecord(const Message& msg, const std::vector<ExtraField>& extra) {
  Encoder encoder;
  encoder.WriteMessage(msg, 0, &extra);
  return encoder.Take();
}

Result<void> DecodeRecord(std::string_view json, Message* msg) {
  return DecodeRecord(json, msg, nullptr);
}

Result<void> DecodeRecord(std::string_view json, Message* msg, std::vector<ExtraField>* extra) {
  msg->Clear();
  if (extra != nullptr) {
    for (ExtraField& e : *extra) e.value.clear();
  }
  Json doc = VZ_TRY(Parse(json));
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}", JsonKind(doc),
                       GoTypeName(msg->GetDescriptor())));
  }
  VZ_CHECK(CheckRecordFormat(doc));
  return Decoder().DecodeObject(doc, msg, extra);
}

Result<void> CheckRecordFormat(const Json& doc) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(kRecordFormatKey);
  if (it == doc.end() || it->is_null()) return {};
  const Json& v = *it;
  const bool whole =
      v.is_number_integer() &&
      (v.is_number_unsigned() ? v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= INT64_MAX
                              : v.get<int64_t>() >= 1);
  if (!whole) return Fail(Errorf("record format {} is not a whole number from 1", v.dump()));
  const auto format = v.get<int64_t>();
  if (format > kRecordFormat) {
    return Fail(Error::Typed(
        fmt::format("record format {} is newer than the formats this build reads (up to {})",
                    format, kRecordFormat),
        NewerRecordFormat{format}));
  }
  return {};
}

Result<std::string> KeepUnknownMembers(const Json& previous, std::string json, const Message& type,
                                       const std::vector<std::string>& extra_keys,
                                       size_t max_size) {
  const Descriptor* d = type.GetDescriptor();
  // Most records hold nothing unknown: the new text is then not even parsed.
  if (!HasUnknown(previous, d, &extra_keys)) return json;
  // A text with a format marker or unknown members of its own is its writer's whole record.
  const Json next = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!next.is_object() || next.contains(kRecordFormatKey) || HasUnknown(next, d, &extra_keys)) {
    return json;
  }
  // The new text is written again from its message, with the unknown members in their places.
  std::unique_ptr<Message> msg(type.New());
  std::vector<ExtraField> extra;
  for (const std::string& key : extra_keys) extra.push_back({key, ""});
  if (!Decoder().DecodeObject(next, msg.get(), &extra)) return json;
  Encoder encoder(&extra_keys, max_size);
  encoder.WriteMessage(*msg, 0, &extra, &previous);
  if (encoder.over()) {
    return Fail(
        Errorf("with the members this build does not know kept, the record is over {} "
               "bytes",
               max_size));
  }
  return encoder.Take();
}

Result<std::string> DecodeStringKey(std::string_view json, std::string_view key) {
  Json doc = VZ_TRY(Parse(json));
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into Go value of type map[string]any", JsonKind(doc)));
  }
  const Json* found = nullptr;
  for (const auto& [k, v] : doc.items()) {
    if (k == key) found = &v;
  }
  for (const auto& [k, v] : doc.items()) {
    if (found == nullptr && EqualFoldAscii(k, key)) found = &v;
  }
  if (found == nullptr || found->is_null()) return std::string();
  if (!found->is_string()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go struct field .{} of type string",
                       JsonKind(*found), key));
  }
  return found->get<std::string>();
}

}  // namespace vozava
