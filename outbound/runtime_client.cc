// gRPC implementations of the effective runtime's clients.
#include "outbound/runtime_client.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "base/metrics.h"
#include "base/rpc_status.h"
#include "runtime/v1/api.grpc.pb.h"

namespace vozava::outbound {
namespace {

std::unique_ptr<grpc::ClientContext> NewClientContext(const CallContext& ctx) {
  std::unique_ptr<grpc::ClientContext> cc;
  if (ctx.parent != nullptr) {
    // Carries the deadline of kubelet's request and cancels when kubelet cancels.
    cc = grpc::ClientContext::FromServerContext(*ctx.parent);
  } else {
    cc = std::make_unique<grpc::ClientContext>();
  }
  if (ctx.deadline) cc->set_deadline(*ctx.deadline);
  return cc;
}

// A call with a kubelet call as its parent is forwarded; any other is vozava's own.
metrics::Side SideOf(const CallContext& ctx) {
  return ctx.parent != nullptr ? metrics::Side::kForwarded : metrics::Side::kOwn;
}

// The outcome of a finished call, recorded in `metrics` unless it is null: its answer, or its
// status as the error.
template <class Resp>
Result<Resp> Outcome(metrics::Metrics* metrics, metrics::Side side, std::string_view method,
                     std::chrono::steady_clock::time_point start, const grpc::Status& st,
                     Resp resp) {
  if (metrics != nullptr) {
    metrics->RecordCall(side, method, static_cast<Code>(st.error_code()),
                        std::chrono::steady_clock::now() - start);
  }
  if (!st.ok()) return Fail(StatusError(static_cast<Code>(st.error_code()), st.error_message()));
  return Result<Resp>(std::move(resp));
}

template <class Resp, class Call>
Result<Resp> Invoke(const CallContext& ctx, metrics::Metrics* metrics, std::string_view method,
                    Call&& call) {
  auto cc = NewClientContext(ctx);
  Resp resp;
  const auto start = std::chrono::steady_clock::now();
  const grpc::Status st = call(cc.get(), &resp);
  return Outcome(metrics, SideOf(ctx), method, start, st, std::move(resp));
}

// One asynchronous call in flight: what the stub's call uses until its answer, which ends it.
template <class Resp>
struct PendingCall final : QueuedOperation {
  std::unique_ptr<grpc::ClientContext> cc;
  Resp resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;  // a queued call's
  metrics::Metrics* metrics;
  std::string_view method;
  metrics::Side side;
  std::chrono::steady_clock::time_point start;
  Done<Resp> done;

  // The queued call's answer has come (a unary call's Finish always completes with ok).
  void Proceed(bool) override { Answered(status); }

  // Records the call, then gives its outcome to `done` after the call's own state is gone
  // (its client context is a child of the server call that `done` may end). `st` may be the
  // call's own `status`: it is not read once the state is gone.
  void Answered(const grpc::Status& st) {
    std::unique_ptr<PendingCall> owned(this);
    Done<Resp> finish = std::move(done);
    Result<Resp> outcome = Outcome(metrics, side, method, start, st, std::move(resp));
    owned.reset();
    finish(std::move(outcome));
  }
};

// Starts one call without blocking: on the context's queue when it has one (`prepare(client
// context, queue)` gives the call's reader), else with the stub's callback API (`start(client
// context, response, callback)`).
template <class Resp, class Prepare, class Start>
void InvokeAsync(const CallContext& ctx, metrics::Metrics* metrics, std::string_view method,
                 Done<Resp> done, Prepare&& prepare, Start&& start) {
  auto* call = new PendingCall<Resp>();
  call->cc = NewClientContext(ctx);
  call->metrics = metrics;
  call->method = method;
  call->side = SideOf(ctx);
  call->start = std::chrono::steady_clock::now();
  call->done = std::move(done);
  if (ctx.queue != nullptr) {
    call->reader = prepare(call->cc.get(), ctx.queue);
    call->reader->StartCall();
    call->reader->Finish(&call->resp, &call->status, static_cast<QueuedOperation*>(call));
    return;
  }
  start(call->cc.get(), &call->resp, [call](const grpc::Status& st) { call->Answered(st); });
}

#define VOZAVA_DEFINE_CLIENT_METHOD(M)                                                           \
  Result<runtime::v1::M##Response> M(const CallContext& ctx, const runtime::v1::M##Request& req) \
      override {                                                                                 \
    return Invoke<runtime::v1::M##Response>(                                                     \
        ctx, metrics_, #M, [&](grpc::ClientContext* cc, runtime::v1::M##Response* resp) {        \
          return stub_->M(cc, req, resp);                                                        \
        });                                                                                      \
  }

