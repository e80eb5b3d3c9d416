// kubelet's pod workers as the soak plays them against vozava: relist, per-pod sync, back-off,
// garbage collection, termination and the stop-remove-run cycle.
#include "test/node/kubelet_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/rpc_status.h"

namespace vozava::testing {

namespace v1 = runtime::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPodName = "io.kubernetes.pod.name";
constexpr const char* kPodNamespace = "io.kubernetes.pod.namespace";
constexpr const char* kPodUid = "io.kubernetes.pod.uid";
constexpr const char* kContainerName = "io.kubernetes.container.name";

// A missing key gives an empty string. The map is const here, so the lookup cannot insert an entry
// as operator[] would.
std::string Label(const google::protobuf::Map<std::string, std::string>& labels,
                  const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

// Shortens ids for event text only; the requests carry the full id. An id of under 12 characters
// comes back whole.
std::string Short(const std::string& id) {
  return id.substr(0, 12);
}

// Sorts by creation time, latest first, and keeps the runtime's listing order for equal times.
// Callers rely on this: front() is the newest sandbox, the first ready match is the newest ready
// one, and garbage collection keeps the first dead container it meets.
template <class T>
void NewestFirst(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.created_at() > b.created_at(); });
}

}  // namespace

std::shared_ptr<grpc::Channel> QuickReconnectChannel(const std::string& endpoint) {
  std::string target = endpoint.starts_with("unix://") ? "unix:" + endpoint.substr(7) : endpoint;
  grpc::ChannelArguments args;
  // 64 MiB, above gRPC's default of 4 MiB for a received message, so that long sandbox and
  // container listings still fit.
  args.SetMaxReceiveMessageSize(64 << 20);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

KubeletModel::KubeletModel(KubeletModelOptions options, EventLog& events)
    : options_(std::move(options)), events_(events) {}

KubeletModel::~KubeletModel() {
  Stop();
}

// Builds a new channel and stub on each start, before the threads that use them exist. cancelled_
// has to be cleared first as well, since call() refuses to send anything while it is set.
void KubeletModel::Start() {
  channel_ = QuickReconnectChannel(options_.endpoint);
  stub_ = v1::RuntimeService::NewStub(channel_);
  {
    std::lock_guard lock(calls_mu_);
    cancelled_ = false;
  }
  std::lock_guard lock(mu_);
  running_ = true;
  relister_ = std::jthread([this](std::stop_token stop) { relistLoop(stop); });
  // Workers declared before Start(), or kept across a Stop(), get their threads here.
  for (auto& [id, worker] : workers_) startWorker(*worker);
}

// Stops in a fixed order: ask each thread to stop, cancel the calls in flight, then join. Without
// the cancel, a join could wait as long as the call deadline. A second Stop() returns at once
// because running_ is already false, so the destructor may follow an explicit Stop().
void KubeletModel::Stop() {
  // Raw pointers are collected so that the joins happen without mu_. The relister and the workers
  // take mu_ in their loops, and joining them while holding it would deadlock.
  std::vector<Worker*> workers;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    for (auto& [id, worker] : workers_) workers.push_back(worker.get());
  }
  relister_.request_stop();
  for (Worker* w : workers) w->thread.request_stop();
  {
    std::lock_guard lock(calls_mu_);
    // Set under the same lock as the walk over in_flight_, so a call is either in the set and gets
    // cancelled, or starts later, sees the flag and gives up.
    cancelled_ = true;
    for (grpc::ClientContext* ctx : in_flight_) ctx->TryCancel();
  }
  if (relister_.joinable()) relister_.join();
  for (Worker* w : workers) stopWorker(*w);
}

// Returns a copy taken under the lock. Keys join the call name and the status code name, and the
// counts carry on across Restart().
std::map<std::string, uint64_t> KubeletModel::Failures() const {
  std::lock_guard lock(calls_mu_);
  return failures_;
}

// Plays a kubelet process restart: the pods stay desired and their containers are left alone, but
// what was held in memory is dropped. Stop() has joined the threads by the time the worker state
// is changed.
void KubeletModel::Restart() {
  Stop();
  {
    std::lock_guard lock(mu_);
    // The new relist loop counts generations from 1 again, so the old snapshot and its higher
    // number must not linger.
    snapshot_.reset();
    for (auto& [id, worker] : workers_) {
      // With the back-off forgotten, a container that was waiting for its next restart may be
      // started again on the first sync.
      worker->backoff.clear();
      worker->last_change = {};
    }
  }
  events_.Add(EventLog::kNode, "kubelet model restarted");
  Start();
}

