// The in-memory CRI test runtime: state, call recording, fault injection and the two gRPC
// services over it.
#include "test/support/test_runtime.h"

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/channel_arguments.h>

#include "runtime/v1/api.grpc.pb.h"

namespace vozava::testing {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using Clock = std::chrono::steady_clock;

namespace {

// 64 << 20 is 67108864 bytes (64 MiB), well above gRPC's default receive limit of 4 MiB. Server
// and UnixChannel share it so that large lists pass in both directions.
constexpr int kMaxMessageBytes = 64 << 20;

// Wall clock time, because these values go out as CRI timestamps. Delays are measured with the
// steady Clock instead.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A stable made-up image ID per name (these images have no content to hash).
std::string FakeDigest(std::string_view name) {
  std::string hex;
  // Each seed gives one 64-bit hash of the name, printed as 16 zero-padded hex digits. Four of
  // them make the 64 digits of a SHA-256 digest. The multiplication wraps around, which is well
  // defined for unsigned types.
  for (uint64_t seed : {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9e3779b97f4a7c15ULL,
                        0x7f4a7c159e3779b9ULL}) {
    uint64_t h = seed;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
    hex += fmt::format("{:016x}", h);
  }
  return "sha256:" + hex;
}

v1::Image MakeImage(const std::string& name, uint64_t size) {
  v1::Image img;
  img.set_id(FakeDigest(name));
  img.add_repo_tags(name);
  const auto colon = name.rfind(':');
  // The tag is cut off at the last colon: "localhost/app:1" gives "localhost/app@sha256:...".
  // Without a colon, npos keeps the whole name. Hashing the name with an "@" appended makes the
  // repo digest differ from the image ID.
  img.add_repo_digests(name.substr(0, colon) + "@" + FakeDigest(name + "@"));
  img.set_size(size);
  img.mutable_spec()->set_image(name);
  return img;
}

// Every pair of the selector must be present with an equal value; further labels do not matter. An
// empty selector matches everything.
bool LabelsMatch(const google::protobuf::Map<std::string, std::string>& selector,
                 const google::protobuf::Map<std::string, std::string>& labels) {
  for (const auto& [k, v] : selector) {
    auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

// Joins the words with single spaces and no quoting: {"echo", "hi"} gives "echo hi". A word that
// contains a space cannot be told from two words.
std::string JoinCmd(const google::protobuf::RepeatedPtrField<std::string>& cmd) {
  std::string out;
  for (const auto& c : cmd) {
    if (!out.empty()) out += ' ';
    out += c;
  }
  return out;
}

}  // namespace

// Ends the whole process, so the code asking for a message of the wrong type gets no value back
// and needs no error path.
[[noreturn]] void RecordedCall::AbortWrongType(const std::string& method, const std::string& type) {
  std::fprintf(stderr, "RecordedCall %s: message is not a %s\n", method.c_str(), type.c_str());
  std::abort();
}

// ---- State ----

class TestRuntime::State {
 public:
  struct Pod {
    std::string id;
    v1::PodSandboxConfig config;
    std::string runtime_handler;
    v1::PodSandboxState state = v1::SANDBOX_READY;
    int64_t created_at = 0;
    // Taken from State::seq_; lists are sorted by it because the map orders pods by their random
    // IDs.
    uint64_t seq = 0;
  };
  struct Ctr {
    std::string id;
    std::string pod_id;
    v1::ContainerConfig config;
    v1::ContainerState state = v1::CONTAINER_CREATED;
    int64_t created_at = 0;
    // Zero means not started yet. Exit and SetContainerState fill it in later only if it is still
    // zero.
    int64_t started_at = 0;
    int64_t finished_at = 0;
    int32_t exit_code = 0;
    std::string reason;
    std::string message;
    uint64_t seq = 0;
  };
  struct Fault {
    grpc::StatusCode code;
    std::string message;
    int remaining;  // 0: until cleared
  };
  // One open GetContainerEvents stream: the events made for it and not yet written.
  struct EventStream {
    // Guarded by State::mu_: Publish appends here and PumpEvents takes the whole queue out.
    std::deque<v1::ContainerEventResponse> pending;
    bool ended = false;  // by EndEventStreams
  };

  // Runs without mu_, since no other thread can know this object yet. A new runtime has both
  // conditions true and two images, so a test can begin without any setup.
  explicit State(Options options) : options_(std::move(options)) {
    if (options_.dir) {
      dir_ = *options_.dir;
    } else {
      // The temporary directory lives as long as this State. A directory given in the options is
      // just used, not owned.
      own_dir_.emplace("vozava-testruntime");
      dir_ = own_dir_->path();
    }
    runtime_version_ = options_.runtime_version;
    SetCondition("RuntimeReady", true, "", "");
    SetCondition("NetworkReady", true, "", "");
    images_.push_back(MakeImage("localhost/vozava-test/pause:1", 686080));
    images_.push_back(MakeImage("localhost/vozava-test/app:1", 2129920));
  }

  // ---- call plumbing ----

  template <class Req, class Resp, class Fn>
  grpc::Status Serve(const char* service, const char* method, grpc::ServerContext* ctx,
                     const Req* req, Resp* resp, Fn&& fn) {
    // Recorded before the delay and the failure are applied, so that a test sees calls that are
    // still held up or that will fail. The index is the handle by which Finish finds the entry
    // again.
    const size_t idx = Record(service, method, ctx, *req);
    grpc::Status st = BeforeAnswer(method, ctx, idx);
    // An injected failure skips the handler and so leaves the objects unchanged.
    if (st.ok()) {
      // The handler runs with mu_ held, so each call sees and changes the state as one step. Do
      // methods must therefore not lock mu_ themselves, nor call something that does.
      std::lock_guard lock(mu_);
      st = fn();
    }
    // A failed call is recorded without a response, even if the handler had begun to fill one.
    Finish(idx, st, st.ok() ? resp : nullptr);
    return st;
  }

  template <class Req>
  grpc::Status Unimplemented(const char* service, const char* method, grpc::ServerContext* ctx,
                             const Req* req) {
    const size_t idx = Record(service, method, ctx, *req);
    grpc::Status st = BeforeAnswer(method, ctx, idx);
    // A failure set for the method takes precedence over UNIMPLEMENTED, so even these methods can
    // be made to answer with another code.
    if (st.ok()) {
      st = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        fmt::format("testruntime: {} is not implemented", method));
    }
    Finish(idx, st, nullptr);
    return st;
  }

  size_t Record(const char* service, const char* method, grpc::ServerContext* ctx,
                const google::protobuf::Message& req) {
    RecordedCall call;
    call.method = method;
    call.service = service;
    // The request belongs to gRPC and is valid just for the duration of the handler, so the record
    // needs its own copy. New() makes an empty message of the same concrete type, and the shared
    // pointer lets copies of the record share it.
    std::shared_ptr<google::protobuf::Message> copy(req.New());
    copy->CopyFrom(req);
    call.request = std::move(copy);
    call.deadline = ctx->deadline();
    for (const auto& [k, v] : ctx->client_metadata()) {
      // gRPC's string_ref need not end in a null byte, so the strings are built from pointer and
      // length.
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // Everything above works on local data; the lock covers just the append and the reading of its
    // index.
    std::lock_guard lock(calls_mu_);
    calls_.push_back(std::move(call));
    return calls_.size() - 1;
  }

  void Finish(size_t idx, const grpc::Status& st, const google::protobuf::Message* resp) {
    std::shared_ptr<google::protobuf::Message> copy;
    if (resp != nullptr) {
      // The response is copied before locking, so that a large message does not hold up other
      // calls.
      copy.reset(resp->New());
      copy->CopyFrom(*resp);
    }
    {
      std::lock_guard lock(calls_mu_);
      if (idx < calls_.size()) {  // ClearCalls may have run meanwhile
        auto& call = calls_[idx];
        call.code = st.error_code();
        call.message = st.error_message();
        call.response = std::move(copy);
        // WaitForCalls counts finished entries only, so code, message and response are in place by
        // the time it sees one.
        call.finished = true;
      }
    }
    calls_cv_.notify_all();
  }

  // Applies the delay and the failure set for `method`.
  grpc::Status BeforeAnswer(const std::string& method, grpc::ServerContext* ctx, size_t idx) {
    // The delay is copied under the lock and waited out without it. Other calls go on meanwhile,
    // and a later change of the delay does not affect this call.
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(calls_mu_);
      if (auto it = delays_.find(method); it != delays_.end()) delay = it->second;
    }
    if (delay.count() > 0) {
      const auto until = Clock::now() + delay;
      // Waits in 2 ms steps, because the synchronous gRPC API does not wake a handler when its
      // client leaves.
      while (Clock::now() < until) {
        if (ctx->IsCancelled()) {
          // A passed deadline also shows up as a cancellation; the comparison decides which code
          // to report. gRPC gives the deadline in system_clock time, unlike the steady clock used
          // for the delay.
          const bool expired = std::chrono::system_clock::now() >= ctx->deadline();
          std::lock_guard lock(calls_mu_);
          if (idx < calls_.size()) calls_[idx].cancelled = true;
          return grpc::Status(
              expired ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
              "testruntime: call ended by the client while delayed");
        }
        // Without this check a long delay would hold up Stop.
        if (stopping_) {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "testruntime: stopping");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // The failure is looked up after the delay, so one set during the delay still applies, and a
    // method with both fails late.
    std::lock_guard lock(calls_mu_);
    auto it = faults_.find(method);
    if (it == faults_.end()) return grpc::Status::OK;
    grpc::Status st(it->second.code, it->second.message);
    // With times = 2 the first call leaves 1 and the second reaches 0 and erases the entry, so the
    // third succeeds. Starting at 0 it does not count down and stays until cleared. The status was
    // built before the erase, which destroys the entry.
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    return st;
  }

  // ---- helpers over the objects (mu_ held) ----

  Pod* FindPod(const std::string& id) {
    // The pointer stays valid while other pods are added, since map nodes do not move, but ends
    // with the pod's erasure. Do not keep it after releasing mu_.
    auto it = pods_.find(id);
    return it == pods_.end() ? nullptr : &it->second;
  }
  Ctr* FindCtr(const std::string& id) {
    auto it = ctrs_.find(id);
    return it == ctrs_.end() ? nullptr : &it->second;
  }

  static grpc::Status NotFound(std::string_view what, const std::string& id) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        fmt::format("testruntime: {} \"{}\" not found", what, id));
  }

  // IDs are unique across pods and containers together, because an event puts either kind into the
  // same container_id field.
  std::string NewId() {
    for (;;) {
      std::string id = RandomHexId();
      if (!pods_.contains(id) && !ctrs_.contains(id)) return id;
    }
  }

  // Accepts an ID with or without "sha256:", a tag or a repo digest, and returns the first image
  // that matches, or null. The pointer goes into images_, so adding or removing an image
  // invalidates it.
  const v1::Image* FindImage(const std::string& ref) const {
    if (ref.empty()) return nullptr;
    std::string tagged = ref;
    if (ref.find('@') == std::string::npos) {
      const auto slash = ref.rfind('/');
      // A colon counts as a tag only after the last slash; before it, it belongs to a port. So
      // "app" and "host:5000/app" get ":latest" appended, while "host:5000/app:1" stays as it is.
      // References with '@' are not given a tag.
      if (ref.find(':', slash == std::string::npos ? 0 : slash) == std::string::npos) {
        tagged += ":latest";
      }
    }
    for (const auto& img : images_) {
      // The ID must match in full; shortened IDs are not accepted.
      if (img.id() == ref || img.id() == "sha256:" + ref) return &img;
      for (const auto& t : img.repo_tags()) {
        if (t == ref || t == tagged) return &img;
      }
      for (const auto& d : img.repo_digests()) {
        if (d == ref) return &img;
      }
    }
    return nullptr;
  }

  // Shared by the gRPC call and AddPodSandbox. mu_ must be held.
  std::string PodCreate(const v1::PodSandboxConfig& config, const std::string& handler,
                        v1::PodSandboxState state) {
    Pod pod;
    pod.id = NewId();
    pod.config = config;
    pod.runtime_handler = handler;
    pod.state = state;
    pod.created_at = NowNanos();
    pod.seq = ++seq_;
    // Copied first, because pod and the ID in it are moved from on the next line.
    std::string id = pod.id;
    // Events are built from the stored object, as the local one is empty after the move.
    const Pod& added = pods_.emplace(id, std::move(pod)).first->second;
    Emit(added, v1::CONTAINER_CREATED_EVENT);
    // A pod that is added as not ready still shows a full history: created, then stopped.
    if (state == v1::SANDBOX_NOTREADY) Emit(added, v1::CONTAINER_STOPPED_EVENT);
    return id;
  }

  // Does not check that the pod exists; both callers do that first. mu_ must be held.
  std::string CtrCreate(const std::string& pod_id, const v1::ContainerConfig& config,
                        v1::ContainerState state) {
    Ctr c;
    c.id = NewId();
    c.pod_id = pod_id;
    c.config = config;
    c.state = state;
    c.created_at = NowNanos();
    // An exited container gets the same time for creation, start and finish. A merely created one
    // keeps zeros for the latter two.
    if (state == v1::CONTAINER_RUNNING || state == v1::CONTAINER_EXITED)
      c.started_at = c.created_at;
    if (state == v1::CONTAINER_EXITED) c.finished_at = c.created_at;
    c.seq = ++seq_;
    std::string id = c.id;
    const Ctr& added = ctrs_.emplace(id, std::move(c)).first->second;
    Emit(added, v1::CONTAINER_CREATED_EVENT);
    // A running container gives created and started, an exited one created, started and stopped.
    // The statuses in them are all built from the final object, so even the created event of an
    // exited container says EXITED.
    if (state == v1::CONTAINER_RUNNING || state == v1::CONTAINER_EXITED)
      Emit(added, v1::CONTAINER_STARTED_EVENT);
    if (state == v1::CONTAINER_EXITED) Emit(added, v1::CONTAINER_STOPPED_EVENT);
    return id;
  }

  v1::PodSandbox ToItem(const Pod& p) const {
    v1::PodSandbox out;
    out.set_id(p.id);
    *out.mutable_metadata() = p.config.metadata();
    out.set_state(p.state);
    out.set_created_at(p.created_at);
    *out.mutable_labels() = p.config.labels();
    *out.mutable_annotations() = p.config.annotations();
    out.set_runtime_handler(p.runtime_handler);
    return out;
  }

  v1::PodSandboxStatus ToStatus(const Pod& p) const {
    v1::PodSandboxStatus out;
    out.set_id(p.id);
    *out.mutable_metadata() = p.config.metadata();
    out.set_state(p.state);
    out.set_created_at(p.created_at);
    // The IP comes from the options, so all pods report the same one.
    out.mutable_network()->set_ip(options_.pod_ip);
    *out.mutable_linux()->mutable_namespaces()->mutable_options() =
        p.config.linux().security_context().namespace_options();
    *out.mutable_labels() = p.config.labels();
    *out.mutable_annotations() = p.config.annotations();
    out.set_runtime_handler(p.runtime_handler);
    return out;
  }

  // Resolved anew on each query: it gives the image's ID while the image is present, and the
  // reference from the config once it has been removed.
  std::string ImageRef(const v1::ContainerConfig& config) const {
    const v1::Image* img = FindImage(config.image().image());
    return img != nullptr ? img->id() : config.image().image();
  }

  v1::Container ToItem(const Ctr& c) const {
    v1::Container out;
    out.set_id(c.id);
    out.set_pod_sandbox_id(c.pod_id);
    *out.mutable_metadata() = c.config.metadata();
    *out.mutable_image() = c.config.image();
    out.set_image_ref(ImageRef(c.config));
    out.set_image_id(ImageRef(c.config));
    out.set_state(c.state);
    out.set_created_at(c.created_at);
    *out.mutable_labels() = c.config.labels();
    *out.mutable_annotations() = c.config.annotations();
    return out;
  }

  v1::ContainerStatus ToStatus(const Ctr& c) const {
    v1::ContainerStatus out;
    out.set_id(c.id);
    *out.mutable_metadata() = c.config.metadata();
    out.set_state(c.state);
    out.set_created_at(c.created_at);
    out.set_started_at(c.started_at);
    out.set_finished_at(c.finished_at);
    out.set_exit_code(c.exit_code);
    *out.mutable_image() = c.config.image();
    out.set_image_ref(ImageRef(c.config));
    out.set_image_id(ImageRef(c.config));
    out.set_reason(c.reason);
    out.set_message(c.message);
    *out.mutable_labels() = c.config.labels();
    *out.mutable_annotations() = c.config.annotations();
    *out.mutable_mounts() = c.config.mounts();
    // An absent resources field stays absent, so a client can tell "not set" from "all zero".
    if (c.config.linux().has_resources()) {
      *out.mutable_resources()->mutable_linux() = c.config.linux().resources();
    }
    // With log directory "/logs/p" and log path "app/0.log" the result is "/logs/p/app/0.log". If
    // either is empty, or the pod is missing, it is <dir>/<id>.log. An absolute log path would
    // replace the directory, as usual with fs::path. The path is just reported; no file is made
    // here.
    auto pod = pods_.find(c.pod_id);
    if (pod != pods_.end() && !pod->second.config.log_directory().empty() &&
        !c.config.log_path().empty()) {
      out.set_log_path(
          (fs::path(pod->second.config.log_directory()) / c.config.log_path()).string());
    } else {
      out.set_log_path((dir_ / (c.id + ".log")).string());
    }
    return out;
  }

  // Sorts by seq, which is creation order. The pointers are good only while mu_ is held.
  template <class T>
  static std::vector<const T*> InOrder(const std::map<std::string, T>& objects) {
    std::vector<const T*> out;
    for (const auto& [id, o] : objects) out.push_back(&o);
    std::sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->seq < b->seq; });
    return out;
  }

