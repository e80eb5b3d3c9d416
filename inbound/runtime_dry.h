// The shim's own runtime service in dry-run mode: kubelet's changing calls are refused
// before they touch the store or the volume copies; everything else reaches the service.
#pragma once

#include "inbound/errors.h"
#include "outbound/client_dry.h"

namespace vozava::inbound {

class RuntimeServiceServerDry final : public outbound::DryRuntimeService {
 public:
  explicit RuntimeServiceServerDry(RuntimeApi& upstream) : DryRuntimeService(upstream) {}

 protected:
  // Refusals are logged from the service's base entry, as every call's lines are.
  log::Entry BaseEntry() const override { return ServiceEntry(); }
};

}  // namespace vozava::inbound