void KubeletModel::Declare(PodSpec pod) {
  // Taken before the spec is moved into the worker below.
  const std::string id = pod.Identity();
  events_.Add(id, fmt::format("desired by kubelet (uid {})", pod.uid));
  std::lock_guard lock(mu_);
  auto& worker = workers_[id];
  worker = std::make_unique<Worker>();
  worker->spec = std::move(pod);
  // While the model is stopped the worker is only stored, and Start() launches it later.
  if (running_) startWorker(*worker);
}

// Sets last_change before the thread exists, so the new worker ignores snapshots begun earlier,
// for example one taken before CycleRunningPod() replaced the sandbox. The thread keeps a
// reference to the worker, which stays valid because the map holds workers by unique_ptr and their
// address does not move.
void KubeletModel::startWorker(Worker& worker) {
  worker.last_change = Clock::now();
  worker.thread = std::jthread([this, &worker](std::stop_token stop) { workerLoop(stop, worker); });
}

// Blocks until the worker's current sync ends, because the stop request is looked at between syncs
// and not inside syncPod(). Must not be called with mu_ held, as the worker needs that lock to
// leave its wait.
void KubeletModel::stopWorker(Worker& worker) {
  worker.thread.request_stop();
  if (worker.thread.joinable()) worker.thread.join();
}

// Runs one runtime call with a deadline, and is the single place where results are counted.
// Returns false both for a failed call and for one refused because the model is stopping; the
// refused one is neither counted nor logged. An empty identity, as the relister passes, counts a
// failure but adds no event.
template <class Req, class Resp>
bool KubeletModel::call(const std::string& identity, const char* name,
                        grpc::Status (v1::RuntimeService::Stub::*method)(grpc::ClientContext*,
                                                                         const Req&, Resp*),
                        const Req& req, Resp* resp) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + options_.call_deadline);
  {
    std::lock_guard lock(calls_mu_);
    // The check and the insert share one critical section; otherwise Stop() could run between them
    // and miss this call.
    if (cancelled_) return false;
    in_flight_.insert(&ctx);
  }
  const grpc::Status st = ((*stub_).*method)(&ctx, req, resp);
  {
    std::lock_guard lock(calls_mu_);
    // The context lives on this stack frame, so its pointer has to leave the set before the
    // function returns, or Stop() would cancel a destroyed object.
    in_flight_.erase(&ctx);
    if (!st.ok())
      ++failures_[fmt::format("{} {}", name, CodeName(static_cast<Code>(st.error_code())))];
  }
  if (st.ok()) {
    ++calls_ok_;
    return true;
  }
  ++calls_failed_;
  if (!identity.empty()) {
    events_.Add(identity, fmt::format("kubelet: {} failed: {} {}", name,
                                      static_cast<int>(st.error_code()), st.error_message()));
  }
  return false;
}

// Publishes a new snapshot after each round in which both listings succeed. A failed round leaves
// the previous snapshot and generation in place, so workers keep waiting and do not mistake an
// error for an empty node.
void KubeletModel::relistLoop(std::stop_token stop) {
  uint64_t generation = 0;
  std::mutex sleep_mu;
  std::condition_variable_any sleeper;
  while (!stop.stop_requested()) {
    auto snapshot = std::make_shared<Snapshot>();
    // Stamped before the listings start. A change made while they run may be absent from the
    // result, so the stamp must be the earliest moment the data can describe.
    snapshot->taken = Clock::now();
    v1::ListPodSandboxResponse pods;
    v1::ListContainersResponse containers;
    if (call("", "ListPodSandbox", &v1::RuntimeService::Stub::ListPodSandbox,
             v1::ListPodSandboxRequest(), &pods) &&
        call("", "ListContainers", &v1::RuntimeService::Stub::ListContainers,
             v1::ListContainersRequest(), &containers)) {
      snapshot->sandboxes.assign(pods.items().begin(), pods.items().end());
      snapshot->containers.assign(containers.containers().begin(), containers.containers().end());
      snapshot->generation = ++generation;
      {
        std::lock_guard lock(mu_);
        // Snapshots are replaced and not edited once published, which lets workers read theirs
        // without holding mu_.
        snapshot_ = std::move(snapshot);
      }
      relisted_.notify_all();
    }
    std::unique_lock lock(sleep_mu);
    // The predicate is always false, so the wait ends on the interval or on a stop request.
    // sleep_mu guards no data; the wait just needs a lock.
    sleeper.wait_for(lock, stop, options_.relist_interval, [] { return false; });
  }
}