  // The containers of a pod sandbox, in creation order.
  std::vector<Ctr*> CtrsOf(const std::string& pod_id) {
    std::vector<Ctr*> out;
    // Scans all containers, since pods keep no list of their own; a container's pod_id is the
    // single link between the two.
    for (auto& [id, c] : ctrs_) {
      if (c.pod_id == pod_id) out.push_back(&c);
    }
    std::sort(out.begin(), out.end(), [](const Ctr* a, const Ctr* b) { return a->seq < b->seq; });
    return out;
  }

  void Exit(Ctr& c, int32_t code, const std::string& reason) {
    // The first exit wins: a second stop changes neither code, reason nor finish time and sends no
    // event.
    if (c.state == v1::CONTAINER_EXITED) return;
    // A container stopped before it was started gets a start time too, so that an exited one has
    // both times set.
    if (c.started_at == 0) c.started_at = NowNanos();
    c.state = v1::CONTAINER_EXITED;
    c.finished_at = NowNanos();
    c.exit_code = code;
    c.reason = reason;
    Emit(c, v1::CONTAINER_STOPPED_EVENT);
  }

  // ---- container events (mu_ held) ----

  // A sandbox's event: its status, no container statuses.
  void Emit(const Pod& p, v1::ContainerEventType type) {
    // With no open stream nothing is built or kept. Events are not replayed, so a stream sees just
    // what happens after it was opened.
    if (event_streams_.empty()) return;
    v1::ContainerEventResponse ev;
    ev.set_container_id(p.id);
    ev.set_container_event_type(type);
    ev.set_created_at(NowNanos());
    *ev.mutable_pod_sandbox_status() = ToStatus(p);
    Publish(ev);
  }

