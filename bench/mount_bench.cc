// Mount manager figures: RetainMount throughput against cp(1) on the same files in the same run,
// and the latency from a "..data" swap in a watched source to the new content in its copy.
// Prints figures only; the targets (>= 0.8x cp, p99 < 20 ms) are judged by a reader.
//
//   mount_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
// Work files (about 800 MiB at peak) go below $TMPDIR (or /tmp) and are removed at the end.
#include "persistence/mount_manager.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "persistence/file_copy.h"

extern char** environ;

namespace vozava::persistence {
namespace {

constexpr size_t kBigFile = size_t{256} << 20;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallFile = 4096;
constexpr int kSwaps = 100;

void Check(const Result<void>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().text());
    std::exit(1);
  }
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  Check(WriteSmallFile(path, content, 0644), "write");
}

// Runs cp with the arguments and waits for it.
void RunCp(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("cp")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "cannot run cp\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "cp failed\n");
    std::exit(1);
  }
}

// The work directory: kubelet-like sources and the mounts directory.
struct Fixture {
  std::string root, kubelet, mounts, big_file, small_dir;
  std::unique_ptr<MountManager> manager;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = fmt::format("{}/vozava-bench.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(templ.data()) == nullptr) {
      fmt::print(stderr, "mkdtemp failed\n");
      std::exit(1);
    }
    root = templ;
    kubelet = root + "/kubelet";
    mounts = root + "/mounts";
    std::string volumes = kubelet + "/pods/u1/volumes";
    Check(MkdirAll(volumes, 0755, 0755), "mkdir");

    // One big file of varied bytes, written in 1 MiB blocks.
    big_file = volumes + "/big";
    std::string block(size_t{1} << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (auto& c : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    FILE* f = std::fopen(big_file.c_str(), "wb");
    bool ok = f != nullptr;
    for (size_t i = 0; ok && i < kBigFile / block.size(); ++i) {
      block[0] = static_cast<char>(i);
      ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    if (f == nullptr || std::fclose(f) != 0 || !ok) {
      fmt::print(stderr, "cannot write {}\n", big_file);
      std::exit(1);
    }
    small_dir = volumes + "/small";
    Check(MkdirAll(small_dir, 0755, 0755), "mkdir");
    for (int i = 0; i < kSmallFiles; ++i) {
      WriteFileOrDie(fmt::format("{}/f{:04}", small_dir, i), block.substr(i, kSmallFile));
    }

    auto m = MountManager::NewMountManager(kubelet, mounts, false);
    if (!m) {
      fmt::print(stderr, "{}\n", m.error().text());
      std::exit(1);
    }
    manager = std::move(*m);
  }
  ~Fixture() {
    manager.reset();
    (void)RemoveAll(root);
  }

  void Retain(const std::string& source, const std::string& container) {
    runtime::v1::Mount m;
    m.set_host_path(source);
    m.set_container_path("/data");
    Check(manager->RetainMount(m, "p", "ns", container), "RetainMount");
  }
};

void RetainFile(benchmark::State& state, Fixture& fx) {
  for (auto _ : state) {
    state.PauseTiming();
    Check(RemoveAll(fx.mounts + "/p_ns_file"), "remove");
    ::sync();  // each copy starts without write-back of the previous one pending
    state.ResumeTiming();
    fx.Retain(fx.big_file, "file");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void CpFile(benchmark::State& state, Fixture& fx) {
  std::string dst = fx.root + "/cp-big";
  for (auto _ : state) {
    state.PauseTiming();
    Check(RemoveAll(dst), "remove");
    ::sync();
    state.ResumeTiming();
    RunCp({fx.big_file, dst});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void RetainDir(benchmark::State& state, Fixture& fx) {
  for (auto _ : state) {
    state.PauseTiming();
    Check(RemoveAll(fx.mounts + "/p_ns_dir"), "remove");
    ::sync();
    state.ResumeTiming();
    fx.Retain(fx.small_dir, "dir");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles * kSmallFile));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles));
}

void CpDir(benchmark::State& state, Fixture& fx) {
  std::string dst = fx.root + "/cp-small";
  for (auto _ : state) {
    state.PauseTiming();
    Check(RemoveAll(dst), "remove");
    ::sync();
    state.ResumeTiming();
    RunCp({"-r", fx.small_dir, dst});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles * kSmallFile));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles));
}