// Syncs the pod at most once per snapshot, and only from a snapshot begun after this worker's last
// change. Acting on an older one would show the pod without the sandbox or container just made,
// and the worker would create it twice.
void KubeletModel::workerLoop(std::stop_token stop, Worker& worker) {
  // Starts at 0 with each new thread while the relister's generation may be far ahead; last_change
  // is then what holds back an old snapshot.
  uint64_t synced = 0;
  while (!stop.stop_requested()) {
    std::shared_ptr<const Snapshot> snapshot;
    {
      std::unique_lock lock(mu_);
      auto fresh = [&] {
        return snapshot_ && snapshot_->generation > synced && snapshot_->taken > worker.last_change;
      };
      // False means the time ran out or a stop was requested without a usable snapshot; the loop
      // condition tells the two apart.
      if (!relisted_.wait_for(lock, stop, 500ms, fresh)) continue;
      // Sharing ownership keeps this snapshot alive if the relister publishes another during the
      // sync.
      snapshot = snapshot_;
    }
    synced = snapshot->generation;
    const auto sync_start = Clock::now();
    syncPod(worker, *snapshot);
    // The sync changed something: only a relist started after its last call ended shows it.
    if (worker.last_change >= sync_start) worker.last_change = Clock::now();
  }
}

// The labels set here are how syncPod() and listPod() find the pod again: both match on the uid.
// The result depends only on the spec and the attempt, so the config given to RunPodSandbox can be
// rebuilt later for CreateContainer.
v1::PodSandboxConfig KubeletModel::sandboxConfig(const PodSpec& pod, uint32_t attempt) const {
  v1::PodSandboxConfig c;
  c.mutable_metadata()->set_name(pod.name);
  c.mutable_metadata()->set_namespace_(pod.ns);
  c.mutable_metadata()->set_uid(pod.uid);
  c.mutable_metadata()->set_attempt(attempt);
  (*c.mutable_labels())[kPodName] = pod.name;
  (*c.mutable_labels())[kPodNamespace] = pod.ns;
  (*c.mutable_labels())[kPodUid] = pod.uid;
  c.set_log_directory(pod.log_directory.string());
  // NODE puts the pod in the host's network namespace.
  c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(v1::NODE);
  return c;
}

v1::ContainerConfig KubeletModel::containerConfig(const PodSpec& pod, const std::string& name,
                                                  uint32_t attempt) const {
  v1::ContainerConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_metadata()->set_attempt(attempt);
  c.mutable_image()->set_image(pod.image);
  // Relative to the sandbox's log directory. Each attempt gets its own file: attempt 2 of a
  // container named web logs to web/2.log.
  c.set_log_path(fmt::format("{}/{}.log", name, attempt));
  (*c.mutable_labels())[kContainerName] = name;
  (*c.mutable_labels())[kPodName] = pod.name;
  (*c.mutable_labels())[kPodNamespace] = pod.ns;
  (*c.mutable_labels())[kPodUid] = pod.uid;
  auto* m = c.add_mounts();
  m->set_host_path(pod.volume.string());
  m->set_container_path(kVolumeContainerPath);
  m->set_readonly(true);
  return c;
}

// Returns the new sandbox's id, or nothing if the call failed. last_change is set before the call,
// so a failure also makes the worker wait for a newer relist before it tries again.
std::optional<std::string> KubeletModel::runSandbox(Worker& worker, uint32_t attempt) {
  v1::RunPodSandboxRequest req;
  *req.mutable_config() = sandboxConfig(worker.spec, attempt);
  v1::RunPodSandboxResponse resp;
  worker.last_change = Clock::now();
  if (!call(worker.spec.Identity(), "RunPodSandbox", &v1::RuntimeService::Stub::RunPodSandbox, req,
            &resp)) {
    return std::nullopt;
  }
  events_.Add(worker.spec.Identity(), fmt::format("kubelet: RunPodSandbox attempt {} -> {}",
                                                  attempt, Short(resp.pod_sandbox_id())));
  return resp.pod_sandbox_id();
}

