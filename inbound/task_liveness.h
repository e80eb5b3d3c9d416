// Whether a remote container that its runtime still reports running is in fact ending: its
// process killed a moment ago, its exit not yet taken in by the runtime.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/map.h>

namespace vozava::inbound {

// The process id in the "info" member of a verbose container status (the form containerd
// answers with: a JSON object holding "pid"); 0 when there is none.
int64_t VerboseStatusPid(const google::protobuf::Map<std::string, std::string>& info);

// True when the process `pid` (a process id of the effective runtime's PID namespace) has
// ended or is ending: a zombie, or gone while vozava shares the host's PID namespace with the
// runtime. False when that cannot be told (pid 0, or vozava in a PID namespace of its own,
// where a process it cannot see may live).
bool ProcessEnded(int64_t pid);

}  // namespace vozava::inbound
