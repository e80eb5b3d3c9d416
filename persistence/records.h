// The two record types of the store: StorePod (a CRI PodSandboxStatus) in "pods" and
// StoreContainer (a CRI ContainerStatus plus the internal ID of its pod) in "containers".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "persistence/store.h"
#include "runtime/v1/api.pb.h"

namespace vozava::persistence {

inline constexpr std::string_view kPods = "pods";
inline constexpr std::string_view kContainers = "containers";

using StorePod = runtime::v1::PodSandboxStatus;

struct StoreContainer {
  runtime::v1::ContainerStatus status;
  std::string PodSandboxID;  // JSON key "pod_sandbox_id"
};

// Reading a record by its key: a missing record gives a not-found error (IsNotFound); an entry
// that holds no usable record, or a record that does not decode, a bad-record error
// (IsBadRecord); a record of a newer format IsNewerRecord. Writing one over a record keeps the
// members this build does not know (Store::Write).
[[nodiscard]] Result<StorePod> ReadPod(const Store& store, std::string_view id);
[[nodiscard]] Result<void> WritePod(Store& store, const StorePod& pod);

[[nodiscard]] Result<StoreContainer> DecodeContainer(std::string_view json);
// The record text of a container (EncodeRecord with its pod's ID).
std::string EncodeContainer(const StoreContainer& container);
[[nodiscard]] Result<StoreContainer> ReadContainer(const Store& store, std::string_view id);
[[nodiscard]] Result<void> WriteContainer(Store& store, const StoreContainer& container);
}  // namespace vozava::persistence
