// The shim's gRPC server: service registration in the fixed order, the generated-service
// overrides that route every call through callTracing, and the socket's life cycle.
//
// Threads: calls answered from the records (and those forwarded after a lookup) are served by
// gRPC's synchronous API, one of its polling threads per call. The calls the effective runtime
// answers alone, and v1's two lists, are served from one completion queue by one thread of the
// server's own (started and joined by Start): it takes each call, starts the remote call on
// the same queue and sends the answer when it comes back, never waiting in between; a list is
// answered from memory at once. One thread and one queue: with two, or with gRPC's callback
// threads (which a single callback method starts), each call bounced between threads.
#include "inbound/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "base/metrics.h"
#include "inbound/call_tracing.h"
#include "inbound/errors.h"
#include "inbound/runtime.h"
#include "inbound/runtime_dry.h"
#include "inbound/v1alpha2/adapters.h"
#include "persistence/container_events.h"
#include "runtime/v1/api.grpc.pb.h"
#include "runtime/v1alpha2/api.grpc.pb.h"
#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::inbound {

// A service whose forwarded calls are served from completion queues.
class QueuedService {
 public:
  // Asks for the first call of each of its queued methods on `queue`.
  virtual void ExpectCalls(grpc::ServerCompletionQueue* queue) = 0;

 protected:
  ~QueuedService() = default;
};

namespace {

// The generated service `Base` (v1 or v1alpha2; both take the v1 messages) with every unary
// call routed through callTracing to `api`.
#define VOZAVA_ROUTE_CRI_METHOD(M)                                                    \
  grpc::Status M(grpc::ServerContext* ctx, const runtime::v1::M##Request* req,        \
                 runtime::v1::M##Response* resp) override {                           \
    return Measured(metrics_, #M, [&] {                                               \
      return callTracing(prefix_ + #M, *req, resp,                                    \
                         [&] { return api_.M(CallContext::FromServer(ctx), *req); }); \
    });                                                                               \
  }

// Records one served call's code and latency, since `start`, in `metrics` unless it is null.
void RecordServed(metrics::Metrics* metrics, std::string_view method,
                  std::chrono::steady_clock::time_point start, const grpc::Status& status) {
  if (metrics == nullptr) return;
  metrics->RecordCall(metrics::Side::kServed, method, static_cast<Code>(status.error_code()),
                      std::chrono::steady_clock::now() - start);
}

// Runs one call and records its code and latency in `metrics`, unless it is null.
template <class Call>
grpc::Status Measured(metrics::Metrics* metrics, std::string_view method, Call&& call) {
  if (metrics == nullptr) return call();
  const auto start = std::chrono::steady_clock::now();
  grpc::Status status = call();
  RecordServed(metrics, method, start, status);
  return status;
}

// A method served from a completion queue (gRPC's async API): its names, where its calls are
// recorded, and how gRPC is asked for its next call. `WireReq` and `WireResp` are what gRPC
// reads and writes: messages, or their bytes for a raw method.
template <class WireReq, class WireResp>
struct QueuedMethod {
  using Writer = grpc::ServerAsyncResponseWriter<WireResp>;
  std::string full_name;  // "/runtime.v1.RuntimeService/Version"
  std::string_view name;  // "Version"
  metrics::Metrics* metrics;
  // The generated service's Request<Method>, with `queue` for both of its queues.
  std::function<void(grpc::ServerContext*, WireReq*, Writer*, grpc::ServerCompletionQueue* queue,
                     void* tag)>
      request;
};

// The life of one call served from a completion queue by the thread that drives the queue:
// requested, served on arrival (`Derived::Serve`, which ends in Answer; the next call of the
// method is asked for first), answered, then gone.
template <class Derived, class Method, class WireReq, class WireResp>
class QueuedUnaryCall : public QueuedOperation {
 public:
  // Asks for the next call of `method` on `queue`.
  static void Expect(const Method& method, grpc::ServerCompletionQueue* queue) {
    auto* call = new Derived(method, queue);
    method.request(&call->ctx_, &call->req_, &call->writer_, queue,
                   static_cast<QueuedOperation*>(call));
  }

