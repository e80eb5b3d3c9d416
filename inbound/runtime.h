// RuntimeServiceServer: vozava's own CRI v1 runtime service. Runtime-level calls are
// forwarded to the effective runtime (`transit`); pod sandbox and container calls are
// answered from the store's records.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/cri_api.h"
#include "base/keyed_mutex.h"
#include "cli/log.h"
#include "inbound/blocking_calls.h"
#include "inbound/list_answer.h"
#include "inbound/newest_records.h"
#include "inbound/runtime_conf.h"
#include "persistence/records.h"

namespace vozava::persistence {
class Store;
class MountManager;
class ContainerEventHub;
}  // namespace vozava::persistence

namespace vozava::inbound {

class RuntimeServiceServer final : public RuntimeApi, public RuntimeStreamApi {
 public:
  // `version` is the program's own version, appended to the remote one by Version. Changes of
  // the records are published to `events` (GetContainerEvents) when it is set. The forwarded
  // streaming lists use `transit_streams` (the effective runtime's), or its List calls when it
  // is null or lacks them.
  RuntimeServiceServer(RuntimeApi& transit, RuntimeServiceConf conf, persistence::Store* store,
                       persistence::MountManager* mounter, std::string version,
                       persistence::ContainerEventHub* events = nullptr,
                       RuntimeStreamApi* transit_streams = nullptr);

#define VOZAVA_OVERRIDE_CRI_METHOD(M)                                                            \
  Result<runtime::v1::M##Response> M(const CallContext& ctx, const runtime::v1::M##Request& req) \
      override;
  VOZAVA_CRI_RUNTIME_METHODS(VOZAVA_OVERRIDE_CRI_METHOD)
  VOZAVA_CRI_RUNTIME_V1_METHODS(VOZAVA_OVERRIDE_CRI_METHOD)

  // The forwarded runtime-level calls, passed to the effective runtime's asynchronous forms.
#define VOZAVA_OVERRIDE_CRI_ASYNC_METHOD(M)                                 \
  void M##Async(const CallContext& ctx, const runtime::v1::M##Request& req, \
                Done<runtime::v1::M##Response> done) override;
  VOZAVA_CRI_RUNTIME_ASYNC_METHODS(VOZAVA_OVERRIDE_CRI_ASYNC_METHOD)
  VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(VOZAVA_OVERRIDE_CRI_ASYNC_METHOD)

