// The pod sandbox calls of RuntimeServiceServer. Every RunPodSandbox gets a new internal ID
// and record; the remote pod sandbox is found by its name and namespace labels and re-used
// or updated. Stop, remove, status and list are answered from the records only.
#include <chrono>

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
#include "persistence/container_events.h"
#include "persistence/records.h"

namespace vozava::inbound {

using persistence::IsNotFound;
using persistence::StorePod;

namespace {

// The ID is passed apart from the metadata because RunPodSandbox logs before it has made one: it
// passes an empty ID first and sets the field again once the record has its own.
log::Entry WithPodFields(const log::Entry& entry, const std::string& id,
                         const runtime::v1::PodSandboxMetadata& md) {
  return entry.WithField("id", id)
      .WithField("name", md.name())
      .WithField("uid", md.uid())
      .WithField("namespace", md.namespace_())
      .WithField("attempt", md.attempt());
}

// The container records of one pod, in the store's order.
Result<std::vector<persistence::RecordRef>> PodContainerRecords(persistence::Store& store,
                                                                const std::string& pod_id) {
  auto all = store.List(persistence::kContainers);
  if (!all) {
    // A store that knows no containers at all counts as a pod without containers, so stop and
    // remove go on to the pod record. Other errors are passed on.
    if (IsNotFound(all.error())) return std::vector<persistence::RecordRef>{};
    return Fail(all.error());
  }
  return persistence::Filter(**all, {{"pod_sandbox_id", pod_id}});
}

}  // namespace

// Works in two phases. Under the identity lock it finds, replaces, updates or creates the remote
// sandbox and learns `remote_id`; after that it copies the remote status into the new record and
// writes it. Nothing is stored before the remote sandbox is known, so a failure on the way leaves
// no record behind.
Result<runtime::v1::RunPodSandboxResponse> RuntimeServiceServer::RunPodSandbox(
    const CallContext& ctx, const runtime::v1::RunPodSandboxRequest& in) {
  // A copy, since labels and annotations are added before the request is passed on. `config`
  // refers into it, so what is set there goes out with `req`, while `in` stays as the caller sent
  // it.
  runtime::v1::RunPodSandboxRequest req = in;
  runtime::v1::PodSandboxConfig& config = *req.mutable_config();
  const auto& md = config.metadata();
  log::Entry entry = WithPodFields(ServiceEntry(), "", md);
  entry.Debug("retained run pod");

  // The metadata fills in only when there are no labels at all. A config that has the name label
  // but not the namespace label is left as it is and refused by the check below.
  if (config.labels().empty()) {
    auto& labels = *config.mutable_labels();
    labels[kPodName] = md.name();
    labels[kPodNamespace] = md.namespace_();
    labels[kPodUID] = md.uid();
  }
  // Without its identity a pod could never be found again: every run would make another
  // remote sandbox that nothing can tell apart.
  if (Label(config.labels(), kPodName).empty() || Label(config.labels(), kPodNamespace).empty()) {
    return Fail(Annotated(entry, Code::InvalidArgument, std::nullopt,
                          fmt::format("pod sandbox labels lack {} or {}: the pod has no identity",
                                      kPodName, kPodNamespace)));
  }

  StorePod record;
  record.set_id(CreateID(16));
  *record.mutable_metadata() = md;
  record.set_created_at(NowNanos());
  entry = entry.WithField("id", record.id());

  // Computed from `in`, so that the labels and annotations this call adds to `config` have no part
  // in the shape that later runs compare with.
  const std::string shape = PodShape(in.config(), in.runtime_handler());
  const std::string identity_key = PodIdentity(md.name(), md.namespace_());
  std::string remote_id;
  {
    // Held from the lookup to the end of the create, which the enclosing block delimits. Two
    // concurrent runs of one pod could otherwise both find no sandbox and create one each. The
    // status call and the store write come after the release.
    auto identity = identity_locks_.Lock(identity_key);

    runtime::v1::ListPodSandboxRequest list;
    auto& selector = *list.mutable_filter()->mutable_label_selector();
    selector[kPodName] = md.name();
    selector[kPodNamespace] = md.namespace_();
    auto existing = transit_.ListPodSandbox(ctx, list);
    if (!existing) return Fail(TransitError(entry, existing.error()));
    // Only a ready remote pod sandbox is re-used. A dead one (its pause process ended, the
    // node rebooted) would leave the pod dead for good: it is removed, with its containers,
    // so that a new one runs in its place. It is stopped first: a runtime may refuse to
    // remove a sandbox whose network is still set up, and stopping a dead one only tears
    // down what it left.
    bool exists = false;
    std::vector<runtime::v1::PodSandbox> live;
    for (const auto& pod : existing->items()) {
      // The first ready sandbox is the one re-used; further ones are only collected, so that a
      // replacement covers them too. With ready A, dead B and ready C, `remote_id` becomes A, B is
      // removed and `live` holds A and C.
      if (pod.state() == runtime::v1::SANDBOX_READY) {
        if (!exists) remote_id = pod.id();
        exists = true;
        live.push_back(pod);
        continue;
      }
      auto dead = entry.WithField("remoteid", pod.id());
      dead.Info("remove dead pod");
      runtime::v1::StopPodSandboxRequest stop;
      stop.set_pod_sandbox_id(pod.id());
      // A failure to clear away a dead sandbox ends the run before a new one is created beside it.
      if (auto stopped = transit_.StopPodSandbox(ctx, stop); !stopped) {
        return Fail(TransitError(dead, stopped.error()));
      }
      runtime::v1::RemovePodSandboxRequest remove;
      remove.set_pod_sandbox_id(pod.id());
      if (auto removed = transit_.RemovePodSandbox(ctx, remove); !removed) {
        return Fail(TransitError(dead, removed.error()));
      }
    }

    // A change that needs a new sandbox (its namespaces, ports, DNS, hostname, sysctls or
    // runtime handler) replaces it, with its containers.
    if (exists) {
      // The remote sandbox's own annotation comes first, as it tells what that sandbox was made
      // with. The newest record of the identity is only the fallback for a sandbox that carries
      // none.
      std::string previous = Label(live.front().annotations(), kShapeAnnotation);
      if (previous.empty()) previous = recordedShape(newest_pods_, identity_key);
      // When neither source knows a shape, the sandbox is kept: an unknown shape is no proof of a
      // change, and a replacement would end its containers.
      if (!previous.empty() && previous != shape) {
        entry.WithField("remoteid", remote_id)
            .WithField("oldshape", previous)
            .WithField("newshape", shape)
            .Info("pod spec changed, replacing");
        VZ_CHECK(replaceRemotePodSandboxes(ctx, entry, live));
        if (conf_.metrics != nullptr) conf_.metrics->Replaced("pod");
        // Both are reset so that the code below takes the create path. Otherwise the update
        // annotation would name a sandbox that has just been removed.
        exists = false;
        remote_id.clear();
      }
    }

    (*config.mutable_annotations())[std::string(kShapeAnnotation)] = shape;
    // Three outcomes follow. Without a usable sandbox the request goes out as a plain run; with
    // one and updates enabled it goes out with the remote ID in the annotation; with one and
    // updates disabled nothing is sent and `remote_id` stays that of the first ready sandbox.
    if (exists && !conf_.DisableUpdate)
      (*config.mutable_annotations())[kUpdateAnnotation] = remote_id;
    if (!exists || !conf_.DisableUpdate) {
      entry.Info(config.annotations().contains(kUpdateAnnotation) ? "update pod" : "run pod");
      auto ran = transit_.RunPodSandbox(ctx, req);
      if (!ran) return Fail(TransitError(entry, ran.error()));
      // The ID in the answer counts for an update as well, in place of the one found by the
      // lookup.
      remote_id = ran->pod_sandbox_id();
      entry = entry.WithField("remoteid", remote_id);
    }
  }

  // Asked in all three outcomes, because PodSandboxStatus answers from the record alone: network
  // and Linux details that are not copied now would be missing there.
  runtime::v1::PodSandboxStatusRequest status_req;
  status_req.set_pod_sandbox_id(remote_id);
  auto status = transit_.PodSandboxStatus(ctx, status_req);
  if (!status) return Fail(TransitError(entry, status.error()));
  if (status->status().has_network()) *record.mutable_network() = status->status().network();
  if (status->status().has_linux()) *record.mutable_linux() = status->status().linux();
  // The labels stored next are what later remote lookups of this record select by. The annotations
  // include the shape set above, which a later run can fall back on, and any retain setting that
  // stop and remove consult.
  record.set_state(runtime::v1::SANDBOX_READY);
  *record.mutable_labels() = config.labels();
  *record.mutable_annotations() = config.annotations();

  // A caller that has left would never learn the new ID, so no record is written for it. The
  // remote sandbox stays, and the next run of the pod finds it by its labels.
  if (auto gone = CallerGone(entry, ctx)) return Fail(*gone);
  if (auto written = persistence::WritePod(*store_, record); !written) {
    return Fail(Annotated(entry, Code::Unknown, written.error(), "could not persist data"));
  }
  // Published only after the write has succeeded, so an event does not announce a record that was
  // never stored.
  persistence::PublishRecordEvent(events_, *store_, runtime::v1::CONTAINER_CREATED_EVENT,
                                  record.id(), record.id());
  runtime::v1::RunPodSandboxResponse resp;
  resp.set_pod_sandbox_id(record.id());
  return resp;
}

// Goes from the inside out: first the container records through StopContainer, then the pod
// record, and last the remote sandbox if the pod is not retained. A container that fails to stop
// ends the call with the pod record still unchanged.
Result<runtime::v1::StopPodSandboxResponse> RuntimeServiceServer::StopPodSandbox(
    const CallContext& ctx, const runtime::v1::StopPodSandboxRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.pod_sandbox_id());
  entry.Debug("retained stop pod");