  // A container's event: its sandbox's status (while the sandbox exists) and its own.
  void Emit(const Ctr& c, v1::ContainerEventType type) {
    if (event_streams_.empty()) return;
    v1::ContainerEventResponse ev;
    ev.set_container_id(c.id);
    ev.set_container_event_type(type);
    ev.set_created_at(NowNanos());
    // The pod must still be in the map for its status to be included, so a removal has to emit its
    // events before it erases anything.
    if (const Pod* pod = FindPod(c.pod_id)) *ev.mutable_pod_sandbox_status() = ToStatus(*pod);
    *ev.add_containers_statuses() = ToStatus(c);
    Publish(ev);
  }

  void Publish(const v1::ContainerEventResponse& ev) {
    // Every stream gets its own copy, so a slow client does not take events from another or hold
    // back the handler that made them.
    for (const auto& stream : event_streams_) stream->pending.push_back(ev);
    events_cv_.notify_all();
  }

  // Serves one GetContainerEvents stream until the client leaves, EndEventStreams or Stop.
  grpc::Status ServeEvents(grpc::ServerContext* ctx, const v1::GetEventsRequest* req,
                           grpc::ServerWriter<v1::ContainerEventResponse>* writer) {
    // Takes the same steps as Serve but not through it: Serve would hold mu_ for the whole life of
    // the stream and block all other calls.
    const size_t idx = Record("RuntimeService", "GetContainerEvents", ctx, *req);
    grpc::Status st = BeforeAnswer("GetContainerEvents", ctx, idx);
    if (st.ok()) st = StreamEvents(ctx, idx, *writer);
    Finish(idx, st, nullptr);
    return st;
  }