  // RuntimeStreamApi: pod sandboxes and containers from the records, the rest forwarded with
  // IDs translated as their List calls do.
#define VOZAVA_OVERRIDE_CRI_STREAM_METHOD(M)                                 \
  Result<void> M(const CallContext& ctx, const runtime::v1::M##Request& req, \
                 const ChunkSink<runtime::v1::M##Response>& send) override;
  VOZAVA_CRI_RUNTIME_STREAM_METHODS(VOZAVA_OVERRIDE_CRI_STREAM_METHOD)

  // ListContainers and ListPodSandbox as the wire encoding of their answer, made of the
  // records' cached list items with no message built in between: what the v1 service sends.
  // An unfiltered answer is kept until the records change (ListAnswerCache).
  Result<WireAnswer> ListContainersWire(const runtime::v1::ListContainersRequest& req);
  Result<WireAnswer> ListPodSandboxWire(const runtime::v1::ListPodSandboxRequest& req);
  // Makes the unfiltered answers of both lists and keeps them, as their first call would.
  // What fails is left for the lists to report.
  void WarmListAnswers();
  // ListContainerStatsAsync with the answer in wire encoding, what the v1 service sends:
  // kubelet's calls (no filter, or labels alone) have the effective runtime's bytes translated
  // as they are (TranslateContainerStatsWire), with no message built in between.
  void ListContainerStatsWire(const CallContext& ctx,
                              const runtime::v1::ListContainerStatsRequest& in,
                              Done<WireAnswer> done);

  // Returns once the lookups started by asynchronous calls have ended (their callers are given
  // their outcome): before the queue of the calls is shut down.
  void WaitForBlockingCalls() {
    blocking_.Wait();
  }

 private:
  // The stats filters' internal IDs replaced by the remote objects' IDs; `named` gets the
  // record the filter names by ID. False when the filter names no record (an empty answer).
  Result<bool> remoteContainerStatsFilter(const CallContext& ctx, const log::Entry& entry,
                                          runtime::v1::ContainerStatsFilter* filter,
                                          std::string* named);
  Result<bool> remotePodSandboxStatsFilter(const CallContext& ctx, const log::Entry& entry,
                                           runtime::v1::PodSandboxStatsFilter* filter,
                                           std::string* named);
  class MetricsTranslation;
  // The newest container record of each identity, which container stats are reported under;
  // "could not load data" when the records cannot be read.
  Result<std::shared_ptr<const NewestRecords>> newestContainers(const log::Entry& entry);
  // ListContainerStats's answer from the effective runtime's, reported under the records;
  // `named` is the record the request's filter names by ID, if any.
  Result<runtime::v1::ListContainerStatsResponse> containerStatsAnswer(
      const runtime::v1::ListContainerStatsRequest& in, const std::string& named,
      Result<runtime::v1::ListContainerStatsResponse> resp);

  // Version's answer: the effective runtime's, with vozava's own name and version appended.
  Result<runtime::v1::VersionResponse> versionAnswer(const runtime::v1::VersionRequest& req,
                                                     Result<runtime::v1::VersionResponse> resp);

  // Remote pod sandbox lookups by the identity labels of an internal record. The "must"
  // forms fail unless exactly one remote object matches and report the candidates in
  // `fields` ("remoteids"); the ...ByInternalID forms read the record first.
  Result<std::vector<runtime::v1::PodSandbox>> findAllRemotePodSandboxByInternalPodSandbox(
      const CallContext& ctx, const runtime::v1::PodSandboxStatus& record);
  Result<runtime::v1::PodSandbox> mustFindOneRemotePodSandboxByInternalPodSandbox(
      const CallContext& ctx, const runtime::v1::PodSandboxStatus& record, log::Fields* fields);
  Result<runtime::v1::PodSandbox> mustFindOneRemotePodSandboxByInternalID(const CallContext& ctx,
                                                                          const std::string& id,
                                                                          log::Fields* fields);

  // The same for containers.
  Result<std::vector<runtime::v1::Container>> findAllRemoteContainerByInternalContainer(
      const CallContext& ctx, const runtime::v1::ContainerStatus& record);
  Result<runtime::v1::Container> mustFindOneRemoteContainerByInternalContainer(
      const CallContext& ctx, const runtime::v1::ContainerStatus& record, log::Fields* fields);
  Result<runtime::v1::Container> mustFindOneRemoteContainerByInternalID(const CallContext& ctx,
                                                                        const std::string& id,
                                                                        log::Fields* fields);

  // Whether kubelet's stop and remove calls of the pod (its record's annotations) stay with the
  // records; an unreadable record counts as the default.
  bool retained(const google::protobuf::Map<std::string, std::string>& pod_annotations) const;
  bool podRetained(const std::string& pod_id) const;
  // For a pod that is not retained: kubelet's stop of a container record reaches its remote
  // container, its remove the dead remote containers of the identity (never a live one).
  [[nodiscard]] Result<void> stopRemoteContainer(const CallContext& ctx, const log::Entry& entry,
                                                 const runtime::v1::StopContainerRequest& req,
                                                 const runtime::v1::ContainerStatus& record);
  [[nodiscard]] Result<void> removeDeadRemoteContainers(const CallContext& ctx,
                                                        const log::Entry& entry,
                                                        const runtime::v1::ContainerStatus& record);
  // The same for pod sandboxes: the ready remote sandboxes of the identity are stopped, the
  // dead ones removed.
  [[nodiscard]] Result<void> stopRemotePodSandboxes(const CallContext& ctx, const log::Entry& entry,
                                                    const runtime::v1::PodSandboxStatus& record);
  [[nodiscard]] Result<void> removeDeadRemotePodSandboxes(
      const CallContext& ctx, const log::Entry& entry, const runtime::v1::PodSandboxStatus& record);

  // The declared shape (kShapeAnnotation) of the newest record of an identity in `index`; empty
  // when there is none or it carries none (made before shapes were kept).
  std::string recordedShape(NewestRecordsIndex& index, const std::string& identity);
  // Leaves out of `live` (remote containers listed as created or running) those whose status,
  // asked now, says they ended or whose process is ending (killed a moment ago, its exit not
  // yet taken in by the runtime), and stops and removes them: they are never re-used.
  [[nodiscard]] Result<void> dropEndingContainers(const CallContext& ctx, const log::Entry& entry,
                                                  std::vector<runtime::v1::Container>* live);
  // Stops the remote container `remote_id` (within `grace` seconds) and removes it.
  [[nodiscard]] Result<void> stopAndRemoveRemoteContainer(const CallContext& ctx,
                                                          const log::Entry& entry,
                                                          const std::string& remote_id,
                                                          int64_t grace);
  // Stops (with the grace period of kubelet's last stop of the identity) and removes each of
  // the live remote containers of one identity, whose declared shape changed.
  [[nodiscard]] Result<void> replaceRemoteContainers(
      const CallContext& ctx, const log::Entry& entry, const std::string& identity,
      const std::vector<runtime::v1::Container>& live);
  // Stops and removes each of the ready remote sandboxes of one pod identity, whose declared
  // shape changed, with their containers (each stopped with its grace period first).
  [[nodiscard]] Result<void> replaceRemotePodSandboxes(
      const CallContext& ctx, const log::Entry& entry,
      const std::vector<runtime::v1::PodSandbox>& live);

  RuntimeApi& transit_;
  RuntimeServiceConf conf_;
  persistence::Store* store_;
  persistence::MountManager* mounter_;
  std::string version_;
  persistence::ContainerEventHub* events_;
  RuntimeStreamApi* transit_streams_;
  // The unfiltered list answers, kept while the records stay the same.
  ListAnswerCache pods_answer_{persistence::kPods};
  ListAnswerCache containers_answer_{persistence::kContainers};
  // The asynchronous calls' lookups in the effective runtime, which wait for it.
  BlockingCalls blocking_;
  // The newest record of each identity, which the stats calls report remote objects under.
  NewestRecordsIndex newest_pods_{persistence::kPods, false};
  NewestRecordsIndex newest_containers_{persistence::kContainers, true};
  // Serialises the remote lookup and create of one pod (name, namespace) or one container
  // (name, pod name, namespace): two remote objects with the same identity labels would
  // make every later start-up fail its consistency check.
  KeyedMutex identity_locks_;
  std::mutex stop_grace_mu_;  // guards stop_grace_
  // Container identity -> the timeout of kubelet's last StopContainer of it, in seconds: the
  // grace period a replaced container gets. Forgotten at restart (the default applies).
  std::map<std::string, int64_t> stop_grace_;
};

// ImageServiceServer: the CRI v1 image service, every call forwarded unchanged.
// StreamImages uses `transit_streams`, or ListImages when it is null or lacks the call.
class ImageServiceServer final : public ImageApi, public ImageStreamApi {
 public:
  explicit ImageServiceServer(ImageApi& transit, ImageStreamApi* transit_streams = nullptr)
      : transit_(transit), transit_streams_(transit_streams) {}

  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_OVERRIDE_CRI_METHOD)
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_OVERRIDE_CRI_ASYNC_METHOD)
  VOZAVA_CRI_IMAGE_STREAM_METHODS(VOZAVA_OVERRIDE_CRI_STREAM_METHOD)
#undef VOZAVA_OVERRIDE_CRI_METHOD
#undef VOZAVA_OVERRIDE_CRI_ASYNC_METHOD
#undef VOZAVA_OVERRIDE_CRI_STREAM_METHOD

 private:
  ImageApi& transit_;
  ImageStreamApi* transit_streams_;
};

}  // namespace vozava::inbound
