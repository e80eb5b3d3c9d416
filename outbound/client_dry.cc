#include "outbound/client_dry.h"

#include <fmt/format.h>

namespace vozava::outbound {
namespace {

std::unexpected<Error> Refuse(const log::Entry& entry, std::string_view method) {
  entry.WithField("error", DryRunError()).Warn(fmt::format("{} not allowed", method));
  return Fail(DryRunError());
}

// Only the refusals: entries whose "error" is the dry-run error itself, not a wrapping.
class dryRunLogHook final : public log::WriterHook {
 public:
  using WriterHook::WriterHook;
  Result<void> Fire(const log::EntryData& entry) override {
    auto it = entry.fields.find("error");
    if (it == entry.fields.end()) return {};
    const Error* err = it->second.error();
    if (err == nullptr || !err->SameAs(DryRunError())) return {};
    return WriterHook::Fire(entry);
  }
};

}  // namespace

Result<runtime::v1::RunPodSandboxResponse> DryRuntimeService::RunPodSandbox(
    const CallContext&, const runtime::v1::RunPodSandboxRequest& req) {
  const auto& md = req.config().metadata();
  return Refuse(BaseEntry()
                    .WithField("id", "")
                    .WithField("name", md.name())
                    .WithField("uid", md.uid())
                    .WithField("namespace", md.namespace_())
                    .WithField("attempt", md.attempt()),
                "RunPodSandbox");
}

Result<runtime::v1::StopPodSandboxResponse> DryRuntimeService::StopPodSandbox(
    const CallContext&, const runtime::v1::StopPodSandboxRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.pod_sandbox_id()), "StopPodSandbox");
}

Result<runtime::v1::RemovePodSandboxResponse> DryRuntimeService::RemovePodSandbox(
    const CallContext&, const runtime::v1::RemovePodSandboxRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.pod_sandbox_id()), "RemovePodSandbox");
}

Result<runtime::v1::CreateContainerResponse> DryRuntimeService::CreateContainer(
    const CallContext&, const runtime::v1::CreateContainerRequest& req) {
  const auto& md = req.config().metadata();
  return Refuse(BaseEntry()
                    .WithField("id", "")
                    .WithField("name", md.name())
                    .WithField("attempt", md.attempt()),
                "CreateContainer");
}

Result<runtime::v1::StartContainerResponse> DryRuntimeService::StartContainer(
    const CallContext&, const runtime::v1::StartContainerRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.container_id()), "StartContainer");
}

Result<runtime::v1::StopContainerResponse> DryRuntimeService::StopContainer(
    const CallContext&, const runtime::v1::StopContainerRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.container_id()), "StopContainer");
}

Result<runtime::v1::RemoveContainerResponse> DryRuntimeService::RemoveContainer(
    const CallContext&, const runtime::v1::RemoveContainerRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.container_id()), "RemoveContainer");
}

Result<runtime::v1::UpdateContainerResourcesResponse> DryRuntimeService::UpdateContainerResources(
    const CallContext&, const runtime::v1::UpdateContainerResourcesRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.container_id()), "UpdateContainerResources");
}

Result<runtime::v1::UpdateRuntimeConfigResponse> DryRuntimeService::UpdateRuntimeConfig(
    const CallContext&, const runtime::v1::UpdateRuntimeConfigRequest&) {
  return Refuse(BaseEntry(), "UpdateRuntimeConfig");
}

Result<runtime::v1::UpdatePodSandboxResourcesResponse> DryRuntimeService::UpdatePodSandboxResources(
    const CallContext&, const runtime::v1::UpdatePodSandboxResourcesRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.pod_sandbox_id()), "UpdatePodSandboxResources");
}

// A pod checkpoint may stop the pod (post_checkpoint_state), so it is a change.
Result<runtime::v1::CheckpointPodResponse> DryRuntimeService::CheckpointPod(
    const CallContext&, const runtime::v1::CheckpointPodRequest& req) {
  return Refuse(BaseEntry().WithField("id", req.pod_sandbox_id()), "CheckpointPod");
}

Result<void> SetupDryRunLogFile(const std::string& path) {
  auto file = VZ_TRY(log::OpenAppendWriter(path, 0660));
  log::Logger& logger = log::StandardLogger();
  logger.AddHook(std::make_shared<dryRunLogHook>(std::move(file), log::NewKeyValueFormatter(),
                                                 logger.GetLevel()));
  logger.WithField("log", path).Info("Dryrun logger hook started");
  return {};
}

}  // namespace vozava::outbound