  // Records are acted on by the requested key only (the store refuses a record whose "id"
  // differs from its key).
  const std::string& id = req.pod_sandbox_id();
  auto record = persistence::ReadPod(*store_, id);
  if (!record) return Fail(LoadError(entry, record.error()));
  if (record->has_metadata()) entry = WithPodFields(entry, id, record->metadata());

  auto containers = PodContainerRecords(*store_, id);
  if (!containers) {
    return Fail(Annotated(entry, Code::Unknown, containers.error(), "could not load data"));
  }
  if (containers->empty()) entry.Debug("Found no matching `internal` containers, nothing to stop");
  for (const auto& rec : *containers) {
    auto container = persistence::DecodeContainer(rec->text());
    if (!container) {
      // A container record that does not decode is reported and passed over, so that it cannot
      // keep the pod's other containers from being stopped.
      store_->ReportBadRecord(persistence::kContainers, persistence::RecordID(*rec),
                              container.error());
      continue;
    }
    auto related = entry.WithField("relatedid", container->status.id());
    related.Debug("Stopping `internal` container");
    runtime::v1::StopContainerRequest stop;
    stop.set_container_id(container->status.id());
    if (auto stopped = StopContainer(ctx, stop); !stopped) {
      return Fail(
          Annotated(related, Code::Unknown, stopped.error(), "internal request unsuccessful"));
    }
  }

