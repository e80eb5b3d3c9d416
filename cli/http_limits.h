// The bounds every HTTP server of the daemon keeps (metrics, health, profiling): none of them
// takes a request body, and none lets a local client hold its workers for long.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace vozava::cli {

// The largest request body read; a longer one is answered 413 unread. The servers' routes take
// no body at all: this only keeps a client from making the daemon buffer one.
inline constexpr size_t kHttpMaxBody = 64 * 1024;
// How long a connection may stay silent while a request is read, or stall while the answer is
// written, before it is closed: idle or slow clients give their worker back quickly.
inline constexpr std::chrono::seconds kHttpReadTimeout{2};
inline constexpr std::chrono::seconds kHttpWriteTimeout{10};

// Applies the bounds, and one request per connection: a closed server leaves no idle
// connection behind.
inline void BoundHttpServer(httplib::Server& server) {
  server.set_payload_max_length(kHttpMaxBody);
  server.set_read_timeout(kHttpReadTimeout);
  server.set_write_timeout(kHttpWriteTimeout);
  server.set_keep_alive_max_count(1);
}

}  // namespace vozava::cli
