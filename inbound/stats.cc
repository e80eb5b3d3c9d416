// The statistics and metrics calls of RuntimeServiceServer, forwarded to the effective runtime
// with IDs translated both ways: requests and filters name internal IDs, which become the
// remote objects' IDs; answers name remote objects, which are reported under the internal ID,
// metadata, labels and annotations of their record (the newest record of the same identity
// labels, or the one the request named). Remote objects without a record are left out.
#include <algorithm>
#include <map>

#include "base/labels.h"
#include "base/proto_text.h"
#include "base/record_json.h"
#include "inbound/chunks.h"
#include "inbound/errors.h"
#include "inbound/labels.h"
#include "inbound/newest_records.h"
#include "inbound/runtime.h"
#include "inbound/stats_wire.h"
#include "persistence/records.h"

namespace vozava::inbound {
namespace {

// This key has to be built the same way as the keys of the pods' NewestRecords map, because
// Translate and MetricsTranslation look it up there. A change to the identity labels must reach
// both sides, or no remote pod finds its record.
std::string PodKeyOf(const google::protobuf::Map<std::string, std::string>& labels) {
  return PodIdentity(Label(labels, kPodName), Label(labels, kPodNamespace));
}
// The pod's name and namespace are part of the key because a container name is only distinct
// within its pod: "app" in pod "a" and "app" in pod "b" must find different records.
std::string ContainerKeyOf(const google::protobuf::Map<std::string, std::string>& labels) {
  return ContainerIdentity(Label(labels, kPodName), Label(labels, kPodNamespace),
                           Label(labels, kContainerName));
}

// Sets a container's stats attributes from its record; false when the record cannot be read.
bool FromRecord(const std::string& text, runtime::v1::ContainerAttributes* attributes) {
  // A stored container is a record with the CRI status as one part of it, so it goes through
  // DecodeContainer. A stored pod, in the overload below, is decoded directly as the status
  // message. On a decoding failure the attributes are left untouched.
  auto record = persistence::DecodeContainer(text);
  if (!record) return false;
  attributes->set_id(record->status.id());
  *attributes->mutable_metadata() = record->status.metadata();
  *attributes->mutable_labels() = record->status.labels();
  *attributes->mutable_annotations() = record->status.annotations();
  return true;
}

// This has the same name and result as the container overload, so that the Translate template
// picks the right decoder from the type of the stats' attributes.
bool FromRecord(const std::string& text, runtime::v1::PodSandboxAttributes* attributes) {
  runtime::v1::PodSandboxStatus record;
  if (!DecodeRecord(text, &record)) return false;
  attributes->set_id(record.id());
  *attributes->mutable_metadata() = record.metadata();
  *attributes->mutable_labels() = record.labels();
  *attributes->mutable_annotations() = record.annotations();
  return true;
}

// Makes `to` hold what `from` holds. The remote object mostly carries its record's labels and
// annotations already: those are left as they are, with nothing copied.
void SetMap(google::protobuf::Map<std::string, std::string>* to,
            const google::protobuf::Map<std::string, std::string>& from) {
  // Equal sizes plus every entry of `from` present in `to` mean equal maps, since keys are unique.
  // With to={a:1,b:2} and from={a:1,c:3} the sizes match, but "c" is not found, so the map is
  // copied. With from={a:1} the sizes alone decide. Without the size test, extra remote labels
  // would survive in the answer.
  const bool same =
      to->size() == from.size() && std::all_of(from.begin(), from.end(), [&](const auto& kv) {
        auto it = to->find(kv.first);
        return it != to->end() && it->second == kv.second;
      });
  if (!same) *to = from;
}

// Sets the stats attributes from a record in memory, decoded as `Status` once for all calls;
// false when the record cannot be decoded.
template <class Status, class StatsAttributes>
bool FromCachedRecord(const persistence::Record& rec, StatsAttributes* attributes) {
  // The default instance tells Decode which message type to parse into. The static_cast below
  // relies on this, so the two must name the same Status.
  auto decoded = rec.Decode(Status::default_instance());
  if (!decoded) return false;
  // This refers into the decoded message rather than copying it, so `decoded` has to stay in scope
  // until the last field is read.
  const auto& status = static_cast<const Status&>(*(*decoded)->msg);
  attributes->set_id(status.id());
  *attributes->mutable_metadata() = status.metadata();
  // Labels and annotations go through SetMap, which first compares and usually copies nothing.
  // This matters because the code runs for each container on each stats poll.
  SetMap(attributes->mutable_labels(), status.labels());
  SetMap(attributes->mutable_annotations(), status.annotations());
  return true;
}

// These two overloads tie each attributes type to the status message its records hold, which lets
// Translate call one name for pods and containers alike.
bool FromCachedRecord(const persistence::Record& rec,
                      runtime::v1::ContainerAttributes* attributes) {
  return FromCachedRecord<runtime::v1::ContainerStatus>(rec, attributes);
}
bool FromCachedRecord(const persistence::Record& rec,
                      runtime::v1::PodSandboxAttributes* attributes) {
  return FromCachedRecord<runtime::v1::PodSandboxStatus>(rec, attributes);
}

// Keeps the stats whose remote object has a record and reports them under it. `named` is the
// record the request asked for by ID, which answers for every remote object of the request.
template <class Stats>
void Translate(google::protobuf::RepeatedPtrField<Stats>* stats, const NewestRecords& newest,
               const std::string& named_text, bool containers) {
  // Survivors are moved into a second list that replaces the first at the end. For stats A, B and
  // C where only B lacks a record, the answer becomes A, C in the original order.
  google::protobuf::RepeatedPtrField<Stats> kept;
  for (auto& s : *stats) {
    // An empty text means the request named no object by ID, so each stat has to find its own
    // record by labels. A named record is decoded from its stored text and not looked up in
    // `newest`, so it is used even when a newer record has the same identity.
    if (!named_text.empty()) {
      if (!FromRecord(named_text, s.mutable_attributes())) continue;
    } else {
      // The labels read here are still the remote object's. The key must be computed before
      // FromCachedRecord, which replaces these same labels with the record's.
      const auto& labels = s.attributes().labels();
      auto it = newest.find(containers ? ContainerKeyOf(labels) : PodKeyOf(labels));
      // A record that cannot be decoded is treated like a missing one: that stat is left out and
      // the rest of the answer still goes through.
      if (it == newest.end() || !FromCachedRecord(*it->second.rec, s.mutable_attributes())) {
        continue;
      }
    }
    *kept.Add() = std::move(s);
  }
  stats->Swap(&kept);
}

// A pod's stats carry its containers' stats: those are translated too.
void TranslateContainersOf(runtime::v1::PodSandboxStats* pod, const NewestRecords& containers) {
  // The has_ checks matter because mutable_linux() would create the section in a pod that came
  // without one. The named text is empty even when the request named a pod, since that record
  // describes the pod and not its containers.
  if (pod->has_linux()) Translate(pod->mutable_linux()->mutable_containers(), containers, "", true);
  if (pod->has_windows()) {
    Translate(pod->mutable_windows()->mutable_containers(), containers, "", true);
  }
}

}  // namespace

Result<runtime::v1::ContainerStatsResponse> RuntimeServiceServer::ContainerStats(
    const CallContext& ctx, const runtime::v1::ContainerStatsRequest& in) {
  log::Entry entry = ServiceEntry().WithField("id", in.container_id());
  // The record is read before the runtime is asked, so an ID without a record fails here with no
  // remote call made.
  auto record = store_->Read(persistence::kContainers, in.container_id());
  if (!record) return Fail(LoadError(entry, record.error()));
  log::Fields fields;
  auto remote = mustFindOneRemoteContainerByInternalID(ctx, in.container_id(), &fields);
  if (!remote) {
    return Fail(
        Annotated(entry.WithFields(fields), Code::Unknown, remote.error(), "lookup unsuccessful"));
  }
  // The request is built anew because `in` carries the internal ID, while the runtime only knows
  // its own.
  runtime::v1::ContainerStatsRequest req;
  req.set_container_id(remote->id());
  auto resp = transit_.ContainerStats(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  // mutable_stats() and mutable_attributes() create what the runtime left unset, so a successful
  // answer carries the internal identity in any case.
  if (!FromRecord(*record, resp->mutable_stats()->mutable_attributes())) {
    return Fail(Annotated(entry, Code::Unknown, std::nullopt, "could not load data"));
  }
  return resp;
}

// Rewrites the filter in place from internal to remote IDs and puts the stored text of a container
// named by ID into `named`. False means that the filter can match nothing: the callers then answer
// with an empty result instead of an error, without asking the runtime for stats.
Result<bool> RuntimeServiceServer::remoteContainerStatsFilter(
    const CallContext& ctx, const log::Entry& entry, runtime::v1::ContainerStatsFilter* filter,
    std::string* named) {
  log::Fields fields;
  if (!filter->id().empty()) {
    auto record = store_->Read(persistence::kContainers, filter->id());
    if (!record) {
      if (persistence::IsNotFound(record.error())) return false;
      return Fail(Annotated(entry, Code::Unknown, record.error(), "could not load data"));
    }
    *named = *record;
    auto remote = mustFindOneRemoteContainerByInternalID(ctx, filter->id(), &fields);
    // Once the record exists, a failed lookup of the remote container is an error, even if it was
    // not found. Only a missing record gives the empty answer.
    if (!remote) {
      return Fail(Annotated(entry.WithFields(fields), Code::Unknown, remote.error(),
                            "lookup unsuccessful"));
    }
    filter->set_id(remote->id());
  }
  // A filter may name both a container and a pod, so this is checked independently of the ID
  // above. `named` is not set here: a pod ID selects containers, each of which is then matched to
  // its record by its labels.
  if (!filter->pod_sandbox_id().empty()) {
    auto pod = mustFindOneRemotePodSandboxByInternalID(ctx, filter->pod_sandbox_id(), &fields);
    if (!pod) {
      // Here the lookup itself decides: a pod that is not found makes the list empty, while other
      // failures are returned.
      if (persistence::IsNotFound(pod.error())) return false;
      return Fail(
          Annotated(entry.WithFields(fields), Code::Unknown, pod.error(), "lookup unsuccessful"));
    }
    filter->set_pod_sandbox_id(pod->id());
  }
  return true;
}

static log::Entry ListContainerStatsEntry(const runtime::v1::ListContainerStatsRequest& req) {
  return ServiceEntry().WithField("filter",
                                  MessageText(req.has_filter() ? &req.filter() : nullptr));
}

Result<runtime::v1::ListContainerStatsResponse> RuntimeServiceServer::ListContainerStats(
    const CallContext& ctx, const runtime::v1::ListContainerStatsRequest& in) {
  log::Entry entry = ListContainerStatsEntry(in);
  // The filter is translated in a copy. `in` keeps the caller's internal IDs, which the log
  // entries are built from.
  runtime::v1::ListContainerStatsRequest req = in;
  std::string named;
  if (in.has_filter() &&
      !VZ_TRY(remoteContainerStatsFilter(ctx, entry, req.mutable_filter(), &named))) {
    return runtime::v1::ListContainerStatsResponse{};
  }
  return containerStatsAnswer(in, named, transit_.ListContainerStats(ctx, req));
}

// Whether the request's filter names a container or a pod sandbox by ID: those are looked up
// in the effective runtime first, which waits.
static bool FiltersByID(const runtime::v1::ListContainerStatsRequest& req) {
  // An empty string is the protobuf default for an ID that was not set, so a filter that is
  // present but holds only labels counts as not filtering by ID.
  return req.has_filter() && (!req.filter().id().empty() || !req.filter().pod_sandbox_id().empty());
}

// kubelet asks for the stats of every container (no filter, or one by labels alone): that is
// passed on at once. A filter by ID needs lookups in the effective runtime first, which wait.
void RuntimeServiceServer::ListContainerStatsAsync(
    const CallContext& ctx, const runtime::v1::ListContainerStatsRequest& in,
    Done<runtime::v1::ListContainerStatsResponse> done) {
  if (FiltersByID(in)) {
    // The task has its own copy of `ctx` but only a reference to `in`, so the caller must keep the
    // request alive until `done` has been called. The same holds for the callback below.
    blocking_.Run([this, ctx, &in, done = std::move(done)] { done(ListContainerStats(ctx, in)); });
    return;
  }
  // The request can go out unchanged because without IDs there is nothing to translate. For the
  // same reason the answer is translated with an empty `named`.
  transit_.ListContainerStatsAsync(
      ctx, in,
      [this, &in, done = std::move(done)](Result<runtime::v1::ListContainerStatsResponse> resp) {
        done(containerStatsAnswer(in, "", std::move(resp)));
      });
}

// The wire form of ListContainerStatsAsync: the same answer, never built as a message when
// kubelet asks.
void RuntimeServiceServer::ListContainerStatsWire(const CallContext& ctx,
                                                  const runtime::v1::ListContainerStatsRequest& in,
                                                  Done<WireAnswer> done) {
  // A filter by ID takes the message path, where the lookups and the named record are handled, and
  // the finished message is serialized at the end.
  if (FiltersByID(in)) {
    ListContainerStatsAsync(
        ctx, in, [done = std::move(done)](Result<runtime::v1::ListContainerStatsResponse> resp) {
          if (!resp) return done(Fail(resp.error()));
          done(WireAnswerOf(resp->SerializeAsString()));
        });
    return;
  }
  // `in` is used again when the answer arrives, for the log entry, so it must outlive this call.
  // Each branch of the callback calls `done` once and returns.
  transit_.ListContainerStatsWireAsync(
      ctx, in, [this, &in, done = std::move(done)](Result<std::string> remote) {
        const log::Entry entry = ListContainerStatsEntry(in);
        if (!remote) return done(Fail(TransitError(entry, remote.error())));
        auto newest = newestContainers(entry);
        if (!newest) return done(Fail(newest.error()));
        // The remote bytes are translated directly with the same map that Translate uses on
        // messages. A change to the rules in Translate has to be made in
        // TranslateContainerStatsWire too, or the two forms of the call would answer differently.
        auto translated = TranslateContainerStatsWire(*remote, **newest);
        if (!translated) return done(Fail(TransitError(entry, translated.error())));
        done(WireAnswerOf(std::move(*translated)));
      });
}

// The common end of the blocking and the asynchronous list: it takes the runtime's result, failed
// or not, so that both report errors and translate stats alike.
Result<runtime::v1::ListContainerStatsResponse> RuntimeServiceServer::containerStatsAnswer(
    const runtime::v1::ListContainerStatsRequest& in, const std::string& named,
    Result<runtime::v1::ListContainerStatsResponse> resp) {
  if (!resp) return Fail(TransitError(ListContainerStatsEntry(in), resp.error()));
  auto newest = VZ_TRY(newestContainers(ListContainerStatsEntry(in)));
  Translate(resp->mutable_stats(), *newest, named, true);
  return resp;
}

Result<std::shared_ptr<const NewestRecords>> RuntimeServiceServer::newestContainers(
    const log::Entry& entry) {
  auto newest = newest_containers_.Get(*store_);
  if (!newest) return Fail(Annotated(entry, Code::Unknown, newest.error(), "could not load data"));
  return newest;
}

Result<void> RuntimeServiceServer::StreamContainerStats(
    const CallContext& ctx, const runtime::v1::StreamContainerStatsRequest& in,
    const ChunkSink<runtime::v1::StreamContainerStatsResponse>& send) {
  log::Entry entry =
      ServiceEntry().WithField("filter", MessageText(in.has_filter() ? &in.filter() : nullptr));
  runtime::v1::StreamContainerStatsRequest req = in;
  std::string named;
  if (in.has_filter() &&
      !VZ_TRY(remoteContainerStatsFilter(ctx, entry, req.mutable_filter(), &named))) {
    // Ends the stream successfully with no chunk sent, the streaming counterpart of an empty list.
    return {};
  }
  // One snapshot of the records serves the whole stream, and the shared pointer keeps it alive
  // until the last chunk. Loading it first also means that a store failure ends the call before a
  // chunk is sent.
  auto newest = VZ_TRY(newestContainers(entry));
  return StreamOrFallback(
      entry, transit_streams_,
      [&](RuntimeStreamApi& streams) {
        return streams.StreamContainerStats(
            ctx, req, [&](runtime::v1::StreamContainerStatsResponse& chunk) {
              Translate(chunk.mutable_container_stats(), *newest, named, true);
              // Translation can empty a chunk, for example when none of its three containers has a
              // record. Such a chunk is not sent, and true is returned so that it counts as
              // delivered and does not look like a refusal by `send`.
              return chunk.container_stats().empty() || send(chunk);
            });
      },
      [&]() -> Result<void> {
        // The fallback starts from the caller's filter, not from `req`: ListContainerStats
        // translates IDs itself, and would look up an already translated remote ID as an internal
        // one.
        runtime::v1::ListContainerStatsRequest list;
        if (in.has_filter()) *list.mutable_filter() = in.filter();
        auto all = VZ_TRY(ListContainerStats(ctx, list));
        (void)SendInChunks(all.mutable_stats(),
                           &runtime::v1::StreamContainerStatsResponse::mutable_container_stats,
                           send);
        return {};
      });
}

Result<runtime::v1::PodSandboxStatsResponse> RuntimeServiceServer::PodSandboxStats(
    const CallContext& ctx, const runtime::v1::PodSandboxStatsRequest& in) {
  log::Entry entry = ServiceEntry().WithField("id", in.pod_sandbox_id());
  auto record = store_->Read(persistence::kPods, in.pod_sandbox_id());
  if (!record) return Fail(LoadError(entry, record.error()));
  log::Fields fields;
  auto remote = mustFindOneRemotePodSandboxByInternalID(ctx, in.pod_sandbox_id(), &fields);
  if (!remote) {
    return Fail(
        Annotated(entry.WithFields(fields), Code::Unknown, remote.error(), "lookup unsuccessful"));
  }
  runtime::v1::PodSandboxStatsRequest req;
  req.set_pod_sandbox_id(remote->id());
  auto resp = transit_.PodSandboxStats(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  auto containers = newest_containers_.Get(*store_);
  // The containers are checked first because they are dereferenced below. The pod's own attributes
  // come from the record named in the request, not from the newest one with the same labels.
  if (!containers || !FromRecord(*record, resp->mutable_stats()->mutable_attributes())) {
    return Fail(Annotated(entry, Code::Unknown, std::nullopt, "could not load data"));
  }
  TranslateContainersOf(resp->mutable_stats(), **containers);
  return resp;
}

// Works like remoteContainerStatsFilter, but with a single ID to translate. A filter by labels
// alone returns true at once, unchanged and with `named` left empty.
Result<bool> RuntimeServiceServer::remotePodSandboxStatsFilter(
    const CallContext& ctx, const log::Entry& entry, runtime::v1::PodSandboxStatsFilter* filter,
    std::string* named) {
  if (filter->id().empty()) return true;
  auto record = store_->Read(persistence::kPods, filter->id());
  if (!record) {
    if (persistence::IsNotFound(record.error())) return false;
    return Fail(Annotated(entry, Code::Unknown, record.error(), "could not load data"));
  }
  *named = *record;
  log::Fields fields;
  auto remote = mustFindOneRemotePodSandboxByInternalID(ctx, filter->id(), &fields);
  if (!remote) {
    return Fail(
        Annotated(entry.WithFields(fields), Code::Unknown, remote.error(), "lookup unsuccessful"));
  }
  filter->set_id(remote->id());
  return true;
}

Result<runtime::v1::ListPodSandboxStatsResponse> RuntimeServiceServer::ListPodSandboxStats(
    const CallContext& ctx, const runtime::v1::ListPodSandboxStatsRequest& in) {
  log::Entry entry =
      ServiceEntry().WithField("filter", MessageText(in.has_filter() ? &in.filter() : nullptr));
  runtime::v1::ListPodSandboxStatsRequest req = in;
  std::string named;
  if (in.has_filter() &&
      !VZ_TRY(remotePodSandboxStatsFilter(ctx, entry, req.mutable_filter(), &named))) {
    return runtime::v1::ListPodSandboxStatsResponse{};
  }
  auto resp = transit_.ListPodSandboxStats(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  auto pods = newest_pods_.Get(*store_);
  auto containers = newest_containers_.Get(*store_);
  // Both maps are needed, as each pod's stats contain container stats. In the error below, if
  // `pods` loaded then `containers` must be the one that failed, so the conditional reads an error
  // only from a failed result.
  if (!pods || !containers) {
    return Fail(Annotated(entry, Code::Unknown, pods ? containers.error() : pods.error(),
                          "could not load data"));
  }
  // Pods go first, so the loop after it walks only those kept: of three pods with one lacking a
  // record, the containers of two are translated.
  Translate(resp->mutable_stats(), **pods, named, false);
  for (auto& pod : *resp->mutable_stats()) TranslateContainersOf(&pod, **containers);
  return resp;
}

Result<void> RuntimeServiceServer::StreamPodSandboxStats(
    const CallContext& ctx, const runtime::v1::StreamPodSandboxStatsRequest& in,
    const ChunkSink<runtime::v1::StreamPodSandboxStatsResponse>& send) {
  log::Entry entry =
      ServiceEntry().WithField("filter", MessageText(in.has_filter() ? &in.filter() : nullptr));
  runtime::v1::StreamPodSandboxStatsRequest req = in;
  std::string named;
  if (in.has_filter() &&
      !VZ_TRY(remotePodSandboxStatsFilter(ctx, entry, req.mutable_filter(), &named))) {
    return {};
  }
  auto pods = newest_pods_.Get(*store_);
  auto containers = newest_containers_.Get(*store_);
  if (!pods || !containers) {
    return Fail(Annotated(entry, Code::Unknown, pods ? containers.error() : pods.error(),
                          "could not load data"));
  }
  return StreamOrFallback(
      entry, transit_streams_,
      [&](RuntimeStreamApi& streams) {
        return streams.StreamPodSandboxStats(
            ctx, req, [&](runtime::v1::StreamPodSandboxStatsResponse& chunk) {
              Translate(chunk.mutable_pod_sandbox_stats(), **pods, named, false);
              // This runs after the pods are translated and before the chunk is sent. A pod stays
              // in the chunk even if none of its containers has a record.
              for (auto& pod : *chunk.mutable_pod_sandbox_stats()) {
                TranslateContainersOf(&pod, **containers);
              }
              return chunk.pod_sandbox_stats().empty() || send(chunk);
            });
      },
      [&]() -> Result<void> {
        // As in StreamContainerStats, the original filter is passed on, because
        // ListPodSandboxStats does its own translation.
        runtime::v1::ListPodSandboxStatsRequest list;
        if (in.has_filter()) *list.mutable_filter() = in.filter();
        auto all = VZ_TRY(ListPodSandboxStats(ctx, list));
        (void)SendInChunks(all.mutable_stats(),
                           &runtime::v1::StreamPodSandboxStatsResponse::mutable_pod_sandbox_stats,
                           send);
        return {};
      });
}

// Metrics name remote objects by ID alone: their records are found through the identity
// labels of the runtime's lists.
class RuntimeServiceServer::MetricsTranslation {
 public:
  // Builds both steps of the lookup: remote ID to identity key from the runtime's unfiltered
  // lists, and identity key to record from the store. The result is a snapshot, so an object
  // missing from those lists has no key and its metrics are left out.
  static Result<MetricsTranslation> Make(RuntimeServiceServer& server, const CallContext& ctx,
                                         const log::Entry& entry) {
    MetricsTranslation t;
    auto remote_pods = server.transit_.ListPodSandbox(ctx, {});
    if (!remote_pods) return Fail(TransitError(entry, remote_pods.error()));
    auto remote_containers = server.transit_.ListContainers(ctx, {});
    if (!remote_containers) return Fail(TransitError(entry, remote_containers.error()));
    for (const auto& p : remote_pods->items()) t.pod_keys_[p.id()] = PodKeyOf(p.labels());
    for (const auto& c : remote_containers->containers()) {
      t.container_keys_[c.id()] = ContainerKeyOf(c.labels());
    }
    auto pods = server.newest_pods_.Get(*server.store_);
    auto containers = server.newest_containers_.Get(*server.store_);
    if (!pods || !containers) {
      return Fail(Annotated(entry, Code::Unknown, pods ? containers.error() : pods.error(),
                            "could not load data"));
    }
    // The shared pointers are kept so that the maps stay valid for as long as this object applies
    // them, which for a stream is until its end.
    t.pods_ = std::move(*pods);
    t.containers_ = std::move(*containers);
    return t;
  }

  // Keeps the metrics of objects with a record, under their internal IDs.
  void Apply(google::protobuf::RepeatedPtrField<runtime::v1::PodSandboxMetrics>* metrics) const {
    google::protobuf::RepeatedPtrField<runtime::v1::PodSandboxMetrics> kept;
    for (auto& pod : *metrics) {
      // A pod without a record is dropped together with its containers' metrics. For a kept pod,
      // containers are judged one by one, so it may be reported with an empty container list.
      const std::string pod_id = Internal(pod_keys_, *pods_, pod.pod_sandbox_id());
      if (pod_id.empty()) continue;
      pod.set_pod_sandbox_id(pod_id);
      google::protobuf::RepeatedPtrField<runtime::v1::ContainerMetrics> kept_containers;
      for (auto& c : *pod.mutable_container_metrics()) {
        const std::string id = Internal(container_keys_, *containers_, c.container_id());
        if (id.empty()) continue;
        c.set_container_id(id);
        *kept_containers.Add() = std::move(c);
      }
      // The filtered containers must be put back before the pod is moved into `kept` on the next
      // line.
      pod.mutable_container_metrics()->Swap(&kept_containers);
      *kept.Add() = std::move(pod);
    }
    metrics->Swap(&kept);
  }

 private:
  // The internal ID of a remote object, or empty when it has no record.
  static std::string Internal(const std::map<std::string, std::string>& keys,
                              const NewestRecords& records, const std::string& id) {
    // For example, remote ID "r1" gives the key of its pod's name and namespace, and that key
    // gives the record whose ID is "i1". Either step can fail, and the empty string returned then
    // tells Apply to drop the entry.
    auto key = keys.find(id);
    if (key == keys.end()) return std::string();
    auto rec = records.find(key->second);
    return rec == records.end() ? std::string() : rec->second.id;
  }

  // Keyed by remote ID, with the identity key as the value. Pods and containers have separate maps
  // because their keys are built from different labels.
  std::map<std::string, std::string> pod_keys_, container_keys_;
  std::shared_ptr<const NewestRecords> pods_, containers_;
};

Result<runtime::v1::ListPodSandboxMetricsResponse> RuntimeServiceServer::ListPodSandboxMetrics(
    const CallContext& ctx, const runtime::v1::ListPodSandboxMetricsRequest& req) {
  log::Entry entry = ServiceEntry();
  auto resp = transit_.ListPodSandboxMetrics(ctx, req);
  if (!resp) return Fail(TransitError(entry, resp.error()));
  // The lists are fetched after the metrics, so an object removed in between has no key any more
  // and is left out. A failure in Make fails the whole call, since untranslated remote IDs must
  // not reach the caller.
  VZ_TRY(MetricsTranslation::Make(*this, ctx, entry)).Apply(resp->mutable_pod_metrics());
  return resp;
}

Result<void> RuntimeServiceServer::StreamPodSandboxMetrics(
    const CallContext& ctx, const runtime::v1::StreamPodSandboxMetricsRequest& req,
    const ChunkSink<runtime::v1::StreamPodSandboxMetricsResponse>& send) {
  log::Entry entry = ServiceEntry();
  // Made once, before streaming starts: the remote lists are not fetched again for each chunk, and
  // a failure is returned before anything has been sent.
  const MetricsTranslation translation = VZ_TRY(MetricsTranslation::Make(*this, ctx, entry));
  return StreamOrFallback(
      entry, transit_streams_,
      [&](RuntimeStreamApi& streams) {
        return streams.StreamPodSandboxMetrics(
            ctx, req, [&](runtime::v1::StreamPodSandboxMetricsResponse& chunk) {
              translation.Apply(chunk.mutable_pod_sandbox_metrics());
              return chunk.pod_sandbox_metrics().empty() || send(chunk);
            });
      },
      [&]() -> Result<void> {
        // The list comes back already translated, so `translation` is not applied here. A second
        // pass would look up internal IDs among the remote ones and drop those it did not find.
        auto all = VZ_TRY(ListPodSandboxMetrics(ctx, {}));
        (void)SendInChunks(
            all.mutable_pod_metrics(),
            &runtime::v1::StreamPodSandboxMetricsResponse::mutable_pod_sandbox_metrics, send);
        return {};
      });
}

}  // namespace vozava::inbound
