// The error values of vozava's CRI handlers.
#include "inbound/errors.h"

#include <chrono>

#include <grpcpp/server_context.h>

#include "base/gotext.h"
#include "persistence/store.h"

namespace vozava::inbound {
namespace {

// With the message "could not load data", the cause "gone" and one field id=a, the text is "could
// not load data: gone: map[id:a]". An empty message drops the first part and its colon, and an
// absent cause reads "<nil>".
std::string AnnotatedText(const AnnotatedError& a) {
  std::string cause = a.Err ? a.Err->text() : "<nil>";
  if (!a.Msg.empty()) return fmt::format("{}: {}: {}", a.Msg, cause, FieldsText(a.Log.fields()));
  return fmt::format("{}: {}", cause, FieldsText(a.Log.fields()));
}

}  // namespace

std::string FieldsText(const log::Fields& fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(fields.size());
  for (const auto& [k, v] : fields) pairs.emplace_back(k, v.Text());
  return gotext::MapText(pairs);
}

Error Annotated(const log::Entry& entry, Code code, std::optional<Error> cause, std::string msg) {
  AnnotatedError a{entry, code, std::move(cause), std::move(msg)};
  // The text is made in a statement of its own, before the value is moved into the error. In a
  // single call the move could come first and leave nothing to read.
  std::string text = AnnotatedText(a);
  return Error::Typed(std::move(text), std::move(a));
}

Error Silent(const log::Entry& entry, Code code, std::optional<Error> cause, std::string msg) {
  SilentError s{AnnotatedError{entry, code, std::move(cause), std::move(msg)}};
  std::string text = AnnotatedText(s.annotated);
  return Error::Typed(std::move(text), std::move(s));
}

Error TransitError(const log::Entry& entry, const Error& cause) {
  return Annotated(entry, Code::Unknown, cause, "transit request unsuccessful");
}

Error LoadError(const log::Entry& entry, const Error& cause) {
  const Code code = persistence::IsNotFound(cause) ? Code::NotFound : Code::Unknown;
  return Annotated(entry, code, cause, "could not load data");
}

// Two deadlines count, the gRPC context's and the call's own, and both are compared with one
// reading of the clock. A deadline equal to now has passed. Without a parent context only the
// call's own deadline can end the wait.
std::optional<Error> CallerGone(const log::Entry& entry, const CallContext& ctx) {
  const auto now = std::chrono::system_clock::now();
  const bool cancelled = ctx.parent != nullptr && ctx.parent->IsCancelled();
  const bool expired = (ctx.parent != nullptr && ctx.parent->deadline() <= now) ||
                       (ctx.deadline && *ctx.deadline <= now);
  if (!cancelled && !expired) return std::nullopt;
  // Expiry is tested before cancellation because gRPC can also report a call as cancelled once its
  // deadline has passed. When both hold, the caller gets DeadlineExceeded.
  return Annotated(entry, expired ? Code::DeadlineExceeded : Code::Canceled,
                   Error(expired ? "the caller's deadline passed before the record was written"
                                 : "the caller cancelled before the record was written"),
                   "could not persist data");
}

const Error& NotImplementedError() {
  // Built on the first call, which the language makes safe between threads, and kept for the life
  // of the process, so the reference stays valid.
  static const Error kNotImplemented("not implemented");
  return kNotImplemented;
}

log::Entry ServiceEntry() {
  static const log::Entry kBase(log::StandardLogger());
  return kBase;
}

}  // namespace vozava::inbound