  // Read before the state is overwritten. It keeps a repeated stop of the same record from
  // publishing a second stopped event.
  const bool was_ready = record->state() == runtime::v1::SANDBOX_READY;
  record->set_state(runtime::v1::SANDBOX_NOTREADY);
  // A stopped pod no longer has an address of its own, so its status must not go on showing the
  // old one.
  if (record->has_network()) record->mutable_network()->clear_ip();
  if (auto gone = CallerGone(entry, ctx)) return Fail(*gone);
  if (auto written = persistence::WritePod(*store_, *record); !written) {
    return Fail(Annotated(entry, Code::Unknown, written.error(), "could not persist data"));
  }
  if (was_ready) {
    persistence::PublishRecordEvent(events_, *store_, runtime::v1::CONTAINER_STOPPED_EVENT, id, id);
    if (!retained(record->annotations())) VZ_CHECK(stopRemotePodSandboxes(ctx, entry, *record));
  }
  return runtime::v1::StopPodSandboxResponse{};
}

// Removes the container records before the pod record. If one of them fails, the pod record is
// still there and the call can be repeated with the same ID.
Result<runtime::v1::RemovePodSandboxResponse> RuntimeServiceServer::RemovePodSandbox(
    const CallContext& ctx, const runtime::v1::RemovePodSandboxRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.pod_sandbox_id());
  entry.Debug("retained remove pod");

  // A bad record is removed like a good one, with the containers recorded under its key.
  const std::string& id = req.pod_sandbox_id();
  auto record = persistence::ReadPod(*store_, id);
  if (!record) {
    // Removing a pod that has no record succeeds, which lets the caller repeat a remove whose
    // answer it did not get.
    if (IsNotFound(record.error())) return runtime::v1::RemovePodSandboxResponse{};
    // Only a record that was read but is bad may be removed unseen. Other errors leave open what
    // the store holds, so nothing is deleted.
    if (!persistence::IsBadRecord(record.error())) {
      return Fail(Annotated(entry, Code::Unknown, record.error(), "could not load data"));
    }
    entry.WithField("error", record.error().text()).Warn("removing a bad record");
  } else if (record->has_metadata()) {
    entry = WithPodFields(entry, id, record->metadata());
  }

  // Selects by the requested key and not by a decoded field, so it also works when `record` holds
  // an error.
  auto containers = PodContainerRecords(*store_, id);
  if (!containers) {
    return Fail(Annotated(entry, Code::Unknown, containers.error(), "could not load data"));
  }
  if (containers->empty()) {
    entry.Debug("Found no matching `internal` containers, nothing to remove");
  }
  for (const auto& rec : *containers) {
    // RemoveContainer deletes a container record that does not decode as well.
    const std::string container_id = persistence::RecordID(*rec);
    entry = entry.WithField("relatedid", container_id);
    runtime::v1::RemoveContainerRequest remove;
    remove.set_container_id(container_id);
    if (auto removed = RemoveContainer(ctx, remove); !removed) {
      return Fail(
          Annotated(entry, Code::Unknown, removed.error(), "internal request unsuccessful"));
    }
    entry.Debug("Removing `internal` container successful");
  }

  if (auto gone = CallerGone(entry, ctx)) return Fail(*gone);
  // Not found here means that the record went away after it was read above. The remove still
  // succeeds, but without an event, because this call deleted nothing.
  auto deleted = store_->Delete(persistence::kPods, id);
  if (!deleted && !IsNotFound(deleted.error())) {
    return Fail(Annotated(entry, Code::Unknown, deleted.error(), "could not persist data"));
  }
  // The event is handed the record read earlier, as the store no longer has it. A bad record has
  // no content to hand over and is removed without an event.
  if (record && deleted) {
    persistence::PublishRecordEvent(events_, *store_, runtime::v1::CONTAINER_DELETED_EVENT, id, id,
                                    {.pod = &*record});
  }
  // Needs a readable record: its annotations decide whether the pod is retained, and its labels
  // are the only way to the remote sandboxes.
  if (record && !retained(record->annotations())) {
    VZ_CHECK(removeDeadRemotePodSandboxes(ctx, entry, *record));
  }
  return runtime::v1::RemovePodSandboxResponse{};
}