// True only when both calls succeed. If StartContainer fails, the created container stays in the
// runtime; a later sync sees it as not running and applies the back-off before making another.
bool KubeletModel::createAndStart(Worker& worker, const std::string& sandbox_id,
                                  const v1::PodSandboxConfig& sandbox, const std::string& name,
                                  uint32_t attempt) {
  const std::string identity = ContainerIdentity(worker.spec.Identity(), name);
  v1::CreateContainerRequest create;
  create.set_pod_sandbox_id(sandbox_id);
  *create.mutable_config() = containerConfig(worker.spec, name, attempt);
  *create.mutable_sandbox_config() = sandbox;
  v1::CreateContainerResponse created;
  worker.last_change = Clock::now();
  if (!call(identity, "CreateContainer", &v1::RuntimeService::Stub::CreateContainer, create,
            &created)) {
    return false;
  }
  v1::StartContainerRequest start;
  start.set_container_id(created.container_id());
  v1::StartContainerResponse started;
  if (!call(identity, "StartContainer", &v1::RuntimeService::Stub::StartContainer, start,
            &started)) {
    return false;
  }
  events_.Add(identity, fmt::format("kubelet: created and started attempt {} -> {} (sandbox {})",
                                    attempt, Short(created.container_id()), Short(sandbox_id)));
  return true;
}