  void Proceed(bool ok) final {
    // Not ok: the server is shutting down (no call came), or the answer could not be sent.
    if (!ok || answered_) {
      delete static_cast<Derived*>(this);
      return;
    }
    Expect(method_, queue_);
    static_cast<Derived*>(this)->Serve(std::chrono::steady_clock::now());
  }

 protected:
  QueuedUnaryCall(const Method& method, grpc::ServerCompletionQueue* queue)
      : method_(method), queue_(queue), writer_(&ctx_) {}
  ~QueuedUnaryCall() = default;

  // Records the call served since `start` and sends its answer.
  void Answer(std::chrono::steady_clock::time_point start, const WireResp& resp,
              const grpc::Status& status) {
    RecordServed(method_.metrics, method_.name, start, status);
    answered_ = true;
    writer_.Finish(resp, status, static_cast<QueuedOperation*>(this));
  }

  const Method& method_;
  grpc::ServerCompletionQueue* const queue_;
  grpc::ServerContext ctx_;
  WireReq req_;

 private:
  typename Method::Writer writer_;
  bool answered_ = false;
};

// A call the effective runtime answers: forwarded on arrival through the API's asynchronous
// form with the queue in its context (the remote call's answer comes back to the same thread),
// traced and measured as a synchronous call.
template <class Req, class Resp>
struct ForwardedMethod : QueuedMethod<Req, Resp> {
  // The API's asynchronous form.
  std::function<void(const CallContext&, const Req&, Done<Resp>)> forward;
};

template <class Req, class Resp>
class QueuedCall final
    : public QueuedUnaryCall<QueuedCall<Req, Resp>, ForwardedMethod<Req, Resp>, Req, Resp> {
  using Base = QueuedUnaryCall<QueuedCall<Req, Resp>, ForwardedMethod<Req, Resp>, Req, Resp>;
  friend Base;

 public:
  using Method = ForwardedMethod<Req, Resp>;
  using Writer = typename Method::Writer;

 private:
  using Base::Base;

  void Serve(std::chrono::steady_clock::time_point start) {
    this->method_.forward(CallContext::FromServer(&this->ctx_, this->queue_), this->req_,
                          [this, start](Result<Resp> result) {
                            grpc::Status status = TraceResult(this->method_.full_name, this->req_,
                                                              &resp_, std::move(result));
                            this->Answer(start, resp_, status);
                          });
  }

  Resp resp_;
};

