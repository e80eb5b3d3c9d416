// The real daemon under seeded hostile calls on every CRI method: it survives, still answers,
// touches nothing outside its store and mounts, ends cleanly and trips no sanitizer. And the
// harness itself: a crash, a hang and a sanitizer report are seen and reported.
#include <csignal>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "test/fuzz/cri_fuzz.h"
#include "test/support/process.h"

namespace vozava::testing {
namespace {

// The findings of `report` of `kind`.
std::vector<FuzzFinding> FindingsOf(const FuzzReport& report, const std::string& kind) {
  std::vector<FuzzFinding> out;
  for (const auto& f : report.findings) {
    if (f.kind == kind) out.push_back(f);
  }
  return out;
}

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

TEST(CriFuzzTest, ADaemonThatDiesIsReportedAsACrashWithTheLastCalls) {
  const FuzzReport report = RunCriFuzz({.seed = 7,
                                        .duration = std::chrono::seconds(60),
                                        .workers = 1,
                                        .log_level = "info",
                                        .signal_daemon = SIGKILL});
  ASSERT_EQ(report.setup_error, "");
  const auto crashes = FindingsOf(report, "crash");
  ASSERT_EQ(crashes.size(), 1u) << report.figures;
  EXPECT_NE(crashes[0].text.find("signal 9"), std::string::npos) << crashes[0].text;
  EXPECT_NE(crashes[0].text.find("seed 7 worker 0 call "), std::string::npos) << crashes[0].text;
  EXPECT_NE(crashes[0].text.find("request bytes: "), std::string::npos) << crashes[0].text;
}

TEST(CriFuzzTest, ACallLeftUnansweredIsReportedAsAHangWithItsRequest) {
  // Version waits for the effective runtime, which holds it back.
  const FuzzReport report = RunCriFuzz({.seed = 7,
                                        .duration = std::chrono::seconds(120),
                                        .workers = 1,
                                        .log_level = "info",
                                        .unary_deadline = std::chrono::seconds(1),
                                        .delay_runtime_method = "Version"});
  ASSERT_EQ(report.setup_error, "");
  const auto hangs = FindingsOf(report, "hang");
  ASSERT_EQ(hangs.size(), 1u) << report.figures;
  EXPECT_NE(hangs[0].text.find("no answer within 1000 ms to seed 7 worker 0 call "),
            std::string::npos)
      << hangs[0].text;
  // The daemon itself is fine: it answers again once the runtime does.
  EXPECT_TRUE(FindingsOf(report, "crash").empty());
  EXPECT_TRUE(FindingsOf(report, "unanswered").empty());
  EXPECT_TRUE(FindingsOf(report, "exit").empty()) << FindingsOf(report, "exit")[0].text;
}

TEST(CriFuzzTest, SanitizerReportsAreFoundInALog) {
  TempDir dir("vozava-fuzz-log");
  const auto clean = dir / "clean";
  std::ofstream(clean) << "time=\"x\" level=trace msg=\"grpc Version\" error=\"\"\n";
  EXPECT_EQ(SanitizerReport(clean), "");
  const auto asan = dir / "asan";
  std::ofstream(asan) << "level=info msg=\"started vozava CRI shim\"\n"
                      << "=================================================================\n"
                      << "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n"
                      << "    #0 0x55 in vozava::Store::Read store.cc:12\n";
  const std::string report = SanitizerReport(asan);
  EXPECT_NE(report.find("heap-use-after-free"), std::string::npos) << report;
  EXPECT_NE(report.find("store.cc:12"), std::string::npos) << report;
  const auto ubsan = dir / "ubsan";
  std::ofstream(ubsan) << "base/gotext.cc:10:5: runtime error: signed integer overflow\n";
  EXPECT_NE(SanitizerReport(ubsan), "");
}

}  // namespace
}  // namespace vozava::testing
