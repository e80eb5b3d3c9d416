/*
 * Picks the node's name from the override or, failing that, from gethostname, and marks a failed
 * node lookup with its own type, so callers test that type, not the text.
 */
#include "outbound/node.h"

#include <unistd.h>

#include <climits>

namespace vozava::outbound {

Result<std::string> GetEffectiveNodeName(const std::string& override_name) {
  if (!override_name.empty()) return override_name;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) != 0) return Fail(Error::FromErrno(errno, "hostname"));
  return std::string(host);
}

Error MakeNodeNotFoundError(const Error& err) {
  return Error::Typed(err.text(), NodeNotFoundError{err});
}

bool IsNodeNotFoundError(const Error& err) {
  return err.As<NodeNotFoundError>() != nullptr;
}

}  // namespace vozava::outbound
