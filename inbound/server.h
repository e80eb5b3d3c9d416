// The shim's gRPC server on its unix socket: the four CRI services (runtime and image, v1
// and v1alpha2), every call traced by callTracing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cri_api.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "inbound/runtime_conf.h"

namespace grpc {
class Server;
class ServerCompletionQueue;
class Service;
}  // namespace grpc

namespace vozava::persistence {
class Store;
class MountManager;
class ContainerEventHub;
}  // namespace vozava::persistence

namespace vozava::metrics {
class Metrics;
}

namespace vozava::inbound {

class QueuedService;
class RuntimeServiceServer;

// What the server's streaming calls serve; each may be null.
struct StreamSources {
  // GetContainerEvents serves this hub's events (the records' changes); without one it
  // answers UNIMPLEMENTED.
  persistence::ContainerEventHub* events = nullptr;
  // The effective runtime's streaming lists, which the forwarded Stream calls use; without
  // them those calls are answered from the runtime's List calls, in chunks.
  RuntimeStreamApi* runtime = nullptr;
  ImageStreamApi* image = nullptr;
};

class Server {
 public:
  ~Server();

  // NewServer builds the services over the remote clients; it cannot fail. `version` is the
  // program's own version, reported by Version. With `dry` kubelet's changing runtime calls
  // are refused (RuntimeServiceServerDry); the image service is never restricted. `streams`
  // feeds the streaming calls. Every call is recorded in `metrics` unless it is null.
  static std::unique_ptr<Server> NewServer(RuntimeApi& runtime, ImageApi& image,
                                           RuntimeServiceConf conf, persistence::Store* store,
                                           persistence::MountManager* mounter, bool dry,
                                           std::string version, StreamSources streams = {},
                                           metrics::Metrics* metrics = nullptr);

  // Start takes the address's lock (unless `held_lock` holds it, from LockSocketAddress), removes
  // a stale socket file, listens on `address` (mode 0660) and serves until the server is
  // stopped; it then calls Stop and returns the serving error, if any.
  [[nodiscard]] Result<void> Start(const std::string& address, UniqueFd held_lock = UniqueFd());
  // Stop ends serving at once and removes the socket file. Safe to call from any thread.
  [[nodiscard]] Result<void> Stop();
  // Drain refuses new calls, lets the calls in flight finish for up to `grace` (then cancels
  // them) and removes the socket file; returns when serving has ended or the grace is over.
  [[nodiscard]] Result<void> Drain(std::chrono::nanoseconds grace);

 private:
  Server() = default;

  std::unique_ptr<RuntimeServiceServer> real_runtime_;  // the shim's own runtime service
  std::unique_ptr<RuntimeApi> runtime_;  // the one in use: the dry-run wrapper, or null
                                         // when real_runtime_ serves directly
  std::unique_ptr<ImageApi> image_;
  std::unique_ptr<RuntimeApi> old_runtime_;  // v1alpha2 adapters
  std::unique_ptr<ImageApi> old_image_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::vector<QueuedService*> queued_;  // those of services_ with calls served from queues
  persistence::Store* store_ = nullptr;

  // The queue of the calls the effective runtime answers alone, and the thread that serves
  // them from it (owned by Start, which starts and joins it). One: the pollers are shared by
  // all queues of the process, so a second thread only bounced calls between the two.
  // startQueue asks for the first calls and starts the thread; stopQueue shuts the queue down
  // once the server is (after the lookups of queued calls have given their outcome to them),
  // and joins the thread when it has drained the queue.
  // The listening socket systemd handed over for `address` (socket activation), if any;
  // other handed-over descriptors are closed.
  static UniqueFd InheritedListener(const std::string& address);
  // Serves the connections taken from an inherited listening socket until stopped.
  [[nodiscard]] Result<void> serveInherited(UniqueFd listener);
  void startQueue();
  void stopQueue();
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;  // outlives server_
  std::thread queue_thread_;

  std::mutex mu_;  // guards server_, sock_, stopped_ and accept_wake_
  std::unique_ptr<grpc::Server> server_;
  std::string sock_;  // the socket file removed at a stop; empty for an inherited socket
  bool stopped_ = false;
  int accept_wake_ = -1;  // wakes the acceptor of an inherited socket to stop it  // Stop was
                          // called: a server still being built ends at once
  // The lock of the address (LockSocketAddress), held while serving.
  UniqueFd address_lock_;
};

// An exclusive lock on "<address>.lock" (created 0600, never through a link), held for as long
// as the returned descriptor is: of two daemons started on one address, only the one holding
// it may judge the socket stale or touch the state they would share. A lock held by another
// process is refused.
[[nodiscard]] Result<UniqueFd> LockSocketAddress(const std::string& address);

}  // namespace vozava::inbound