#define VOZAVA_DEFINE_CLIENT_ASYNC_METHOD(M)                                \
  void M##Async(const CallContext& ctx, const runtime::v1::M##Request& req, \
                Done<runtime::v1::M##Response> done) override {             \
    InvokeAsync<runtime::v1::M##Response>(                                  \
        ctx, metrics_, #M, std::move(done),                                 \
        [&](grpc::ClientContext* cc, grpc::CompletionQueue* queue) {        \
          return stub_->PrepareAsync##M(cc, req, queue);                    \
        },                                                                  \
        [&](grpc::ClientContext* cc, runtime::v1::M##Response* resp,        \
            std::function<void(grpc::Status)> callback) {                   \
          stub_->async()->M(cc, &req, resp, std::move(callback));           \
        });                                                                 \
  }

// The bytes of a received message.
std::string BytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

class GrpcRuntimeClient final : public RuntimeApi {
 public:
  GrpcRuntimeClient(std::shared_ptr<grpc::Channel> ch, metrics::Metrics* metrics)
      : stub_(runtime::v1::RuntimeService::NewStub(ch)), raw_(std::move(ch)), metrics_(metrics) {}
  VOZAVA_CRI_RUNTIME_METHODS(VOZAVA_DEFINE_CLIENT_METHOD)
  VOZAVA_CRI_RUNTIME_V1_METHODS(VOZAVA_DEFINE_CLIENT_METHOD)
  VOZAVA_CRI_RUNTIME_ASYNC_METHODS(VOZAVA_DEFINE_CLIENT_ASYNC_METHOD)
  VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(VOZAVA_DEFINE_CLIENT_ASYNC_METHOD)

  void ListContainerStatsWireAsync(const CallContext& ctx,
                                   const runtime::v1::ListContainerStatsRequest& req,
                                   Done<std::string> done) override {
    grpc::ByteBuffer request;
    bool own = false;
    if (grpc::Status encoded =
            grpc::SerializationTraits<runtime::v1::ListContainerStatsRequest>::Serialize(
                req, &request, &own);
        !encoded.ok()) {
      return done(
          Fail(StatusError(static_cast<Code>(encoded.error_code()), encoded.error_message())));
    }
    InvokeAsync<grpc::ByteBuffer>(
        ctx, metrics_, "ListContainerStats",
        [done = std::move(done)](Result<grpc::ByteBuffer> answer) {
          if (!answer) return done(Fail(answer.error()));
          done(BytesOf(*answer));
        },
        // Either way the call takes its own reference to the request's bytes before it returns.
        [&](grpc::ClientContext* cc, grpc::CompletionQueue* queue) {
          return raw_.PrepareUnaryCall(cc, kListContainerStats, request, queue);
        },
        [&](grpc::ClientContext* cc, grpc::ByteBuffer* resp,
            std::function<void(grpc::Status)> callback) {
          raw_.UnaryCall(cc, kListContainerStats, grpc::StubOptions(), &request, resp,
                         std::move(callback));
        });
  }

 private:
  static constexpr const char* kListContainerStats =
      "/runtime.v1.RuntimeService/ListContainerStats";

