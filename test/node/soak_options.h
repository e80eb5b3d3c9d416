// The soak's settings from the environment, so that scripts/soak (and anyone repeating a run)
// can set the seed, length, pod count and log level of the same test binaries ctest runs.
#pragma once

#include <cstdlib>
#include <string>

#include "test/node/soak.h"

namespace vozava::testing {

// VOZAVA_SOAK_SEED (default 1), VOZAVA_SOAK_SECONDS (60), VOZAVA_SOAK_PODS (4),
// VOZAVA_SOAK_LOG_LEVEL (info), VOZAVA_SOAK_KEEP_LOGS (a folder for vozava's logs).
inline SoakOptions SoakOptionsFromEnvironment(std::string runtime) {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  SoakOptions o;
  o.runtime = std::move(runtime);
  if (auto v = get("VOZAVA_SOAK_SEED"); !v.empty()) o.seed = std::stoull(v);
  if (auto v = get("VOZAVA_SOAK_SECONDS"); !v.empty())
    o.duration = std::chrono::seconds(std::stol(v));
  if (auto v = get("VOZAVA_SOAK_PODS"); !v.empty()) o.pods = std::stoi(v);
  if (auto v = get("VOZAVA_SOAK_LOG_LEVEL"); !v.empty()) o.log_level = v;
  o.keep_logs = get("VOZAVA_SOAK_KEEP_LOGS");
  return o;
}

inline void ExpectNoViolations(const SoakReport& report) {
  if (report.skipped) GTEST_SKIP() << *report.skipped;
  ASSERT_EQ(report.setup_error, "");
  EXPECT_TRUE(report.violations.empty()) << report.violations.size() << " violations:\n"
                                         << report.violations.front() << report.summary;
}

}  // namespace vozava::testing
