// The container calls of RuntimeServiceServer. A container record is tied to its remote
// container by the identity labels only: the remote container is created (or updated) on the
// first create, started on the first start and never stopped or removed here.
#include <chrono>
#include <cstdlib>
#include <functional>

#include "base/encoded_elements.h"
#include "base/metrics.h"
#include "base/proto_text.h"
#include "base/record_json.h"
#include "inbound/chunks.h"
#include "inbound/create_id.h"
#include "inbound/declared_shape.h"
#include "inbound/errors.h"
#include "inbound/labels.h"
#include "inbound/runtime.h"
#include "inbound/task_liveness.h"
#include "persistence/container_events.h"
#include "persistence/mount_manager.h"
#include "persistence/records.h"

namespace vozava::inbound {
namespace {

// Adds the fields that tell apart two records of one container: both may carry the same name,
// while id and attempt differ. The entry passed in is not changed, so callers must keep the
// returned one.
log::Entry WithContainerFields(const log::Entry& entry, const runtime::v1::ContainerStatus& c) {
  return entry.WithField("id", c.id())
      .WithField("name", c.metadata().name())
      .WithField("attempt", c.metadata().attempt());
}

// The zero time of year 1 in Unix nanoseconds, wrapped to 64 bits: what a container record
// reports as start and finish time before it was ever started or stopped.
constexpr int64_t kZeroTimeNanos = -6795364578871345152;

// An empty value counts as a missing one. The pod UID is left out on purpose of the check: lookups
// select by container name, pod name and namespace, so a pod made anew under the same name with
// another UID still finds its remote container.
bool HasIdentityLabels(const google::protobuf::Map<std::string, std::string>& labels) {
  return !Label(labels, kContainerName).empty() && !Label(labels, kPodName).empty() &&
         !Label(labels, kPodNamespace).empty();
}

}  // namespace

// Works in a fixed order: settle the identity labels, compute the shape, then under the identity
// lock find, clean up, replace, create or update the remote container, and last copy its status
// into a new record. The caller gets the id of the record, never the remote one; later calls get
// from record to remote container through the labels.
Result<runtime::v1::CreateContainerResponse> RuntimeServiceServer::CreateContainer(
    const CallContext& ctx, const runtime::v1::CreateContainerRequest& in) {
  // A working copy, since labels, annotations, mounts and the sandbox id are all changed before
  // the request goes out. `in` has to stay as it came, because the shape is computed from it
  // further down.
  runtime::v1::CreateContainerRequest req = in;
  runtime::v1::ContainerConfig& config = *req.mutable_config();
  const auto& sandbox_md = req.sandbox_config().metadata();
  log::Entry entry = ServiceEntry()
                         .WithField("id", "")
                         .WithField("name", config.metadata().name())
                         .WithField("attempt", config.metadata().attempt());
  entry.Debug("retained create container");

  // Labels are filled in only when there are none at all. A config that brings just some of the
  // three identity labels is not completed from the metadata, and fails the check that follows.
  if (config.labels().empty()) {
    auto& labels = *config.mutable_labels();
    labels[std::string(kContainerName)] = config.metadata().name();
    labels[std::string(kPodName)] = sandbox_md.name();
    labels[std::string(kPodNamespace)] = sandbox_md.namespace_();
    labels[std::string(kPodUID)] = sandbox_md.uid();
  }
  // Without its identity a container could never be found again (see RunPodSandbox).
  if (!HasIdentityLabels(config.labels())) {
    return Fail(
        Annotated(entry, Code::InvalidArgument, std::nullopt,
                  fmt::format("container labels lack {}, {} or {}: the container has no identity",
                              kContainerName, kPodName, kPodNamespace)));
  }

  persistence::StoreContainer record;
  // Read here, before the sandbox id in `req` is replaced by that of the remote pod. The record
  // has to keep the id under which the caller knows the sandbox.
  record.PodSandboxID = req.pod_sandbox_id();
  record.status.set_id(CreateID(16));
  *record.status.mutable_metadata() = config.metadata();
  record.status.mutable_image();
  record.status.set_created_at(NowNanos());
  // As a worked number, year 1 lies 62135596800 seconds before 1970, or -62135596800000000000 ns.
  // Adding 2^64 three times brings that into the signed 64-bit range and gives
  // -6795364578871345152.
  record.status.set_started_at(kZeroTimeNanos);
  record.status.set_finished_at(kZeroTimeNanos);
  entry = entry.WithField("id", record.status.id());

  // Taken from the config as kubelet sent it, before its mounts point at the copies.
  const std::string shape = ContainerShape(in.config(), mounter_->kubelet_root_path());
  // The key is built from pod name, namespace and container name, in that order. StartContainer
  // and StopContainer build it from the labels instead, so both sources must name the same
  // container for the calls to share one lock and one stop grace.
  const std::string identity_key =
      ContainerIdentity(sandbox_md.name(), sandbox_md.namespace_(), config.metadata().name());
  std::string remote_id;
  {
    // Held from the lookup until the remote container exists. Without it two creates of one
    // identity could both find nothing and both create, and the later lookups, which demand
    // exactly one match, would fail from then on.
    auto identity = identity_locks_.Lock(identity_key);

    // No state is set in the filter, so dead containers come back too and can be cleaned up in the
    // loop below.
    runtime::v1::ListContainersRequest list;
    auto& selector = *list.mutable_filter()->mutable_label_selector();
    selector[std::string(kContainerName)] = config.metadata().name();
    selector[std::string(kPodName)] = sandbox_md.name();
    selector[std::string(kPodNamespace)] = sandbox_md.namespace_();
    auto existing = transit_.ListContainers(ctx, list);
    if (!existing) return Fail(TransitError(entry, existing.error()));
    // Only a created or running remote container is re-used. An exited one (a crash, an OOM
    // kill, a reboot) is removed so that the new record gets a container that can start.
    bool exists = false;
    std::vector<runtime::v1::Container> live;
    for (const auto& c : existing->containers()) {
      if (c.state() == runtime::v1::CONTAINER_CREATED ||
          c.state() == runtime::v1::CONTAINER_RUNNING) {
        // The first live container gives the id to re-use, but all of them are collected: the
        // checks for ending containers and for a changed shape have to deal with each one.
        if (!exists) remote_id = c.id();
        exists = true;
        live.push_back(c);
        continue;
      }
      auto dead = entry.WithField("remoteid", c.id());
      dead.Info("remove dead container");
      runtime::v1::RemoveContainerRequest remove;
      remove.set_container_id(c.id());
      auto removed = transit_.RemoveContainer(ctx, remove);
      if (!removed) return Fail(TransitError(dead, removed.error()));
    }

    if (exists) {
      // May shorten `live`, so both `exists` and `remote_id` are derived again. With live
      // containers a and b, of which a is found to be ending, `remote_id` moves from a to b; if
      // both are ending, a new container is created.
      VZ_CHECK(dropEndingContainers(ctx, entry, &live));
      exists = !live.empty();
      remote_id = exists ? live.front().id() : std::string();
    }

    // A change the user declared reaches the container: the old one goes, a new one is made.
    // What kubelet merely repeats (another attempt, its own hash, the same spec) re-uses it.
    if (exists) {
      // The annotation on the remote container is asked first. Only when it has none does the
      // newest record of the same identity answer.
      std::string previous = Label(live.front().annotations(), kShapeAnnotation);
      if (previous.empty()) previous = recordedShape(newest_containers_, identity_key);
      // An empty `previous` means the old shape is unknown, not that it differs. Such a container
      // is re-used, since replacing it would end a running process without a known change.
      if (!previous.empty() && previous != shape) {
        entry.WithField("remoteid", remote_id)
            .WithField("oldshape", previous)
            .WithField("newshape", shape)
            .Info("container spec changed, replacing");
        // All live containers must be gone before the new one is made, or two would carry the same
        // labels. If one can't be stopped or removed, the create fails here and nothing new is
        // made.
        VZ_CHECK(replaceRemoteContainers(ctx, entry, identity_key, live));
        if (conf_.metrics != nullptr) conf_.metrics->Replaced("container");
        exists = false;
        remote_id.clear();
      }
    }

    // Works on the mount list inside `req`, so its result travels with the create call below. It
    // must run after the shape was taken, or the shape would describe the changed mounts.
    auto retained = mounter_->RetainPod(*config.mutable_mounts(), Label(config.labels(), kPodName),
                                        Label(config.labels(), kPodNamespace),
                                        Label(config.labels(), kContainerName));
    if (!retained) {
      return Fail(
          Annotated(entry, Code::Unknown, retained.error(), "Unable to setup retained mounts"));
    }

    (*config.mutable_annotations())[std::string(kShapeAnnotation)] = shape;
    // Three cases: with no remote container one is created; with one and updates allowed, the same
    // create call goes out with an annotation naming the container to update; with one and
    // DisableUpdate set, no call is made and `remote_id` stays as found. The record is written in
    // all three.
    if (!exists || !conf_.DisableUpdate) {
      if (exists) {
        (*config.mutable_annotations())[std::string(kUpdateAnnotation)] = remote_id;
        entry = entry.WithField("relatedid", remote_id);
      }

      runtime::v1::ListPodSandboxRequest pods;
      // Restricted to ready sandboxes, so one that has stopped but is still listed under the same
      // pod name does not spoil the count below.
      pods.mutable_filter()->mutable_state()->set_state(runtime::v1::SANDBOX_READY);
      auto& pod_selector = *pods.mutable_filter()->mutable_label_selector();
      pod_selector[std::string(kPodName)] = sandbox_md.name();
      pod_selector[std::string(kPodNamespace)] = sandbox_md.namespace_();
      auto remote_pods = transit_.ListPodSandbox(ctx, pods);
      if (!remote_pods) return Fail(TransitError(entry, remote_pods.error()));
      // Neither zero nor several matches can be resolved here: picking one of two sandboxes could
      // put the container into the wrong one. The ids found go into the log entry.
      if (remote_pods->items_size() != 1) {
        std::vector<std::string> ids;
        for (const auto& p : remote_pods->items()) ids.push_back(p.id());
        return Fail(Annotated(entry.WithField("remoteids", std::move(ids)), Code::Unknown,
                              std::nullopt, "pod lookup failed: expected exactly one item"));
      }
      // From here on the request speaks of the remote sandbox, because the runtime behind
      // `transit_` knows nothing of the ids handed out here. The record took its own copy earlier.
      req.set_pod_sandbox_id(remote_pods->items(0).id());
      entry = entry.WithField("remoteidpod", req.pod_sandbox_id());

      const bool update = !Label(config.annotations(), kUpdateAnnotation).empty();
      entry.Info(fmt::format("{} container", update ? "update" : "create"));
      auto created = transit_.CreateContainer(ctx, req);
      if (!created) return Fail(TransitError(entry, created.error()));
      // Taken from the answer after an update as well, so the status call below asks for the
      // container the runtime names now, not the one found before.
      remote_id = created->container_id();
      entry = entry.WithField("remoteidcontainer", remote_id);
    }
  }

  // What only the runtime knows (image, log path, mounts, message, reason) is copied into the
  // record. Id, metadata, times and state stay the record's own, and labels and annotations come
  // from the config, which now includes the shape that a later create compares with.
  runtime::v1::ContainerStatusRequest status_req;
  status_req.set_container_id(remote_id);
  auto status = transit_.ContainerStatus(ctx, status_req);
  if (!status) return Fail(TransitError(entry, status.error()));
  const auto& remote = status->status();
  *record.status.mutable_image() = remote.image();
  record.status.set_image_ref(remote.image_ref());
  record.status.set_log_path(remote.log_path());
  record.status.set_message(remote.message());
  *record.status.mutable_mounts() = remote.mounts();
  record.status.set_reason(remote.reason());
  // Set to created even if the re-used remote container is already running. The caller expects to
  // start what it has just created, and StartContainer then only marks the record.
  record.status.set_state(runtime::v1::CONTAINER_CREATED);
  *record.status.mutable_labels() = config.labels();
  *record.status.mutable_annotations() = config.annotations();

  // Checked right before the write, so no record is stored for a caller that has left and never
  // learned its id. The remote container stays; the next create finds it by its labels.
  if (auto gone = CallerGone(entry, ctx)) return Fail(*gone);
  if (auto written = persistence::WriteContainer(*store_, record); !written) {
    return Fail(Annotated(entry, Code::Unknown, written.error(), "could not persist data"));
  }
  // Published only once the record is stored, so whoever reacts to the event by reading the
  // container finds it.
  persistence::PublishRecordEvent(events_, *store_, runtime::v1::CONTAINER_CREATED_EVENT,
                                  record.status.id(), record.PodSandboxID);
  runtime::v1::CreateContainerResponse resp;
  resp.set_container_id(record.status.id());
  return resp;
}

// Moves the record to running, and starts the remote container only if it has never run. When the
// container was re-used from an earlier attempt, the whole start is a change of the record.
Result<runtime::v1::StartContainerResponse> RuntimeServiceServer::StartContainer(
    const CallContext& ctx, const runtime::v1::StartContainerRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.container_id());
  entry.Debug("retained start container");

