// The CRI v1 runtime and image services as plain interfaces: one method per unary call,
// returning the response or an Error, and an asynchronous form of the calls the effective
// runtime answers alone. vozava's own services, the effective runtime's gRPC clients and the
// dry-run wrappers all implement them.
#pragma once

#include <functional>
#include <string>

#include "base/call_context.h"
#include "base/error.h"
#include "runtime/v1/api.pb.h"

// The unary calls as X-macro lists: X(Method) per call, the request and response types being
// runtime::v1::<Method>Request and runtime::v1::<Method>Response.

// RuntimeService calls of both API versions (v1 and v1alpha2) that the effective runtime
// answers alone.
#define VOZAVA_CRI_RUNTIME_PASSED_METHODS(X) \
  X(Version)                                 \
  X(UpdateRuntimeConfig)                     \
  X(Status)

// RuntimeService calls of both API versions that the effective runtime answers, with at most
// vozava's records read before or after: each has an asynchronous form. (ListContainerStats
// filtered by an ID first looks the ID up in the effective runtime: that part blocks, and runs
// on a thread of its own.)
#define VOZAVA_CRI_RUNTIME_ASYNC_METHODS(X) \
  VOZAVA_CRI_RUNTIME_PASSED_METHODS(X)      \
  X(ListContainerStats)

// The other RuntimeService calls of both API versions: answered from vozava's records, or
// forwarded after a lookup of the remote object (which blocks).
#define VOZAVA_CRI_RUNTIME_SYNC_METHODS(X) \
  X(RunPodSandbox)                         \
  X(StopPodSandbox)                        \
  X(RemovePodSandbox)                      \
  X(PodSandboxStatus)                      \
  X(ListPodSandbox)                        \
  X(CreateContainer)                       \
  X(StartContainer)                        \
  X(StopContainer)                         \
  X(RemoveContainer)                       \
  X(ListContainers)                        \
  X(ContainerStatus)                       \
  X(UpdateContainerResources)              \
  X(ReopenContainerLog)                    \
  X(ExecSync)                              \
  X(Exec)                                  \
  X(Attach)                                \
  X(PortForward)                           \
  X(ContainerStats)                        \
  X(PodSandboxStats)                       \
  X(ListPodSandboxStats)

// RuntimeService calls of both API versions.
#define VOZAVA_CRI_RUNTIME_METHODS(X) \
  VOZAVA_CRI_RUNTIME_ASYNC_METHODS(X) \
  VOZAVA_CRI_RUNTIME_SYNC_METHODS(X)

// RuntimeService calls of v1 only (v1alpha2 never had them), split as above.
#define VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(X) \
  X(ListMetricDescriptors)                     \
  X(RuntimeConfig)

#define VOZAVA_CRI_RUNTIME_V1_SYNC_METHODS(X) \
  X(CheckpointContainer)                      \
  X(ListPodSandboxMetrics)                    \
  X(UpdatePodSandboxResources)                \
  X(CheckpointPod)

#define VOZAVA_CRI_RUNTIME_V1_METHODS(X) \
  VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(X) \
  VOZAVA_CRI_RUNTIME_V1_SYNC_METHODS(X)

// ImageService calls of both API versions; every one has an asynchronous form.
#define VOZAVA_CRI_IMAGE_METHODS(X) \
  X(ListImages)                     \
  X(ImageStatus)                    \
  X(PullImage)                      \
  X(RemoveImage)                    \
  X(ImageFsInfo)

// The server-streaming list calls of v1 (the newest CRI): each answers what its List call
// answers, in chunks.
#define VOZAVA_CRI_RUNTIME_STREAM_METHODS(X) \
  X(StreamPodSandboxes)                      \
  X(StreamContainers)                        \
  X(StreamContainerStats)                    \
  X(StreamPodSandboxStats)                   \
  X(StreamPodSandboxMetrics)

#define VOZAVA_CRI_IMAGE_STREAM_METHODS(X) X(StreamImages)