  grpc::Status StreamEvents(grpc::ServerContext* ctx, size_t idx,
                            grpc::ServerWriter<v1::ContainerEventResponse>& writer) {
    // Shared, because EndEventStreams drops the stream from the list while this handler is still
    // sending from it.
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that Stop holds to set the flag. A stream either sees the flag
      // here or is waiting later when Stop wakes it.
      if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "testruntime: stopping");
      event_streams_.push_back(stream);
    }
    // Wakes WaitForEventStreams, which waits for the number of open streams to grow.
    events_cv_.notify_all();
    grpc::Status st = PumpEvents(ctx, idx, writer, *stream);
    {
      std::lock_guard lock(mu_);
      // Finds nothing to erase if EndEventStreams has already emptied the list.
      std::erase(event_streams_, stream);
    }
    events_cv_.notify_all();
    return st;
  }

  grpc::Status PumpEvents(grpc::ServerContext* ctx, size_t idx,
                          grpc::ServerWriter<v1::ContainerEventResponse>& writer,
                          EventStream& stream) {
    // The client learns from the initial metadata that the stream is connected.
    writer.SendInitialMetadata();
    // The sync API gives no wake-up on cancellation: the wait is bounded to look for it.
    constexpr auto kCancelCheck = std::chrono::milliseconds(50);
    std::unique_lock lock(mu_);
    for (;;) {
      // Returns after the timeout as well. An empty batch is then harmless, and the checks further
      // down look for a client that has left.
      events_cv_.wait_for(lock, kCancelCheck,
                          [&] { return !stream.pending.empty() || stream.ended || stopping_; });
      std::deque<v1::ContainerEventResponse> batch;
      // The queue is taken out under the lock and written without it. Write can block on a slow
      // client, and the handlers need mu_ to add events.
      batch.swap(stream.pending);
      // Read under the same lock as the batch. An ended stream gets no more events, so this batch
      // is its last, and it is written out before the stream closes.
      const bool ended = stream.ended;
      lock.unlock();
      for (const auto& ev : batch) {
        // A false return means that the stream is broken; the rest of the batch is dropped.
        if (!writer.Write(ev)) return ClientLeft(ctx, idx);
      }
      if (ended) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "testruntime: event stream ended");
      }
      if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "testruntime: stopping");
      // The deadline is compared as well, so that an expired call ends even if its cancellation
      // has not been noticed yet.
      if (ctx->IsCancelled() || std::chrono::system_clock::now() >= ctx->deadline()) {
        return ClientLeft(ctx, idx);
      }
      lock.lock();
    }
  }

  // Marks the call cancelled; the status says whether the deadline passed.
  grpc::Status ClientLeft(grpc::ServerContext* ctx, size_t idx) {
    const bool expired = std::chrono::system_clock::now() >= ctx->deadline();
    {
      // The callers have released mu_ by now, which keeps the two mutexes from being held
      // together.
      std::lock_guard lock(calls_mu_);
      if (idx < calls_.size()) calls_[idx].cancelled = true;
    }
    return grpc::Status(expired ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                        "testruntime: event stream ended by the client");
  }

  // ---- RuntimeService (mu_ held) ----

  grpc::Status DoVersion(const v1::VersionRequest&, v1::VersionResponse& resp) {
    resp.set_version("0.1.0");
    resp.set_runtime_name("testruntime");
    // Can be changed at any time through SetRuntimeVersion; the other three values are fixed.
    resp.set_runtime_version(runtime_version_);
    resp.set_runtime_api_version("v1");
    return grpc::Status::OK;
  }

  grpc::Status DoRunPodSandbox(const v1::RunPodSandboxRequest& req,
                               v1::RunPodSandboxResponse& resp) {
    // The annotation's value names an existing pod. Its config and handler are replaced in place,
    // while ID, state, creation time and order stay and no event is sent. An unknown ID falls
    // through and makes a new pod.
    auto it = req.config().annotations().find(std::string(kUpdateAnnotation));
    if (it != req.config().annotations().end()) {
      if (Pod* pod = FindPod(it->second)) {
        pod->config = req.config();
        pod->runtime_handler = req.runtime_handler();
        resp.set_pod_sandbox_id(pod->id);
        return grpc::Status::OK;
      }
    }
    resp.set_pod_sandbox_id(PodCreate(req.config(), req.runtime_handler(), v1::SANDBOX_READY));
    return grpc::Status::OK;
  }

  grpc::Status DoStopPodSandbox(const v1::StopPodSandboxRequest& req, v1::StopPodSandboxResponse&) {
    Pod* pod = FindPod(req.pod_sandbox_id());
    // Stopping an unknown pod succeeds, so a client may repeat the call.
    if (pod == nullptr) return grpc::Status::OK;
    // The containers exit first, so their events come before the pod's. They get code 137 and
    // "Error", while StopContainer gives 0 and "Completed"; this tells the two ways of stopping
    // apart.
    for (Ctr* c : CtrsOf(pod->id)) Exit(*c, 137, "Error");
    // A repeated stop sends no second event.
    if (pod->state != v1::SANDBOX_NOTREADY) {
      pod->state = v1::SANDBOX_NOTREADY;
      Emit(*pod, v1::CONTAINER_STOPPED_EVENT);
    }
    return grpc::Status::OK;
  }

  grpc::Status DoRemovePodSandbox(const v1::RemovePodSandboxRequest& req,
                                  v1::RemovePodSandboxResponse&) {
    // Events are made before each erase because they are built from the objects. The containers go
    // first, so that their events still carry the pod's status. Running containers need not be
    // stopped beforehand, and an unknown pod is no error.
    for (const Ctr* c : CtrsOf(req.pod_sandbox_id())) Emit(*c, v1::CONTAINER_DELETED_EVENT);
    std::erase_if(ctrs_, [&](const auto& kv) { return kv.second.pod_id == req.pod_sandbox_id(); });
    if (const Pod* pod = FindPod(req.pod_sandbox_id())) Emit(*pod, v1::CONTAINER_DELETED_EVENT);
    pods_.erase(req.pod_sandbox_id());
    return grpc::Status::OK;
  }

  grpc::Status DoPodSandboxStatus(const v1::PodSandboxStatusRequest& req,
                                  v1::PodSandboxStatusResponse& resp) {
    Pod* pod = FindPod(req.pod_sandbox_id());
    if (pod == nullptr) return NotFound("pod sandbox", req.pod_sandbox_id());
    *resp.mutable_status() = ToStatus(*pod);
    resp.set_timestamp(NowNanos());
    return grpc::Status::OK;
  }

  grpc::Status DoListPodSandbox(const v1::ListPodSandboxRequest& req,
                                v1::ListPodSandboxResponse& resp) {
    // The conditions that are set must all hold; an unset one is skipped. The ID has to match in
    // full. The state has a message of its own, so has_state can tell an unset state from the
    // enum's zero value.
    const auto& f = req.filter();
    for (const Pod* p : InOrder(pods_)) {
      if (!f.id().empty() && p->id != f.id()) continue;
      if (f.has_state() && p->state != f.state().state()) continue;
      if (!LabelsMatch(f.label_selector(), p->config.labels())) continue;
      *resp.add_items() = ToItem(*p);
    }
    return grpc::Status::OK;
  }

  grpc::Status DoCreateContainer(const v1::CreateContainerRequest& req,
                                 v1::CreateContainerResponse& resp) {
    // The pod has to exist but need not be ready. This check comes before the update annotation is
    // looked at, so an update needs a valid pod as well.
    if (FindPod(req.pod_sandbox_id()) == nullptr) {
      return NotFound("pod sandbox", req.pod_sandbox_id());
    }
    auto it = req.config().annotations().find(std::string(kUpdateAnnotation));
    if (it != req.config().annotations().end()) {
      if (Ctr* c = FindCtr(it->second)) {
        c->config = req.config();
        // An update may also move the container to another pod. Its ID, state, times and order
        // stay, and no event is sent.
        c->pod_id = req.pod_sandbox_id();
        resp.set_container_id(c->id);
        return grpc::Status::OK;
      }
    }
    resp.set_container_id(CtrCreate(req.pod_sandbox_id(), req.config(), v1::CONTAINER_CREATED));
    return grpc::Status::OK;
  }

  grpc::Status DoStartContainer(const v1::StartContainerRequest& req, v1::StartContainerResponse&) {
    Ctr* c = FindCtr(req.container_id());
    if (c == nullptr) return NotFound("container", req.container_id());
    // A container can be started once, from CREATED. Starting a running or exited one fails and
    // names the state it is in.
    if (c->state != v1::CONTAINER_CREATED) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          fmt::format("testruntime: container \"{}\" is in state {}", c->id,
                                      v1::ContainerState_Name(c->state)));
    }
    c->state = v1::CONTAINER_RUNNING;
    c->started_at = NowNanos();
    Emit(*c, v1::CONTAINER_STARTED_EVENT);
    return grpc::Status::OK;
  }

  grpc::Status DoStopContainer(const v1::StopContainerRequest& req, v1::StopContainerResponse&) {
    // An unknown container is no error. The stop takes effect at once, whatever timeout the
    // request gives, and also works on a container that was not started.
    if (Ctr* c = FindCtr(req.container_id())) Exit(*c, 0, "Completed");
    return grpc::Status::OK;
  }

  grpc::Status DoRemoveContainer(const v1::RemoveContainerRequest& req,
                                 v1::RemoveContainerResponse&) {
    // The event needs the object, so it comes before the erase. For an unknown ID both lines do
    // nothing and the call succeeds.
    if (const Ctr* c = FindCtr(req.container_id())) Emit(*c, v1::CONTAINER_DELETED_EVENT);
    ctrs_.erase(req.container_id());
    return grpc::Status::OK;
  }

  grpc::Status DoListContainers(const v1::ListContainersRequest& req,
                                v1::ListContainersResponse& resp) {
    const auto& f = req.filter();
    for (const Ctr* c : InOrder(ctrs_)) {
      if (!f.id().empty() && c->id != f.id()) continue;
      if (f.has_state() && c->state != f.state().state()) continue;
      // Used together with the other conditions: a container ID with the wrong pod ID gives an
      // empty list, not an error.
      if (!f.pod_sandbox_id().empty() && c->pod_id != f.pod_sandbox_id()) continue;
      if (!LabelsMatch(f.label_selector(), c->config.labels())) continue;
      *resp.add_containers() = ToItem(*c);
    }
    return grpc::Status::OK;
  }

  grpc::Status DoContainerStatus(const v1::ContainerStatusRequest& req,
                                 v1::ContainerStatusResponse& resp) {
    Ctr* c = FindCtr(req.container_id());
    if (c == nullptr) return NotFound("container", req.container_id());
    *resp.mutable_status() = ToStatus(*c);
    return grpc::Status::OK;
  }

  grpc::Status DoUpdateContainerResources(const v1::UpdateContainerResourcesRequest& req,
                                          v1::UpdateContainerResourcesResponse&) {
    Ctr* c = FindCtr(req.container_id());
    if (c == nullptr) return NotFound("container", req.container_id());
    // Replaces the resources as a whole instead of merging fields. They are stored in the config,
    // so ContainerStatus and ContainerConfig both show them afterwards. Without a linux part
    // nothing changes.
    if (req.has_linux()) *c->config.mutable_linux()->mutable_resources() = req.linux();
    return grpc::Status::OK;
  }

  grpc::Status DoUpdatePodSandboxResources(const v1::UpdatePodSandboxResourcesRequest& req,
                                           v1::UpdatePodSandboxResourcesResponse&) {
    // Checks just that the pod exists and stores nothing. What the client asked for can be read
    // from the recorded call.
    if (FindPod(req.pod_sandbox_id()) == nullptr) {
      return NotFound("pod sandbox", req.pod_sandbox_id());
    }
    return grpc::Status::OK;
  }

  grpc::Status DoCheckpointPod(const v1::CheckpointPodRequest& req, v1::CheckpointPodResponse&) {
    if (FindPod(req.pod_sandbox_id()) == nullptr) {
      return NotFound("pod sandbox", req.pod_sandbox_id());
    }
    return grpc::Status::OK;
  }

  grpc::Status DoCheckpointContainer(const v1::CheckpointContainerRequest& req,
                                     v1::CheckpointContainerResponse&) {
    // No checkpoint is written; a known container is enough for success.
    if (FindCtr(req.container_id()) == nullptr) return NotFound("container", req.container_id());
    return grpc::Status::OK;
  }

  grpc::Status DoRuntimeConfig(const v1::RuntimeConfigRequest&, v1::RuntimeConfigResponse& resp) {
    resp.mutable_linux()->set_cgroup_driver(v1::CGROUPFS);
    return grpc::Status::OK;
  }

  // Statistics: the usage figures are the object's sequence number, so that a test can tell
  // whose stats it got.
  v1::ContainerStats StatsOf(const Ctr& c) const {
    v1::ContainerStats stats;
    auto& a = *stats.mutable_attributes();
    a.set_id(c.id);
    *a.mutable_metadata() = c.config.metadata();
    *a.mutable_labels() = c.config.labels();
    *a.mutable_annotations() = c.config.annotations();
    stats.mutable_cpu()->set_timestamp(NowNanos());
    // Pods and containers share one counter. With one pod made first and then two containers, the
    // numbers are 1, 2 and 3, so the second container reports 3 ns of CPU time and 3 bytes of
    // memory.
    stats.mutable_cpu()->mutable_usage_core_nano_seconds()->set_value(c.seq);
    stats.mutable_memory()->set_timestamp(NowNanos());
    stats.mutable_memory()->mutable_working_set_bytes()->set_value(c.seq);
    return stats;
  }
  v1::PodSandboxStats StatsOf(const Pod& p) const {
    v1::PodSandboxStats stats;
    auto& a = *stats.mutable_attributes();
    a.set_id(p.id);
    *a.mutable_metadata() = p.config.metadata();
    *a.mutable_labels() = p.config.labels();
    *a.mutable_annotations() = p.config.annotations();
    stats.mutable_linux()->mutable_cpu()->mutable_usage_core_nano_seconds()->set_value(p.seq);
    // The pod's stats include those of its containers in creation order; the pod's own figure is
    // its own number and not their sum.
    for (const Ctr* c : InOrder(ctrs_)) {
      if (c->pod_id == p.id) *stats.mutable_linux()->add_containers() = StatsOf(*c);
    }
    return stats;
  }

  grpc::Status DoContainerStats(const v1::ContainerStatsRequest& req,
                                v1::ContainerStatsResponse& resp) {
    const Ctr* c = FindCtr(req.container_id());
    if (c == nullptr) return NotFound("container", req.container_id());
    *resp.mutable_stats() = StatsOf(*c);
    return grpc::Status::OK;
  }

  grpc::Status DoListContainerStats(const v1::ListContainerStatsRequest& req,
                                    v1::ListContainerStatsResponse& resp) {
    const auto& f = req.filter();
    for (const Ctr* c : InOrder(ctrs_)) {
      // Same filter rules as in DoListContainers, except that there is no state to filter by.
      if (!f.id().empty() && c->id != f.id()) continue;
      if (!f.pod_sandbox_id().empty() && c->pod_id != f.pod_sandbox_id()) continue;
      if (!LabelsMatch(f.label_selector(), c->config.labels())) continue;
      *resp.add_stats() = StatsOf(*c);
    }
    return grpc::Status::OK;
  }

  grpc::Status DoPodSandboxStats(const v1::PodSandboxStatsRequest& req,
                                 v1::PodSandboxStatsResponse& resp) {
    const Pod* p = FindPod(req.pod_sandbox_id());
    if (p == nullptr) return NotFound("pod sandbox", req.pod_sandbox_id());
    *resp.mutable_stats() = StatsOf(*p);
    return grpc::Status::OK;
  }

  grpc::Status DoListPodSandboxStats(const v1::ListPodSandboxStatsRequest& req,
                                     v1::ListPodSandboxStatsResponse& resp) {
    const auto& f = req.filter();
    for (const Pod* p : InOrder(pods_)) {
      if (!f.id().empty() && p->id != f.id()) continue;
      if (!LabelsMatch(f.label_selector(), p->config.labels())) continue;
      *resp.add_stats() = StatsOf(*p);
    }
    return grpc::Status::OK;
  }

  grpc::Status DoListMetricDescriptors(const v1::ListMetricDescriptorsRequest&,
                                       v1::ListMetricDescriptorsResponse& resp) {
    auto* d = resp.add_descriptors();
    // The same name as in DoListPodSandboxMetrics; the two must be changed together.
    d->set_name("container_cpu_usage_seconds_total");
    d->set_help("Cumulative cpu time consumed in seconds.");
    return grpc::Status::OK;
  }

  grpc::Status DoListPodSandboxMetrics(const v1::ListPodSandboxMetricsRequest&,
                                       v1::ListPodSandboxMetricsResponse& resp) {
    for (const Pod* p : InOrder(pods_)) {
      // A pod without containers still gets an entry, just without container metrics.
      auto* pod = resp.add_pod_metrics();
      pod->set_pod_sandbox_id(p->id);
      for (const Ctr* c : InOrder(ctrs_)) {
        if (c->pod_id != p->id) continue;
        auto* m = pod->add_container_metrics();
        m->set_container_id(c->id);
        auto* metric = m->add_metrics();
        metric->set_name("container_cpu_usage_seconds_total");
        metric->mutable_value()->set_value(c->seq);
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status DoReopenContainerLog(const v1::ReopenContainerLogRequest& req,
                                    v1::ReopenContainerLogResponse&) {
    if (FindCtr(req.container_id()) == nullptr) return NotFound("container", req.container_id());
    return grpc::Status::OK;
  }

  grpc::Status DoExecSync(const v1::ExecSyncRequest& req, v1::ExecSyncResponse& resp) {
    if (FindCtr(req.container_id()) == nullptr) return NotFound("container", req.container_id());
    // An answer set by the test holds for all containers and commands until it is replaced, but an
    // unknown container is refused before that.
    if (exec_sync_answer_) {
      resp = *exec_sync_answer_;
    } else {
      // By default the command is echoed: {"ls", "-l"} gives "ls -l" and a newline on stdout.
      resp.set_stdout(JoinCmd(req.cmd()) + "\n");
      resp.set_exit_code(0);
    }
    return grpc::Status::OK;
  }

  grpc::Status DoExec(const v1::ExecRequest& req, v1::ExecResponse& resp) {
    if (FindCtr(req.container_id()) == nullptr) return NotFound("container", req.container_id());
    // The URL is just text for the test to compare. It contains the ID, and nothing in this
    // runtime serves it; the same goes for Attach and PortForward.
    resp.set_url("http://127.0.0.1:1/exec/" + req.container_id());
    return grpc::Status::OK;
  }

  grpc::Status DoAttach(const v1::AttachRequest& req, v1::AttachResponse& resp) {
    if (FindCtr(req.container_id()) == nullptr) return NotFound("container", req.container_id());
    resp.set_url("http://127.0.0.1:1/attach/" + req.container_id());
    return grpc::Status::OK;
  }

  grpc::Status DoPortForward(const v1::PortForwardRequest& req, v1::PortForwardResponse& resp) {
    if (FindPod(req.pod_sandbox_id()) == nullptr) {
      return NotFound("pod sandbox", req.pod_sandbox_id());
    }
    resp.set_url("http://127.0.0.1:1/portforward/" + req.pod_sandbox_id());
    return grpc::Status::OK;
  }

  grpc::Status DoUpdateRuntimeConfig(const v1::UpdateRuntimeConfigRequest& req,
                                     v1::UpdateRuntimeConfigResponse&) {
    pod_cidr_ = req.runtime_config().network_config().pod_cidr();
    return grpc::Status::OK;
  }

  grpc::Status DoStatus(const v1::StatusRequest& req, v1::StatusResponse& resp) {
    *resp.mutable_status() = status_;
    // The extra info is sent just on a verbose request, so a test can see whether the client asked
    // for it.
    if (req.verbose()) (*resp.mutable_info())["config"] = R"({"runtime":"testruntime"})";
    return grpc::Status::OK;
  }

  // ---- ImageService (mu_ held) ----

  grpc::Status DoListImages(const v1::ListImagesRequest& req, v1::ListImagesResponse& resp) {
    const std::string& wanted = req.filter().image().image();
    // The filter can select one image at most, found by any form that FindImage knows. If it
    // matches nothing, match is null, no address equals it, and the list is empty.
    const v1::Image* match = wanted.empty() ? nullptr : FindImage(wanted);
    for (const auto& img : images_) {
      if (!wanted.empty() && &img != match) continue;
      *resp.add_images() = img;
    }
    return grpc::Status::OK;
  }

  grpc::Status DoImageStatus(const v1::ImageStatusRequest& req, v1::ImageStatusResponse& resp) {
    // An unknown image is no error: the call succeeds and the image field stays unset.
    if (const v1::Image* img = FindImage(req.image().image())) *resp.mutable_image() = *img;
    return grpc::Status::OK;
  }

  grpc::Status DoPullImage(const v1::PullImageRequest& req, v1::PullImageResponse& resp) {
    const std::string& name = req.image().image();
    if (name.empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "testruntime: no image given");
    }
    const v1::Image* img = FindImage(name);
    if (img == nullptr) {
      // Pulling makes up an image of 1024 bytes under the given name, without any network access.
      // An image that is already present is not added again.
      images_.push_back(MakeImage(name, 1024));
      // Taken after push_back, which may move the whole vector.
      img = &images_.back();
    }
    resp.set_image_ref(img->id());
    return grpc::Status::OK;
  }

  grpc::Status DoRemoveImage(const v1::RemoveImageRequest& req, v1::RemoveImageResponse&) {
    if (const v1::Image* img = FindImage(req.image().image())) {
      // Copied, because img points into the vector that is being changed. All entries with this ID
      // go, not just the one that was found.
      const std::string id = img->id();
      std::erase_if(images_, [&](const v1::Image& i) { return i.id() == id; });
    }
    return grpc::Status::OK;
  }

  grpc::Status DoImageFsInfo(const v1::ImageFsInfoRequest&, v1::ImageFsInfoResponse& resp) {
    uint64_t used = 0;
    // With the two initial images this is 686080 + 2129920 = 2816000 bytes, and 2 inodes below.
    for (const auto& img : images_) used += img.size();
    auto* fs_usage = resp.add_image_filesystems();
    fs_usage->set_timestamp(NowNanos());
    fs_usage->mutable_fs_id()->set_mountpoint((dir_ / "images").string());
    fs_usage->mutable_used_bytes()->set_value(used);
    fs_usage->mutable_inodes_used()->set_value(images_.size());
    return grpc::Status::OK;
  }

  // ---- control (any thread) ----

  void SetCondition(const std::string& type, bool status, const std::string& reason,
                    const std::string& message) {
    // Changes the condition with this type or appends a new one, so each type appears once and
    // keeps its place. mu_ must be held, except in the constructor.
    v1::RuntimeCondition* cond = nullptr;
    for (auto& c : *status_.mutable_conditions()) {
      if (c.type() == type) cond = &c;
    }
    if (cond == nullptr) cond = status_.add_conditions();
    cond->set_type(type);
    cond->set_status(status);
    cond->set_reason(reason);
    cond->set_message(message);
  }

  Options options_;
  // Declared before the server, and members are destroyed in reverse order, so the directory is
  // removed after the server is gone.
  std::optional<TempDir> own_dir_;
  fs::path dir_;
  // Not null while serving. Stop has to reset it before this object dies, because the two services
  // below are destroyed ahead of it and the server holds plain pointers to them.
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::Service> runtime_service_;
  std::unique_ptr<grpc::Service> image_service_;
  // Atomic because BeforeAnswer and PumpEvents read it without mu_. Stop still sets it under mu_,
  // so that a stream about to wait does not miss the wake-up.
  std::atomic<bool> stopping_{false};

  // Guards the objects, images and settings below.
  mutable std::mutex mu_;
  std::map<std::string, Pod> pods_;
  std::map<std::string, Ctr> ctrs_;
  std::vector<v1::Image> images_;
  // Incremented before use, so the first object gets 1. Pods and containers draw from the same
  // counter.
  uint64_t seq_ = 0;
  std::string runtime_version_;
  v1::RuntimeStatus status_;
  // While empty, DoExecSync echoes the command.
  std::optional<v1::ExecSyncResponse> exec_sync_answer_;
  std::string pod_cidr_;
  // The open GetContainerEvents streams; the condition wakes them (and WaitForEventStreams).
  std::vector<std::shared_ptr<EventStream>> event_streams_;
  mutable std::condition_variable events_cv_;

  // Guards the recorded calls, failures and delays.
  mutable std::mutex calls_mu_;
  mutable std::condition_variable calls_cv_;
  // Calls in progress refer to their entries by index. Entries are therefore appended and not
  // removed singly; just ClearCalls empties the whole vector.
  std::vector<RecordedCall> calls_;
  std::map<std::string, Fault, std::less<>> faults_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays_;
};

// ---- gRPC services ----

namespace {

// Unary calls served by State::Do<Method>.
#define VZ_TR_UNARY(SERVICE, METHOD)                                                               \
  grpc::Status METHOD(grpc::ServerContext* ctx, const v1::METHOD##Request* req,                    \
                      v1::METHOD##Response* resp) override {                                       \
    return s_.Serve(SERVICE, #METHOD, ctx, req, resp, [&] { return s_.Do##METHOD(*req, *resp); }); \
  }
// Unary calls recorded and answered UNIMPLEMENTED.
#define VZ_TR_UNIMPLEMENTED(SERVICE, METHOD, REQ, RESP)                                   \
  grpc::Status METHOD(grpc::ServerContext* ctx, const v1::REQ* req, v1::RESP*) override { \
    return s_.Unimplemented(SERVICE, #METHOD, ctx, req);                                  \
  }
// The filter of a streaming list's request, for its List call (the metrics have none).
template <class From, class To>
void CopyFilter(const From& from, To* to) {
  // The requests of the metrics lists have no filter() at all, so for them the body is not even
  // compiled.
  if constexpr (requires { from.filter(); }) {
    // An unset filter stays unset in the copy.
    if (from.has_filter()) *to->mutable_filter() = from.filter();
  }
}

// Server-streaming lists: with Options::serve_list_streams the List call's answer, one item
// (of ITEMS) per chunk (in CHUNK_ITEMS); else recorded and answered UNIMPLEMENTED.
#define VZ_TR_STREAM_LIST(SERVICE, METHOD, LIST, ITEMS, CHUNK_ITEMS)                              \
  grpc::Status METHOD(grpc::ServerContext* ctx, const v1::METHOD##Request* req,                   \
                      grpc::ServerWriter<v1::METHOD##Response>* writer) override {                \
    if (!s_.options_.serve_list_streams) return s_.Unimplemented(SERVICE, #METHOD, ctx, req);     \
    v1::LIST##Request list;                                                                       \
    CopyFilter(*req, &list);                                                                      \
    v1::LIST##Response all;                                                                       \
    auto st = s_.Serve(SERVICE, #METHOD, ctx, req, &all, [&] { return s_.Do##LIST(list, all); }); \
    if (!st.ok()) return st;                                                                      \
    for (const auto& item : all.ITEMS()) {                                                        \
      v1::METHOD##Response chunk;                                                                 \
      *chunk.add_##CHUNK_ITEMS() = item;                                                          \
      if (!writer->Write(chunk)) break;                                                           \
    }                                                                                             \
    return grpc::Status::OK;                                                                      \
  }

// Turns gRPC calls into calls on State and holds nothing but a reference to it. Handlers run on
// gRPC's threads, several at a time, and State does the locking. Streamed lists are recorded under
// their streaming name, with the complete list as the response; the chunks are written afterwards,
// without mu_.
class RuntimeServiceImpl final : public v1::RuntimeService::Service {
 public:
  explicit RuntimeServiceImpl(TestRuntime::State& s) : s_(s) {}

  // Each name needs a Do method in State and request and response types named after it: Version
  // uses DoVersion, VersionRequest and VersionResponse. The name is also the key for recorded
  // calls, failures and delays.
  VZ_TR_UNARY("RuntimeService", Version)
  VZ_TR_UNARY("RuntimeService", RunPodSandbox)
  VZ_TR_UNARY("RuntimeService", StopPodSandbox)
  VZ_TR_UNARY("RuntimeService", RemovePodSandbox)
  VZ_TR_UNARY("RuntimeService", PodSandboxStatus)
  VZ_TR_UNARY("RuntimeService", ListPodSandbox)
  VZ_TR_UNARY("RuntimeService", CreateContainer)
  VZ_TR_UNARY("RuntimeService", StartContainer)
  VZ_TR_UNARY("RuntimeService", StopContainer)
  VZ_TR_UNARY("RuntimeService", RemoveContainer)
  VZ_TR_UNARY("RuntimeService", ListContainers)
  VZ_TR_UNARY("RuntimeService", ContainerStatus)
  VZ_TR_UNARY("RuntimeService", UpdateContainerResources)
  VZ_TR_UNARY("RuntimeService", ReopenContainerLog)
  VZ_TR_UNARY("RuntimeService", ExecSync)
  VZ_TR_UNARY("RuntimeService", Exec)
  VZ_TR_UNARY("RuntimeService", Attach)
  VZ_TR_UNARY("RuntimeService", PortForward)
  VZ_TR_UNARY("RuntimeService", UpdateRuntimeConfig)
  VZ_TR_UNARY("RuntimeService", Status)

  VZ_TR_UNARY("RuntimeService", ContainerStats)
  VZ_TR_UNARY("RuntimeService", ListContainerStats)
  VZ_TR_UNARY("RuntimeService", PodSandboxStats)
  VZ_TR_UNARY("RuntimeService", ListPodSandboxStats)
  VZ_TR_UNARY("RuntimeService", CheckpointContainer)
  VZ_TR_UNARY("RuntimeService", ListMetricDescriptors)
  VZ_TR_UNARY("RuntimeService", ListPodSandboxMetrics)
  VZ_TR_UNARY("RuntimeService", RuntimeConfig)
  VZ_TR_UNARY("RuntimeService", UpdatePodSandboxResources)
  VZ_TR_UNARY("RuntimeService", CheckpointPod)

  VZ_TR_STREAM_LIST("RuntimeService", StreamPodSandboxes, ListPodSandbox, items, pod_sandboxes)
  VZ_TR_STREAM_LIST("RuntimeService", StreamContainers, ListContainers, containers, containers)
  VZ_TR_STREAM_LIST("RuntimeService", StreamContainerStats, ListContainerStats, stats,
                    container_stats)
  VZ_TR_STREAM_LIST("RuntimeService", StreamPodSandboxStats, ListPodSandboxStats, stats,
                    pod_sandbox_stats)
  VZ_TR_STREAM_LIST("RuntimeService", StreamPodSandboxMetrics, ListPodSandboxMetrics, pod_metrics,
                    pod_sandbox_metrics)

  grpc::Status GetContainerEvents(grpc::ServerContext* ctx, const v1::GetEventsRequest* req,
                                  grpc::ServerWriter<v1::ContainerEventResponse>* writer) override {
    // Written by hand, since the request type does not follow the method's name and the answer
    // goes on for as long as the stream is open.
    if (!s_.options_.serve_events)
      return s_.Unimplemented("RuntimeService", "GetContainerEvents", ctx, req);
    return s_.ServeEvents(ctx, req, writer);
  }

 private:
  // State owns this service, so the reference stays valid for the service's whole life.
  TestRuntime::State& s_;
};

// The image calls work on the same State, and thus under the same mutex and in the same call
// record, as the runtime calls.
class ImageServiceImpl final : public v1::ImageService::Service {
 public:
  explicit ImageServiceImpl(TestRuntime::State& s) : s_(s) {}

  VZ_TR_UNARY("ImageService", ListImages)
  VZ_TR_UNARY("ImageService", ImageStatus)
  VZ_TR_UNARY("ImageService", PullImage)
  VZ_TR_UNARY("ImageService", RemoveImage)
  VZ_TR_UNARY("ImageService", ImageFsInfo)
  VZ_TR_STREAM_LIST("ImageService", StreamImages, ListImages, images, images)

 private:
  TestRuntime::State& s_;
};

#undef VZ_TR_UNARY
#undef VZ_TR_UNIMPLEMENTED
#undef VZ_TR_STREAM_LIST

}  // namespace

// ---- TestRuntime ----

TestRuntime::TestRuntime() : TestRuntime(Options{}) {}

// Serves nothing yet. Objects, failures and delays can be set before Start, so a client finds them
// from its first call on.
TestRuntime::TestRuntime(Options options) : state_(std::make_unique<State>(std::move(options))) {}

TestRuntime::~TestRuntime() {
  // Has to come before state_ is destroyed, as running handlers still use it.
  Stop();
}

fs::path TestRuntime::socket() const {
  return state_->dir_ / "runtime.sock";
}
std::string TestRuntime::endpoint() const {
  return "unix://" + socket().string();
}
const fs::path& TestRuntime::dir() const {
  return state_->dir_;
}

Result<void> TestRuntime::Start() {
  State& s = *state_;
  // Refused while running. After Stop it may be started again, and objects, images and recorded
  // calls are all still there.
  if (s.server_) return Fail(Error("test runtime already started"));
  const std::string path = socket().string();
  // The path must fit into the socket address with its null byte, hence >=. On Linux the field has
  // 108 bytes, so 107 characters are the most.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(Errorf("test runtime socket path too long: {}", path));
  }
  // A socket file left over from an earlier run would make the bind fail. The result is ignored,
  // since normally there is no such file.
  unlink(path.c_str());
  s.runtime_service_ = std::make_unique<RuntimeServiceImpl>(s);
  s.image_service_ = std::make_unique<ImageServiceImpl>(s);
  // Still true after an earlier Stop; without the reset, event streams and delayed calls would end
  // at once.
  s.stopping_ = false;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterService(s.runtime_service_.get());
  builder.RegisterService(s.image_service_.get());
  s.server_ = builder.BuildAndStart();
  // gRPC leaves port at 0 when it could not bind the address, so both are checked. The reset makes
  // a later Start possible.
  if (!s.server_ || port == 0) {
    s.server_.reset();
    return Fail(Errorf("test runtime: cannot serve on {}", path));
  }
  return {};
}

void TestRuntime::Stop() {
  State& s = *state_;
  // Does nothing when not running, so the destructor may follow an explicit Stop.
  if (!s.server_) return;
  {
    // The lock keeps the flag from changing between a stream's check and its going to sleep, where
    // the wake-up would be lost until its next timeout.
    std::lock_guard lock(s.mu_);
    s.stopping_ = true;
  }
  s.events_cv_.notify_all();
  // Calls in progress get up to two seconds before gRPC cancels them. Event streams and delayed
  // calls notice stopping_ and normally end much sooner.
  s.server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  s.server_->Wait();
  // The server goes before the socket file, and just after Wait has returned, when no handler is
  // running any more.
  s.server_.reset();
  unlink(socket().c_str());
}

void TestRuntime::FailMethod(std::string method, grpc::StatusCode code, std::string message,
                             int times) {
  std::lock_guard lock(state_->calls_mu_);
  // Replaces an earlier failure for this method along with its remaining count. The key is the
  // bare name, such as "ListImages"; a misspelled one is not reported and simply matches no call.
  state_->faults_[std::move(method)] = State::Fault{code, std::move(message), times};
}

void TestRuntime::DelayMethod(std::string method, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->calls_mu_);
  // A delay of zero is the same as none. It applies to every call of the method until it is
  // changed or cleared.
  state_->delays_[std::move(method)] = delay;
}

void TestRuntime::ClearFaults() {
  std::lock_guard lock(state_->calls_mu_);
  // Calls that are already waiting out a delay go on to its end, but then find no failure.
  state_->faults_.clear();
  state_->delays_.clear();
}

void TestRuntime::EndEventStreams() {
  {
    std::lock_guard lock(state_->mu_);
    // Each handler still shares its stream, sends what is pending and then ends with UNAVAILABLE,
    // as if the runtime had dropped the connection.
    for (const auto& stream : state_->event_streams_) stream->ended = true;
    // Ended streams get no more events and count no more as open.
    state_->event_streams_.clear();
  }
  state_->events_cv_.notify_all();
}

bool TestRuntime::WaitForEventStreams(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu_);
  // Returns true at once if enough streams are open, and false on timeout. Events are not
  // replayed, so a test should wait here before it makes the change whose event it expects.
  return state_->events_cv_.wait_for(lock, timeout,
                                     [&] { return state_->event_streams_.size() >= count; });
}

void TestRuntime::SetCondition(const std::string& type, bool status, const std::string& reason,
                               const std::string& message) {
  std::lock_guard lock(state_->mu_);
  // No event tells clients of the change; they see it on their next Status call.
  state_->SetCondition(type, status, reason, message);
}

void TestRuntime::SetRuntimeVersion(std::string version) {
  std::lock_guard lock(state_->mu_);
  state_->runtime_version_ = std::move(version);
}

void TestRuntime::SetExecSyncAnswer(v1::ExecSyncResponse answer) {
  std::lock_guard lock(state_->mu_);
  state_->exec_sync_answer_ = std::move(answer);
}

std::vector<RecordedCall> TestRuntime::Calls() const {
  std::lock_guard lock(state_->calls_mu_);
  // A snapshot: calls that arrive later are not in it, and one still in progress is there with
  // finished unset. The request and response messages are shared, not copied.
  return state_->calls_;
}

std::vector<RecordedCall> TestRuntime::Calls(std::string_view method) const {
  std::lock_guard lock(state_->calls_mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : state_->calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

size_t TestRuntime::CallCount(std::string_view method) const {
  std::lock_guard lock(state_->calls_mu_);
  // Counts calls from the moment they arrive, including those in progress, unlike WaitForCalls.
  return std::count_if(state_->calls_.begin(), state_->calls_.end(),
                       [&](const RecordedCall& c) { return c.method == method; });
}

void TestRuntime::ClearCalls() {
  std::lock_guard lock(state_->calls_mu_);
  // Failures and delays stay in force; ClearFaults removes those.
  state_->calls_.clear();
}

bool TestRuntime::WaitForCalls(std::string_view method, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->calls_mu_);
  // Just finished calls count, so when this returns true their codes and responses can be read. On
  // timeout it returns false. The count is of all calls since the last ClearCalls, not since this
  // wait began.
  return state_->calls_cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(
               state_->calls_.begin(), state_->calls_.end(),
               [&](const RecordedCall& c) { return c.method == method && c.finished; })) >= count;
  });
}

