// What a fault in progress holds that must be let go even when the soak dies on the way: a
// frozen runtime process (SIGCONT) and the store's small disk (detached). A fatal signal or a
// termination of the soak releases both before the process ends as the signal says.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vozava::testing {

// Thread-safe; the release itself is async-signal-safe.
class FaultRelease {
 public:
  // `pid` is stopped now (SIGSTOP) and is continued if the soak dies; 0: none is.
  static void SetFrozen(pid_t pid);
  // `dir` is a mount of the soak's and is detached if the soak dies; empty: none is.
  static void SetMount(const std::filesystem::path& dir);
};

}  // namespace vozava::testing
