// gRPC status codes and status errors.
#include "base/rpc_status.h"

#include <array>

namespace vozava {

// The table is indexed by the code's number, so its order must follow the enum and a new code
// needs an entry at the same position.
std::string CodeName(Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<int>(code);
  // The bounds check also covers negative values; 17 is past the table and gives "Code(17)".
  if (i >= 0 && i < static_cast<int>(kNames.size())) return std::string(kNames[i]);
  return fmt::format("Code({})", i);
}

Error StatusError(Code code, std::string message) {
  // The text is formatted first because the next line moves `message` away.
  std::string text = fmt::format("rpc error: code = {} desc = {}", CodeName(code), message);
  return Error::Typed(std::move(text), RpcStatus{code, std::move(message)});
}

}  // namespace vozava