  auto record = persistence::ReadContainer(*store_, req.container_id());
  if (!record) return Fail(Annotated(entry, Code::Unknown, record.error(), "could not load data"));
  entry = WithContainerFields(entry, record->status);
  if (!HasIdentityLabels(record->status.labels())) {
    return Fail(Annotated(entry, Code::Unknown,
                          Error("internal status is missing essential labels"), "can't continue"));
  }

  // One start of an identity at a time: concurrent starts would each see the remote container
  // created and all but one fail to start it while it runs.
  const auto& labels = record->status.labels();
  // The lock lives until the function returns, so it covers the lookup, the remote start and the
  // write of the record. The lookup has to come after it, or the state it reports could be out of
  // date by the time it is tested.
  auto identity = identity_locks_.Lock(ContainerIdentity(
      Label(labels, kPodName), Label(labels, kPodNamespace), Label(labels, kContainerName)));
  log::Fields lookup_fields;
  auto remote = mustFindOneRemoteContainerByInternalContainer(ctx, record->status, &lookup_fields);
  if (!remote) {
    return Fail(Annotated(entry.WithFields(lookup_fields), Code::Unknown, remote.error(),
                          "lookup unsuccessful"));
  }
  entry = entry.WithField("remoteid", remote->id());

  // Only the very first start reaches the effective runtime: a remote container that runs
  // or ran already is left alone, and so is one whose record was stopped before its start.
  if (remote->state() == runtime::v1::CONTAINER_CREATED &&
      record->status.state() == runtime::v1::CONTAINER_CREATED) {
    entry.Info("start container");
    runtime::v1::StartContainerRequest start;
    start.set_container_id(remote->id());
    if (auto started = transit_.StartContainer(ctx, start); !started) {
      return Fail(TransitError(entry, started.error()));
    }
  }

