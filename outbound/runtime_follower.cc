// RuntimeFollower: polls (and listens to) the effective runtime and writes deaths of retained
// objects into the records.
#include "outbound/runtime_follower.h"

#include <algorithm>
#include <map>
#include <set>

#include <grpcpp/grpcpp.h>

#include "base/gotext.h"
#include "base/labels.h"
#include "base/metrics.h"
#include "base/parallel_for.h"
#include "base/record_json.h"
#include "base/rpc_status.h"
#include "cli/log.h"
#include "persistence/container_events.h"
#include "persistence/records.h"
#include "runtime/v1/api.grpc.pb.h"

namespace vozava::outbound {
namespace {

using persistence::RecordRef;

// The records of a collection; a collection never written has none.
Result<std::vector<RecordRef>> Records(persistence::Store& store, std::string_view collection) {
  auto all = store.ReadAllRecords(collection);
  if (!all) {
    if (persistence::IsNotFound(all.error())) return std::vector<RecordRef>{};
    return Fail(all.error());
  }
  return std::move(*all);
}

// What the effective runtime holds, by identity. The answers are checked first: an ID listed
// twice or a state outside the enumeration makes the whole answer untrustworthy.
struct RemoteState {
  std::set<std::string> ready_pods;
  std::map<std::string, std::vector<runtime::v1::Container>> containers;
};

Result<RemoteState> ListRemote(RuntimeApi& runtime, const CallContext& ctx) {
  auto pods = runtime.ListPodSandbox(ctx, {});
  if (!pods) return Fail(Error::Wrap("list pod sandboxes", pods.error()));
  auto containers = runtime.ListContainers(ctx, {});
  if (!containers) return Fail(Error::Wrap("list containers", containers.error()));

  RemoteState remote;
  std::set<std::string> ids;
  for (const auto& pod : pods->items()) {
    if (!ids.insert(pod.id()).second) {
      return Fail(
          Errorf("contradictory answer: pod sandbox {} listed twice", gotext::Quote(pod.id())));
    }
    if (!runtime::v1::PodSandboxState_IsValid(pod.state())) {
      return Fail(Errorf("contradictory answer: pod sandbox {} in unknown state {}",
                         gotext::Quote(pod.id()), static_cast<int>(pod.state())));
    }
    if (pod.state() == runtime::v1::SANDBOX_READY) {
      remote.ready_pods.insert(
          PodIdentity(Label(pod.labels(), kPodName), Label(pod.labels(), kPodNamespace)));
    }
  }
  ids.clear();
  for (const auto& c : containers->containers()) {
    if (!ids.insert(c.id()).second) {
      return Fail(Errorf("contradictory answer: container {} listed twice", gotext::Quote(c.id())));
    }
    if (!runtime::v1::ContainerState_IsValid(c.state())) {
      return Fail(Errorf("contradictory answer: container {} in unknown state {}",
                         gotext::Quote(c.id()), static_cast<int>(c.state())));
    }
    remote
        .containers[ContainerIdentity(Label(c.labels(), kPodName), Label(c.labels(), kPodNamespace),
                                      Label(c.labels(), kContainerName))]
        .push_back(c);
  }
  return remote;
}

// How long after kubelet's stop reached a record its remote container may have ended and still
// be the death the stop followed: a runtime notes an exit some milliseconds after the kill, and
// kubelet's stop (a failed probe, the pod's end) may reach vozava first.
constexpr std::chrono::nanoseconds kStopOvertakesDeath = std::chrono::seconds(2);

bool IsLive(const runtime::v1::Container& c) {
  return c.state() == runtime::v1::CONTAINER_CREATED || c.state() == runtime::v1::CONTAINER_RUNNING;
}

// How a dead container ended, from its remote status; nullopt when its status cannot be
// had this time (the record is then left for the next poll).
struct Ending {
  int32_t exit_code = kContainerGoneExitCode;
  std::string reason{kContainerGoneReason};
  std::string message{kContainerGoneMessage};
  int64_t finished_at = 0;
  std::string remote_id;
};

std::optional<Ending> EndingOf(RuntimeApi& runtime, const CallContext& ctx,
                               const std::vector<runtime::v1::Container>* remotes) {
  Ending ending;
  ending.finished_at = NowNanos();
  if (remotes == nullptr || remotes->empty()) return ending;
  // The newest of the identity's dead containers is the one that ran last.
  const runtime::v1::Container* newest = &remotes->front();
  for (const auto& c : *remotes) {
    if (c.created_at() > newest->created_at()) newest = &c;
  }
  runtime::v1::ContainerStatusRequest req;
  req.set_container_id(newest->id());
  auto status = runtime.ContainerStatus(ctx, req);
  if (!status) {
    const RpcStatus* rpc = AsStatus(status.error());
    if (rpc != nullptr && rpc->code == Code::NotFound) return ending;
    return std::nullopt;
  }
  const auto& s = status->status();
  ending.exit_code = s.exit_code();
  ending.reason = s.reason();
  ending.message = s.message();
  if (s.finished_at() > 0) ending.finished_at = s.finished_at();
  ending.remote_id = newest->id();
  return ending;
}

}  // namespace

RuntimeFollower::RuntimeFollower(RuntimeApi& runtime, std::shared_ptr<grpc::Channel> events,
                                 persistence::Store& store, Options options,
                                 persistence::ContainerEventHub* hub)
    : runtime_(runtime),
      events_channel_(std::move(events)),
      store_(store),
      options_(options),
      hub_(hub) {}

RuntimeFollower::~RuntimeFollower() {
  Stop();
}

Result<RuntimeFollower::Deaths> RuntimeFollower::Poll() {
  std::lock_guard poll_lock(poll_mu_);
  // Records first: every record read here was written after its remote object was created,
  // so the remote state listed next is never older than the records it judges.
  auto pods = VZ_TRY(Records(store_, persistence::kPods));
  auto containers = VZ_TRY(Records(store_, persistence::kContainers));

  const CallContext ctx =
      CallContext::WithDeadline(std::chrono::system_clock::now() + options_.poll_timeout);
  const RemoteState remote = VZ_TRY(ListRemote(runtime_, ctx));
  log::Logger& logger = log::StandardLogger();

  // The pod records that died, written together: after a node reboot every one of thousands.
  std::vector<persistence::StorePod> dead_pods;
  std::vector<persistence::Store::Replacement> pod_batch;
  for (const auto& rec : pods) {
    if (persistence::RecordState(*rec) != runtime::v1::SANDBOX_READY) continue;
    const std::string name = persistence::RecordLabel(*rec, kPodName);
    const std::string ns = persistence::RecordLabel(*rec, kPodNamespace);
    if (name.empty() || ns.empty() || remote.ready_pods.contains(PodIdentity(name, ns))) continue;

    persistence::StorePod pod;
    if (!rec->Decode(&pod)) continue;
    pod.set_state(runtime::v1::SANDBOX_NOTREADY);
    pod_batch.push_back({pod.id(), rec->text(), EncodeRecord(pod)});
    dead_pods.push_back(std::move(pod));
  }
  Deaths deaths;
  const auto pods_replaced = VZ_TRY(store_.ReplaceMany(persistence::kPods, pod_batch));
  for (size_t i = 0; i < dead_pods.size(); ++i) {
    if (!pods_replaced[i]) continue;
    const auto& pod = dead_pods[i];
    ++deaths.pods;
    persistence::PublishRecordEvent(hub_, store_, runtime::v1::CONTAINER_STOPPED_EVENT, pod.id(),
                                    pod.id());
    logger.WithField("id", pod.id())
        .WithField("name", pod.metadata().name())
        .WithField("namespace", pod.metadata().namespace_())
        .WithField("attempt", pod.metadata().attempt())
        .Info("pod sandbox is not ready in the effective runtime");
  }

  // The container records to judge, and the remote containers of each.
  struct Judged {
    RecordRef rec;
    bool stopped;  // EXITED by kubelet's stop, not yet judged
    const std::vector<runtime::v1::Container>* remotes;
  };
  std::vector<Judged> judged;
  std::set<std::string> listed;
  for (const auto& rec : containers) {
    const std::optional<int> state = persistence::RecordState(*rec);
    const bool stopped = state == runtime::v1::CONTAINER_EXITED;
    if (stopped) {
      listed.insert(persistence::RecordID(*rec));
      if (settled_.contains(persistence::RecordID(*rec))) continue;
    } else if (state != runtime::v1::CONTAINER_CREATED && state != runtime::v1::CONTAINER_RUNNING) {
      continue;
    }
    const std::string pod = persistence::RecordLabel(*rec, kPodName);
    const std::string name = persistence::RecordLabel(*rec, kContainerName);
    if (pod.empty() || name.empty()) continue;
    const std::string key =
        ContainerIdentity(pod, persistence::RecordLabel(*rec, kPodNamespace), name);
    const auto found = remote.containers.find(key);
    const auto* remotes = found == remote.containers.end() ? nullptr : &found->second;
    if (remotes != nullptr && std::ranges::any_of(*remotes, IsLive)) {
      // Stopped by kubelet while it ran on: the stop stands.
      if (stopped) settled_.insert(persistence::RecordID(*rec));
      continue;
    }
    judged.push_back({rec, stopped, remotes});
  }
  // Records removed since are forgotten.
  std::erase_if(settled_, [&](const std::string& id) { return !listed.contains(id); });

  // How each ended, asked of the runtime side by side.
  std::vector<std::optional<persistence::StoreContainer>> ended(judged.size());
  std::vector<std::string> remote_ids(judged.size());
  std::vector<char> settle(judged.size(), 0);
  ParallelFor(judged.size(), 16, [&](size_t i) {
    const Judged& j = judged[i];
    auto container = persistence::DecodeContainer(j.rec->text());
    if (!container) return;
    auto& status = container->status;
    // A record kubelet stopped: the follower judged it already (it carries a reason), or it
    // is judged now, once, against the ending of its dead remote container.
    if (j.stopped && !status.reason().empty()) {
      settle[i] = 1;
      return;
    }
    const auto ending = EndingOf(runtime_, ctx, j.remotes);
    if (!ending) return;
    if (j.stopped) {
      settle[i] = 1;
      // The remote container outlived the stop (it ran on, retained, and ended later) or is
      // gone without a trace: the stop stands.
      if (ending->remote_id.empty() ||
          ending->finished_at > status.finished_at() + kStopOvertakesDeath.count()) {
        return;
      }
    }
    status.set_state(runtime::v1::CONTAINER_EXITED);
    status.set_exit_code(ending->exit_code);
    status.set_reason(ending->reason);
    status.set_message(ending->message);
    status.set_finished_at(ending->finished_at);
    remote_ids[i] = ending->remote_id;
    ended[i] = std::move(*container);
  });

  std::vector<size_t> written;
  std::vector<persistence::Store::Replacement> container_batch;
  for (size_t i = 0; i < judged.size(); ++i) {
    if (settle[i]) settled_.insert(persistence::RecordID(*judged[i].rec));
    if (!ended[i]) continue;
    container_batch.push_back(
        {ended[i]->status.id(), judged[i].rec->text(), persistence::EncodeContainer(*ended[i])});
    written.push_back(i);
  }
  const auto containers_replaced =
      VZ_TRY(store_.ReplaceMany(persistence::kContainers, container_batch));
  for (size_t k = 0; k < written.size(); ++k) {
    if (!containers_replaced[k]) continue;
    const size_t i = written[k];
    const auto& container = *ended[i];
    const auto& status = container.status;
    ++deaths.containers;
    persistence::PublishRecordEvent(hub_, store_, runtime::v1::CONTAINER_STOPPED_EVENT, status.id(),
                                    container.PodSandboxID);
    logger.WithField("id", status.id())
        .WithField("name", status.metadata().name())
        .WithField("attempt", status.metadata().attempt())
        .WithField("remoteid", remote_ids[i])
        .WithField("exitcode", status.exit_code())
        .WithField("reason", status.reason())
        .Info(judged[i].stopped
                  ? "container had exited in the effective runtime before kubelet's stop"
                  : "container exited in the effective runtime");
  }
  return deaths;
}

void RuntimeFollower::Start() {
  poller_ = std::jthread([this](std::stop_token stop) { runPoller(stop); });
  if (events_channel_) events_ = std::jthread([this](std::stop_token stop) { runEvents(stop); });
}

void RuntimeFollower::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (events_ctx_ != nullptr) events_ctx_->TryCancel();
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
  if (events_.joinable()) events_.join();
}