// Handles one sandbox completely before the next: containers, stop, remove. The first failure
// returns at once and leaves the remaining sandboxes as they are, and the caller then creates no
// new one.
Result<void> RuntimeServiceServer::replaceRemotePodSandboxes(
    const CallContext& ctx, const log::Entry& entry,
    const std::vector<runtime::v1::PodSandbox>& live) {
  for (const auto& p : live) {
    auto old = entry.WithField("remoteid", p.id());
    runtime::v1::ListContainersRequest list;
    // The containers are looked up by remote sandbox ID in the effective runtime, and without a
    // state filter, so ended ones are included.
    list.mutable_filter()->set_pod_sandbox_id(p.id());
    auto containers = transit_.ListContainers(ctx, list);
    if (!containers) return Fail(TransitError(old, containers.error()));
    for (const auto& c : containers->containers()) {
      // The identity is rebuilt from the remote container's labels, since the grace period is kept
      // under it. Containers are handed over one at a time because each has an identity of its
      // own.
      const std::string identity =
          ContainerIdentity(Label(c.labels(), kPodName), Label(c.labels(), kPodNamespace),
                            Label(c.labels(), kContainerName));
      VZ_CHECK(replaceRemoteContainers(ctx, old, identity, {c}));
    }
    // Comes after the containers, because stopping a sandbox forcibly ends whatever still runs in
    // it, without regard to a container's grace period.
    runtime::v1::StopPodSandboxRequest stop;
    stop.set_pod_sandbox_id(p.id());
    if (auto stopped = transit_.StopPodSandbox(ctx, stop); !stopped) {
      return Fail(TransitError(old, stopped.error()));
    }
    runtime::v1::RemovePodSandboxRequest remove;
    remove.set_pod_sandbox_id(p.id());
    if (auto removed = transit_.RemovePodSandbox(ctx, remove); !removed) {
      return Fail(TransitError(old, removed.error()));
    }
  }
  return {};
}