  // The start time is that of this record, not of the process: for a remote container that has
  // been running since an earlier attempt, the caller still sees the moment of its own start call.
  record->status.set_state(runtime::v1::CONTAINER_RUNNING);
  record->status.set_started_at(NowNanos());
  if (auto gone = CallerGone(entry, ctx)) return Fail(*gone);
  if (auto written = persistence::WriteContainer(*store_, *record); !written) {
    return Fail(Annotated(entry, Code::Unknown, written.error(), "could not persist data"));
  }
  persistence::PublishRecordEvent(events_, *store_, runtime::v1::CONTAINER_STARTED_EVENT,
                                  record->status.id(), record->PodSandboxID);
  return runtime::v1::StartContainerResponse{};
}

// Answers from the stored record alone and does not ask the remote runtime. What the caller sees
// is therefore the state that create, start and stop have written, even where the remote
// container's state differs.
Result<runtime::v1::ContainerStatusResponse> RuntimeServiceServer::ContainerStatus(
    const CallContext&, const runtime::v1::ContainerStatusRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.container_id());
  auto record = persistence::ReadContainer(*store_, req.container_id());
  if (!record) return Fail(LoadError(entry, record.error()));
  // An empty log path is replaced in the answer only; the record is not written back. With TMPDIR
  // unset or empty the path becomes /tmp/vozava-nonexistent.
  if (record->status.log_path().empty()) {
    const char* tmp = std::getenv("TMPDIR");
    record->status.set_log_path(
        fmt::format("{}/vozava-nonexistent", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"));
  }
  runtime::v1::ContainerStatusResponse resp;
  *resp.mutable_status() = std::move(record->status);
  return resp;
}

// Hands each container record of `all` that `filter` selects to `each`, in the record's cached
// wire encoding, until `each` answers false. A record that does not decode, or has no pod
// sandbox, is a bad record: left out and handed to `bad`.
static void EachListedContainer(const persistence::Store::Records& all, const log::Entry& entry,
                                const runtime::v1::ContainerFilter* filter,
                                const std::function<bool(std::string_view)>& each,
                                const BadRecordSink& bad) {
  const bool trace = entry.IsEnabled(log::Level::Trace);
  // A record must meet all conditions. Empty filter fields add none, so an empty filter selects
  // the same records as no filter. A label selector of app=web becomes the condition "labels->app"
  // equal to "web".
  std::vector<persistence::Condition> conditions;
  if (filter != nullptr) {
    const auto& f = *filter;
    if (!f.id().empty()) conditions.push_back({"id", f.id()});
    if (!f.pod_sandbox_id().empty()) conditions.push_back({"pod_sandbox_id", f.pod_sandbox_id()});
    for (const auto& [k, v] : f.label_selector()) conditions.push_back({"labels->" + k, v});
    if (f.has_state()) {
      // CONTAINER_CREATED is the zero state, which records leave out.
      const auto state = f.state().state();
      if (state == runtime::v1::CONTAINER_CREATED) {
        // The null asks for records without a state field. A comparison with 0 would look for a
        // value that is not there, whereas running, for example, is stored and compared as 1.
        conditions.push_back({"state", nullptr});
      } else {
        conditions.push_back({"state", static_cast<int>(state)});
      }
    }
  }

  // Without a record list there is nothing to hand out, and the list comes out empty rather than
  // as an error.
  if (!all) return;
  // Each record goes out in the encoding the store keeps for it (base/encoded_elements.h):
  // kubelet relists every second, and most records never change.
  for (const auto& rec : *all) {
    // The filter comes before the checks for bad records, so a bad record that the filter leaves
    // out is not reported by that call.
    if (!conditions.empty() && !persistence::Selects(*rec, conditions, trace)) continue;
    if (!rec->item_ok()) {
      // Decoded only to learn the reason for the report. If decoding works although the record is
      // not usable as an item, the general "not a container" is given instead.
      auto decoded = rec->Decode(runtime::v1::Container::default_instance());
      bad(persistence::RecordID(*rec), decoded ? Error("not a container") : decoded.error());
      continue;
    }
    if (rec->pod_sandbox_id().empty()) {
      bad(rec->id(), Error("internal status is missing essential podsandbox id"));
      continue;
    }
    if (!each(rec->item())) break;
  }
}

// Reports the bad records a list of `store` leaves out, as they are met.
static BadRecordSink ReportBadContainers(const persistence::Store& store) {
  // The sink holds a reference to the store, so it must not outlive it. The callers here use it up
  // within their own call.
  return [&store](std::string_view id, const Error& err) {
    store.ReportBadRecord(persistence::kContainers, id, err);
  };
}

static log::Entry ListEntry(const runtime::v1::ContainerFilter* filter) {
  return ServiceEntry().WithField("filter", MessageText(filter));
}

// The ListContainers answer of the records that `filter` selects, as a message or in wire
// encoding.
template <class Answer>
static Result<void> ListContainerItems(persistence::Store& store,
                                       const runtime::v1::ContainerFilter* filter, Answer* answer) {
  // Shared by ListContainers, which passes a message, and by the filtered ListContainersWire,
  // which passes a string. CollectListAnswer supplies the `each` that fills either kind, so the
  // selection of records is the same for both.
  log::Entry entry = ListEntry(filter);
  auto all = VZ_TRY(ListedRecords(store, persistence::kContainers, entry));
  VZ_CHECK(CollectListAnswer(entry, runtime::v1::ListContainersResponse::kContainersFieldNumber,
                             answer, [&](const auto& each) -> Result<void> {
                               EachListedContainer(all, entry, filter, each,
                                                   ReportBadContainers(store));
                               return {};
                             }));
  return {};
}

Result<runtime::v1::ListContainersResponse> RuntimeServiceServer::ListContainers(
    const CallContext&, const runtime::v1::ListContainersRequest& req) {
  runtime::v1::ListContainersResponse resp;
  // A missing filter is passed as null, not as the default message that `req.filter()` would
  // return, so that the log entry can tell the two apart.
  VZ_CHECK(ListContainerItems(*store_, req.has_filter() ? &req.filter() : nullptr, &resp));
  return resp;
}

// Builds the unfiltered answers ahead of the first real request and throws the results away; what
// counts is what stays behind in `containers_answer_`. Errors are ignored, since the next real
// list call runs the same path and reports its own.
void RuntimeServiceServer::WarmListAnswers() {
  (void)ListContainersWire({});
  (void)ListPodSandboxWire({});
}

Result<WireAnswer> RuntimeServiceServer::ListContainersWire(
    const runtime::v1::ListContainersRequest& req) {
  // Filtered answers are built anew for each call. Only the unfiltered one goes through
  // `containers_answer_`, which holds a single answer and could not tell one filter from another.
  if (req.has_filter()) {
    std::string wire;
    VZ_CHECK(ListContainerItems(*store_, &req.filter(), &wire));
    return WireAnswerOf(std::move(wire));
  }
  log::Entry entry = ListEntry(nullptr);
  auto all = VZ_TRY(ListedRecords(*store_, persistence::kContainers, entry));
  // The callback builds the answer when Get asks for it. Bad records go to the sink that Get hands
  // in, not straight to ReportBadContainers as in the other list calls.
  return containers_answer_.Get(
      *store_, all, entry, [&](PageBuffer* wire, const BadRecordSink& bad) {
        return CollectListAnswer(entry, runtime::v1::ListContainersResponse::kContainersFieldNumber,
                                 wire, [&](const auto& each) -> Result<void> {
                                   EachListedContainer(all, entry, nullptr, each, bad);
                                   return {};
                                 });
      });
}

// ListContainers in chunks.
Result<void> RuntimeServiceServer::StreamContainers(
    const CallContext&, const runtime::v1::StreamContainersRequest& req,
    const ChunkSink<runtime::v1::StreamContainersResponse>& send) {
  const runtime::v1::ContainerFilter* filter = req.has_filter() ? &req.filter() : nullptr;
  log::Entry entry = ListEntry(filter);
  auto all = VZ_TRY(ListedRecords(*store_, persistence::kContainers, entry));
  WireChunker<runtime::v1::StreamContainersResponse> chunks(
      runtime::v1::StreamContainersResponse::kContainersFieldNumber, send);
  // Follows what `chunks.Add` returned last. Once that is false, EachListedContainer stops walking
  // the records and the final Flush is skipped, as there is no one left to send to. The call
  // itself still ends without an error.
  bool open = true;
  EachListedContainer(
      all, entry, filter, [&](std::string_view wire) { return open = chunks.Add(wire); },
      ReportBadContainers(*store_));
  if (open) (void)chunks.Flush();
  return {};
}

// The remote container is changed first and the record after it, so a refused update leaves the
// record with the old resources. The answer of the remote runtime is passed on as it is.
Result<runtime::v1::UpdateContainerResourcesResponse>
RuntimeServiceServer::UpdateContainerResources(
    const CallContext& ctx, const runtime::v1::UpdateContainerResourcesRequest& in) {
  log::Entry entry = ServiceEntry().WithField("id", in.container_id());
  auto record = persistence::ReadContainer(*store_, in.container_id());
  if (!record) return Fail(LoadError(entry, record.error()));
  entry = WithContainerFields(entry, record->status);
  log::Fields fields;
  auto remote = mustFindOneRemoteContainerByInternalContainer(ctx, record->status, &fields);
  if (!remote) {
    return Fail(
        Annotated(entry.WithFields(fields), Code::Unknown, remote.error(), "lookup unsuccessful"));
  }
  entry = entry.WithField("remoteid", remote->id());
  runtime::v1::UpdateContainerResourcesRequest req = in;
  // Only the id is exchanged; the resources go out just as the caller sent them.
  req.set_container_id(remote->id());
  entry.Info("update container resources");
  auto resp = transit_.UpdateContainerResources(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));

  // The record reports the resources now applied, as the runtime's own status would.
  auto& resources = *record->status.mutable_resources();
  // Each platform part is replaced as a whole, not merged field by field, and a part the request
  // lacks stays as it was. If the record holds CPU and memory limits and the request's linux part
  // sets memory only, the record then shows memory only.
  if (in.has_linux()) *resources.mutable_linux() = in.linux();
  if (in.has_windows()) *resources.mutable_windows() = in.windows();
  if (auto written = persistence::WriteContainer(*store_, *record); !written) {
    return Fail(Annotated(entry, Code::Unknown, written.error(), "could not persist data"));
  }
  return resp;
}

