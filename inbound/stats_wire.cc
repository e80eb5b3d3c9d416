#include "inbound/stats_wire.h"

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/encoded_elements.h"
#include "base/labels.h"

namespace vozava::inbound {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// One field of a message's wire encoding.
struct Field {
  int number = 0;
  std::string_view bytes;  // a length-delimited field's content; empty for other wire types
  bool delimited = false;
  std::string_view raw;  // the whole field: tag, length and content
};

// Calls `each(const Field&)` for every field of `wire` in turn; false when `wire` is not a
// message's wire encoding (each field up to the fault has been seen).
template <class Each>
bool EachField(std::string_view wire, Each&& each) {
  CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
  for (;;) {
    const int start = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return start == static_cast<int>(wire.size());  // the end, or a zero tag
    Field field;
    field.number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return false;
      const auto at = static_cast<size_t>(in.CurrentPosition());
      if (length > wire.size() - at || !in.Skip(static_cast<int>(length))) return false;
      field.bytes = wire.substr(at, length);
      field.delimited = true;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
    field.raw = wire.substr(start, static_cast<size_t>(in.CurrentPosition() - start));
    each(field);
  }
}

// Field numbers of the messages read and written here.
constexpr int kStatsField = 1;       // ListContainerStatsResponse.stats
constexpr int kAttributesField = 1;  // ContainerStats.attributes
// ContainerAttributes: id, metadata, labels and annotations, and the same fields of Container
// (the records' list item), whose encodings they take.
constexpr int kAttributeFields = 4;
constexpr int kAttributeLabels = 3;
constexpr int kFromItem[][2] = {{1, 1}, {3, 2}, {8, 3}, {9, 4}};

// The identity labels of a remote container.
struct Identity {
  std::string_view pod;
  std::string_view ns;
  std::string_view container;
};

// Reads one entry of a labels map into `id`; false when it is malformed.
bool ReadLabel(std::string_view entry, Identity* id) {
  std::string_view key;
  std::string_view value;
  const bool ok = EachField(entry, [&](const Field& f) {
    if (!f.delimited) return;
    if (f.number == 1) key = f.bytes;
    if (f.number == 2) value = f.bytes;
  });
  if (key == kPodName) id->pod = value;
  if (key == kPodNamespace) id->ns = value;
  if (key == kContainerName) id->container = value;
  return ok;
}

// Scratch space reused across the elements of one answer.
struct Scratch {
  std::string unknown;  // the fields of the element's attributes that this version does not know
  std::string rest;     // the element's fields besides its attributes
  std::string attributes;
  std::string element;
};

// Appends the element `stats` (a ContainerStats) to `out` reported under its record; leaves it
// out when it has none. False when `stats` is malformed.
bool TranslateElement(std::string_view stats, const NewestRecords& newest, Scratch& s,
                      std::string* out) {
  Identity id;
  s.unknown.clear();
  s.rest.clear();
  bool attributes_ok = true;
  const bool read = EachField(stats, [&](const Field& f) {
    if (f.number != kAttributesField || !f.delimited) {
      s.rest.append(f.raw);
      return;
    }
    const bool attributes_read = EachField(f.bytes, [&](const Field& a) {
      if (a.number == kAttributeLabels && a.delimited) {
        if (!ReadLabel(a.bytes, &id)) attributes_ok = false;
      } else if (a.number > kAttributeFields) {
        s.unknown.append(a.raw);
      }
    });
    if (!attributes_read) attributes_ok = false;
  });
  if (!read || !attributes_ok) return false;

  auto it = newest.find(ContainerIdentity(id.pod, id.ns, id.container));
  if (it == newest.end() || !it->second.rec->item_ok()) return true;
  s.attributes.clear();
  const bool item_read = EachField(it->second.rec->item(), [&](const Field& f) {
    for (const auto& [from, to] : kFromItem) {
      if (f.number == from && f.delimited) AppendEncodedElement(&s.attributes, to, f.bytes);
    }
  });
  if (!item_read) return true;  // the record's own encoding does not read: nothing to report under
  s.attributes.append(s.unknown);

  s.element.clear();
  AppendEncodedElement(&s.element, kAttributesField, s.attributes);
  s.element.append(s.rest);
  AppendEncodedElement(out, kStatsField, s.element);
  return true;
}

}  // namespace

Result<std::string> TranslateContainerStatsWire(std::string_view remote,
                                                const NewestRecords& newest) {
  std::string out;
  out.reserve(remote.size() + remote.size() / 4);
  Scratch scratch;
  bool elements_ok = true;
  const bool read = EachField(remote, [&](const Field& f) {
    if (f.number == kStatsField && f.delimited) {
      if (!TranslateElement(f.bytes, newest, scratch, &out)) elements_ok = false;
    } else {
      out.append(f.raw);
    }
  });
  if (!read || !elements_ok) {
    return Fail(Errorf("malformed ListContainerStats answer of {} bytes", remote.size()));
  }
  return out;
}

}  // namespace vozava::inbound