// Takes one step from the snapshot towards the spec: find or run a ready sandbox, start the
// containers that are not running, then collect the dead ones. It works from the snapshot
// throughout and does not list again, so the effect of its own calls is judged in the next sync.
void KubeletModel::syncPod(Worker& worker, const Snapshot& snapshot) {
  const PodSpec& pod = worker.spec;
  const std::string identity = pod.Identity();
  std::vector<v1::PodSandbox> sandboxes;
  for (const auto& s : snapshot.sandboxes) {
    if (Label(s.labels(), kPodUid) == pod.uid) sandboxes.push_back(s);
  }
  NewestFirst(sandboxes);
  std::vector<v1::Container> containers;
  for (const auto& c : snapshot.containers) {
    if (Label(c.labels(), kPodUid) == pod.uid) containers.push_back(c);
  }
  NewestFirst(containers);

  auto ready = std::find_if(sandboxes.begin(), sandboxes.end(),
                            [](const auto& s) { return s.state() == v1::SANDBOX_READY; });
  std::string sandbox_id;
  uint32_t sandbox_attempt = 0;
  bool fresh = false;
  if (ready == sandboxes.end()) {
    // kubelet kills what is left of the pod before it runs a new sandbox.
    for (const auto& c : containers) {
      if (c.state() != v1::CONTAINER_RUNNING) continue;
      v1::StopContainerRequest stop;
      // No timeout is set, so the request carries 0, which CRI defines as killing the container at
      // once.
      stop.set_container_id(c.id());
      v1::StopContainerResponse stopped;
      // The result is ignored: a container that would not stop does not keep the pod from getting
      // a new sandbox.
      call(ContainerIdentity(identity, c.metadata().name()), "StopContainer",
           &v1::RuntimeService::Stub::StopContainer, stop, &stopped);
    }
    if (!sandboxes.empty()) {
      v1::StopPodSandboxRequest stop;
      stop.set_pod_sandbox_id(sandboxes.front().id());
      v1::StopPodSandboxResponse stopped;
      call(identity, "StopPodSandbox", &v1::RuntimeService::Stub::StopPodSandbox, stop, &stopped);
      // The next sandbox counts on from the newest one: after attempt 2 comes 3, and a pod without
      // sandboxes starts at 0.
      sandbox_attempt = sandboxes.front().metadata().attempt() + 1;
    }
    auto id = runSandbox(worker, sandbox_attempt);
    if (!id) return;
    sandbox_id = *id;
    fresh = true;
  } else {
    sandbox_id = ready->id();
    sandbox_attempt = ready->metadata().attempt();
  }
  const v1::PodSandboxConfig sandbox = sandboxConfig(pod, sandbox_attempt);

  const auto now = Clock::now();
  for (const auto& name : pod.containers) {
    std::vector<const v1::Container*> mine;
    // The snapshot is older than a sandbox that was just run, so nothing in it can belong there.
    // mine stays empty, and the containers start without back-off.
    if (!fresh) {
      for (const auto& c : containers) {
        if (c.pod_sandbox_id() == sandbox_id && c.metadata().name() == name) mine.push_back(&c);
      }
    }
    Backoff& backoff = worker.backoff[name];
    const bool running = std::any_of(mine.begin(), mine.end(), [](const v1::Container* c) {
      return c->state() == v1::CONTAINER_RUNNING;
    });
    if (running) {
      if (!backoff.running) backoff.running_since = now;
      backoff.running = true;
      // After running longer than backoff_reset the container counts as healthy, and its next
      // failure starts again from the initial delay. running_since is when a sync first saw it
      // running, not when it started.
      if (now - backoff.running_since > options_.backoff_reset) backoff.delay = 0ms;
      continue;
    }
    backoff.running = false;
    // kubelet counts restarts over the pod's containers of this name in every sandbox: a new
    // sandbox's container is the next attempt too (the runtime refuses a name it still holds).
    uint32_t attempt = 0;
    for (const auto& c : containers) {
      // With attempts 0 and 1 listed, the next is 2.
      if (c.metadata().name() == name) attempt = std::max(attempt, c.metadata().attempt() + 1);
    }
    // Back-off applies only if this sandbox already held a container of the name. The delay is set
    // as a restart is made and holds back the one after it. With an initial delay of 10 s and a
    // maximum of 60 s, successive delays are 10, 20, 40, 60 and 60 s.
    if (!mine.empty()) {
      if (now < backoff.not_before) continue;
      backoff.delay = backoff.delay == 0ms ? options_.backoff_initial
                                           : std::min(options_.backoff_max, backoff.delay * 2);
      backoff.not_before = now + backoff.delay;
    }
    createAndStart(worker, sandbox_id, sandbox, name, attempt);
  }
  // The snapshot does not know the sandbox just run, so its newest sandbox is out of date;
  // collection waits for a later sync.
  if (fresh) return;

  // Garbage collection: one dead container per name, and dead sandboxes (but the newest) once
  // they hold no container.
  std::map<std::string, int> dead_kept;
  // Counts the containers still held by each sandbox, which decides below whether the sandbox may
  // go.
  std::map<std::string, int> left_in_sandbox;
  for (const auto& c : containers) {
    const bool dead = c.state() == v1::CONTAINER_EXITED || c.state() == v1::CONTAINER_UNKNOWN;
    // The post-increment lets the first dead container of each name through, and that is the
    // newest because of the sort. With dead attempts 3, 2 and 1 of one name, 3 is kept and the
    // others are removed. Keeping it also keeps the attempt count going, so the next container is
    // 4.
    if (!dead || dead_kept[c.metadata().name()]++ == 0) {
      ++left_in_sandbox[c.pod_sandbox_id()];
      continue;
    }
    v1::RemoveContainerRequest remove;
    remove.set_container_id(c.id());
    v1::RemoveContainerResponse removed;
    worker.last_change = Clock::now();
    const std::string cid = ContainerIdentity(identity, c.metadata().name());
    if (call(cid, "RemoveContainer", &v1::RuntimeService::Stub::RemoveContainer, remove,
             &removed)) {
      events_.Add(cid, fmt::format("kubelet: removed dead {} (attempt {})", Short(c.id()),
                                   c.metadata().attempt()));
    } else {
      // A container that could not be removed still counts, so its sandbox is left for a later
      // sync.
      ++left_in_sandbox[c.pod_sandbox_id()];
    }
  }
  // Starts at 1 to keep the newest sandbox, whose attempt number the next one is derived from.
  for (size_t i = 1; i < sandboxes.size(); ++i) {
    const auto& s = sandboxes[i];
    if (s.state() == v1::SANDBOX_READY || left_in_sandbox[s.id()] > 0) continue;
    v1::RemovePodSandboxRequest remove;
    remove.set_pod_sandbox_id(s.id());
    v1::RemovePodSandboxResponse removed;
    worker.last_change = Clock::now();
    if (call(identity, "RemovePodSandbox", &v1::RuntimeService::Stub::RemovePodSandbox, remove,
             &removed)) {
      events_.Add(identity, fmt::format("kubelet: removed dead sandbox {} (attempt {})",
                                        Short(s.id()), s.metadata().attempt()));
    }
  }
}

