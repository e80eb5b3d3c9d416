// The CRI fuzz run: the real daemon in front of the test runtime, on a node laid out in a temp
// tree (fuzz_node.h), called by seeded workers on every CRI method with hostile requests,
// kubelet's own calls interleaved so that the deep paths (records, remote lookups, volume
// copies) are reached. Afterwards the daemon must be alive, still answer, have touched nothing
// outside its store and mounts, have copied no canary, end cleanly on SIGTERM, have written no
// sanitizer report, and start again (and answer) on the state the run left.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vozava::testing {

struct FuzzOptions {
  uint64_t seed = 1;
  std::chrono::seconds duration{20};
  int workers = 2;
  uint64_t max_calls = 0;  // per worker; 0: until the time is up
  // The daemon's log level: at trace every request and answer is logged in text form (hostile
  // values through the log's formatting too), about 5 MiB a second.
  std::string log_level = "trace";
  // Where the daemon's log is copied at the end; empty: nowhere.
  std::string keep_log = {};
  // Send also the requests of the known faults (cri_fuzz.cc), which are held back otherwise.
  bool send_known_faults = false;
  // A unary call unanswered for this long is a hang: every call the daemon serves takes
  // milliseconds (the effective runtime is in memory).
  std::chrono::milliseconds unary_deadline{30000};

  // For the harness's own tests: the signal the daemon gets once the workers made their first
  // calls (0: none), and a method the test runtime delays by a minute (empty: none).
  int signal_daemon = 0;
  std::string delay_runtime_method = {};
};

// VOZAVA_FUZZ_SEED (default: a fresh one, printed), VOZAVA_FUZZ_SECONDS (20),
// VOZAVA_FUZZ_WORKERS (2), VOZAVA_FUZZ_CALLS (0: no limit), VOZAVA_FUZZ_LOG_LEVEL (trace for
// runs of up to two minutes, debug for longer ones, whose trace log would fill the disk),
// VOZAVA_FUZZ_KEEP_LOG (a file to copy the daemon's log to), VOZAVA_FUZZ_KNOWN_FAULTS (1: send
// the requests of the known faults too).
FuzzOptions FuzzOptionsFromEnvironment();

struct FuzzFinding {
  std::string
      kind;  // "crash", "hang", "touched", "canary copied", "unanswered", "exit", "sanitizer"
  std::string text;  // what was seen, with the reproducer
};

struct FuzzReport {
  std::string setup_error;  // the node, runtime or daemon could not be set up
  std::vector<FuzzFinding> findings;
  std::string figures;  // calls and codes per method
  uint64_t calls = 0;
};

// Runs the fuzz to its end and removes everything it made.
FuzzReport RunCriFuzz(const FuzzOptions& options);

// The first sanitizer report in a log (AddressSanitizer, LeakSanitizer, UndefinedBehavior-
// Sanitizer, ThreadSanitizer) with the lines that follow it; empty when there is none.
std::string SanitizerReport(const std::filesystem::path& log);

}  // namespace vozava::testing
