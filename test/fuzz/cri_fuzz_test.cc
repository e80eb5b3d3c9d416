// The real daemon under seeded hostile calls on every CRI method: it survives, still answers,
// touches nothing outside its store and mounts, ends cleanly and trips no sanitizer.
#include <cstdio>

#include <gtest/gtest.h>

#include "test/fuzz/cri_fuzz.h"

namespace vozava::testing {
namespace {

TEST(CriFuzzTest, DaemonSurvivesHostileCallsOnEveryMethod) {
  const FuzzOptions options = FuzzOptionsFromEnvironment();
  const FuzzReport report = RunCriFuzz(options);
  ASSERT_EQ(report.setup_error, "");
  std::printf("%s", report.figures.c_str());
  EXPECT_GT(report.calls, 0u);
  for (const auto& f : report.findings) {
    ADD_FAILURE() << f.kind << " (repeat with VOZAVA_FUZZ_SEED=" << options.seed << "): " << f.text;
  }
}

}  // namespace
}  // namespace vozava::testing
