// Dry-run mode of the CRI runtime service: the calls that change state are refused with the
// dry-run error, every other call is passed on unchanged. One wrapper guards the effective
// runtime (RuntimeServiceClientDry, here); the shim's own service has the same filter in
// front of it (RuntimeServiceServerDry, inbound/runtime_dry.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/cri_api.h"
#include "cli/log.h"

namespace vozava::outbound {

// The filter both wrappers share. A refused call never reaches `upstream`: it logs
// "<Method> not allowed" at warning level with the request's identifying fields and "error",
// and returns DryRunError() itself.
class DryRuntimeService : public RuntimeApi {
 public:
  explicit DryRuntimeService(RuntimeApi& upstream) : upstream_(upstream) {}

#define VOZAVA_DRY_FORWARD(M)                                                                    \
  Result<runtime::v1::M##Response> M(const CallContext& ctx, const runtime::v1::M##Request& req) \
      override {                                                                                 \
    return upstream_.M(ctx, req);                                                                \
  }
  VOZAVA_DRY_FORWARD(Version)
  VOZAVA_DRY_FORWARD(Status)
  VOZAVA_DRY_FORWARD(PodSandboxStatus)
  VOZAVA_DRY_FORWARD(ListPodSandbox)
  VOZAVA_DRY_FORWARD(ContainerStatus)
  VOZAVA_DRY_FORWARD(ListContainers)
  VOZAVA_DRY_FORWARD(ReopenContainerLog)
  VOZAVA_DRY_FORWARD(ExecSync)
  VOZAVA_DRY_FORWARD(Exec)
  VOZAVA_DRY_FORWARD(Attach)
  VOZAVA_DRY_FORWARD(PortForward)
  VOZAVA_DRY_FORWARD(ContainerStats)
  VOZAVA_DRY_FORWARD(ListContainerStats)
  VOZAVA_DRY_FORWARD(PodSandboxStats)
  VOZAVA_DRY_FORWARD(ListPodSandboxStats)
  VOZAVA_DRY_FORWARD(CheckpointContainer)
  VOZAVA_DRY_FORWARD(ListMetricDescriptors)
  VOZAVA_DRY_FORWARD(ListPodSandboxMetrics)
  VOZAVA_DRY_FORWARD(RuntimeConfig)
#undef VOZAVA_DRY_FORWARD

  // The asynchronous forms of the calls passed on; the refused UpdateRuntimeConfig keeps the
  // default, which runs its refusal.
#define VOZAVA_DRY_FORWARD_ASYNC(M)                                         \
  void M##Async(const CallContext& ctx, const runtime::v1::M##Request& req, \
                Done<runtime::v1::M##Response> done) override {             \
    upstream_.M##Async(ctx, req, std::move(done));                          \
  }
  VOZAVA_DRY_FORWARD_ASYNC(Version)
  VOZAVA_DRY_FORWARD_ASYNC(Status)
  VOZAVA_DRY_FORWARD_ASYNC(ListMetricDescriptors)
  VOZAVA_DRY_FORWARD_ASYNC(RuntimeConfig)
  VOZAVA_DRY_FORWARD_ASYNC(ListContainerStats)
#undef VOZAVA_DRY_FORWARD_ASYNC
  void ListContainerStatsWireAsync(const CallContext& ctx,
                                   const runtime::v1::ListContainerStatsRequest& req,
                                   Done<std::string> done) override {
    upstream_.ListContainerStatsWireAsync(ctx, req, std::move(done));
  }

#define VOZAVA_DRY_REFUSE(M)                                                                 \
  Result<runtime::v1::M##Response> M(const CallContext&, const runtime::v1::M##Request& req) \
      override;
  VOZAVA_DRY_REFUSE(RunPodSandbox)
  VOZAVA_DRY_REFUSE(StopPodSandbox)
  VOZAVA_DRY_REFUSE(RemovePodSandbox)
  VOZAVA_DRY_REFUSE(CreateContainer)
  VOZAVA_DRY_REFUSE(StartContainer)
  VOZAVA_DRY_REFUSE(StopContainer)
  VOZAVA_DRY_REFUSE(RemoveContainer)
  VOZAVA_DRY_REFUSE(UpdateContainerResources)
  VOZAVA_DRY_REFUSE(UpdateRuntimeConfig)
  VOZAVA_DRY_REFUSE(UpdatePodSandboxResources)
  VOZAVA_DRY_REFUSE(CheckpointPod)
#undef VOZAVA_DRY_REFUSE

 protected:
  // The entry a refusal's log line starts from.
  virtual log::Entry BaseEntry() const = 0;

 private:
  RuntimeApi& upstream_;
};

// The effective runtime's runtime service client in dry-run mode; refusals are logged from
// the process logger.
class RuntimeServiceClientDry final : public DryRuntimeService {
 public:
  explicit RuntimeServiceClientDry(std::unique_ptr<RuntimeApi> upstream)
      : DryRuntimeService(*upstream), owned_(std::move(upstream)) {}

 protected:
  log::Entry BaseEntry() const override { return log::StandardLogger().NewEntry(); }

 private:
  std::unique_ptr<RuntimeApi> owned_;
};

// Attaches the dry-run log file at `path` to the process logger: every entry (up to the
// logger's level now) whose "error" field holds the dry-run error itself is appended to it
// as a key-value line. The file (mode 0660 when created) stays open for the process's life.
[[nodiscard]] Result<void> SetupDryRunLogFile(const std::string& path);

}  // namespace vozava::outbound
