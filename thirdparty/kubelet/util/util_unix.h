// Endpoint parsing for CRI sockets: "unix:///path" or a bare path (deprecated form).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vozava::kubeutil {

// GetAddressAndDialer resolves an endpoint to the unix socket path to dial or listen on.
// Fails with "protocol %q not supported" for unknown schemes and "only support unix socket
// endpoint" for tcp; a bare path is accepted with a deprecation warning in the process log.
// (gRPC C++ dials unix sockets itself, so the dial function of the result is the channel's
// "unix:" target built from this address.)
[[nodiscard]] Result<std::string> GetAddressAndDialer(std::string_view endpoint);

// The gRPC target for a socket path returned by GetAddressAndDialer.
std::string UnixTarget(std::string_view address);

}  // namespace vozava::kubeutil
