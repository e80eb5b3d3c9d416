// The calls that act on the remote object of an internal ID: the streaming calls, log
// reopening, checkpoints and pod resizes. The internal ID is replaced by the remote container
// (or pod sandbox) ID found through the identity labels, and the effective runtime's answer
// (for Exec and Attach its streaming URL) goes back unchanged.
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
// kubelet's log rotation renames the log and then has the runtime reopen it.
VOZAVA_STREAM_CONTAINER_CALL(ReopenContainerLog)
VOZAVA_STREAM_CONTAINER_CALL(CheckpointContainer)

#undef VOZAVA_STREAM_CONTAINER_CALL

#define VOZAVA_STREAM_POD_CALL(M)                                                               \
  Result<runtime::v1::M##Response> RuntimeServiceServer::M(const CallContext& ctx,              \
                                                           const runtime::v1::M##Request& in) { \
    log::Entry entry = ServiceEntry().WithField("id", in.pod_sandbox_id());                     \
    log::Fields fields;                                                                         \
    auto remote = mustFindOneRemotePodSandboxByInternalID(ctx, in.pod_sandbox_id(), &fields);   \
    if (!remote) {                                                                              \
      return Fail(Annotated(entry.WithFields(fields), Code::Unknown, remote.error(),            \
                            "lookup unsuccessful"));                                            \
    }                                                                                           \
    runtime::v1::M##Request req = in;                                                           \
    req.set_pod_sandbox_id(remote->id());                                                       \
    auto resp = transit_.M(ctx, req);                                                           \
    if (!resp) return Fail(TransitError(entry, resp.error()));                                  \
    return resp;                                                                                \
  }

VOZAVA_STREAM_POD_CALL(PortForward)
// In-place pod resize.
VOZAVA_STREAM_POD_CALL(UpdatePodSandboxResources)
VOZAVA_STREAM_POD_CALL(CheckpointPod)

#undef VOZAVA_STREAM_POD_CALL

}  // namespace vozava::inbound
