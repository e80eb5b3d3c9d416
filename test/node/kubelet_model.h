// A model of kubelet's pod workers for the soak: it keeps the desired pods and drives vozava over
// CRI v1 as kubelet does (relist every second, one worker per pod running sandboxes and
// (re)starting containers with a small back-off, garbage collection of dead containers and
// sandboxes, termination of pods no longer desired, and the stop-remove-run cycle of a pod).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "runtime/v1/api.grpc.pb.h"
#include "test/node/event_log.h"

namespace vozava::testing {

// One pod as its declaration gives it to kubelet.
struct PodSpec {
  std::string name;  // the pod sandbox's metadata name (a static pod's carries the node name)
  std::string ns;
  std::string uid;  // new for every creation of the pod
  std::vector<std::string> containers;
  std::filesystem::path volume;  // the ConfigMap volume's directory below kubelet's root
  std::string image;
  std::filesystem::path log_directory;

  std::string Identity() const { return PodIdentity(ns, name); }
};

// The container path every container mounts the pod's volume at.
inline constexpr const char* kVolumeContainerPath = "/etc/cfg";

// A channel to a unix socket ("unix://<path>") that reconnects within half a second of the
// server coming back, as kubelet's does.
std::shared_ptr<grpc::Channel> QuickReconnectChannel(const std::string& endpoint);

struct KubeletModelOptions {
  std::string endpoint;  // vozava's socket, "unix://<path>"
  std::chrono::milliseconds relist_interval = std::chrono::seconds(1);
  // Restart back-off of a container: doubled from `backoff_initial` up to `backoff_max`, and
  // forgotten once the container ran for `backoff_reset`.
  std::chrono::milliseconds backoff_initial = std::chrono::milliseconds(200);
  std::chrono::milliseconds backoff_max = std::chrono::milliseconds(1600);
  std::chrono::milliseconds backoff_reset = std::chrono::seconds(5);
  // The deadline of each call (kubelet's runtime request timeout).
  std::chrono::milliseconds call_deadline = std::chrono::minutes(2);
};

class KubeletModel {
 public:
  KubeletModel(KubeletModelOptions options, EventLog& events);
  ~KubeletModel();
  KubeletModel(const KubeletModel&) = delete;
  KubeletModel& operator=(const KubeletModel&) = delete;

  // Starts relisting and one worker per desired pod.
  void Start();
  // Ends every thread; calls in flight are cancelled, as kubelet's end cancels them.
  void Stop();
  // kubelet restarted: everything but the desired pods is forgotten, and the new workers learn
  // the node again from the first relist.
  void Restart();

  // Adds a desired pod; its worker starts at once when the model runs.
  void Declare(PodSpec pod);
  // Kills the pod as kubelet does when it is deleted: its worker ends, then every container and
  // sandbox of it is stopped and removed through vozava (retrying until `timeout`); the pod is
  // no longer desired afterwards. False when the calls did not all succeed in time.
  bool Terminate(const std::string& identity, std::chrono::milliseconds timeout);

  // kubelet's stop and remove of a running pod followed by run, create and start with the same
  // spec, while its worker pauses. nullopt when it was done; else why it was not (the pod is
  // not running, a call failed).
  std::optional<std::string> CycleRunningPod(const std::string& identity);

  uint64_t CallsServed() const { return calls_ok_.load(); }
  uint64_t CallsFailed() const { return calls_failed_.load(); }
  // The failed calls by method and status code ("RunPodSandbox DeadlineExceeded": 3).
  std::map<std::string, uint64_t> Failures() const;

 private:
  struct Snapshot {
    std::vector<runtime::v1::PodSandbox> sandboxes;
    std::vector<runtime::v1::Container> containers;
    std::chrono::steady_clock::time_point taken;
    uint64_t generation = 0;
  };
  // What a worker keeps of one container name: its restart back-off.
  struct Backoff {
    std::chrono::milliseconds delay{0};
    std::chrono::steady_clock::time_point not_before{};
    std::chrono::steady_clock::time_point running_since{};
    bool running = false;
  };
  struct Worker {
    PodSpec spec;
    std::jthread thread;
    std::map<std::string, Backoff> backoff;
    // Changes made after this need a relist taken later before the next sync.
    std::chrono::steady_clock::time_point last_change{};
  };

  void relistLoop(std::stop_token stop);
  void workerLoop(std::stop_token stop, Worker& worker);
  void syncPod(Worker& worker, const Snapshot& snapshot);
  void startWorker(Worker& worker);
  void stopWorker(Worker& worker);

  // One call to vozava with the model's deadline, counted; logs a failure on `identity`.
  template <class Req, class Resp>
  bool call(const std::string& identity, const char* name,
            grpc::Status (runtime::v1::RuntimeService::Stub::*method)(grpc::ClientContext*,
                                                                      const Req&, Resp*),
            const Req& req, Resp* resp);

  runtime::v1::PodSandboxConfig sandboxConfig(const PodSpec& pod, uint32_t attempt) const;
  runtime::v1::ContainerConfig containerConfig(const PodSpec& pod, const std::string& name,
                                               uint32_t attempt) const;
  // Runs the sandbox, or creates and starts a container, noting the change on the worker.
  std::optional<std::string> runSandbox(Worker& worker, uint32_t attempt);
  bool createAndStart(Worker& worker, const std::string& sandbox_id,
                      const runtime::v1::PodSandboxConfig& sandbox, const std::string& name,
                      uint32_t attempt);
  // The pod's sandboxes and containers as vozava lists them now (label selected by uid).
  std::optional<Snapshot> listPod(const PodSpec& pod);

  const KubeletModelOptions options_;
  EventLog& events_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<runtime::v1::RuntimeService::Stub> stub_;
  std::atomic<uint64_t> calls_ok_{0};
  std::atomic<uint64_t> calls_failed_{0};

  mutable std::mutex calls_mu_;  // guards in_flight_, cancelled_, failures_
  std::set<grpc::ClientContext*> in_flight_;
  bool cancelled_ = false;  // from Stop to Start: calls fail at once
  std::map<std::string, uint64_t> failures_;

  std::mutex mu_;  // guards snapshot_, workers_, running_
  std::condition_variable_any relisted_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::map<std::string, std::unique_ptr<Worker>> workers_;  // by pod identity
  bool running_ = false;
  std::jthread relister_;
};

}  // namespace vozava::testing
