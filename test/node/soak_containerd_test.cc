// The soak in front of a private real containerd: killed tasks and sandboxes, containerd
// restarted and rebooted with its shims, vozava killed and restarted, deletions through
// manifests and the API, while the invariants hold.
#include <gtest/gtest.h>

#include "test/node/soak_options.h"

namespace vozava::testing {
namespace {

TEST(SoakContainerdTest, InvariantsHoldUnderFaultsInFrontOfContainerd) {
  ExpectNoViolations(RunSoak(SoakOptionsFromEnvironment("containerd")));
}

}  // namespace
}  // namespace vozava::testing
