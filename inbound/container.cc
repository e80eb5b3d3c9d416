// The container calls of RuntimeServiceServer that only change vozava's records: stop marks
// the record exited, remove deletes it. The remote container keeps running.
#include <chrono>

#include "inbound/errors.h"
#include "inbound/runtime.h"
#include "persistence/records.h"

namespace vozava::inbound {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

log::Entry WithContainerFields(const log::Entry& entry, const runtime::v1::ContainerStatus& c) {
  return entry.WithField("id", c.id())
      .WithField("name", c.metadata().name())
      .WithField("attempt", c.metadata().attempt());
}

}  // namespace

Result<runtime::v1::StopContainerResponse> RuntimeServiceServer::StopContainer(
    const CallContext&, const runtime::v1::StopContainerRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.container_id());
  entry.Debug("retained stop container");

  auto record = persistence::ReadContainer(*store_, req.container_id());
  if (!record) return Fail(LoadError(entry, record.error()));
  if (record->status.has_metadata()) entry = WithContainerFields(entry, record->status);

  record->status.set_state(runtime::v1::CONTAINER_EXITED);
  record->status.set_finished_at(NowNanos());
  if (auto written = persistence::WriteContainer(*store_, *record); !written) {
    return Fail(Annotated(entry, Code::Unknown, written.error(), "could not persist data"));
  }
  return runtime::v1::StopContainerResponse{};
}

Result<runtime::v1::RemoveContainerResponse> RuntimeServiceServer::RemoveContainer(
    const CallContext&, const runtime::v1::RemoveContainerRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.container_id());
  entry.Debug("retained remove container");

  auto record = persistence::ReadContainer(*store_, req.container_id());
  if (!record) {
    if (persistence::IsNotFound(record.error())) return runtime::v1::RemoveContainerResponse{};
    return Fail(Annotated(entry, Code::Unknown, record.error(), "could not load data"));
  }
  if (record->status.has_metadata()) entry = WithContainerFields(entry, record->status);

  auto deleted = store_->Delete(persistence::kContainers, record->status.id());
  if (!deleted && !persistence::IsNotFound(deleted.error())) {
    return Fail(Annotated(entry, Code::Unknown, deleted.error(), "could not persist data"));
  }
  return runtime::v1::RemoveContainerResponse{};
}

}  // namespace vozava::inbound