// Only the exact words "true" and "false" override the node's default. A value such as "True" or
// "1" gives a warning and the default; a missing or empty one gives the default silently.
bool RuntimeServiceServer::retained(
    const google::protobuf::Map<std::string, std::string>& pod_annotations) const {
  const std::string value = Label(pod_annotations, kRetainAnnotation);
  if (value == "true") return true;
  if (value == "false") return false;
  if (!value.empty()) {
    ServiceEntry()
        .WithField("annotation", std::string(kRetainAnnotation))
        .WithField("value", value)
        .Warn("annotation is neither \"true\" nor \"false\", the node's default applies");
  }
  return conf_.RetainDefault;
}

bool RuntimeServiceServer::podRetained(const std::string& pod_id) const {
  auto pod = persistence::ReadPod(*store_, pod_id);
  return pod ? retained(pod->annotations()) : conf_.RetainDefault;
}

// Finds the sandboxes by the record's identity labels, so it may meet several. Those that are not
// ready are passed over, and the first failing stop ends the loop.
Result<void> RuntimeServiceServer::stopRemotePodSandboxes(
    const CallContext& ctx, const log::Entry& entry, const runtime::v1::PodSandboxStatus& record) {
  auto all = findAllRemotePodSandboxByInternalPodSandbox(ctx, record);
  if (!all) return Fail(TransitError(entry, all.error()));
  for (const auto& p : *all) {
    if (p.state() != runtime::v1::SANDBOX_READY) continue;
    auto remote = entry.WithField("remoteid", p.id());
    remote.Info("stop pod that is not retained");
    runtime::v1::StopPodSandboxRequest stop;
    stop.set_pod_sandbox_id(p.id());
    if (auto stopped = transit_.StopPodSandbox(ctx, stop); !stopped) {
      return Fail(TransitError(remote, stopped.error()));
    }
  }
  return {};
}

Result<void> RuntimeServiceServer::removeDeadRemotePodSandboxes(
    const CallContext& ctx, const log::Entry& entry, const runtime::v1::PodSandboxStatus& record) {
  auto all = findAllRemotePodSandboxByInternalPodSandbox(ctx, record);
  if (!all) return Fail(TransitError(entry, all.error()));
  for (const auto& p : *all) {
    // Several records can share one identity. If a pod was run again, its old and new records
    // select the same remote sandboxes, and removing the old record must not take away the ready
    // sandbox that the new one stands for.
    if (p.state() == runtime::v1::SANDBOX_READY) continue;
    auto remote = entry.WithField("remoteid", p.id());
    remote.Info("remove pod that is not retained");
    runtime::v1::RemovePodSandboxRequest remove;
    remove.set_pod_sandbox_id(p.id());
    if (auto removed = transit_.RemovePodSandbox(ctx, remove); !removed) {
      return Fail(TransitError(remote, removed.error()));
    }
  }
  return {};
}

Result<runtime::v1::PodSandboxStatusResponse> RuntimeServiceServer::PodSandboxStatus(
    const CallContext&, const runtime::v1::PodSandboxStatusRequest& req) {
  log::Entry entry = ServiceEntry().WithField("id", req.pod_sandbox_id());
  auto record = persistence::ReadPod(*store_, req.pod_sandbox_id());
  if (!record) return Fail(LoadError(entry, record.error()));
  runtime::v1::PodSandboxStatusResponse resp;
  *resp.mutable_status() = std::move(*record);
  return resp;
}