  std::unique_ptr<runtime::v1::RuntimeService::Stub> stub_;
  grpc::GenericStub raw_;            // the calls whose answers are handed on as bytes
  metrics::Metrics* const metrics_;  // null: not recorded
};

class GrpcImageClient final : public ImageApi {
 public:
  GrpcImageClient(std::shared_ptr<grpc::Channel> ch, metrics::Metrics* metrics)
      : stub_(runtime::v1::ImageService::NewStub(std::move(ch))), metrics_(metrics) {}
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_DEFINE_CLIENT_METHOD)
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_DEFINE_CLIENT_ASYNC_METHOD)

 private:
  std::unique_ptr<runtime::v1::ImageService::Stub> stub_;
  metrics::Metrics* const metrics_;  // null: not recorded
};

#undef VOZAVA_DEFINE_CLIENT_METHOD
#undef VOZAVA_DEFINE_CLIENT_ASYNC_METHOD

template <class Resp, class Open>
Result<void> ReadChunks(const CallContext& ctx, Open&& open, const ChunkSink<Resp>& send) {
  auto cc = NewClientContext(ctx);
  auto reader = open(cc.get());
  Resp chunk;
  while (reader->Read(&chunk)) {
    if (!send(chunk)) {
      cc->TryCancel();
      (void)reader->Finish();
      return {};
    }
    chunk.Clear();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Fail(StatusError(static_cast<Code>(st.error_code()), st.error_message()));
  return {};
}

#define VOZAVA_DEFINE_STREAM_CLIENT_METHOD(M)                                   \
  Result<void> M(const CallContext& ctx, const runtime::v1::M##Request& req,    \
                 const ChunkSink<runtime::v1::M##Response>& send) override {    \
    return ReadChunks<runtime::v1::M##Response>(                                \
        ctx, [&](grpc::ClientContext* cc) { return stub_->M(cc, req); }, send); \
  }

class GrpcRuntimeStreamClient final : public RuntimeStreamApi {
 public:
  explicit GrpcRuntimeStreamClient(std::shared_ptr<grpc::Channel> ch)
      : stub_(runtime::v1::RuntimeService::NewStub(std::move(ch))) {}
  VOZAVA_CRI_RUNTIME_STREAM_METHODS(VOZAVA_DEFINE_STREAM_CLIENT_METHOD)

 private:
  std::unique_ptr<runtime::v1::RuntimeService::Stub> stub_;
};

class GrpcImageStreamClient final : public ImageStreamApi {
 public:
  explicit GrpcImageStreamClient(std::shared_ptr<grpc::Channel> ch)
      : stub_(runtime::v1::ImageService::NewStub(std::move(ch))) {}
  VOZAVA_CRI_IMAGE_STREAM_METHODS(VOZAVA_DEFINE_STREAM_CLIENT_METHOD)

 private:
  std::unique_ptr<runtime::v1::ImageService::Stub> stub_;
};

#undef VOZAVA_DEFINE_STREAM_CLIENT_METHOD

}  // namespace

std::unique_ptr<RuntimeApi> NewGrpcRuntimeClient(std::shared_ptr<grpc::Channel> channel,
                                                 metrics::Metrics* metrics) {
  return std::make_unique<GrpcRuntimeClient>(std::move(channel), metrics);
}

std::unique_ptr<ImageApi> NewGrpcImageClient(std::shared_ptr<grpc::Channel> channel,
                                             metrics::Metrics* metrics) {
  return std::make_unique<GrpcImageClient>(std::move(channel), metrics);
}

std::unique_ptr<RuntimeStreamApi> NewGrpcRuntimeStreamClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<GrpcRuntimeStreamClient>(std::move(channel));
}

std::unique_ptr<ImageStreamApi> NewGrpcImageStreamClient(std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<GrpcImageStreamClient>(std::move(channel));
}

}  // namespace vozava::outbound
