// The shim's gRPC server: service registration in the fixed order, the generated-service
// overrides that route every call through callTracing, and the socket's life cycle.
#include "inbound/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include "inbound/call_tracing.h"
#include "inbound/errors.h"
#include "inbound/runtime.h"
#include "inbound/runtime_dry.h"
#include "inbound/v1alpha2/adapters.h"
#include "runtime/v1/api.grpc.pb.h"
#include "runtime/v1alpha2/api.grpc.pb.h"
#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::inbound {
namespace {

// The generated service `Base` (v1 or v1alpha2; both take the v1 messages) with every unary
// call routed through callTracing to `api`.
#define VOZAVA_ROUTE_CRI_METHOD(M)                                                  \
  grpc::Status M(grpc::ServerContext* ctx, const runtime::v1::M##Request* req,      \
                 runtime::v1::M##Response* resp) override {                         \
    return callTracing(prefix_ + #M, *req, resp,                                    \
                       [&] { return api_.M(CallContext::FromServer(ctx), *req); }); \
  }

template <class Base>
class RuntimeGlue : public Base {
 public:
  RuntimeGlue(std::string service_name, RuntimeApi& api)
      : prefix_("/" + std::move(service_name) + "/"), api_(api) {}
  VOZAVA_CRI_RUNTIME_METHODS(VOZAVA_ROUTE_CRI_METHOD)

 protected:
  std::string prefix_;
  RuntimeApi& api_;
};

// v1 has calls that v1alpha2 never had.
class RuntimeGlueV1 final : public RuntimeGlue<runtime::v1::RuntimeService::Service> {
 public:
  using RuntimeGlue::RuntimeGlue;
  VOZAVA_CRI_RUNTIME_V1_METHODS(VOZAVA_ROUTE_CRI_METHOD)
};

template <class Base>
class ImageGlue final : public Base {
 public:
  ImageGlue(std::string service_name, ImageApi& api)
      : prefix_("/" + std::move(service_name) + "/"), api_(api) {}
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_ROUTE_CRI_METHOD)

 private:
  std::string prefix_;
  ImageApi& api_;
};

#undef VOZAVA_ROUTE_CRI_METHOD

// Idle polling threads the server keeps (gRPC's default is 2).
constexpr int kMaxPollers = 8;

}  // namespace

Server::~Server() {
  std::lock_guard lock(mu_);
  if (server_) server_->Shutdown();
}

std::unique_ptr<Server> Server::NewServer(RuntimeApi& runtime, ImageApi& image, bool disable_update,
                                          persistence::Store* store,
                                          persistence::MountManager* mounter, bool dry,
                                          std::string version) {
  // gRPC's mutexes check every lock order for cycles in builds of the library with
  // assertions; that costs more than the calls themselves and never fires in release code.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  std::unique_ptr<Server> s(new Server());
  s->real_runtime_ = std::make_unique<RuntimeServiceServer>(
      runtime, RuntimeServiceConf{.DisableUpdate = disable_update}, store, mounter,
      std::move(version));
  if (dry) {
    ServiceEntry().Warn("loaded dried RuntimeServiceServer");
    s->runtime_ = std::make_unique<RuntimeServiceServerDry>(*s->real_runtime_);
  }
  RuntimeApi& in_use = s->runtime_ ? *s->runtime_ : *s->real_runtime_;
  s->image_ = std::make_unique<ImageServiceServer>(image);
  s->old_runtime_ = std::make_unique<oldRuntimeServer>(in_use);
  s->old_image_ = std::make_unique<oldImageServer>(*s->image_);
  s->store_ = store;

  s->services_.push_back(std::make_unique<RuntimeGlueV1>("runtime.v1.RuntimeService", in_use));
  s->services_.push_back(std::make_unique<ImageGlue<runtime::v1::ImageService::Service>>(
      "runtime.v1.ImageService", *s->image_));
  s->services_.push_back(std::make_unique<RuntimeGlue<runtime::v1alpha2::RuntimeService::Service>>(
      "runtime.v1alpha2.RuntimeService", *s->old_runtime_));
  s->services_.push_back(std::make_unique<ImageGlue<runtime::v1alpha2::ImageService::Service>>(
      "runtime.v1alpha2.ImageService", *s->old_image_));
  return s;
}

Result<void> Server::Start(const std::string& address) {
  struct stat st {};
  if (lstat(address.c_str(), &st) == 0 && unlink(address.c_str()) != 0) {
    return Fail(Error::Wrap("Could not clean up stale socket",
                            Error::FromErrno(errno, "remove " + address)));
  }

  // gRPC creates the socket file itself, with the process's (cleared) file-creation mask.
  // It listens on a private name first; the file gets mode 0660 before it is renamed onto
  // the address, so nobody but owner and group can ever connect.
  const std::string staging = fmt::format("{}.{}.tmp", address, getpid());
  unlink(staging.c_str());
  grpc::ServerBuilder builder;
  // The sync server serves each call on a polling thread and creates threads while all are
  // busy. Calls block on the effective runtime, so under concurrent calls gRPC's default of
  // two idle pollers means a thread created and destroyed per call; keep a few more.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
  int bound_port = 0;
  builder.AddListeningPort(kubeutil::UnixTarget(staging), grpc::InsecureServerCredentials(),
                           &bound_port);
  for (auto& svc : services_) builder.RegisterService(svc.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    return Fail(Error::Wrap("Could not create listen socket",
                            Errorf("listen unix {}: unable to bind", address)));
  }
  if (chmod(staging.c_str(), 0660) != 0 || rename(staging.c_str(), address.c_str()) != 0) {
    Error cause = Error::FromErrno(errno, "listen unix " + address);
    server->Shutdown();
    unlink(staging.c_str());
    return Fail(Error::Wrap("Could not create listen socket", cause));
  }
  grpc::Server* serving = server.get();
  {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
    sock_ = address;
  }

  serving->Wait();
  if (auto stopped = Stop(); !stopped) ServiceEntry().Error(stopped.error().text());
  return {};
}

Result<void> Server::Stop() {
  std::string sock;
  {
    std::lock_guard lock(mu_);
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    sock = sock_;
  }
  if (!sock.empty() && unlink(sock.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + sock));
  }
  return {};
}

}  // namespace vozava::inbound