// StopContainer calls this for pods that are not retained, after the record was marked as exited.
// Containers are worked through one by one, and the first failure ends the loop and leaves the
// rest untouched.
Result<void> RuntimeServiceServer::stopRemoteContainer(const CallContext& ctx,
                                                       const log::Entry& entry,
                                                       const runtime::v1::StopContainerRequest& req,
                                                       const runtime::v1::ContainerStatus& record) {
  // Without identity labels no remote container can be matched, so there is nothing to do.
  // Returning success here keeps such a record stoppable, as the lookup itself would answer with
  // an error.
  if (!HasIdentityLabels(record.labels())) return {};
  auto all = findAllRemoteContainerByInternalContainer(ctx, record);
  if (!all) return Fail(TransitError(entry, all.error()));
  for (const auto& c : *all) {
    if (c.state() != runtime::v1::CONTAINER_RUNNING &&
        c.state() != runtime::v1::CONTAINER_CREATED) {
      continue;
    }
    auto remote = entry.WithField("remoteid", c.id());
    remote.Info("stop container of a pod that is not retained");
    // Copied from the caller's request so that its timeout applies to the remote container too;
    // only the id is replaced.
    runtime::v1::StopContainerRequest stop = req;
    stop.set_container_id(c.id());
    if (auto stopped = transit_.StopContainer(ctx, stop); !stopped) {
      return Fail(TransitError(remote, stopped.error()));
    }
  }
  return {};
}

