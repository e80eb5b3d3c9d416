// The daemon's start-up sequence: open the store, create the mount manager, connect to the
// effective runtime, build the shim server and serve kubelet on vozava's socket.
#pragma once

#include "base/error.h"

namespace vozava::cli {
class Registry;
}

namespace vozava::cmd {

// rootCmdRunE runs the start-up stages in order and then blocks for ever; it returns only
// the error of a failed stage (the frame logs it at fatal level).
[[nodiscard]] Result<void> rootCmdRunE(const cli::Registry& config);

}  // namespace vozava::cmd