bool RuntimeFollower::waitForWake(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return wake_ || stopping_; });
  wake_ = false;
  return !stopping_;
}

void RuntimeFollower::wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void RuntimeFollower::runPoller(std::stop_token stop) {
  while (!stop.stop_requested() && waitForWake(options_.interval)) {
    // While the runtime is away, each poll tries to connect at once, whatever the channel's
    // back-off: a runtime back after a long outage is followed at the next poll.
    if (failing_ && options_.runtime_channel) {
      grpc::experimental::ChannelResetConnectionBackoff(options_.runtime_channel.get());
    }
    reportPoll(Poll());
  }
}

void RuntimeFollower::runEvents(std::stop_token stop) {
  auto stub = runtime::v1::RuntimeService::NewStub(events_channel_);
  log::Logger& logger = log::StandardLogger();
  for (bool reconnect = false; !stop.stop_requested(); reconnect = true) {
    grpc::ClientContext ctx;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      events_ctx_ = &ctx;
    }
    auto reader = stub->GetContainerEvents(&ctx, runtime::v1::GetEventsRequest{});
    // Deaths while no stream was open come with no event.
    if (reconnect) wake();
    runtime::v1::ContainerEventResponse event;
    while (reader->Read(&event)) {
      logger.WithField("id", event.container_id())
          .WithField("type", runtime::v1::ContainerEventType_Name(event.container_event_type()))
          .Trace("container event");
      wake();
    }
    const grpc::Status status = reader->Finish();
    {
      std::lock_guard lock(mu_);
      events_ctx_ = nullptr;
      if (stopping_) return;
    }
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      logger.NewEntry().Info(
          "effective runtime serves no container events, following it by polling");
      return;
    }
    logger.WithField("error", status.error_message()).Debug("container event stream ended");
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, options_.events_retry, [this] { return stopping_; })) return;
  }
}

void RuntimeFollower::reportPoll(const Result<Deaths>& polled) {
  log::Logger& logger = log::StandardLogger();
  const auto now = std::chrono::steady_clock::now();
  if (options_.metrics != nullptr) {
    options_.metrics->FollowerPolled(polled.has_value(), polled ? polled->pods : 0,
                                     polled ? polled->containers : 0);
  }
  if (polled) {
    if (failing_) logger.NewEntry().Info("following the effective runtime again");
    failing_ = false;
    return;
  }
  if (!failing_ || now - last_warning_ >= options_.warn_every) {
    logger.WithField("error", polled.error()).Warn("following the effective runtime failed");
    last_warning_ = now;
  }
  failing_ = true;
}

}  // namespace vozava::outbound
