// The least a gRPC relay can do for a forwarded call, as a floor for the forwarding benchmark:
// Version and ImageStatus are taken from one completion queue by one thread, forwarded on the
// same queue with the caller's deadline, and answered when the runtime's answer comes back. No
// records, tracing, metrics or logging: what is left is gRPC's own cost of the extra hop.
//
// Usage: bare_relay <socket to serve> <runtime endpoint>. Serves until it is killed; prints
// "serving" once its socket is bound.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "runtime/v1/api.grpc.pb.h"
#include "test/support/test_runtime.h"

namespace {

// A step of a call in flight: the queue's tags point at these.
class Step {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Step() = default;
};

template <class Req, class Resp>
struct Method {
  using Writer = grpc::ServerAsyncResponseWriter<Resp>;
  // Asks the server for the next call of the method.
  std::function<void(grpc::ServerContext*, Req*, Writer*, void* tag)> request;
  // Starts the same call on the runtime.
  std::function<std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>>(grpc::ClientContext*,
                                                                       const Req&)>
      forward;
};

// One call: asked for, forwarded on arrival, answered with the runtime's answer, then gone.
template <class Req, class Resp>
class Call final : public Step {
 public:
  static void Expect(const Method<Req, Resp>& method) {
    auto* call = new Call(method);
    method.request(&call->server_ctx_, &call->req_, &call->writer_, static_cast<Step*>(call));
  }

  void Proceed(bool ok) override {
    switch (state_) {
      case State::kAsked:
        if (!ok) break;  // the server is shutting down
        Expect(method_);
        if (server_ctx_.deadline() != std::chrono::system_clock::time_point::max()) {
          client_ctx_.set_deadline(server_ctx_.deadline());
        }
        state_ = State::kForwarded;
        reader_ = method_.forward(&client_ctx_, req_);
        reader_->StartCall();
        reader_->Finish(&resp_, &status_, static_cast<Step*>(this));
        return;
      case State::kForwarded:
        state_ = State::kAnswered;
        writer_.Finish(resp_, status_, static_cast<Step*>(this));
        return;
      case State::kAnswered:
        break;
    }
    delete this;
  }

 private:
  explicit Call(const Method<Req, Resp>& method) : method_(method), writer_(&server_ctx_) {}
  ~Call() = default;

  enum class State { kAsked, kForwarded, kAnswered };
  const Method<Req, Resp>& method_;
  State state_ = State::kAsked;
  grpc::ServerContext server_ctx_;
  Req req_;
  typename Method<Req, Resp>::Writer writer_;
  grpc::ClientContext client_ctx_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader_;
  Resp resp_;
  grpc::Status status_;
};

int Serve(const std::string& socket, const std::string& runtime_endpoint) {
  namespace v1 = runtime::v1;
  v1::RuntimeService::AsyncService runtime_service;
  v1::ImageService::AsyncService image_service;
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(&runtime_service);
  builder.RegisterService(&image_service);
  std::unique_ptr<grpc::ServerCompletionQueue> queue = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "bare_relay: cannot serve %s\n", socket.c_str());
    return 1;
  }
  auto channel = vozava::testing::UnixChannel(runtime_endpoint);
  auto runtime = v1::RuntimeService::NewStub(channel);
  auto image = v1::ImageService::NewStub(channel);
  grpc::ServerCompletionQueue* q = queue.get();

  const Method<v1::VersionRequest, v1::VersionResponse> version{
      [&](auto* ctx, auto* req, auto* writer, void* tag) {
        runtime_service.RequestVersion(ctx, req, writer, q, q, tag);
      },
      [&](grpc::ClientContext* ctx, const v1::VersionRequest& req) {
        return runtime->PrepareAsyncVersion(ctx, req, q);
      }};
  const Method<v1::ImageStatusRequest, v1::ImageStatusResponse> image_status{
      [&](auto* ctx, auto* req, auto* writer, void* tag) {
        image_service.RequestImageStatus(ctx, req, writer, q, q, tag);
      },
      [&](grpc::ClientContext* ctx, const v1::ImageStatusRequest& req) {
        return image->PrepareAsyncImageStatus(ctx, req, q);
      }};
  Call<v1::VersionRequest, v1::VersionResponse>::Expect(version);
  Call<v1::ImageStatusRequest, v1::ImageStatusResponse>::Expect(image_status);
  std::printf("serving\n");
  std::fflush(stdout);

  void* tag = nullptr;
  bool ok = false;
  while (q->Next(&tag, &ok)) static_cast<Step*>(tag)->Proceed(ok);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket to serve> <runtime endpoint>\n", argv[0]);
    return 2;
  }
  return Serve(argv[1], argv[2]);
}