// Removes exited containers only. The labels do not include the attempt, so the lookup may also
// return a container that runs for a newer record of the same identity, and that one must survive
// the removal of an old record.
Result<void> RuntimeServiceServer::removeDeadRemoteContainers(
    const CallContext& ctx, const log::Entry& entry, const runtime::v1::ContainerStatus& record) {
  if (!HasIdentityLabels(record.labels())) return {};
  auto all = findAllRemoteContainerByInternalContainer(ctx, record);
  if (!all) return Fail(TransitError(entry, all.error()));
  for (const auto& c : *all) {
    if (c.state() != runtime::v1::CONTAINER_EXITED) continue;
    auto remote = entry.WithField("remoteid", c.id());
    remote.Info("remove container of a pod that is not retained");
    runtime::v1::RemoveContainerRequest remove;
    remove.set_container_id(c.id());
    if (auto removed = transit_.RemoveContainer(ctx, remove); !removed) {
      return Fail(TransitError(remote, removed.error()));
    }
  }
  return {};
}

// Gives the shape kept in the newest record of an identity, for containers and pod sandboxes
// alike. A failed index, an unknown identity and a record that does not decode all yield an empty
// string, which the create call takes as "unknown".
std::string RuntimeServiceServer::recordedShape(NewestRecordsIndex& index,
                                                const std::string& identity) {
  auto newest = index.Get(*store_);
  if (!newest) return "";
  auto it = (*newest)->find(identity);
  if (it == (*newest)->end()) return "";
  // The type of the argument decides what the record is decoded as. The choice below goes by the
  // address of the index: `newest_containers_` means container records, any other index is read as
  // pod sandbox records.
  auto shape = [&](auto status) {
    return it->second.rec->Decode(&status) ? Label(status.annotations(), kShapeAnnotation) : "";
  };
  return &index == &newest_containers_ ? shape(runtime::v1::ContainerStatus())
                                       : shape(runtime::v1::PodSandboxStatus());
}

