// The streaming calls of RuntimeServiceServer: the internal ID is replaced by the remote
// container (or pod sandbox) ID found through the identity labels, and the effective
// runtime's answer (for Exec and Attach its streaming URL) goes back unchanged.
#include "inbound/errors.h"
#include "inbound/runtime.h"

namespace vozava::inbound {
#define VOZAVA_STREAM_CONTAINER_CALL(M)                                                         \
  Result<runtime::v1::M##Response> RuntimeServiceServer::M(const CallContext& ctx,              \
                                                           const runtime::v1::M##Request& in) { \
    log::Entry entry = ServiceEntry().WithField("id", in.container_id());                       \
    log::Fields fields;                                                                         \
    auto remote = mustFindOneRemoteContainerByInternalID(ctx, in.container_id(), &fields);      \
    if (!remote) {                                                                              \
      return Fail(Annotated(entry.WithFields(fields), Code::Unknown, remote.error(),            \
                            "lookup unsuccessful"));                                            \
    }                                                                                           \
    runtime::v1::M##Request req = in;                                                           \
    req.set_container_id(remote->id());                                                         \
    auto resp = transit_.M(ctx, req);                                                           \
    if (!resp) return Fail(TransitError(entry, resp.error()));                                  \
    return resp;                                                                                \
  }

VOZAVA_STREAM_CONTAINER_CALL(ExecSync)
VOZAVA_STREAM_CONTAINER_CALL(Exec)
VOZAVA_STREAM_CONTAINER_CALL(Attach)

#undef VOZAVA_STREAM_CONTAINER_CALL

Result<runtime::v1::PortForwardResponse> RuntimeServiceServer::PortForward(
    const CallContext& ctx, const runtime::v1::PortForwardRequest& in) {
  log::Entry entry = ServiceEntry().WithField("id", in.pod_sandbox_id());
  log::Fields fields;
  auto remote = mustFindOneRemotePodSandboxByInternalID(ctx, in.pod_sandbox_id(), &fields);
  if (!remote) {
    return Fail(
        Annotated(entry.WithFields(fields), Code::Unknown, remote.error(), "lookup unsuccessful"));
  }
  runtime::v1::PortForwardRequest req = in;
  req.set_pod_sandbox_id(remote->id());
  auto resp = transit_.PortForward(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  return resp;
}

}  // namespace vozava::inbound
