// The runtime-level calls of RuntimeServiceServer, forwarded to the effective runtime; each
// has a synchronous and an asynchronous form with the same outcome.
#include "inbound/runtime.h"

#include "inbound/errors.h"

namespace vozava::inbound {
namespace {

namespace v1 = runtime::v1;

// The forwarding macro below forms the name of these helpers from the method name, so each method
// it is used for needs one, even if its request has nothing to log.
log::Entry VersionEntry(const v1::VersionRequest& req) {
  return ServiceEntry().WithField("version", req.version());
}
log::Entry StatusEntry(const v1::StatusRequest& req) {
  return ServiceEntry().WithField("verbose", req.verbose());
}
log::Entry UpdateRuntimeConfigEntry(const v1::UpdateRuntimeConfigRequest& req) {
  return ServiceEntry().WithField("cidr", req.runtime_config().network_config().pod_cidr());
}
log::Entry RuntimeConfigEntry(const v1::RuntimeConfigRequest&) {
  return ServiceEntry();
}
log::Entry ListMetricDescriptorsEntry(const v1::ListMetricDescriptorsRequest&) {
  return ServiceEntry();
}

}  // namespace

// Only keeps what it is given. The references and raw pointers are not copied, so the objects
// behind them must outlive the server.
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

// Version names vozava after the effective runtime: "<runtime>+vozava", "<version>+<own>".
Result<v1::VersionResponse> RuntimeServiceServer::Version(const CallContext& ctx,
                                                          const v1::VersionRequest& req) {
  return versionAnswer(req, transit_.Version(ctx, req));
}

// The callback holds `req` by reference and `this` as a pointer, so the caller must keep the
// request alive, and the server must exist, until `done` has run.
void RuntimeServiceServer::VersionAsync(const CallContext& ctx, const v1::VersionRequest& req,
                                        Done<v1::VersionResponse> done) {
  transit_.VersionAsync(ctx, req,
                        [this, &req, done = std::move(done)](Result<v1::VersionResponse> resp) {
                          done(versionAnswer(req, std::move(resp)));
                        });
}

// Shared by both forms of Version, so that they answer alike. The log entry is built only on
// failure; on success the answer is changed in place and handed on.
Result<v1::VersionResponse> RuntimeServiceServer::versionAnswer(const v1::VersionRequest& req,
                                                                Result<v1::VersionResponse> resp) {
  if (!resp) return Fail(TransitError(VersionEntry(req), resp.error()));
  resp->set_runtime_name(fmt::format("{}+{}", resp->runtime_name(), "vozava"));
  resp->set_runtime_version(fmt::format("{}+{}", resp->runtime_version(), version_));
  return resp;
}

// The other runtime-level calls go to the effective runtime unchanged.
#define VOZAVA_FORWARD_CRI_METHOD(M)                                                           \
  Result<v1::M##Response> RuntimeServiceServer::M(const CallContext& ctx,                      \
                                                  const v1::M##Request& req) {                 \
    return Transited(transit_.M(ctx, req), [&] { return M##Entry(req); });                     \
  }                                                                                            \
  void RuntimeServiceServer::M##Async(const CallContext& ctx, const v1::M##Request& req,       \
                                      Done<v1::M##Response> done) {                            \
    transit_.M##Async(ctx, req, [&req, done = std::move(done)](Result<v1::M##Response> resp) { \
      done(Transited(std::move(resp), [&] { return M##Entry(req); }));                         \
    });                                                                                        \
  }
// Each use defines two methods: Status gives Status and StatusAsync, which both describe a failure
// through StatusEntry. The entry is passed as a lambda, so it is built only if Transited calls for
// it. The asynchronous form captures `req` by reference, and the request must therefore live until
// `done` is called. A further method needs its helper above and both forms in the transit
// interface.
VOZAVA_FORWARD_CRI_METHOD(Status)
VOZAVA_FORWARD_CRI_METHOD(UpdateRuntimeConfig)
VOZAVA_FORWARD_CRI_METHOD(RuntimeConfig)
VOZAVA_FORWARD_CRI_METHOD(ListMetricDescriptors)
#undef VOZAVA_FORWARD_CRI_METHOD

}  // namespace vozava::inbound