// A glue member: the queued method M of the generated service this class derives from, routed
// to `api_`.
#define VOZAVA_QUEUED_CRI_METHOD(M)                                                   \
  using M##Call = QueuedCall<runtime::v1::M##Request, runtime::v1::M##Response>;      \
  typename M##Call::Method queued_##M##_{                                             \
      {prefix_ + #M, #M, metrics_,                                                    \
       [this](grpc::ServerContext* ctx, runtime::v1::M##Request* req,                 \
              typename M##Call::Writer* writer, grpc::ServerCompletionQueue* queue,   \
              void* tag) { this->Request##M(ctx, req, writer, queue, queue, tag); }}, \
      [this](const CallContext& ctx, const runtime::v1::M##Request& req,              \
             Done<runtime::v1::M##Response> done) { api_.M##Async(ctx, req, std::move(done)); }};
#define VOZAVA_EXPECT_CRI_METHOD(M) M##Call::Expect(queued_##M##_, queue);

// The generated service of `G` (runtime::v1 or v1alpha2's RuntimeService or ImageService)
// with the calls of a list served from completion queues.
#define VOZAVA_QUEUED_OPEN(M) typename G::template WithAsyncMethod_##M <
#define VOZAVA_QUEUED_CLOSE(M) >
template <class G>
using RuntimeService = VOZAVA_CRI_RUNTIME_PASSED_METHODS(VOZAVA_QUEUED_OPEN) typename G::Service
    VOZAVA_CRI_RUNTIME_PASSED_METHODS(VOZAVA_QUEUED_CLOSE);
template <class G>
using ImageService = VOZAVA_CRI_IMAGE_METHODS(VOZAVA_QUEUED_OPEN) typename G::Service
    VOZAVA_CRI_IMAGE_METHODS(VOZAVA_QUEUED_CLOSE);
#define VOZAVA_QUEUED_V1_OPEN(M) runtime::v1::RuntimeService::WithAsyncMethod_##M <
using RuntimeServiceV1 = VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(VOZAVA_QUEUED_V1_OPEN)
    RuntimeService<runtime::v1::RuntimeService> VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(
        VOZAVA_QUEUED_CLOSE);
#undef VOZAVA_QUEUED_OPEN
#undef VOZAVA_QUEUED_V1_OPEN
#undef VOZAVA_QUEUED_CLOSE

// A server-streaming list call of v1 routed to `streams_`: each chunk is written as it comes;
// the call's outcome is traced like a unary call's (with an empty answer).
#define VOZAVA_ROUTE_CRI_STREAM_METHOD(M)                                                     \
  grpc::Status M(grpc::ServerContext* ctx, const runtime::v1::M##Request* req,                \
                 grpc::ServerWriter<runtime::v1::M##Response>* writer) override {             \
    runtime::v1::M##Response done;                                                            \
    return Measured(metrics_, #M, [&] {                                                       \
      return callTracing(                                                                     \
          prefix_ + #M, *req, &done, [&]() -> Result<runtime::v1::M##Response> {              \
            VZ_CHECK(streams_.M(                                                              \
                CallContext::FromServer(ctx), *req,                                           \
                [writer](runtime::v1::M##Response& chunk) { return writer->Write(chunk); })); \
            return runtime::v1::M##Response{};                                                \
          });                                                                                 \
    });                                                                                       \
  }

// Sends an answer given in wire encoding (`wire`) as it is, with no message built of it, and
// traces the call's outcome as callTracing does; the answer is decoded for the trace line
// alone.
template <class Req, class Resp>
grpc::Status AnswerWire(const std::string& full_method, const Req& req, Result<WireAnswer> wire,
                        grpc::ByteBuffer* out) {
  if (!wire) return TraceOutcome(full_method, req, nullptr, wire.error());
  std::optional<Resp> traced;
  if (ServiceEntry().IsEnabled(log::Level::Trace)) {
    traced.emplace();
    (void)traced->ParseFromArray((*wire)->data(), static_cast<int>((*wire)->size()));
  }
  // The slice holds a reference to the answer, which other calls may be sending too; gRPC
  // drops it once the answer is sent. An empty answer needs no bytes (and may have none).
  if ((*wire)->empty()) {
    grpc::Slice nothing;
    grpc::ByteBuffer empty(&nothing, 1);
    out->Swap(&empty);
    return TraceOutcome(full_method, req, traced ? &*traced : nullptr, std::nullopt);
  }
  auto* held = new WireAnswer(std::move(*wire));
  grpc::Slice slice(
      const_cast<char*>((*held)->data()), (*held)->size(),
      [](void* owned) { delete static_cast<WireAnswer*>(owned); }, held);
  grpc::ByteBuffer answer(&slice, 1);
  out->Swap(&answer);
  return TraceOutcome(full_method, req, traced ? &*traced : nullptr, std::nullopt);
}

// A call served as a raw method whose handler gives its answer in wire encoding, at once (a
// list from vozava's memory) or when the effective runtime's answer has come: the request is
// decoded here, and the answer sent as AnswerWire sends it.
template <class Req>
struct WireMethod : QueuedMethod<grpc::ByteBuffer, grpc::ByteBuffer> {
  std::function<void(const CallContext&, const Req&, Done<WireAnswer>)> answer;
};

template <class Req, class Resp>
class QueuedWireCall final : public QueuedUnaryCall<QueuedWireCall<Req, Resp>, WireMethod<Req>,
                                                    grpc::ByteBuffer, grpc::ByteBuffer> {
  using Base = QueuedUnaryCall<QueuedWireCall<Req, Resp>, WireMethod<Req>, grpc::ByteBuffer,
                               grpc::ByteBuffer>;
  friend Base;

 public:
  using Method = WireMethod<Req>;
  using Writer = typename Method::Writer;

 private:
  using Base::Base;

  void Serve(std::chrono::steady_clock::time_point start) {
    if (grpc::Status decoded = grpc::SerializationTraits<Req>::Deserialize(&this->req_, &request_);
        !decoded.ok()) {
      this->Answer(start, grpc::ByteBuffer(), decoded);
      return;
    }
    this->method_.answer(CallContext::FromServer(&this->ctx_, this->queue_), request_,
                         [this, start](Result<WireAnswer> wire) {
                           grpc::ByteBuffer answer;
                           const grpc::Status status = AnswerWire<Req, Resp>(
                               this->method_.full_name, request_, std::move(wire), &answer);
                           this->Answer(start, answer, status);
                         });
  }

  Req request_;
};

// A glue member: the raw queued call M of the generated service this class derives from,
// answered by the statement that follows, which has the call's `ctx`, `req` and `done`.
#define VOZAVA_QUEUED_WIRE_METHOD(M, ...)                                                 \
  using M##Call = QueuedWireCall<runtime::v1::M##Request, runtime::v1::M##Response>;      \
  M##Call::Method queued_##M##_{                                                          \
      {prefix_ + #M, #M, metrics_,                                                        \
       [this](grpc::ServerContext* ctx, grpc::ByteBuffer* req, M##Call::Writer* writer,   \
              grpc::ServerCompletionQueue* queue,                                         \
              void* tag) { this->Request##M(ctx, req, writer, queue, queue, tag); }},     \
      [this]([[maybe_unused]] const CallContext& ctx, const runtime::v1::M##Request& req, \
             Done<WireAnswer>&& done) { __VA_ARGS__; }};

template <class Base>
class RuntimeGlue : public Base, public QueuedService {
 protected:
  std::string prefix_;
  RuntimeApi& api_;
  metrics::Metrics* const metrics_;

 public:
  RuntimeGlue(std::string service_name, RuntimeApi& api, metrics::Metrics* metrics)
      : prefix_("/" + std::move(service_name) + "/"), api_(api), metrics_(metrics) {}
  VOZAVA_CRI_RUNTIME_SYNC_METHODS(VOZAVA_ROUTE_CRI_METHOD)
  void ExpectCalls(grpc::ServerCompletionQueue* queue) override {
    VOZAVA_CRI_RUNTIME_PASSED_METHODS(VOZAVA_EXPECT_CRI_METHOD)
  }

 private:
  VOZAVA_CRI_RUNTIME_PASSED_METHODS(VOZAVA_QUEUED_CRI_METHOD)
};

// v1alpha2 serves ListContainerStats as a queued call of its messages.
using RuntimeServiceV1alpha2 =
    runtime::v1alpha2::RuntimeService::WithAsyncMethod_ListContainerStats<
        RuntimeService<runtime::v1alpha2::RuntimeService>>;

class RuntimeGlueV1alpha2 final : public RuntimeGlue<RuntimeServiceV1alpha2> {
 public:
  using RuntimeGlue::RuntimeGlue;
  void ExpectCalls(grpc::ServerCompletionQueue* queue) override {
    RuntimeGlue::ExpectCalls(queue);
    VOZAVA_EXPECT_CRI_METHOD(ListContainerStats)
  }

 private:
  VOZAVA_QUEUED_CRI_METHOD(ListContainerStats)
};

// How often a GetContainerEvents stream without events looks whether its caller has gone.
constexpr auto kEventsCallerCheck = std::chrono::milliseconds(200);

// The v1 service: besides the queued calls, the lists of pod sandboxes and containers, and
// the containers' stats, are queued raw methods, answered in wire encoding.
using RuntimeServiceV1Lists = runtime::v1::RuntimeService::WithRawMethod_ListContainerStats<
    runtime::v1::RuntimeService::WithRawMethod_ListPodSandbox<
        runtime::v1::RuntimeService::WithRawMethod_ListContainers<RuntimeServiceV1>>>;

// v1 has calls that v1alpha2 never had.
class RuntimeGlueV1 final : public RuntimeGlue<RuntimeServiceV1Lists> {
 public:
  RuntimeGlueV1(std::string service_name, RuntimeApi& api, RuntimeStreamApi& streams,
                RuntimeServiceServer& lists, persistence::ContainerEventHub* events,
                metrics::Metrics* metrics)
      : RuntimeGlue(std::move(service_name), api, metrics),
        streams_(streams),
        lists_(lists),
        events_(events) {}
  VOZAVA_CRI_RUNTIME_V1_SYNC_METHODS(VOZAVA_ROUTE_CRI_METHOD)
  // kubelet relists both lists every second: the records' cached encodings go out as they are,
  // with no answer message built and encoded again.
  void ExpectCalls(grpc::ServerCompletionQueue* queue) override {
    RuntimeGlue::ExpectCalls(queue);
    VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(VOZAVA_EXPECT_CRI_METHOD)
    VOZAVA_EXPECT_CRI_METHOD(ListContainers)
    VOZAVA_EXPECT_CRI_METHOD(ListPodSandbox)
    VOZAVA_EXPECT_CRI_METHOD(ListContainerStats)
  }
  VOZAVA_CRI_RUNTIME_STREAM_METHODS(VOZAVA_ROUTE_CRI_STREAM_METHOD)

  // The events of vozava's records, from the moment the stream is open, until the caller leaves
  // (CANCELLED), falls too far behind (RESOURCE_EXHAUSTED) or the server stops (UNAVAILABLE).
  // The stream's initial metadata goes out once it is subscribed.
  grpc::Status GetContainerEvents(
      grpc::ServerContext* ctx, const runtime::v1::GetEventsRequest*,
      grpc::ServerWriter<runtime::v1::ContainerEventResponse>* writer) override {
    if (events_ == nullptr) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "container events are not served");
    }
    auto subscription = events_->Subscribe();
    writer->SendInitialMetadata();
    log::Entry entry = ServiceEntry();
    entry.Debug("container events subscribed");
    runtime::v1::ContainerEventResponse event;
    using Read = persistence::ContainerEventHub::Read;
    while (!ctx->IsCancelled()) {
      switch (subscription->Next(&event, kEventsCallerCheck)) {
        case Read::kEvent:
          if (!writer->Write(event)) return grpc::Status::CANCELLED;
          entry.WithField("id", event.container_id())
              .WithField("type", runtime::v1::ContainerEventType_Name(event.container_event_type()))
              .Trace("container event sent");
          break;
        case Read::kTimeout:
          break;
        case Read::kDropped:
          entry.Warn("container events subscriber fell behind and was dropped");
          return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "container events: subscriber fell behind and was dropped");
        case Read::kClosed:
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "container events: server stopping");
      }
    }
    return grpc::Status::CANCELLED;
  }

 private:
  RuntimeStreamApi& streams_;
  RuntimeServiceServer& lists_;
  persistence::ContainerEventHub* events_;
  VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(VOZAVA_QUEUED_CRI_METHOD)
  // The lists answer from memory at once; the stats when the effective runtime has answered.
  VOZAVA_QUEUED_WIRE_METHOD(ListContainers, done(lists_.ListContainersWire(req)))
  VOZAVA_QUEUED_WIRE_METHOD(ListPodSandbox, done(lists_.ListPodSandboxWire(req)))
  VOZAVA_QUEUED_WIRE_METHOD(ListContainerStats,
                            lists_.ListContainerStatsWire(ctx, req, std::move(done)))
};

template <class Base>
class ImageGlue : public Base, public QueuedService {
 protected:
  std::string prefix_;
  ImageApi& api_;
  metrics::Metrics* const metrics_;

 public:
  ImageGlue(std::string service_name, ImageApi& api, metrics::Metrics* metrics)
      : prefix_("/" + std::move(service_name) + "/"), api_(api), metrics_(metrics) {}
  void ExpectCalls(grpc::ServerCompletionQueue* queue) override {
    VOZAVA_CRI_IMAGE_METHODS(VOZAVA_EXPECT_CRI_METHOD)
  }

 private:
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_QUEUED_CRI_METHOD)
};

