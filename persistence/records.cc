// Reading and writing the store's pod sandbox and container records.
#include "persistence/records.h"

#include "base/record_json.h"

namespace vozava::persistence {
namespace {

// A record that does not decode as its type is a bad record.
Error NotDecodable(const Store& store, std::string_view collection, std::string_view id,
                   const Error& err) {
  return BadRecordError(fmt::format("{}/{}/{}.json", store.dir(), collection, id), err);
}

}  // namespace

const google::protobuf::Message* ListItemType(std::string_view collection) {
  if (collection == kContainers) return &runtime::v1::Container::default_instance();
  if (collection == kPods) return &runtime::v1::PodSandbox::default_instance();
  return nullptr;
}

Result<StorePod> ReadPod(const Store& store, std::string_view id) {
  auto text = VZ_TRY(store.Read(kPods, id));
  StorePod pod;
  if (auto decoded = DecodeRecord(text, &pod); !decoded) {
    return Fail(NotDecodable(store, kPods, id, decoded.error()));
  }
  return pod;
}

Result<void> WritePod(Store& store, const StorePod& pod) {
  return WriteRecord(store, kPods, pod.id(), pod);
}

Result<StoreContainer> DecodeContainer(std::string_view json) {
  StoreContainer c;
  std::vector<ExtraField> extra{{"pod_sandbox_id", ""}};
  VZ_CHECK(DecodeRecord(json, &c.status, &extra));
  c.PodSandboxID = std::move(extra.front().value);
  return c;
}

Result<StoreContainer> ReadContainer(const Store& store, std::string_view id) {
  auto text = VZ_TRY(store.Read(kContainers, id));
  auto container = DecodeContainer(text);
  if (!container) return Fail(NotDecodable(store, kContainers, id, container.error()));
  return container;
}

Result<void> WriteContainer(Store& store, const StoreContainer& c) {
  return WriteRecord(store, kContainers, c.status.id(), c.status, c.PodSandboxID);
}

std::string EncodeContainer(const StoreContainer& c) {
  std::vector<ExtraField> extra;
  if (!c.PodSandboxID.empty()) extra.push_back({"pod_sandbox_id", c.PodSandboxID});
  return EncodeRecord(c.status, extra);
}

}  // namespace vozava::persistence