// Lists one pod directly from the runtime, filtered by uid, without waiting for the relister.
// Nothing returned means a call failed, which callers must keep apart from a snapshot with empty
// lists, meaning the pod is gone.
std::optional<KubeletModel::Snapshot> KubeletModel::listPod(const PodSpec& pod) {
  Snapshot snapshot;
  snapshot.taken = Clock::now();
  v1::ListPodSandboxRequest pods_req;
  (*pods_req.mutable_filter()->mutable_label_selector())[kPodUid] = pod.uid;
  v1::ListPodSandboxResponse pods;
  v1::ListContainersRequest containers_req;
  (*containers_req.mutable_filter()->mutable_label_selector())[kPodUid] = pod.uid;
  v1::ListContainersResponse containers;
  if (!call(pod.Identity(), "ListPodSandbox", &v1::RuntimeService::Stub::ListPodSandbox, pods_req,
            &pods) ||
      !call(pod.Identity(), "ListContainers", &v1::RuntimeService::Stub::ListContainers,
            containers_req, &containers)) {
    return std::nullopt;
  }
  snapshot.sandboxes.assign(pods.items().begin(), pods.items().end());
  snapshot.containers.assign(containers.containers().begin(), containers.containers().end());
  NewestFirst(snapshot.sandboxes);
  NewestFirst(snapshot.containers);
  return snapshot;
}

// Takes the pod off the desired set, then stops and removes what the runtime lists for it until a
// listing comes back empty. An unknown identity counts as terminated. The deadline is checked
// between rounds, so a round under way can run past it.
bool KubeletModel::Terminate(const std::string& identity, std::chrono::milliseconds timeout) {
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(identity);
    if (it == workers_.end()) return true;
    worker = std::move(it->second);
    workers_.erase(it);
  }
  // Joined first, or the worker would see the pod without a ready sandbox and run a new one during
  // the teardown.
  stopWorker(*worker);
  events_.Add(identity, "kubelet: terminating the pod");
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto pod = listPod(worker->spec);
    // Only a successful, empty listing proves the end. The results of the stop and remove calls
    // below are ignored, and whatever survives them is tried again in the next round.
    if (pod && pod->sandboxes.empty() && pod->containers.empty()) {
      events_.Add(identity, "kubelet: pod terminated");
      return true;
    }
    if (pod) {
      for (const auto& c : pod->containers) {
        const std::string cid = ContainerIdentity(identity, c.metadata().name());
        v1::StopContainerRequest stop;
        stop.set_container_id(c.id());
        stop.set_timeout(2);
        v1::StopContainerResponse stopped;
        call(cid, "StopContainer", &v1::RuntimeService::Stub::StopContainer, stop, &stopped);
      }
      for (const auto& s : pod->sandboxes) {
        v1::StopPodSandboxRequest stop;
        stop.set_pod_sandbox_id(s.id());
        v1::StopPodSandboxResponse stopped;
        call(identity, "StopPodSandbox", &v1::RuntimeService::Stub::StopPodSandbox, stop, &stopped);
      }
      for (const auto& c : pod->containers) {
        v1::RemoveContainerRequest remove;
        remove.set_container_id(c.id());
        v1::RemoveContainerResponse removed;
        call(ContainerIdentity(identity, c.metadata().name()), "RemoveContainer",
             &v1::RuntimeService::Stub::RemoveContainer, remove, &removed);
      }
      for (const auto& s : pod->sandboxes) {
        v1::RemovePodSandboxRequest remove;
        remove.set_pod_sandbox_id(s.id());
        v1::RemovePodSandboxResponse removed;
        call(identity, "RemovePodSandbox", &v1::RuntimeService::Stub::RemovePodSandbox, remove,
             &removed);
      }
      // Lists again at once to check this round's work; the sleep below is for failed listings
      // only.
      continue;
    }
    std::this_thread::sleep_for(200ms);
  }
  events_.Add(identity, "kubelet: termination did not finish in time");
  return false;
}