std::string TestRuntime::AddPodSandbox(const v1::PodSandboxConfig& config,
                                       v1::PodSandboxState state) {
  std::lock_guard lock(state_->mu_);
  // Goes past gRPC: nothing is recorded, and no failure or delay applies. Open event streams do
  // get the events. The runtime handler is empty.
  return state_->PodCreate(config, "", state);
}

std::string TestRuntime::AddContainer(const std::string& pod_sandbox_id,
                                      const v1::ContainerConfig& config, v1::ContainerState state) {
  std::lock_guard lock(state_->mu_);
  // An unknown pod gives an empty ID, and no container is made.
  if (state_->FindPod(pod_sandbox_id) == nullptr) return {};
  return state_->CtrCreate(pod_sandbox_id, config, state);
}

void TestRuntime::AddImage(const v1::Image& image) {
  std::lock_guard lock(state_->mu_);
  // Added as given, without a check for duplicates. Lookups return the first match, so an earlier
  // image with the same tag hides this one.
  state_->images_.push_back(image);
}

bool TestRuntime::SetPodSandboxState(const std::string& id, v1::PodSandboxState state) {
  std::lock_guard lock(state_->mu_);
  State::Pod* pod = state_->FindPod(id);
  if (pod == nullptr) return false;
  // Worked out before the state is overwritten. Only going from ready to not ready sends an event.
  // Unlike StopPodSandbox, this leaves the pod's containers as they are.
  const bool stops = pod->state == v1::SANDBOX_READY && state == v1::SANDBOX_NOTREADY;
  pod->state = state;
  if (stops) state_->Emit(*pod, v1::CONTAINER_STOPPED_EVENT);
  return true;
}

