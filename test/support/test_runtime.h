// An in-memory CRI runtime (runtime.v1 RuntimeService and ImageService) served over a real unix
// socket, standing in for the effective runtime in tests: it honours labels and the update
// annotation, records every call, and can be told to fail or delay a method.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "base/error.h"
#include "runtime/v1/api.grpc.pb.h"
#include "test/support/process.h"

namespace vozava::testing {

// The annotation whose value names the remote object a create call updates.
inline constexpr std::string_view kUpdateAnnotation = "cri-vozava-update";

// One call the runtime received. Recorded on arrival and completed when the answer is sent, so a
// test can see a call that is still being delayed.
struct RecordedCall {
  std::string method;   // short name: "RunPodSandbox", "ListImages" ...
  std::string service;  // "RuntimeService" or "ImageService"
  std::shared_ptr<const google::protobuf::Message> request;
  // The answer when the call succeeded, else null.
  std::shared_ptr<const google::protobuf::Message> response;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  bool finished = false;
  // The client cancelled the call, or its deadline passed, while the runtime delayed it or held
  // its event stream open.
  bool cancelled = false;
  // The deadline the client sent (time_point::max() when none).
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  // Metadata sent by the client (gRPC's own keys included).
  std::multimap<std::string, std::string> metadata;

  // The request as its generated type; aborts the test program on a type mismatch.
  template <class T>
  const T& Request() const {
    const auto* typed = dynamic_cast<const T*>(request.get());
    if (typed == nullptr) AbortWrongType(method, T::descriptor()->full_name());
    return *typed;
  }
  template <class T>
  const T& Response() const {
    const auto* typed = dynamic_cast<const T*>(response.get());
    if (typed == nullptr) AbortWrongType(method, T::descriptor()->full_name());
    return *typed;
  }

 private:
  [[noreturn]] static void AbortWrongType(const std::string& method, const std::string& type);
};

// The test runtime. All methods are thread-safe.
//
// Behaviour (every call is the standard CRI call of that name):
// - RunPodSandbox / CreateContainer create a new object with a fresh 64-hex-character ID (sandbox
//   READY; container CREATED with created_at set) and keep config, labels and annotations exactly
//   as sent. When the config carries kUpdateAnnotation naming an existing object, that object
//   is updated instead: config, metadata, labels and annotations replaced, ID, state and times
//   kept; the answer is its ID.
// - PodSandboxStatus: metadata, state, created_at, network IP (Options::pod_ip), the Linux
//   namespace options of the config, labels, annotations. ContainerStatus: image as sent,
//   image_ref (the image's ID when the image is known, else the name), log_path (the sandbox's
//   log_directory joined with the config's log_path when both are set, else <dir>/<id>.log),
//   reason, message, exit code, mounts as sent, labels, annotations, state and times.
// - List calls honour the id, state, label selector and pod sandbox id filters.
// - StartContainer: CREATED -> RUNNING. StopContainer: -> EXITED. StopPodSandbox: -> NOTREADY,
//   its containers EXITED. RemovePodSandbox removes the sandbox with its containers. Stop and
//   remove of unknown IDs answer OK; other calls on unknown IDs answer NOT_FOUND.
// - ExecSync echoes the command (joined by blanks, newline-terminated) unless an answer is set;
//   Exec / Attach / PortForward answer "http://127.0.0.1:1/<exec|attach|portforward>/<id>".
// - The image service serves a small in-memory image list (the two test images at start).
// - GetContainerEvents, with Options::serve_events, streams the events containerd's CRI plugin
//   sends, for every change made after the stream connected, in order, to every open stream:
//   container_id is the object's ID, created_at the event time (ns). A container's event
//   carries its sandbox's status (while the sandbox exists) and its own status (the last one for
//   DELETED): CREATED on create, STARTED on start, STOPPED on the move to EXITED (StopContainer,
//   StopPodSandbox, SetContainerState), DELETED on removal (RemoveContainer, RemovePodSandbox).
//   A sandbox's event carries its status and no container statuses: CREATED on create, STOPPED
//   on the move from READY to NOTREADY, DELETED on removal. StopPodSandbox and RemovePodSandbox
//   send the events of its containers (in creation order) before its own. The seeding methods
//   send events as the calls do; an object added in a later state sends the events of the way
//   there (a container added RUNNING: CREATED, STARTED). The stream sends its initial metadata
//   once it is connected, so a client may wait for that before making changes. It ends when the
//   client cancels or its deadline passes, on EndEventStreams and on Stop (UNAVAILABLE both);
//   the recorded call finishes then. Without serve_events the call answers UNIMPLEMENTED.
// - Stats and metrics describe every object with its ID, metadata and labels, usage figures
//   equal to its creation sequence number; RuntimeConfig answers the cgroupfs driver;
//   UpdateContainerResources keeps the Linux resources in the container's config (ContainerStatus
//   reports them); CheckpointContainer, CheckpointPod, ReopenContainerLog and
//   UpdatePodSandboxResources answer OK for existing objects.
// - The streaming lists, with Options::serve_list_streams, answer what their List call answers
//   for the same filter, one item per chunk (the call is recorded with that List answer as its
//   response); without it they are recorded and answer UNIMPLEMENTED.
class TestRuntime {
 public:
  struct Options {
    std::string runtime_version = "1.2.3";
    // Answered as every pod sandbox's IP.
    std::string pod_ip = "127.0.0.1";
    // Directory for the socket and log paths; default: a fresh temp dir owned by the runtime.
    std::optional<std::filesystem::path> dir = std::nullopt;
    // Serve GetContainerEvents as a stream of events (else it answers UNIMPLEMENTED).
    bool serve_events = false;
    // Serve the streaming lists (else they answer UNIMPLEMENTED).
    bool serve_list_streams = false;
  };

