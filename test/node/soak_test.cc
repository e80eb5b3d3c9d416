// The soak in front of the test runtime: kubelet's calls, vozava killed and restarted, runtime
// restarts and deaths, deletions through manifests and the API, while the invariants hold.
#include <gtest/gtest.h>

#include "test/node/soak_options.h"

namespace vozava::testing {
namespace {

TEST(SoakTest, InvariantsHoldUnderFaultsInFrontOfTheTestRuntime) {
  ExpectNoViolations(RunSoak(SoakOptionsFromEnvironment("test")));
}

}  // namespace
}  // namespace vozava::testing