// v1's image service has the streaming list.
class ImageGlueV1 final : public ImageGlue<ImageService<runtime::v1::ImageService>> {
 public:
  ImageGlueV1(std::string service_name, ImageApi& api, ImageStreamApi& streams,
              metrics::Metrics* metrics)
      : ImageGlue(std::move(service_name), api, metrics), streams_(streams) {}
  VOZAVA_CRI_IMAGE_STREAM_METHODS(VOZAVA_ROUTE_CRI_STREAM_METHOD)

 private:
  ImageStreamApi& streams_;
};

#undef VOZAVA_ROUTE_CRI_METHOD
#undef VOZAVA_QUEUED_CRI_METHOD
#undef VOZAVA_QUEUED_WIRE_METHOD
#undef VOZAVA_EXPECT_CRI_METHOD
#undef VOZAVA_ROUTE_CRI_STREAM_METHOD

// Idle polling threads the server keeps (gRPC's default is 2).
constexpr int kMaxPollers = 8;

}  // namespace

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    if (server_) server_->Shutdown();
  }
  if (queue_thread_.joinable()) stopQueue();
}

std::unique_ptr<Server> Server::NewServer(RuntimeApi& runtime, ImageApi& image,
                                          RuntimeServiceConf conf, persistence::Store* store,
                                          persistence::MountManager* mounter, bool dry,
                                          std::string version, StreamSources streams,
                                          metrics::Metrics* metrics) {
  // gRPC's mutexes check every lock order for cycles in builds of the library with
  // assertions; that costs more than the calls themselves and never fires in release code.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  std::unique_ptr<Server> s(new Server());
  conf.metrics = metrics;
  auto real_runtime = std::make_unique<RuntimeServiceServer>(
      runtime, conf, store, mounter, std::move(version), streams.events, streams.runtime);
  // The streaming lists and the lists in wire encoding only read: the dry-run wrapper has
  // nothing to refuse there.
  RuntimeStreamApi& streams_server = *real_runtime;
  RuntimeServiceServer& lists = *real_runtime;
  s->real_runtime_ = std::move(real_runtime);
  if (dry) {
    ServiceEntry().Warn("loaded dried RuntimeServiceServer");
    s->runtime_ = std::make_unique<RuntimeServiceServerDry>(*s->real_runtime_);
  }
  RuntimeApi& in_use = s->runtime_ ? *s->runtime_ : *s->real_runtime_;
  auto image_server = std::make_unique<ImageServiceServer>(image, streams.image);
  ImageServiceServer& images = *image_server;
  s->image_ = std::move(image_server);
  s->old_runtime_ = std::make_unique<oldRuntimeServer>(in_use);
  s->old_image_ = std::make_unique<oldImageServer>(*s->image_);
  s->store_ = store;

  auto runtime_v1 = std::make_unique<RuntimeGlueV1>("runtime.v1.RuntimeService", in_use,
                                                    streams_server, lists, streams.events, metrics);
  auto image_v1 =
      std::make_unique<ImageGlueV1>("runtime.v1.ImageService", *s->image_, images, metrics);
  auto runtime_v1alpha2 = std::make_unique<RuntimeGlueV1alpha2>("runtime.v1alpha2.RuntimeService",
                                                                *s->old_runtime_, metrics);
  auto image_v1alpha2 = std::make_unique<ImageGlue<ImageService<runtime::v1alpha2::ImageService>>>(
      "runtime.v1alpha2.ImageService", *s->old_image_, metrics);
  s->queued_ = {runtime_v1.get(), image_v1.get(), runtime_v1alpha2.get(), image_v1alpha2.get()};
  s->services_.push_back(std::move(runtime_v1));
  s->services_.push_back(std::move(image_v1));
  s->services_.push_back(std::move(runtime_v1alpha2));
  s->services_.push_back(std::move(image_v1alpha2));
  return s;
}