// Hands each pod record of `all` that `filter` selects to `each`, in the record's cached wire
// encoding, until `each` answers false. A record that does not decode is a bad record: left out
// and handed to `bad`.
static void EachListedPod(const persistence::Store::Records& all, const log::Entry& entry,
                          const runtime::v1::PodSandboxFilter* filter,
                          const std::function<bool(std::string_view)>& each,
                          const BadRecordSink& bad) {
  const bool trace = entry.IsEnabled(log::Level::Trace);
  // Stays empty for a null filter and for a filter with no field set; both then list every record
  // that decodes.
  std::vector<persistence::Condition> conditions;
  if (filter != nullptr) {
    const auto& f = *filter;
    if (!f.id().empty()) conditions.push_back({"id", f.id()});
    // A selector entry app=web becomes the condition "labels->app" equal to "web".
    for (const auto& [k, v] : f.label_selector()) conditions.push_back({"labels->" + k, v});
    if (f.has_state()) {
      // The zero state is left out of stored records; a number outside the enumeration
      // selects nothing.
      const auto state = f.state().state();
      if (state == runtime::v1::SANDBOX_READY) {
        // SANDBOX_READY is 0, so a ready record has no "state" at all, and the condition asks for
        // its absence.
        conditions.push_back({"state", nullptr});
      } else {
        // SANDBOX_NOTREADY is searched for as 1. An unknown number such as 7 is turned into 0,
        // which no stored record spells out, so nothing matches.
        conditions.push_back({"state", runtime::v1::PodSandboxState_IsValid(state) ? state : 0});
      }
    }
  }

  if (!all) return;
  // Each record goes out in the encoding the store keeps for it (base/encoded_elements.h).
  for (const auto& rec : *all) {
    if (!conditions.empty() && !persistence::Selects(*rec, conditions, trace)) continue;
    if (!rec->item_ok()) {
      // Decoded again only to get the reason for the report. Should that succeed, the record is
      // still no usable list item and gets a general error.
      auto decoded = rec->Decode(runtime::v1::PodSandbox::default_instance());
      bad(persistence::RecordID(*rec), decoded ? Error("not a pod sandbox") : decoded.error());
      continue;
    }
    if (!each(rec->item())) break;
  }
}

// Reports the bad records a list of `store` leaves out, as they are met.
static BadRecordSink ReportBadPods(const persistence::Store& store) {
  // Holds `store` by reference, so the sink must not outlive it. The lists here use it only within
  // the call.
  return [&store](std::string_view id, const Error& err) {
    store.ReportBadRecord(persistence::kPods, id, err);
  };
}

static log::Entry ListEntry(const runtime::v1::PodSandboxFilter* filter) {
  return ServiceEntry().WithField("filter", MessageText(filter));
}

// The ListPodSandbox answer of the records that `filter` selects, as a message or in wire
// encoding.
template <class Answer>
static Result<void> ListPodItems(persistence::Store& store,
                                 const runtime::v1::PodSandboxFilter* filter, Answer* answer) {
  log::Entry entry = ListEntry(filter);
  auto all = VZ_TRY(ListedRecords(store, persistence::kPods, entry));
  VZ_CHECK(CollectListAnswer(entry, runtime::v1::ListPodSandboxResponse::kItemsFieldNumber, answer,
                             [&](const auto& each) -> Result<void> {
                               // Passes every item straight on to `each`, which CollectListAnswer
                               // supplies to suit the kind of `Answer`.
                               EachListedPod(all, entry, filter, each, ReportBadPods(store));
                               return {};
                             }));
  return {};
}

Result<runtime::v1::ListPodSandboxResponse> RuntimeServiceServer::ListPodSandbox(
    const CallContext&, const runtime::v1::ListPodSandboxRequest& req) {
  runtime::v1::ListPodSandboxResponse resp;
  VZ_CHECK(ListPodItems(*store_, req.has_filter() ? &req.filter() : nullptr, &resp));
  return resp;
}

Result<WireAnswer> RuntimeServiceServer::ListPodSandboxWire(
    const runtime::v1::ListPodSandboxRequest& req) {
  // Only a request without a filter can use the kept answer. One with an empty filter is put
  // together afresh, although it selects the same records.
  if (req.has_filter()) {
    std::string wire;
    VZ_CHECK(ListPodItems(*store_, &req.filter(), &wire));
    return WireAnswerOf(std::move(wire));
  }
  log::Entry entry = ListEntry(nullptr);
  auto all = VZ_TRY(ListedRecords(*store_, persistence::kPods, entry));
  // The builder reads the same `all` that is given to the cache, so the answer is made of the
  // records it is kept for. Bad records go to the sink the cache passes in, not directly to the
  // store.
  return pods_answer_.Get(*store_, all, entry, [&](PageBuffer* wire, const BadRecordSink& bad) {
    return CollectListAnswer(entry, runtime::v1::ListPodSandboxResponse::kItemsFieldNumber, wire,
                             [&](const auto& each) -> Result<void> {
                               EachListedPod(all, entry, nullptr, each, bad);
                               return {};
                             });
  });
}

