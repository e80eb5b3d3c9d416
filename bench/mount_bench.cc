// Mount manager figures: RetainMount throughput against `cp -a` on the same files in the same
// run, the latency from a "..data" swap in a watched source to the new content in its copy (one
// and twenty watched volumes), and the time to copy 40 000 files again after lost events.
// Prints figures only; the targets (>= 0.8x cp, p99 < 20 ms) are judged by a reader.
//
//   mount_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
// Work files (about 1 GiB at peak) go below $TMPDIR (or /tmp) and are removed at the end, also
// when a benchmark fails. Each benchmark that runs an event loop has a manager of its own.
#include "persistence/mount_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
constexpr int kSmallFiles = 10000;
constexpr size_t kSmallFile = 4096;
constexpr int kSwaps = 100;
constexpr int kResyncFiles = 40000;

// A failed step ends the benchmark (not the process, so the work directory is still removed).
bool Failed(benchmark::State& state, const Result<void>& r, const char* what) {
  if (r) return false;
  state.SkipWithError(fmt::format("{}: {}", what, r.error().text()).c_str());
  return true;
}

// Runs cp with the arguments and waits for it.
Result<void> RunCp(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("cp")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) {
    return Fail(Error("cannot run cp"));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error("cp failed"));
  return {};
}

// The number of entries of a directory, 0 when it cannot be read.
size_t CountEntries(const std::string& dir) {
  auto names = ReadDirNames(dir);
  return names ? names->size() : 0;
}

// A manager of its own with its event loop; the loop is stopped and joined before the manager
// goes, so no other benchmark's watcher is ever closed.
struct LoopedManager {
  std::unique_ptr<MountManager> manager;
  std::jthread loop;  // runs manager's event loop

  explicit LoopedManager(std::unique_ptr<MountManager> m) : manager(std::move(m)) {}
  void Start() {
    loop = std::jthread([m = manager.get()](std::stop_token st) { m->RunInotify(st); });
  }
  ~LoopedManager() {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
};

// The work directory: kubelet-like sources and the mounts directory.
struct Fixture {
  std::string root, kubelet, mounts, big_file, small_dir;
  std::unique_ptr<MountManager> manager;
  std::optional<Error> failure;  // set when the work files could not be made

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = fmt::format("{}/vozava-bench.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(templ.data()) == nullptr) {
      failure = Error::FromErrno(errno, "mkdtemp");
      return;
    }
    root = templ;
    if (auto r = Prepare(); !r) failure = r.error();
  }

  Result<void> Prepare() {
    kubelet = root + "/kubelet";
    mounts = root + "/mounts";
    std::string volumes = kubelet + "/pods/u1/volumes";
    VZ_CHECK(MkdirAll(volumes, 0755, 0755));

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
      return Fail(Error("cannot write " + big_file));
    }
    small_dir = volumes + "/small";
    VZ_CHECK(MkdirAll(small_dir, 0755, 0755));
    for (int i = 0; i < kSmallFiles; ++i) {
      VZ_CHECK(WriteSmallFile(fmt::format("{}/f{:05}", small_dir, i),
                              block.substr(i % 4096, kSmallFile), 0644));
    }
    manager = VZ_TRY(NewManager());
    return {};
  }

  Result<std::unique_ptr<MountManager>> NewManager() const {
    return MountManager::NewMountManager(kubelet, mounts, false);
  }

  ~Fixture() {
    manager.reset();
    if (!root.empty()) (void)RemoveAll(root);
  }
};

Result<void> Retain(MountManager& manager, const std::string& source,
                    const std::string& container) {
  runtime::v1::Mount m;
  m.set_host_path(source);
  m.set_container_path("/data");
  return manager.RetainMount(m, "p", "ns", container);
}

