// Calls whose handlers are not built yet answer Unimplemented.
#include "inbound/errors.h"
#include "inbound/runtime.h"

namespace vozava::inbound {

// Answers without reading the request or touching any state. Silent carries the Unimplemented code
// to the caller and keeps the refusal from being logged as an error. No message is passed, so the
// text starts with the cause, "not implemented", followed by the fields of an entry that has none.
Result<runtime::v1::CreateContainerResponse> RuntimeServiceServer::CreateContainer(const CallContext&, const runtime::v1::CreateContainerRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

// Fails whatever ID is given, so an unknown container gets Unimplemented here and not NotFound.
Result<runtime::v1::StartContainerResponse> RuntimeServiceServer::StartContainer(const CallContext&, const runtime::v1::StartContainerRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

// An error, not an empty list: a caller can't mistake this answer for a node without containers.
Result<runtime::v1::ListContainersResponse> RuntimeServiceServer::ListContainers(const CallContext&, const runtime::v1::ListContainersRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

Result<runtime::v1::ContainerStatusResponse> RuntimeServiceServer::ContainerStatus(const CallContext&, const runtime::v1::ContainerStatusRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

// No limit is changed, and the error tells the caller so, where an empty response would read as
// success.
Result<runtime::v1::UpdateContainerResourcesResponse> RuntimeServiceServer::UpdateContainerResources(const CallContext&, const runtime::v1::UpdateContainerResourcesRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

Result<runtime::v1::ReopenContainerLogResponse> RuntimeServiceServer::ReopenContainerLog(const CallContext&, const runtime::v1::ReopenContainerLogRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

// The command is not run, so there is no output or exit code to return.
Result<runtime::v1::ExecSyncResponse> RuntimeServiceServer::ExecSync(const CallContext&, const runtime::v1::ExecSyncRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

// Exec, Attach and PortForward normally answer with a URL to stream from; here the caller gets
// only the error.
Result<runtime::v1::ExecResponse> RuntimeServiceServer::Exec(const CallContext&, const runtime::v1::ExecRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

Result<runtime::v1::AttachResponse> RuntimeServiceServer::Attach(const CallContext&, const runtime::v1::AttachRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

Result<runtime::v1::PortForwardResponse> RuntimeServiceServer::PortForward(const CallContext&, const runtime::v1::PortForwardRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

Result<runtime::v1::ContainerStatsResponse> RuntimeServiceServer::ContainerStats(const CallContext&, const runtime::v1::ContainerStatsRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

// Fails as a whole like ListContainers, without listing records or consulting a
// NewestRecordsIndex.
Result<runtime::v1::ListContainerStatsResponse> RuntimeServiceServer::ListContainerStats(const CallContext&, const runtime::v1::ListContainerStatsRequest&) {
  return Fail(Silent(ServiceEntry(), Code::Unimplemented, NotImplementedError()));
}

}  // namespace vozava::inbound