// ListPodSandbox in chunks.
Result<void> RuntimeServiceServer::StreamPodSandboxes(
    const CallContext&, const runtime::v1::StreamPodSandboxesRequest& req,
    const ChunkSink<runtime::v1::StreamPodSandboxesResponse>& send) {
  const runtime::v1::PodSandboxFilter* filter = req.has_filter() ? &req.filter() : nullptr;
  log::Entry entry = ListEntry(filter);
  auto all = VZ_TRY(ListedRecords(*store_, persistence::kPods, entry));
  WireChunker<runtime::v1::StreamPodSandboxesResponse> chunks(
      runtime::v1::StreamPodSandboxesResponse::kPodSandboxesFieldNumber, send);
  // Follows the result of the last Add. Once that is false, EachListedPod stops walking the
  // records and the final flush is left out, as the receiver takes no more.
  bool open = true;
  EachListedPod(
      all, entry, filter, [&](std::string_view wire) { return open = chunks.Add(wire); },
      ReportBadPods(*store_));
  // Sends what is still held in the last, partly filled chunk. Its result is dropped because
  // nothing is left to send after it.
  if (open) (void)chunks.Flush();
  return {};
}

}  // namespace vozava::inbound

namespace vozava::inbound {

Result<std::vector<runtime::v1::PodSandbox>>
RuntimeServiceServer::findAllRemotePodSandboxByInternalPodSandbox(
    const CallContext& ctx, const runtime::v1::PodSandboxStatus& record) {
  const std::string name = Label(record.labels(), kPodName);
  const std::string ns = Label(record.labels(), kPodNamespace);
  // Both labels are required. With the name alone the lookup could return a pod of the same name
  // in another namespace, and callers stop or remove what they get.
  if (name.empty() || ns.empty()) {
    return Fail(Annotated(ServiceEntry(), Code::Unknown,
                          Error("internal status is missing essential labels"), "can't continue"));
  }
  runtime::v1::ListPodSandboxRequest list;
  auto& selector = *list.mutable_filter()->mutable_label_selector();
  selector[std::string(kPodName)] = name;
  selector[std::string(kPodNamespace)] = ns;
  auto found = transit_.ListPodSandbox(ctx, list);
  if (!found) return Fail(Error::Wrap("transit request unsuccessful", found.error()));
  // Returned in every state; the callers pick out the ready or the dead ones themselves.
  return std::vector<runtime::v1::PodSandbox>(found->items().begin(), found->items().end());
}

Result<runtime::v1::PodSandbox>
RuntimeServiceServer::mustFindOneRemotePodSandboxByInternalPodSandbox(
    const CallContext& ctx, const runtime::v1::PodSandboxStatus& record, log::Fields* fields) {
  auto all = findAllRemotePodSandboxByInternalPodSandbox(ctx, record);
  if (!all) return Fail(Error::Wrap("transit request unsuccessful", all.error()));
  if (all->size() == 1) return all->front();
  // The candidates' IDs tell the two failures apart in the log: an empty list means that no
  // sandbox matched, two or more that the labels are ambiguous.
  std::vector<std::string> ids;
  for (const auto& p : *all) ids.push_back(p.id());
  (*fields)["remoteids"] = std::move(ids);
  return Fail(Error("zero or more than one pod with matching labels found"));
}

Result<runtime::v1::PodSandbox> RuntimeServiceServer::mustFindOneRemotePodSandboxByInternalID(
    const CallContext& ctx, const std::string& id, log::Fields* fields) {
  auto record = persistence::ReadPod(*store_, id);
  if (!record) return Fail(Error::Wrap("could not load data", record.error()));
  // The result is held back until the fields are filled, so a caller can log which pod was meant
  // even if the lookup failed. When the record cannot be read, `fields` stays untouched.
  auto found = mustFindOneRemotePodSandboxByInternalPodSandbox(ctx, *record, fields);
  const auto& md = record->metadata();
  (*fields)["id"] = record->id();
  (*fields)["name"] = md.name();
  (*fields)["uid"] = md.uid();
  (*fields)["namespace"] = md.namespace_();
  (*fields)["attempt"] = md.attempt();
  return found;
}

}  // namespace vozava::inbound