// Replays kubelet's atomic writer on a watched volume and times each swap of "..data" until the
// copy holds the new value.
void DataSwapLatency(benchmark::State& state, Fixture& fx) {
  std::string vol = fx.kubelet + "/pods/u1/volumes/swap";
  auto dated = [&](int i) { return fmt::format("..2026_12_15_10_00_00.{:09}", i); };
  Check(MkdirAll(vol + "/" + dated(0), 0755, 0755), "mkdir");
  WriteFileOrDie(vol + "/" + dated(0) + "/key", "v0");
  ::symlink(dated(0).c_str(), (vol + "/..data").c_str());
  ::symlink("..data/key", (vol + "/key").c_str());
  std::jthread loop([&fx](std::stop_token st) { fx.manager->RunInotify(st); });
  fx.Retain(vol, "swap");
  std::string copy = fx.mounts + "/p_ns_swap/_data/key";

  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 1; i <= kSwaps; ++i) {
      std::string ts = vol + "/" + dated(i);
      std::string want = fmt::format("v{}", i);
      Check(MkdirAll(ts, 0755, 0755), "mkdir");
      WriteFileOrDie(ts + "/key", want);
      ::symlink(dated(i).c_str(), (vol + "/..data_tmp").c_str());
      auto t0 = std::chrono::steady_clock::now();
      ::rename((vol + "/..data_tmp").c_str(), (vol + "/..data").c_str());
      for (;;) {
        auto got = ReadSmallFile(copy);
        if (got && *got == want) break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) {
          state.SkipWithError("copy not updated within 5 s");
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      Check(RemoveAll(vol + "/" + dated(i - 1)), "remove");
    }
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.back();
}

// The console output plus the counters of each run, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      for (const auto& [k, c] : r.counters) values_[r.benchmark_name()][k] = c.value;
    }
  }
  // The counter of the run whose name begins with `prefix`: its median over repetitions when
  // there were several, else the single run's; 0 when absent.
  double Get(const std::string& prefix, const std::string& counter) const {
    double single = 0;
    for (const auto& [name, counters] : values_) {
      if (name.rfind(prefix, 0) != 0) continue;
      auto it = counters.find(counter);
      if (it == counters.end()) continue;
      if (name.ends_with("_median")) return it->second;
      if (name.find('_', prefix.size()) == std::string::npos || single == 0) single = it->second;
    }
    return single;
  }

 private:
  std::map<std::string, std::map<std::string, double>> values_;
};

}  // namespace
}  // namespace vozava::persistence

int main(int argc, char** argv) {
  using namespace vozava::persistence;
  // Repeated and interleaved by default: the machine's load and write-back shift single runs,
  // and ours and cp's are compared by their medians.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i) {
    repetitions_given |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  }
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!repetitions_given)
    args.insert(args.end(), {reps.data(), interleave.data(), aggregates.data()});
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  Fixture fx;
  benchmark::RegisterBenchmark("RetainMount/file_256MiB", RetainFile, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("cp/file_256MiB", CpFile, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("RetainMount/dir_1000x4KiB", RetainDir, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("cp/dir_1000x4KiB", CpDir, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("DataSwapLatency/100_swaps", DataSwapLatency, std::ref(fx))
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* ours, const char* cp) {
    double a = reporter.Get(ours, "bytes_per_second"), b = reporter.Get(cp, "bytes_per_second");
    if (a == 0 || b == 0) return;
    fmt::print("{:<28} {:8.1f} MiB/s  cp {:8.1f} MiB/s  ratio {:.2f} (target >= 0.80)\n", ours,
               a / (1 << 20), b / (1 << 20), a / b);
  };
  fmt::print("\nSummary\n");
  ratio("RetainMount/file_256MiB", "cp/file_256MiB");
  ratio("RetainMount/dir_1000x4KiB", "cp/dir_1000x4KiB");
  if (double p99 = reporter.Get("DataSwapLatency", "p99_ms"); p99 > 0) {
    fmt::print(
        "{:<28} p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms over {} swaps (target p99 < 20 ms)\n",
        "..data swap to copy", reporter.Get("DataSwapLatency", "p50_ms"), p99,
        reporter.Get("DataSwapLatency", "max_ms"), kSwaps);
  }
  return 0;
}
