// callTracing: logging and status conversion of every CRI call.
#include "inbound/call_tracing.h"

#include <google/protobuf/message.h>

#include "base/proto_text.h"
#include "base/rpc_status.h"
#include "inbound/errors.h"

namespace vozava::inbound {
namespace {

// The longest status message sent: gRPC carries it in a header, and a client refuses headers
// over its limit (8 KiB by default) with RESOURCE_EXHAUSTED instead of the error.
constexpr size_t kMaxStatusMessage = 4096;

grpc::Status ToStatus(Code code, const std::string& message) {
  if (code == Code::OK) return grpc::Status::OK;
  if (message.size() <= kMaxStatusMessage) {
    return grpc::Status(static_cast<grpc::StatusCode>(code), message);
  }
  size_t cut = kMaxStatusMessage;
  // Never cut a UTF-8 sequence in two.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return grpc::Status(
      static_cast<grpc::StatusCode>(code),
      fmt::format("{}... ({} more bytes)", message.substr(0, cut), message.size() - cut));
}

}  // namespace

std::string_view ShortMethodName(std::string_view full_method) {
  // Go's path.Base.
  if (full_method.empty()) return ".";
  while (full_method.size() > 1 && full_method.back() == '/') full_method.remove_suffix(1);
  if (full_method == "/") return "/";
  auto slash = full_method.rfind('/');
  return slash == std::string_view::npos ? full_method : full_method.substr(slash + 1);
}

grpc::Status TraceOutcome(std::string_view full_method, const google::protobuf::Message& req,
                          const google::protobuf::Message* resp, const std::optional<Error>& err) {
  const log::Entry entry = ServiceEntry();
  const std::string_view method = ShortMethodName(full_method);
  grpc::Status status = grpc::Status::OK;
  std::optional<Error> passed_on;

  if (err) {
    if (const auto* annotated = err->As<AnnotatedError>()) {
      entry.WithField("error", annotated->Err)
          .WithFields(annotated->Log.fields())
          .Error(fmt::format("{}: {}", method, annotated->Msg));
      status = ToStatus(annotated->code, err->text());
      if (!status.ok()) passed_on = StatusError(annotated->code, err->text());
    } else if (const auto* silent = err->As<SilentError>()) {
      status = ToStatus(silent->annotated.code, err->text());
      if (!status.ok()) passed_on = StatusError(silent->annotated.code, err->text());
    } else {
      entry.WithField("error", *err).Error(fmt::format("{}: {}", method, "untyped error"));
      // A status error keeps its code and message; any other error becomes Unknown.
      const RpcStatus* rpc = AsStatus(*err);
      Code code = rpc != nullptr ? rpc->code : Code::Unknown;
      const std::string& message = rpc != nullptr ? rpc->message : err->text();
      status = ToStatus(code, message);
      passed_on = StatusError(code, message);
    }
  }

  if (entry.IsEnabled(log::Level::Trace)) {
    entry.WithField("error", passed_on ? passed_on->text() : std::string())
        .WithField("req", log::Value::Lazy([&req] { return MessageText(&req); }))
        .WithField("resp", log::Value::Lazy([resp] { return MessageText(resp); }))
        .Trace(fmt::format("grpc {}", method));
  }
  return status;
}

}  // namespace vozava::inbound