bool TestRuntime::SetContainerState(const std::string& id, v1::ContainerState state, int exit_code,
                                    const std::string& reason, const std::string& message) {
  std::lock_guard lock(state_->mu_);
  State::Ctr* c = state_->FindCtr(id);
  if (c == nullptr) return false;
  const int64_t now = NowNanos();
  // Any state other than CREATED implies a start, so a container that goes straight from created
  // to exited gets both times, and they are equal.
  if (state != v1::CONTAINER_CREATED && c->started_at == 0) c->started_at = now;
  // Setting EXITED again keeps the first finish time, though exit code, reason and message below
  // are replaced.
  if (state == v1::CONTAINER_EXITED && c->state != v1::CONTAINER_EXITED) c->finished_at = now;
  const bool changed = c->state != state;
  c->state = state;
  c->exit_code = exit_code;
  c->reason = reason;
  c->message = message;
  // Sent after all fields are set, so that the status in the event shows the new values. A call
  // that leaves the state as it was sends nothing.
  if (changed) {
    switch (state) {
      case v1::CONTAINER_CREATED:
        state_->Emit(*c, v1::CONTAINER_CREATED_EVENT);
        break;
      case v1::CONTAINER_RUNNING:
        state_->Emit(*c, v1::CONTAINER_STARTED_EVENT);
        break;
      case v1::CONTAINER_EXITED:
        state_->Emit(*c, v1::CONTAINER_STOPPED_EVENT);
        break;
      default:
        break;  // UNKNOWN has no event
    }
  }
  return true;
}

