// The runtime-level calls of RuntimeServiceServer, forwarded to the effective runtime.
#include "inbound/runtime.h"

#include "inbound/errors.h"

namespace vozava::inbound {

RuntimeServiceServer::RuntimeServiceServer(RuntimeApi& transit, RuntimeServiceConf conf,
                                           persistence::Store* store,
                                           persistence::MountManager* mounter, std::string version,
                                           persistence::ContainerEventHub* events,
                                           RuntimeStreamApi* transit_streams)
    : transit_(transit),
      conf_(conf),
      store_(store),
      mounter_(mounter),
      version_(std::move(version)),
      events_(events),
      transit_streams_(transit_streams) {}

Result<runtime::v1::VersionResponse> RuntimeServiceServer::Version(
    const CallContext& ctx, const runtime::v1::VersionRequest& req) {
  auto entry = ServiceEntry().WithField("version", req.version());
  auto resp = transit_.Version(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  resp->set_runtime_name(fmt::format("{}+{}", resp->runtime_name(), "vozava"));
  resp->set_runtime_version(fmt::format("{}+{}", resp->runtime_version(), version_));
  return resp;
}

Result<runtime::v1::StatusResponse> RuntimeServiceServer::Status(
    const CallContext& ctx, const runtime::v1::StatusRequest& req) {
  auto entry = ServiceEntry().WithField("verbose", req.verbose());
  auto resp = transit_.Status(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  return resp;
}

Result<runtime::v1::UpdateRuntimeConfigResponse> RuntimeServiceServer::UpdateRuntimeConfig(
    const CallContext& ctx, const runtime::v1::UpdateRuntimeConfigRequest& req) {
  auto entry = ServiceEntry().WithField("cidr", req.runtime_config().network_config().pod_cidr());
  auto resp = transit_.UpdateRuntimeConfig(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  return resp;
}

Result<runtime::v1::RuntimeConfigResponse> RuntimeServiceServer::RuntimeConfig(
    const CallContext& ctx, const runtime::v1::RuntimeConfigRequest& req) {
  auto resp = transit_.RuntimeConfig(ctx, req);
  if (!resp) return Fail(TransitError(ServiceEntry(), resp.error()));
  return resp;
}

Result<runtime::v1::ListMetricDescriptorsResponse> RuntimeServiceServer::ListMetricDescriptors(
    const CallContext& ctx, const runtime::v1::ListMetricDescriptorsRequest& req) {
  auto resp = transit_.ListMetricDescriptors(ctx, req);
  if (!resp) return Fail(TransitError(ServiceEntry(), resp.error()));
  return resp;
}

}  // namespace vozava::inbound