void RetainFile(benchmark::State& state, Fixture& fx) {
  for (auto _ : state) {
    state.PauseTiming();
    if (Failed(state, RemoveAll(fx.mounts + "/p_ns_file"), "remove")) return;
    ::sync();  // each copy starts without write-back of the previous one pending
    state.ResumeTiming();
    if (Failed(state, Retain(*fx.manager, fx.big_file, "file"), "RetainMount")) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void CpFile(benchmark::State& state, Fixture& fx) {
  std::string dst = fx.root + "/cp-big";
  for (auto _ : state) {
    state.PauseTiming();
    if (Failed(state, RemoveAll(dst), "remove")) return;
    ::sync();
    state.ResumeTiming();
    if (Failed(state, RunCp({"-a", fx.big_file, dst}), "cp")) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

// cp -a followed by a flush of the copy: the same durability as a file target's copy, which
// is flushed before its rename.
void CpFileFlushed(benchmark::State& state, Fixture& fx) {
  std::string dst = fx.root + "/cp-big-flushed";
  for (auto _ : state) {
    state.PauseTiming();
    if (Failed(state, RemoveAll(dst), "remove")) return;
    ::sync();
    state.ResumeTiming();
    if (Failed(state, RunCp({"-a", fx.big_file, dst}), "cp")) return;
    UniqueFd fd(::open(dst.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fdatasync(fd.get()) < 0) {
      state.SkipWithError("cannot flush the copy");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void RetainDir(benchmark::State& state, Fixture& fx) {
  for (auto _ : state) {
    state.PauseTiming();
    if (Failed(state, RemoveAll(fx.mounts + "/p_ns_dir"), "remove")) return;
    ::sync();
    state.ResumeTiming();
    if (Failed(state, Retain(*fx.manager, fx.small_dir, "dir"), "RetainMount")) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles * kSmallFile));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles));
}

void CpDir(benchmark::State& state, Fixture& fx) {
  std::string dst = fx.root + "/cp-small";
  for (auto _ : state) {
    state.PauseTiming();
    if (Failed(state, RemoveAll(dst), "remove")) return;
    ::sync();
    state.ResumeTiming();
    if (Failed(state, RunCp({"-a", fx.small_dir, dst}), "cp")) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles * kSmallFile));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles));
}

// Replays kubelet's atomic writer on `volumes` watched volumes, one swap of "..data" at a time
// in turn, and times each swap until the copy holds the new value.
void DataSwapLatency(benchmark::State& state, Fixture& fx) {
  const int volumes = static_cast<int>(state.range(0));
  auto made = fx.NewManager();
  if (Failed(state, made ? Result<void>() : Fail(made.error()), "NewMountManager")) return;
  LoopedManager looped(std::move(*made));
  looped.Start();

  auto dated = [&](int i) { return fmt::format("..2026_12_15_10_00_00.{:09}", i); };
  auto vol = [&](int v) {
    return fmt::format("{}/pods/u1/volumes/swap{}-{}", fx.kubelet, volumes, v);
  };
  auto copy = [&](int v) {
    return fmt::format("{}/p_ns_swap{}-{}/_data/key", fx.mounts, volumes, v);
  };
  std::vector<int> current(volumes, 0);
  for (int v = 0; v < volumes; ++v) {
    if (Failed(state, MkdirAll(vol(v) + "/" + dated(0), 0755, 0755), "mkdir") ||
        Failed(state, WriteSmallFile(vol(v) + "/" + dated(0) + "/key", "v0", 0644), "write")) {
      return;
    }
    ::symlink(dated(0).c_str(), (vol(v) + "/..data").c_str());
    ::symlink("..data/key", (vol(v) + "/key").c_str());
    if (Failed(state, Retain(*looped.manager, vol(v), fmt::format("swap{}-{}", volumes, v)),
               "RetainMount")) {
      return;
    }
  }

  // The waiter blocks on events of the copies' directories instead of spinning, so that it
  // takes no processor time from the event loop it measures.
  UniqueFd waiter(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  for (int v = 0; v < volumes; ++v) {
    std::string dir = fmt::format("{}/p_ns_swap{}-{}/_data", fx.mounts, volumes, v);
    if (::inotify_add_watch(waiter.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      state.SkipWithError(("cannot watch " + dir).c_str());
      return;
    }
  }

  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 1; i <= kSwaps; ++i) {
      int v = i % volumes;
      int prev = current[v];
      std::string ts = vol(v) + "/" + dated(i);
      std::string want = fmt::format("v{}", i);
      if (Failed(state, MkdirAll(ts, 0755, 0755), "mkdir") ||
          Failed(state, WriteSmallFile(ts + "/key", want, 0644), "write")) {
        return;
      }
      ::symlink(dated(i).c_str(), (vol(v) + "/..data_tmp").c_str());
      auto t0 = std::chrono::steady_clock::now();
      ::rename((vol(v) + "/..data_tmp").c_str(), (vol(v) + "/..data").c_str());
      for (;;) {
        auto got = ReadSmallFile(copy(v));
        if (got && *got == want) break;
        auto waited = std::chrono::steady_clock::now() - t0;
        if (waited > std::chrono::seconds(5)) {
          state.SkipWithError("copy not updated within 5 s");
          return;
        }
        pollfd p{.fd = waiter.get(), .events = POLLIN, .revents = 0};
        ::poll(&p, 1,
               5000 - static_cast<int>(duration_cast<std::chrono::milliseconds>(waited).count()));
        char events[4096];
        while (::read(waiter.get(), events, sizeof events) > 0) {
        }
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      current[v] = i;
      if (Failed(state, RemoveAll(vol(v) + "/" + dated(prev)), "remove")) return;
    }
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.back();
}

// 40 000 files appear in a watched source while its event loop is not reading, so the kernel
// queue overflows; times from the loop's start until the copy holds every file.
void OverflowResync(benchmark::State& state, Fixture& fx) {
  std::string src = fx.kubelet + "/pods/u1/volumes/many";
  std::string target = fx.mounts + "/p_ns_many/_data";
  for (auto _ : state) {
    state.PauseTiming();
    if (Failed(state, RemoveAll(src), "remove") ||
        Failed(state, RemoveAll(fx.mounts + "/p_ns_many"), "remove") ||
        Failed(state, MkdirAll(src, 0755, 0755), "mkdir")) {
      return;
    }
    auto made = fx.NewManager();
    if (Failed(state, made ? Result<void>() : Fail(made.error()), "NewMountManager")) return;
    LoopedManager looped(std::move(*made));
    if (Failed(state, Retain(*looped.manager, src, "many"), "RetainMount")) return;
    for (int i = 0; i < kResyncFiles; ++i) {
      if (Failed(state, WriteSmallFile(fmt::format("{}/f{:05}", src, i), "x", 0644), "write")) {
        return;
      }
    }
    state.ResumeTiming();
    looped.Start();
    auto t0 = std::chrono::steady_clock::now();
    // The full copy goes in name order, so the last name arrives last; waiting for it costs
    // one stat a millisecond instead of a listing of 40 000 names.
    const std::string last = fmt::format("{}/f{:05}", target, kResyncFiles - 1);
    struct stat st {};
    while (::lstat(last.c_str(), &st) < 0) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(120)) {
        state.SkipWithError("copy not complete within 120 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["resync_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (CountEntries(target) != static_cast<size_t>(kResyncFiles)) {
      state.SkipWithError("copy incomplete after the last file arrived");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kResyncFiles);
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
  if (fx.failure) {
    fmt::print(stderr, "cannot prepare the work files: {}\n", fx.failure->text());
    return 1;
  }
  benchmark::RegisterBenchmark("RetainMount/file_256MiB", RetainFile, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("cp/file_256MiB", CpFile, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("cp+flush/file_256MiB", CpFileFlushed, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("RetainMount/dir_10000x4KiB", RetainDir, std::ref(fx))
      ->UseRealTime();
  benchmark::RegisterBenchmark("cp/dir_10000x4KiB", CpDir, std::ref(fx))->UseRealTime();
  benchmark::RegisterBenchmark("DataSwapLatency/volumes", DataSwapLatency, std::ref(fx))
      ->Arg(1)
      ->Arg(20)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("OverflowResync/40000_files", OverflowResync, std::ref(fx))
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
    fmt::print("{:<28} {:8.1f} MiB/s  {} {:8.1f} MiB/s  ratio {:.2f} (target >= 0.80)\n", ours,
               a / (1 << 20), cp, b / (1 << 20), a / b);
  };
  fmt::print("\nSummary\n");
  ratio("RetainMount/file_256MiB", "cp/file_256MiB");
  ratio("RetainMount/file_256MiB", "cp+flush/file_256MiB");
  ratio("RetainMount/dir_10000x4KiB", "cp/dir_10000x4KiB");
  for (int volumes : {1, 20}) {
    std::string name = fmt::format("DataSwapLatency/volumes/{}/", volumes);
    if (double p99 = reporter.Get(name, "p99_ms"); p99 > 0) {
      fmt::print(
          "{:<28} p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms over {} swaps (target p99 < 20 ms)\n",
          fmt::format("..data swap, {} volume(s)", volumes), reporter.Get(name, "p50_ms"), p99,
          reporter.Get(name, "max_ms"), kSwaps);
    }
  }
  std::ifstream queued("/proc/sys/fs/inotify/max_queued_events");
  long max_queued = 0;
  queued >> max_queued;
  if (double t = reporter.Get("OverflowResync", "resync_ms"); t > 0) {
    fmt::print("{:<28} {:.0f} ms for {} files (kernel queue {} events)\n", "resync after overflow",
               t, kResyncFiles, max_queued);
  }
  return 0;
}