std::optional<v1::PodSandboxStatus> TestRuntime::PodSandboxStatus(const std::string& id) const {
  std::lock_guard lock(state_->mu_);
  const State::Pod* pod = state_->FindPod(id);
  if (pod == nullptr) return std::nullopt;
  // Built by the same function as the gRPC answer, so both agree, but this query leaves no trace
  // in the recorded calls.
  return state_->ToStatus(*pod);
}

std::optional<v1::ContainerStatus> TestRuntime::ContainerStatus(const std::string& id) const {
  std::lock_guard lock(state_->mu_);
  const State::Ctr* c = state_->FindCtr(id);
  if (c == nullptr) return std::nullopt;
  return state_->ToStatus(*c);
}

std::optional<v1::PodSandboxConfig> TestRuntime::PodSandboxConfig(const std::string& id) const {
  std::lock_guard lock(state_->mu_);
  const State::Pod* pod = state_->FindPod(id);
  if (pod == nullptr) return std::nullopt;
  // The config as last sent by the client or given by the test, including an update made through
  // the annotation.
  return pod->config;
}

std::optional<v1::ContainerConfig> TestRuntime::ContainerConfig(const std::string& id) const {
  std::lock_guard lock(state_->mu_);
  const State::Ctr* c = state_->FindCtr(id);
  if (c == nullptr) return std::nullopt;
  return c->config;
}