// Clears the way for a socket at `address`: nothing there, or a stale socket (no one accepts
// on it), which is removed. Any other file, and a socket another process serves, is refused.
static Result<void> ClearSocketPath(const std::string& address) {
  struct stat st {};
  if (lstat(address.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(
        Error::Wrap("Could not clean up stale socket", Error::FromErrno(errno, "stat " + address)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Fail(Error::Wrap("Could not clean up stale socket",
                            Errorf("{} exists and is not a socket", address)));
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  address.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(Error::Wrap("Could not clean up stale socket", Error::FromErrno(errno, "socket")));
  }
  const int connected = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  const int err = errno;
  close(fd);
  if (connected == 0) {
    return Fail(Error::Wrap("Could not clean up stale socket",
                            Errorf("{} is served by another process", address)));
  }
  if (err != ECONNREFUSED) {
    return Fail(Error::Wrap("Could not clean up stale socket",
                            Error::FromErrno(err, "dial unix " + address)));
  }
  if (unlink(address.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("Could not clean up stale socket",
                            Error::FromErrno(errno, "remove " + address)));
  }
  return {};
}

Result<UniqueFd> LockSocketAddress(const std::string& address) {
  const std::string path = address + ".lock";
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return Fail(
        Error::Wrap("Could not create listen socket", Error::FromErrno(errno, "open " + path)));
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(
          Error::Wrap("Could not create listen socket",
                      Errorf("{} is served by another process (it holds {})", address, path)));
    }
    return Fail(
        Error::Wrap("Could not create listen socket", Error::FromErrno(errno, "lock " + path)));
  }
  return fd;
}

UniqueFd Server::InheritedListener(const std::string& address) {
  const int n = sd_listen_fds(/*unset_environment=*/1);
  UniqueFd found;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + std::max(n, 0); ++fd) {
    if (!found.valid() && sd_is_socket_unix(fd, SOCK_STREAM, 1, address.c_str(), 0) > 0) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      found.reset(fd);
    } else {
      close(fd);
    }
  }
  if (n > 0 && !found.valid()) {
    ServiceEntry()
        .WithField("socket", address)
        .Warn("no socket handed over by systemd listens at the address, binding it instead");
  }
  return found;
}

