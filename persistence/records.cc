// Reading and writing the store's pod sandbox and container records.
#include "persistence/records.h"

#include "base/record_json.h"

namespace vozava::persistence {

Result<StorePod> ReadPod(const Store& store, std::string_view id) {
  StorePod pod;
  VZ_CHECK(ReadRecord(store, kPods, id, &pod));
  return pod;
}

Result<void> WritePod(Store& store, const StorePod& pod) {
  return WriteRecord(store, kPods, pod.id(), pod);
}

Result<bool> ReplacePod(Store& store, std::string_view expected, const StorePod& pod) {
  return store.Replace(kPods, pod.id(), expected, EncodeRecord(pod, {}));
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
  return DecodeContainer(text);
}

Result<void> WriteContainer(Store& store, const StoreContainer& c) {
  return WriteRecord(store, kContainers, c.status.id(), c.status, c.PodSandboxID);
}

Result<bool> ReplaceContainer(Store& store, std::string_view expected, const StoreContainer& c) {
  std::vector<ExtraField> extra;
  if (!c.PodSandboxID.empty()) extra.push_back({"pod_sandbox_id", c.PodSandboxID});
  return store.Replace(kContainers, c.status.id(), expected, EncodeRecord(c.status, extra));
}

}  // namespace vozava::persistence