std::vector<v1::PodSandbox> TestRuntime::PodSandboxes() const {
  std::lock_guard lock(state_->mu_);
  std::vector<v1::PodSandbox> out;
  // Creation order and contents are the same as in an unfiltered ListPodSandbox answer.
  for (const auto* p : State::InOrder(state_->pods_)) out.push_back(state_->ToItem(*p));
  return out;
}

std::vector<v1::Container> TestRuntime::Containers() const {
  std::lock_guard lock(state_->mu_);
  std::vector<v1::Container> out;
  for (const auto* c : State::InOrder(state_->ctrs_)) out.push_back(state_->ToItem(*c));
  return out;
}

std::vector<v1::Image> TestRuntime::Images() const {
  std::lock_guard lock(state_->mu_);
  // A copy, so it stays valid whatever is pulled or removed later.
  return state_->images_;
}

// ---- free helpers ----

std::shared_ptr<grpc::Channel> UnixChannel(const std::string& endpoint) {
  std::string target = endpoint;
  if (target.starts_with("unix://")) {
    target = "unix:" + target.substr(7);
  } else if (!target.starts_with("unix:")) {
    target = "unix:" + target;
  }
  grpc::ChannelArguments args;
  // Just the receiving side needs raising, as gRPC does not limit sent messages by default. The
  // channel connects on first use, so a missing server shows up in a call and not here.
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

std::string RandomHexId() {
  std::random_device rd;
  std::string id;
  // Eight values of 32 bits with eight digits each give 64 hex characters. The zero padding keeps
  // the length constant.
  for (int i = 0; i < 8; ++i) id += fmt::format("{:08x}", rd());
  return id;
}

}  // namespace vozava::testing