  TestRuntime();
  explicit TestRuntime(Options options);
  // Stops the server and removes the socket (and the temp dir it made).
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  // Starts serving on the socket. Fails when the socket cannot be bound.
  [[nodiscard]] Result<void> Start();
  // Ends delayed calls, shuts the server down and removes the socket. Idempotent.
  void Stop();

  std::filesystem::path socket() const;
  // "unix://<socket>", the form the daemon's remote-runtime option takes.
  std::string endpoint() const;
  const std::filesystem::path& dir() const;

  // ---- Behaviour control ----

  // Makes `method` answer `code` with `message`: `times` times, or until cleared when 0.
  void FailMethod(std::string method, grpc::StatusCode code, std::string message, int times = 0);
  // Makes `method` wait `delay` before answering. A call whose client cancels or whose deadline
  // passes during the wait is recorded as cancelled and answered at once.
  void DelayMethod(std::string method, std::chrono::milliseconds delay);
  // Removes all failures and delays.
  void ClearFaults();

  // Ends every open GetContainerEvents stream with UNAVAILABLE, after the events already made,
  // as a runtime restart drops it. Streams connected later are served as usual.
  void EndEventStreams();
  // Waits until at least `count` GetContainerEvents streams are open (connected and not ended).
  // False on timeout.
  bool WaitForEventStreams(size_t count, std::chrono::milliseconds timeout) const;

  // Sets (or adds) a runtime condition reported by Status.
  void SetCondition(const std::string& type, bool status, const std::string& reason = "",
                    const std::string& message = "");
  void SetRuntimeVersion(std::string version);
  // The answer of every ExecSync from now on, instead of the echo.
  void SetExecSyncAnswer(runtime::v1::ExecSyncResponse answer);

  // ---- Recorded calls ----

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(std::string_view method) const;
  size_t CallCount(std::string_view method) const;
  void ClearCalls();
  // Waits until at least `count` calls of `method` have finished. False on timeout.
  bool WaitForCalls(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;

  // ---- State, for seeding and asserting (never recorded as calls) ----

  // Adds a pod sandbox as RunPodSandbox would (without the update rule) and returns its ID.
  std::string AddPodSandbox(const runtime::v1::PodSandboxConfig& config,
                            runtime::v1::PodSandboxState state = runtime::v1::SANDBOX_READY);
  // Adds a container to an existing pod sandbox; empty when the sandbox does not exist.
  std::string AddContainer(const std::string& pod_sandbox_id,
                           const runtime::v1::ContainerConfig& config,
                           runtime::v1::ContainerState state = runtime::v1::CONTAINER_CREATED);
  void AddImage(const runtime::v1::Image& image);

  // False when the object does not exist.
  bool SetPodSandboxState(const std::string& id, runtime::v1::PodSandboxState state);
  // Sets the state with the exit code, reason and message ContainerStatus reports, as containerd
  // does for a task that ended (a killed one: EXITED, 137, "Error"). Leaving CREATED sets
  // started_at (now) when unset; the move to EXITED sets finished_at (now).
  bool SetContainerState(const std::string& id, runtime::v1::ContainerState state,
                         int exit_code = 0, const std::string& reason = "",
                         const std::string& message = "");

  std::optional<runtime::v1::PodSandboxStatus> PodSandboxStatus(const std::string& id) const;
  std::optional<runtime::v1::ContainerStatus> ContainerStatus(const std::string& id) const;
  // The configs as last sent (by create or update).
  std::optional<runtime::v1::PodSandboxConfig> PodSandboxConfig(const std::string& id) const;
  std::optional<runtime::v1::ContainerConfig> ContainerConfig(const std::string& id) const;
  // What ListPodSandbox / ListContainers without filter would answer, in creation order.
  std::vector<runtime::v1::PodSandbox> PodSandboxes() const;
  std::vector<runtime::v1::Container> Containers() const;
  std::vector<runtime::v1::Image> Images() const;

  class State;

 private:
  std::unique_ptr<State> state_;
};

// A channel to a unix socket, given as "unix://<path>", "unix:<path>" or a plain path, with a
// 64 MiB receive limit.
std::shared_ptr<grpc::Channel> UnixChannel(const std::string& endpoint);

// A fresh 64-character lowercase hex ID, as containerd makes them.
std::string RandomHexId();

}  // namespace vozava::testing