Result<void> Server::serveInherited(UniqueFd listener) {
  real_runtime_->WarmListAnswers();
  grpc::ServerBuilder builder;
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
  for (auto& svc : services_) builder.RegisterService(svc.get());
  queue_ = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    stopQueue();
    return Fail(Error::Wrap("Could not create listen socket", Error("unable to serve")));
  }
  startQueue();
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  grpc::Server* serving = server.get();
  {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
    accept_wake_ = wake.get();
    if (stopped_) server_->Shutdown(std::chrono::system_clock::now());
  }
  // The acceptor: each connection taken from the socket is handed to gRPC, until a stop; the
  // connections not yet taken then wait for the next vozava.
  std::thread acceptor([serving, fd = listener.get(), wake = wake.get()] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn >= 0) grpc::AddInsecureChannelFromFd(serving, conn);
    }
  });
  serving->Wait();
  {
    std::lock_guard lock(mu_);
    accept_wake_ = -1;
  }
  const uint64_t one = 1;
  (void)!write(wake.get(), &one, sizeof one);
  acceptor.join();
  stopQueue();
  return {};
}

Result<void> Server::Start(const std::string& address, UniqueFd held_lock) {
  constexpr size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;
  if (address.size() > kMaxPath) {
    return Fail(Error::Wrap("Could not create listen socket",
                            Errorf("socket path {} is {} bytes long; the limit is {}", address,
                                   address.size(), kMaxPath)));
  }
  address_lock_ = held_lock.valid() ? std::move(held_lock) : VZ_TRY(LockSocketAddress(address));
  // Handed over by systemd (vozava.socket): the socket outlives this process, and calls made
  // while no vozava runs wait in its backlog.
  if (UniqueFd inherited = InheritedListener(address); inherited.valid()) {
    return serveInherited(std::move(inherited));
  }
  VZ_CHECK(ClearSocketPath(address));

  // gRPC creates the socket file itself, with the process's (cleared) file-creation mask. It
  // listens in a private directory (0700) beside the address first; the file gets mode 0660
  // before it is renamed onto the address, so nobody but owner and group can ever connect.
  const size_t slash = address.rfind('/');
  std::string staging_dir =
      (slash == std::string::npos ? std::string(".") : address.substr(0, slash)) + "/.vXXXXXX";
  const std::string staging_probe = staging_dir + "/s";
  if (staging_probe.size() > kMaxPath) {
    return Fail(
        Error::Wrap("Could not create listen socket",
                    Errorf("socket path {}: its staging name {} is {} bytes long; the limit is {}",
                           address, staging_probe, staging_probe.size(), kMaxPath)));
  }
  if (mkdtemp(staging_dir.data()) == nullptr) {
    return Fail(Error::Wrap("Could not create listen socket",
                            Error::FromErrno(errno, "mkdir " + staging_dir)));
  }
  const std::string staging = staging_dir + "/s";
  struct StagingCleanup {
    const std::string& dir;
    const std::string& sock;
    ~StagingCleanup() {
      unlink(sock.c_str());
      rmdir(dir.c_str());
    }
  } cleanup{staging_dir, staging};
  // kubelet relists at once after a restart: its first lists find their answers ready.
  real_runtime_->WarmListAnswers();
  grpc::ServerBuilder builder;
  // The sync server serves each call on a polling thread and creates threads while all are
  // busy. Its calls block (on the store, on lookups in the effective runtime), so under
  // concurrent calls gRPC's default of two idle pollers means a thread created and destroyed
  // per call; keep a few more.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
  int bound_port = 0;
  builder.AddListeningPort(kubeutil::UnixTarget(staging), grpc::InsecureServerCredentials(),
                           &bound_port);
  for (auto& svc : services_) builder.RegisterService(svc.get());
  queue_ = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    if (server) server->Shutdown();
    stopQueue();
    return Fail(Error::Wrap("Could not create listen socket",
                            Errorf("listen unix {}: unable to bind", staging)));
  }
  startQueue();
  if (chmod(staging.c_str(), 0660) != 0 || rename(staging.c_str(), address.c_str()) != 0) {
    Error cause = Error::FromErrno(errno, "listen unix " + address);
    server->Shutdown();
    stopQueue();
    return Fail(Error::Wrap("Could not create listen socket", cause));
  }
  rmdir(staging_dir.c_str());
  grpc::Server* serving = server.get();
  {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
    sock_ = address;
    // Stopped while it was being built: it ends at once.
    if (stopped_) server_->Shutdown(std::chrono::system_clock::now());
  }

  serving->Wait();
  if (auto stopped = Stop(); !stopped) ServiceEntry().Error(stopped.error().text());
  stopQueue();
  return {};
}

void Server::startQueue() {
  for (QueuedService* service : queued_) service->ExpectCalls(queue_.get());
  queue_thread_ = std::thread([queue = queue_.get()] {
    void* tag = nullptr;
    bool ok = false;
    while (queue->Next(&tag, &ok)) static_cast<QueuedOperation*>(tag)->Proceed(ok);
  });
}

void Server::stopQueue() {
  if (!queue_) return;
  real_runtime_->WaitForBlockingCalls();
  queue_->Shutdown();
  if (queue_thread_.joinable()) {
    queue_thread_.join();
    return;
  }
  // Never driven: nothing was asked of it.
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) {
  }
}

Result<void> Server::Stop() {
  return Drain(std::chrono::nanoseconds::zero());
}

Result<void> Server::Drain(std::chrono::nanoseconds grace) {
  std::string sock;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // No more connections are taken from an inherited socket: they wait for the next vozava.
    if (accept_wake_ >= 0) {
      const uint64_t one = 1;
      (void)!write(accept_wake_, &one, sizeof one);
    }
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
    }
    sock = sock_;
  }
  if (!sock.empty() && unlink(sock.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + sock));
  }
  return {};
}

}  // namespace vozava::inbound