// Asks for a fresh status of each container, because the listed state can lag behind: a container
// may be reported as running while its process is already gone. Re-using it would give the new
// record a container that is about to exit.
Result<void> RuntimeServiceServer::dropEndingContainers(const CallContext& ctx,
                                                        const log::Entry& entry,
                                                        std::vector<runtime::v1::Container>* live) {
  std::vector<runtime::v1::Container> kept;
  for (auto& c : *live) {
    auto old = entry.WithField("remoteid", c.id());
    runtime::v1::ContainerStatusRequest req;
    req.set_container_id(c.id());
    // The process id is read from the info map, which a runtime fills in only for a verbose
    // status.
    req.set_verbose(true);
    auto status = transit_.ContainerStatus(ctx, req);
    if (!status) {
      if (const RpcStatus* rpc = AsStatus(status.error()); rpc && rpc->code == Code::NotFound) {
        continue;  // gone since it was listed
      }
      return Fail(TransitError(old, status.error()));
    }
    const auto state = status->status().state();
    // Ended means either a state other than created or running, or running with a process that is
    // gone. A created container has not started its process yet, so the process is not looked at
    // and the container is kept.
    const bool ended =
        (state != runtime::v1::CONTAINER_CREATED && state != runtime::v1::CONTAINER_RUNNING) ||
        (state == runtime::v1::CONTAINER_RUNNING && ProcessEnded(VerboseStatusPid(status->info())));
    if (!ended) {
      kept.push_back(std::move(c));
      continue;
    }
    old.Info("remove ending container");
    // A grace of 0 is enough, as no process is left that could use the time to shut down.
    VZ_CHECK(stopAndRemoveRemoteContainer(ctx, old, c.id(), 0));
  }
  *live = std::move(kept);
  return {};
}