// Replaces a fully running pod in one pass and returns nothing on success, or the reason it
// failed. The model must be running and the pod desired.
std::optional<std::string> KubeletModel::CycleRunningPod(const std::string& identity) {
  Worker* worker = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(identity);
    if (it == workers_.end() || !running_) return "the pod is not desired";
    worker = it->second.get();
  }
  // The worker's thread is stopped for the whole cycle, so it cannot repair the pod halfway, and
  // this thread may change last_change without a race.
  stopWorker(*worker);
  // Wrapped in a lambda called on the spot, so that each early return still reaches startWorker()
  // below. After a failure the worker then brings the pod back by its normal syncs.
  auto cycle = [&]() -> std::optional<std::string> {
    const PodSpec& pod = worker->spec;
    auto listed = listPod(pod);
    if (!listed) return "listing the pod failed";
    auto ready = std::find_if(listed->sandboxes.begin(), listed->sandboxes.end(),
                              [](const auto& s) { return s.state() == v1::SANDBOX_READY; });
    if (ready == listed->sandboxes.end()) return "the pod has no ready sandbox";
    // Each desired container must be running in the ready sandbox before anything is touched, so a
    // pod that is already broken is reported and not cycled.
    for (const auto& name : pod.containers) {
      if (std::none_of(listed->containers.begin(), listed->containers.end(), [&](const auto& c) {
            return c.pod_sandbox_id() == ready->id() && c.metadata().name() == name &&
                   c.state() == v1::CONTAINER_RUNNING;
          })) {
        return fmt::format("container {} is not running", name);
      }
    }
    events_.Add(identity, "kubelet: cycling the pod (stop, remove, run, create, start)");
    for (const auto& c : listed->containers) {
      if (c.state() != v1::CONTAINER_RUNNING) continue;
      v1::StopContainerRequest stop;
      stop.set_container_id(c.id());
      stop.set_timeout(30);
      v1::StopContainerResponse stopped;
      if (!call(ContainerIdentity(identity, c.metadata().name()), "StopContainer",
                &v1::RuntimeService::Stub::StopContainer, stop, &stopped)) {
        return "StopContainer failed";
      }
    }
    v1::StopPodSandboxRequest stop_pod;
    stop_pod.set_pod_sandbox_id(ready->id());
    v1::StopPodSandboxResponse stopped_pod;
    if (!call(identity, "StopPodSandbox", &v1::RuntimeService::Stub::StopPodSandbox, stop_pod,
              &stopped_pod)) {
      return "StopPodSandbox failed";
    }
    // Goes over the dead containers too, not just those stopped above. No container of the pod may
    // remain, because the new ones start again at attempt 0 and the runtime refuses a name it
    // still holds.
    for (const auto& c : listed->containers) {
      v1::RemoveContainerRequest remove;
      remove.set_container_id(c.id());
      v1::RemoveContainerResponse removed;
      if (!call(ContainerIdentity(identity, c.metadata().name()), "RemoveContainer",
                &v1::RuntimeService::Stub::RemoveContainer, remove, &removed)) {
        return "RemoveContainer failed";
      }
    }
    for (const auto& s : listed->sandboxes) {
      v1::RemovePodSandboxRequest remove;
      remove.set_pod_sandbox_id(s.id());
      v1::RemovePodSandboxResponse removed;
      if (!call(identity, "RemovePodSandbox", &v1::RuntimeService::Stub::RemovePodSandbox, remove,
                &removed)) {
        return "RemovePodSandbox failed";
      }
    }
    // ready points into listed, which is a copy of the runtime's answer, so it can still be read
    // after the sandbox itself has been removed.
    const uint32_t attempt = ready->metadata().attempt() + 1;
    auto sandbox_id = runSandbox(*worker, attempt);
    if (!sandbox_id) return "RunPodSandbox failed";
    const auto sandbox = sandboxConfig(pod, attempt);
    for (const auto& name : pod.containers) {
      if (!createAndStart(*worker, *sandbox_id, sandbox, name, 0)) {
        return "CreateContainer or StartContainer failed";
      }
    }
    return std::nullopt;
  }();
  // Also moves last_change to now, so the worker's first sync uses a relist begun after the cycle
  // ended.
  startWorker(*worker);
  return cycle;
}

}  // namespace vozava::testing
