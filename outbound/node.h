// The node this daemon serves: its effective name, and the failure of looking it up in the
// Kubernetes API, which the start-up tolerates on a node not yet registered.
#pragma once

#include <string>

#include "base/error.h"

namespace vozava::outbound {

// The override (option "kubelet-hostname") when it is not empty, else the machine's host
// name, unchanged in case.
[[nodiscard]] Result<std::string> GetEffectiveNodeName(const std::string& override_name);

// The payload of the error returned when the Node object cannot be read. The error's text is
// `err`'s text; `err` is not attached as a cause, so nothing looks through it. Recognised
// only at the top of an error (Error::As), never through wrapping.
struct NodeNotFoundError {
  Error err;
};
Error MakeNodeNotFoundError(const Error& err);
bool IsNodeNotFoundError(const Error& err);

}  // namespace vozava::outbound