// The stop has to succeed before the remove is sent, so a failed stop leaves the container in
// place. Used with grace 0 for ending containers and with the remembered grace when a live one is
// replaced.
Result<void> RuntimeServiceServer::stopAndRemoveRemoteContainer(const CallContext& ctx,
                                                                const log::Entry& entry,
                                                                const std::string& remote_id,
                                                                int64_t grace) {
  runtime::v1::StopContainerRequest stop;
  stop.set_container_id(remote_id);
  stop.set_timeout(grace);
  if (auto stopped = transit_.StopContainer(ctx, stop); !stopped) {
    return Fail(TransitError(entry, stopped.error()));
  }
  runtime::v1::RemoveContainerRequest remove;
  remove.set_container_id(remote_id);
  if (auto removed = transit_.RemoveContainer(ctx, remove); !removed) {
    return Fail(TransitError(entry, removed.error()));
  }
  return {};
}

Result<void> RuntimeServiceServer::replaceRemoteContainers(
    const CallContext& ctx, const log::Entry& entry, const std::string& identity,
    const std::vector<runtime::v1::Container>& live) {
  // The grace is the timeout last passed to StopContainer for this identity, or the default if
  // there was none. After a stop with timeout 30, a replacement gives the old process 30 seconds
  // as well.
  int64_t grace = kDefaultStopGraceSeconds;
  {
    // The mutex covers the map lookup only. Held during the stops, it would block StopContainer
    // calls for other containers for as long as the grace lasts.
    std::lock_guard lock(stop_grace_mu_);
    if (auto it = stop_grace_.find(identity); it != stop_grace_.end()) grace = it->second;
  }
  for (const auto& c : live) {
    VZ_CHECK(stopAndRemoveRemoteContainer(ctx, entry.WithField("remoteid", c.id()), c.id(), grace));
  }
  return {};
}

// Returns every remote container with the record's three identity labels, in any state; callers
// pick by state themselves. The check up front matters, since missing labels would otherwise turn
// into empty selector values.
Result<std::vector<runtime::v1::Container>>
RuntimeServiceServer::findAllRemoteContainerByInternalContainer(
    const CallContext& ctx, const runtime::v1::ContainerStatus& record) {
  if (!HasIdentityLabels(record.labels())) {
    return Fail(Annotated(ServiceEntry(), Code::Unknown,
                          Error("internal status is missing essential labels"), "can't continue"));
  }
  runtime::v1::ListContainersRequest list;
  auto& selector = *list.mutable_filter()->mutable_label_selector();
  for (auto key : {kContainerName, kPodName, kPodNamespace}) {
    selector[std::string(key)] = Label(record.labels(), key);
  }
  auto found = transit_.ListContainers(ctx, list);
  if (!found) return Fail(Error::Wrap("transit request unsuccessful", found.error()));
  return std::vector<runtime::v1::Container>(found->containers().begin(),
                                             found->containers().end());
}

// Exactly one match is required, as the callers act on the result and must not hit the wrong
// container. With zero or several, the ids found are put into `fields` for the caller's log entry,
// so `fields` must not be null.
Result<runtime::v1::Container> RuntimeServiceServer::mustFindOneRemoteContainerByInternalContainer(
    const CallContext& ctx, const runtime::v1::ContainerStatus& record, log::Fields* fields) {
  auto all = findAllRemoteContainerByInternalContainer(ctx, record);
  if (!all) return Fail(Error::Wrap("transit request unsuccessful", all.error()));
  if (all->size() == 1) return all->front();
  std::vector<std::string> ids;
  for (const auto& c : *all) ids.push_back(c.id());
  (*fields)["remoteids"] = std::move(ids);
  return Fail(Error("zero or more than one container with matching labels found"));
}

