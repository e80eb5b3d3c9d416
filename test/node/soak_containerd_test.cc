// The soak in front of a private real containerd: killed tasks and sandboxes, containerd
// restarted, rebooted with its shims and frozen, a full store disk, vozava killed and
// restarted, deletions through manifests and the API, while the invariants hold.
#include <gtest/gtest.h>

#include "test/node/soak_options.h"

namespace vozava::testing {
namespace {

TEST(SoakContainerdTest, InvariantsHoldUnderFaultsInFrontOfContainerd) {
  ExpectNoViolations(RunSoak(SoakOptionsFromEnvironment("containerd")));
}

// containerd alone under the kubelet model, for sizing the soak's bounds on a machine
// (scripts/soak --baseline runs it).
TEST(SoakContainerdTest, DISABLED_Baseline) {
  const BaselineReport report = RunBaseline(SoakOptionsFromEnvironment("containerd"));
  if (report.skipped) GTEST_SKIP() << *report.skipped;
  EXPECT_EQ(report.error, "");
}

}  // namespace
}  // namespace vozava::testing
