// gRPC status codes and the status error: an Error whose text is the form operators know
// from kubelet ("rpc error: code = NotFound desc = ..."), with code and message kept.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vozava {

// The gRPC status codes, numbered as on the wire.
enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The code's name as gRPC-Go prints it ("DeadlineExceeded"); "Code(N)" for unknown numbers.
std::string CodeName(Code code);

// The payload of a status error.
struct RpcStatus {
  Code code = Code::Unknown;
  std::string message;
};

// An error for a failed call: text "rpc error: code = <CodeName> desc = <message>".
Error StatusError(Code code, std::string message);

// The status an error carries at its top, if it is a status error.
inline const RpcStatus* AsStatus(const Error& e) {
  return e.As<RpcStatus>();
}

}  // namespace vozava
