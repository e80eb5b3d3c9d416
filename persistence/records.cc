// Reading and writing the store's pod sandbox and container records.
#include "persistence/records.h"

#include "base/record_json.h"

namespace vozava::persistence {
namespace {

// WriteRecord in store.cc spells this key as its own literal, so the two must change together, or
// ReadContainer would not find the pod ID that WriteContainer stored.
constexpr std::string_view kPodSandboxIDKey = "pod_sandbox_id";

// A record that does not decode as its type is a bad record, unless a newer build wrote it.
Error NotDecodable(const Store& store, std::string_view collection, std::string_view id,
                   const Error& err) {
  const std::string path = fmt::format("{}/{}/{}.json", store.dir(), collection, id);
  if (const auto* newer = err.Find<NewerRecordFormat>()) {
    return NewerRecordError(path, newer->format);
  }
  return BadRecordError(path, err);
}

}  // namespace

// GetCollection keeps the returned pointer in its Collection, hence the static objects. With
// nullptr, Rewrite carries no unknown members over from the old record.
const RecordSchema* RecordSchemaOf(std::string_view collection) {
  static const RecordSchema pods{&StorePod::default_instance(), {}};
  static const RecordSchema containers{&runtime::v1::ContainerStatus::default_instance(),
                                       {std::string(kPodSandboxIDKey)}};
  if (collection == kPods) return &pods;
  if (collection == kContainers) return &containers;
  return nullptr;
}

// These are the CRI list types, not the status types that are stored. With nullptr, a Record
// builds no index, so checks and filters fall back to its parsed JSON.
const google::protobuf::Message* ListItemType(std::string_view collection) {
  if (collection == kContainers) return &runtime::v1::Container::default_instance();
  if (collection == kPods) return &runtime::v1::PodSandbox::default_instance();
  return nullptr;
}

Result<StorePod> ReadPod(const Store& store, std::string_view id) {
  auto text = VZ_TRY(store.Read(kPods, id));
  StorePod pod;
  // Store::Read has already checked the format and the id, so a failure here is mostly a member
  // that does not fit the type.
  if (auto decoded = DecodeRecord(text, &pod); !decoded) {
    return Fail(NotDecodable(store, kPods, id, decoded.error()));
  }
  return pod;
}

Result<void> WritePod(Store& store, const StorePod& pod) {
  // The key is the message's own id, which CheckRecordDoc compares with the file name on reading;
  // CheckWritable refuses an empty one.
  return WriteRecord(store, kPods, pod.id(), pod);
}

Result<StoreContainer> DecodeContainer(std::string_view json) {
  StoreContainer c;
  std::vector<ExtraField> extra{{std::string(kPodSandboxIDKey), ""}};
  VZ_CHECK(DecodeRecord(json, &c.status, &extra));
  c.PodSandboxID = std::move(extra.front().value);
  return c;
}

Result<StoreContainer> ReadContainer(const Store& store, std::string_view id) {
  auto text = VZ_TRY(store.Read(kContainers, id));
  auto container = DecodeContainer(text);
  // DecodeContainer sees only the text, so the record's path is added to the error here.
  if (!container) return Fail(NotDecodable(store, kContainers, id, container.error()));
  return container;
}

Result<void> WriteContainer(Store& store, const StoreContainer& c) {
  return WriteRecord(store, kContainers, c.status.id(), c.status, c.PodSandboxID);
}

std::string EncodeContainer(const StoreContainer& c) {
  std::vector<ExtraField> extra;
  // An empty pod ID is left out, not written as "", just as WriteRecord does, so both encode a
  // container alike.
  if (!c.PodSandboxID.empty()) extra.push_back({std::string(kPodSandboxIDKey), c.PodSandboxID});
  return EncodeRecord(c.status, extra);
}

}  // namespace vozava::persistence