namespace vozava {

// Receives one chunk of a streaming answer (it may take the chunk's content); false once the
// caller has gone, which ends the call.
template <class Resp>
using ChunkSink = std::function<bool(Resp&)>;

#define VOZAVA_DECLARE_CRI_STREAM_METHOD(M)                                                        \
  [[nodiscard]] virtual Result<void> M(const CallContext& ctx, const runtime::v1::M##Request& req, \
                                       const ChunkSink<runtime::v1::M##Response>& send) = 0;

// The streaming list calls of the RuntimeService. Implementations are safe for concurrent calls.
class RuntimeStreamApi {
 public:
  virtual ~RuntimeStreamApi() = default;
  VOZAVA_CRI_RUNTIME_STREAM_METHODS(VOZAVA_DECLARE_CRI_STREAM_METHOD)
};

// The streaming list call of the ImageService.
class ImageStreamApi {
 public:
  virtual ~ImageStreamApi() = default;
  VOZAVA_CRI_IMAGE_STREAM_METHODS(VOZAVA_DECLARE_CRI_STREAM_METHOD)
};

#undef VOZAVA_DECLARE_CRI_STREAM_METHOD

// Receives the outcome of an asynchronous call, exactly once.
template <class Resp>
using Done = std::function<void(Result<Resp>)>;

#define VOZAVA_DECLARE_CRI_METHOD(M)                                 \
  virtual Result<runtime::v1::M##Response> M(const CallContext& ctx, \
                                             const runtime::v1::M##Request& req) = 0;

// The asynchronous form of a call: `done` gets the outcome, on the thread that drives the
// context's queue when it has one (CallContext::queue), else wherever it arrives; a call that
// must first wait for a lookup gives it on the thread that waited. It never blocks for the
// effective runtime when the implementation overrides it, as every one on the path of a served
// call does; the default runs the synchronous form and calls `done` before it returns. `ctx` is
// read during the call only; the server call it names and `req` stay valid until `done` has run.
#define VOZAVA_DECLARE_CRI_ASYNC_METHOD(M)                                          \
  virtual void M##Async(const CallContext& ctx, const runtime::v1::M##Request& req, \
                        Done<runtime::v1::M##Response> done) {                      \
    const Done<runtime::v1::M##Response> finish = std::move(done);                  \
    finish(M(ctx, req));                                                            \
  }

// The RuntimeService calls. Implementations are safe for concurrent calls.
class RuntimeApi {
 public:
  virtual ~RuntimeApi() = default;
  VOZAVA_CRI_RUNTIME_METHODS(VOZAVA_DECLARE_CRI_METHOD)
  VOZAVA_CRI_RUNTIME_V1_METHODS(VOZAVA_DECLARE_CRI_METHOD)
  VOZAVA_CRI_RUNTIME_ASYNC_METHODS(VOZAVA_DECLARE_CRI_ASYNC_METHOD)
  VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(VOZAVA_DECLARE_CRI_ASYNC_METHOD)

  // ListContainerStatsAsync with the answer in wire encoding: the effective runtime's client
  // hands on the bytes it received, with no message built of them. The default encodes the
  // answer of ListContainerStatsAsync.
  virtual void ListContainerStatsWireAsync(const CallContext& ctx,
                                           const runtime::v1::ListContainerStatsRequest& req,
                                           Done<std::string> done) {
    ListContainerStatsAsync(
        ctx, req, [done = std::move(done)](Result<runtime::v1::ListContainerStatsResponse> resp) {
          if (!resp) return done(Fail(resp.error()));
          done(resp->SerializeAsString());
        });
  }
};

// The ImageService calls. Implementations are safe for concurrent calls.
class ImageApi {
 public:
  virtual ~ImageApi() = default;
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_DECLARE_CRI_METHOD)
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_DECLARE_CRI_ASYNC_METHOD)
};

#undef VOZAVA_DECLARE_CRI_METHOD
#undef VOZAVA_DECLARE_CRI_ASYNC_METHOD

}  // namespace vozava