// The same lookup for callers that hold only the id of a record. On success `fields` receives id,
// name and attempt of the record; on failure it holds at most what the inner lookup put there.
Result<runtime::v1::Container> RuntimeServiceServer::mustFindOneRemoteContainerByInternalID(
    const CallContext& ctx, const std::string& id, log::Fields* fields) {
  auto record = persistence::ReadContainer(*store_, id);
  if (!record) return Fail(Error::Wrap("could not load data", record.error()));
  auto found = mustFindOneRemoteContainerByInternalContainer(ctx, record->status, fields);
  if (!found) return found;
  (*fields)["id"] = record->status.id();
  (*fields)["name"] = record->status.metadata().name();
  (*fields)["attempt"] = record->status.metadata().attempt();
  return found;
}

// Ends the record; the remote container is stopped only if the pod is not retained. For a retained
// pod it keeps running, and a later create with the same identity finds and re-uses it.
Result<runtime::v1::StopContainerResponse> RuntimeServiceServer::StopContainer(
    const CallContext& ctx, const runtime::v1::StopContainerRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.container_id());
  entry.Debug("retained stop container");

  auto record = persistence::ReadContainer(*store_, req.container_id());
  if (!record) return Fail(LoadError(entry, record.error()));
  if (record->status.has_metadata()) entry = WithContainerFields(entry, record->status);

  // Stored before the check for an ended container, so a repeated stop still updates the grace.
  // replaceRemoteContainers reads it when a changed spec forces the remote container out.
  if (HasIdentityLabels(record->status.labels())) {
    const auto& labels = record->status.labels();
    std::lock_guard lock(stop_grace_mu_);
    stop_grace_[ContainerIdentity(Label(labels, kPodName), Label(labels, kPodNamespace),
                                  Label(labels, kContainerName))] = req.timeout();
  }
  // A container that ended already keeps its end: a second stop (kubelet's own, or the one of
  // its pod) changes nothing.
  if (record->status.state() == runtime::v1::CONTAINER_EXITED) {
    return runtime::v1::StopContainerResponse{};
  }
  record->status.set_state(runtime::v1::CONTAINER_EXITED);
  record->status.set_finished_at(NowNanos());
  if (auto gone = CallerGone(entry, ctx)) return Fail(*gone);
  if (auto written = persistence::WriteContainer(*store_, *record); !written) {
    return Fail(Annotated(entry, Code::Unknown, written.error(), "could not persist data"));
  }
  persistence::PublishRecordEvent(events_, *store_, runtime::v1::CONTAINER_STOPPED_EVENT,
                                  record->status.id(), record->PodSandboxID);
  if (!podRetained(record->PodSandboxID)) {
    VZ_CHECK(stopRemoteContainer(ctx, entry, req, record->status));
  }
  return runtime::v1::StopContainerResponse{};
}

// Can be repeated: a record that is already gone counts as success. The remote container is
// touched only if the pod is not retained, and then only if it has exited.
Result<runtime::v1::RemoveContainerResponse> RuntimeServiceServer::RemoveContainer(
    const CallContext& ctx, const runtime::v1::RemoveContainerRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.container_id());
  entry.Debug("retained remove container");

  // Records are acted on by the requested key only; a bad record is removed like a good one.
  auto record = persistence::ReadContainer(*store_, req.container_id());
  if (!record) {
    // Three outcomes of a failed read: not found ends the call with success, a bad record is
    // logged and still deleted, and any other error ends the call, since the record may be intact
    // and merely unreadable for now.
    if (persistence::IsNotFound(record.error())) return runtime::v1::RemoveContainerResponse{};
    if (!persistence::IsBadRecord(record.error())) {
      return Fail(Annotated(entry, Code::Unknown, record.error(), "could not load data"));
    }
    entry.WithField("error", record.error().text()).Warn("removing a bad record");
  } else if (record->status.has_metadata()) {
    entry = WithContainerFields(entry, record->status);
  }

  if (auto gone = CallerGone(entry, ctx)) return Fail(*gone);
  auto deleted = store_->Delete(persistence::kContainers, req.container_id());
  // Not found at this point means the record vanished after it was read. The call goes on, but
  // without an event, as this call deleted nothing.
  if (!deleted && !persistence::IsNotFound(deleted.error())) {
    return Fail(Annotated(entry, Code::Unknown, deleted.error(), "could not persist data"));
  }
  // `record` is tested too because it holds no value for a bad record, which leaves no status to
  // publish. The status goes along with the event, since it can no longer be read from the store.
  if (record && deleted) {
    persistence::PublishRecordEvent(events_, *store_, runtime::v1::CONTAINER_DELETED_EVENT,
                                    record->status.id(), record->PodSandboxID,
                                    {.container = &record->status});
  }
  if (record && !podRetained(record->PodSandboxID)) {
    VZ_CHECK(removeDeadRemoteContainers(ctx, entry, record->status));
  }
  return runtime::v1::RemoveContainerResponse{};
}

}  // namespace vozava::inbound
