// Calls any CRI method with any bytes as its request: gRPC's generic stub, so that the bytes
// need not be a valid encoding of the method's request type.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include "test/fuzz/cri_methods.h"

namespace vozava::testing {

struct CallOutcome {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string response;  // a unary call's answer, a stream's first message
  int messages = 0;      // messages received
};

// One caller per thread: calls are made one at a time on the caller's own queue.
class GenericCaller {
 public:
  explicit GenericCaller(std::shared_ptr<grpc::Channel> channel);
  ~GenericCaller();
  GenericCaller(const GenericCaller&) = delete;
  GenericCaller& operator=(const GenericCaller&) = delete;

  // Sends `request` as the method's request and waits for the answer, or for `deadline`. A
  // streaming method is sent `sends` copies of the request (0 and 2 are legal on the wire and
  // hostile to a server expecting one), and its stream is read until it ends, the deadline
  // passes or `max_messages` came.
  CallOutcome Call(const CriMethod& method, const std::string& request,
                   std::chrono::milliseconds deadline, int sends = 1, int max_messages = 256);

 private:
  // Waits for the one operation in flight; its success.
  bool Await();

  grpc::GenericStub stub_;
  grpc::CompletionQueue queue_;
};

// A channel to the unix socket at `endpoint` ("unix://<path>") taking answers of up to 64 MiB and
// headers of up to 16 MiB, as kubelet's Go client does: a long status message (a hostile ID
// echoed in an error) then reaches the caller instead of failing the call on its side.
std::shared_ptr<grpc::Channel> FuzzChannel(const std::string& endpoint);

// The name of a gRPC status code ("OK", "NOT_FOUND" ...).
std::string CodeName(grpc::StatusCode code);

}  // namespace vozava::testing
