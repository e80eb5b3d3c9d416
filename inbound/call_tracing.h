// callTracing: wraps every CRI call. It logs annotated failures at error level, turns the
// handler's error into the gRPC status the caller receives, and writes one trace line
// "grpc <method>" with the error, request and response.
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace google::protobuf {
class Message;
}

namespace vozava::inbound {

// The method's short name: the last element of the full method name ("RunPodSandbox" for
// "/runtime.v1.RuntimeService/RunPodSandbox").
std::string_view ShortMethodName(std::string_view full_method);

// Logs the outcome of one call and returns the status for the caller. `resp` is the
// response when the handler succeeded, else nullptr.
grpc::Status TraceOutcome(std::string_view full_method, const google::protobuf::Message& req,
                          const google::protobuf::Message* resp, const std::optional<Error>& err);

// Puts a call's answer into `resp` and traces the outcome, as callTracing does; for calls
// whose answer arrives later (the queued ones).
template <class Resp>
grpc::Status TraceResult(std::string_view full_method, const google::protobuf::Message& req,
                         Resp* resp, Result<Resp>&& result) {
  if (result) {
    resp->Swap(&*result);
    return TraceOutcome(full_method, req, resp, std::nullopt);
  }
  return TraceOutcome(full_method, req, nullptr, result.error());
}

template <class Resp, class Handler>
grpc::Status callTracing(std::string_view full_method, const google::protobuf::Message& req,
                         Resp* resp, Handler&& handler) {
  return TraceResult(full_method, req, resp, handler());
}

}  // namespace vozava::inbound
