// The error values of vozava's CRI handlers. Handlers never log their own failures: they
// return an AnnotatedError (logged by callTracing, then turned into a gRPC status) or a
// SilentError (expected answers such as "not implemented": status only, no error line).
#pragma once

#include <optional>
#include <string>

#include "base/call_context.h"
#include "base/error.h"
#include "base/rpc_status.h"
#include "cli/log.h"

namespace vozava::inbound {

struct AnnotatedError {
  log::Entry Log;            // the handler's entry with every field gathered so far
  Code code;                 // what the caller receives
  std::optional<Error> Err;  // the cause
  std::string Msg;           // a short fixed message, may be empty
};

// Same text and code as the annotated error it holds, but never logged as an error.
struct SilentError {
  AnnotatedError annotated;
};

// The error of a failed handler: text "<Msg>: <cause>: map[<fields>]" (or without Msg).
Error Annotated(const log::Entry& entry, Code code, std::optional<Error> cause, std::string msg);
// The silent form with the same text.
Error Silent(const log::Entry& entry, Code code, std::optional<Error> cause, std::string msg = {});

// "transit request unsuccessful": a call to the effective runtime failed (code Unknown).
Error TransitError(const log::Entry& entry, const Error& cause);
// The answer of a forwarded call: a remote failure becomes a TransitError, logged with the
// entry `entry` makes (only then: a successful call builds no entry).
template <class Resp, class MakeEntry>
Result<Resp> Transited(Result<Resp> resp, MakeEntry&& entry) {
  if (!resp) return Fail(TransitError(entry(), resp.error()));
  return resp;
}
// "could not load data" for a record read: NotFound when the record is missing, else Unknown.
Error LoadError(const log::Entry& entry, const Error& cause);

// Nothing while the caller of a changing call still waits for its answer; else the error to
// return instead of writing: a record written after the caller gave up (its deadline passed,
// it cancelled) would name an object nobody knows of.
std::optional<Error> CallerGone(const log::Entry& entry, const CallContext& ctx);

// The Go map form of log fields: "map[k1:v1 k2:v2]", keys ascending.
std::string FieldsText(const log::Fields& fields);

// The fixed cause of the calls vozava does not offer.
const Error& NotImplementedError();

// The base entry every handler copies: the process logger without fields.
log::Entry ServiceEntry();

}  // namespace vozava::inbound
