// Generic unary and streaming calls on a private completion queue.
#include "test/fuzz/generic_caller.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/slice.h>

#include <vector>

namespace vozava::testing {

namespace {

// The slice copies the bytes, so the buffer does not depend on the caller's string staying alive.
grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A message can arrive in several slices, which are joined in order. A failed dump gives an empty
// string, the same as an empty message.
std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The tag of the one operation in flight.
void* const kTag = reinterpret_cast<void*>(1);

}  // namespace

GenericCaller::GenericCaller(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}

GenericCaller::~GenericCaller() {
  // gRPC requires a completion queue to be shut down and drained before it is destroyed; Next
  // returns false once both are done.
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
  }
}

// The tag is not compared, because there is only one operation to wait for. Next has no timeout of
// its own: it is the call's deadline that ends a wait on a silent server.
bool GenericCaller::Await() {
  void* tag = nullptr;
  bool ok = false;
  if (!queue_.Next(&tag, &ok)) return false;
  return ok;
}

CallOutcome GenericCaller::Call(const CriMethod& method, const std::string& request,
                                std::chrono::milliseconds deadline, int sends, int max_messages) {
  CallOutcome out;
  grpc::ClientContext ctx;
  // One absolute time limits the whole call, so a stream's writes and reads share it.
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Status status;
  if (!method.server_streaming && !method.client_streaming) {
    grpc::ByteBuffer response;
    auto call = stub_.PrepareUnaryCall(&ctx, method.path, ToBuffer(request), &queue_);
    call->StartCall();
    call->Finish(&response, &status, kTag);
    // The result can be dropped, since a client's Finish reports failure through `status`.
    Await();
    out.code = status.error_code();
    out.message = status.error_message();
    if (status.ok()) {
      out.response = FromBuffer(response);
      out.messages = 1;
    }
    return out;
  }
  auto stream = stub_.PrepareCall(&ctx, method.path, &queue_);
  stream->StartCall(kTag);
  // Once an operation fails, `open` skips the remaining writes and reads and leads straight to
  // Finish, which tells why.
  bool open = Await();
  for (int i = 0; open && i < sends; ++i) {
    // gRPC allows one outstanding write per stream, so each is awaited before the next. With
    // `sends` 0 the stream goes straight to WritesDone.
    stream->Write(ToBuffer(request), kTag);
    open = Await();
  }
  if (open) {
    stream->WritesDone(kTag);
    open = Await();
  }
  while (open) {
    grpc::ByteBuffer message;
    stream->Read(&message, kTag);
    // A failed read is also how a normal end of the stream shows; the status tells the two apart.
    if (!Await()) break;
    if (out.messages++ == 0) out.response = FromBuffer(message);
    // Checked after counting, so at least one message is taken even when `max_messages` is 0. A
    // stream stopped here usually ends as CANCELLED, not OK.
    if (out.messages >= max_messages) {
      ctx.TryCancel();
      break;
    }
  }
  // Reads left pending by a cancel complete with failure before Finish does.
  stream->Finish(&status, kTag);
  Await();
  out.code = status.error_code();
  out.message = status.error_message();
  return out;
}

std::shared_ptr<grpc::Channel> FuzzChannel(const std::string& endpoint) {
  std::string target = endpoint;
  if (target.starts_with("unix://")) target = "unix:" + target.substr(7);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  // A status message travels in the trailing metadata, so this limit, not the message size,
  // governs long errors.
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 16 << 20);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "CODE_" + std::to_string(static_cast<int>(code));
  }
}

}  // namespace vozava::testing
