// Latency and throughput of forwarded calls: Version and ImageStatus through vozava versus
// straight to the same test runtime, or to a private real containerd with --containerd (and
// with --before through another build's vozava too), and through a bare gRPC relay (the floor
// of an extra hop: bare_relay.cc), with 1 and 16 concurrent clients, in
// interleaved rounds, with the daemon's voluntary context switches per call (negative when
// the daemon's threads ended during the row), its CPU time per call and the cores it kept busy,
// and the cores the whole machine kept busy;
// ListContainerStats of 50 containers through vozava versus straight; StreamContainers of 10 000
// records: time to the first and the last chunk, and the daemon's peak memory. Prints figures only.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/record_json.h"
#include "bench/process_figures.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double calls_per_s = 0;
};

// The latencies of calls, the wall time they took, and the voluntary context switches and CPU
// time of the daemon serving them, gathered over one or more rounds.
struct Sample {
  std::vector<double> lat_us;
  double secs = 0;
  long switches = 0;
  double cpu_secs = 0;
  double machine_busy_secs = 0;  // all processes' CPU time

  void Add(const Sample& round) {
    lat_us.insert(lat_us.end(), round.lat_us.begin(), round.lat_us.end());
    secs += round.secs;
    switches += round.switches;
    cpu_secs += round.cpu_secs;
    machine_busy_secs += round.machine_busy_secs;
  }
  Figures Summary() const {
    std::vector<double> all = lat_us;
    std::sort(all.begin(), all.end());
    return {all[all.size() / 2], all[all.size() * 99 / 100], all.size() / secs};
  }
};

// `clients` threads each make `per_client` calls.
template <class Call>
Sample Run(int clients, int per_client, Call call) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(per_client);
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        if (!call()) std::abort();
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  Sample out;
  out.secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : lat) out.lat_us.insert(out.lat_us.end(), l.begin(), l.end());
  return out;
}

// Latency percentiles and throughput of `clients` threads making `per_client` calls each.
template <class Call>
Figures Measure(int clients, int per_client, Call call) {
  return Run(clients, per_client, call).Summary();
}

// ListContainerStats of 50 containers (10 pods of 5, made through vozava so that each has a
// record) through vozava and straight to the runtime. In front of real containerd (`logs` names
// a folder for the pods' logs) the pods share the node's network and the containers run.
bool ContainerStats(runtime::v1::RuntimeService::Stub& via,
                    runtime::v1::RuntimeService::Stub& direct, const std::filesystem::path* logs) {
  for (int p = 0; p < 10; ++p) {
    runtime::v1::RunPodSandboxRequest run;
    auto& config = *run.mutable_config();
    const std::string pod = fmt::format("pod{}", p);
    config.mutable_metadata()->set_name(pod);
    config.mutable_metadata()->set_namespace_("default");
    config.mutable_metadata()->set_uid("uid-" + pod);
    (*config.mutable_labels())["io.kubernetes.pod.name"] = pod;
    (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    if (logs != nullptr) {
      config.set_log_directory((*logs / pod).string());
      config.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
          runtime::v1::NODE);
    }
    runtime::v1::RunPodSandboxResponse ran;
    grpc::ClientContext run_ctx;
    if (!via.RunPodSandbox(&run_ctx, run, &ran).ok()) return false;
    for (int c = 0; c < 5; ++c) {
      runtime::v1::CreateContainerRequest create;
      create.set_pod_sandbox_id(ran.pod_sandbox_id());
      *create.mutable_sandbox_config() = config;
      const std::string name = fmt::format("c{}", c);
      create.mutable_config()->mutable_metadata()->set_name(name);
      create.mutable_config()->mutable_image()->set_image("localhost/vozava-test/app:1");
      if (logs != nullptr) {
        create.mutable_config()->set_log_path(name + ".log");
        auto& labels = *create.mutable_config()->mutable_labels();
        labels["io.kubernetes.container.name"] = name;
        labels["io.kubernetes.pod.name"] = pod;
        labels["io.kubernetes.pod.namespace"] = "default";
      }
      runtime::v1::CreateContainerResponse created;
      grpc::ClientContext create_ctx;
      if (!via.CreateContainer(&create_ctx, create, &created).ok()) return false;
      if (logs == nullptr) continue;
      runtime::v1::StartContainerRequest start;
      start.set_container_id(created.container_id());
      runtime::v1::StartContainerResponse started;
      grpc::ClientContext start_ctx;
      if (!via.StartContainer(&start_ctx, start, &started).ok()) return false;
    }
  }
  auto stats = [](runtime::v1::RuntimeService::Stub& stub) {
    return [&stub] {
      grpc::ClientContext ctx;
      runtime::v1::ListContainerStatsResponse resp;
      return stub.ListContainerStats(&ctx, {}, &resp).ok() && resp.stats_size() == 50;
    };
  };
  // containerd reads each running container's cgroup: a call takes about a thousand times
  // longer, so fewer are made.
  const int per_round = logs != nullptr ? 10 : 100;
  Measure(1, per_round / 2, stats(via));
  Measure(1, per_round / 2, stats(direct));
  // Interleaved rounds, as in the forwarding table.
  Sample via_calls, direct_calls;
  for (int round = 0; round < 5; ++round) {
    via_calls.Add(Run(1, per_round, stats(via)));
    direct_calls.Add(Run(1, per_round, stats(direct)));
  }
  const Figures v = via_calls.Summary();
  const Figures d = direct_calls.Summary();
  std::printf(
      "ListContainerStats of 50%s: p50 via %.0fus, direct %.0fus (%.2fx); p99 via %.0fus, "
      "direct %.0fus\n",
      logs != nullptr ? " running" : "", v.p50_us, d.p50_us, v.p50_us / d.p50_us, v.p99_us,
      d.p99_us);
  return true;
}

// The daemon's peak resident memory (VmHWM), in KiB; -1 when unknown.
long PeakRssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// StreamContainers of 10 000 records written into a fresh store before the daemon starts.
bool StreamContainers(TestRuntime& rt) {
  constexpr int kRecords = 10000;
  TempDir state("vozava-streambench");
  std::filesystem::create_directories(state / "store/containers");
  for (int i = 0; i < kRecords; ++i) {
    runtime::v1::ContainerStatus status;
    status.set_id(fmt::format("c{:015d}", i));
    status.mutable_metadata()->set_name(fmt::format("app{}", i));
    status.set_state(runtime::v1::CONTAINER_EXITED);
    status.mutable_image()->set_image("localhost/vozava-test/app:1");
    (*status.mutable_labels())["io.kubernetes.pod.name"] = fmt::format("pod{}", i);
    (*status.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*status.mutable_labels())["io.kubernetes.container.name"] = fmt::format("app{}", i);
    std::ofstream(state / "store/containers" / (status.id() + ".json"))
        << EncodeRecord(status, {{"pod_sandbox_id", "internalpodid234"}});
  }
  auto daemon = Daemon::Start(
      {.remote_runtime = rt.endpoint(), .log_level = "warning", .state_dir = state.path()});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    return false;
  }
  auto stub = (*daemon)->RuntimeV1();
  const long rss_before = PeakRssKiB((*daemon)->process().pid());
  for (int round = 0; round < 3; ++round) {
    grpc::ClientContext ctx;
    const auto t0 = Clock::now();
    auto reader = stub->StreamContainers(&ctx, {});
    runtime::v1::StreamContainersResponse chunk;
    double first_ms = -1;
    int chunks = 0, items = 0;
    while (reader->Read(&chunk)) {
      if (chunks++ == 0) {
        first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
      items += chunk.containers_size();
    }
    const double last_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!reader->Finish().ok() || items != kRecords) return false;
    std::printf("StreamContainers of %d (round %d): %d chunks, first chunk %.1fms, last %.1fms\n",
                kRecords, round + 1, chunks, first_ms, last_ms);
  }
  std::printf("daemon peak RSS: %ld KiB after start-up with the records, %ld KiB after streaming\n",
              rss_before, PeakRssKiB((*daemon)->process().pid()));
  return true;
}

// One way to the test runtime: through a vozava daemon, or straight (pid 0).
struct Target {
  std::string name;
  std::unique_ptr<runtime::v1::RuntimeService::Stub> runtime;
  std::unique_ptr<runtime::v1::ImageService::Stub> image;
  pid_t pid = 0;
};

// The CPU time the whole machine has spent busy so far (all cores, not idle or waiting).
double MachineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The voluntary context switches of all threads of process `pid` so far (threads that ended
// are not counted: the servers keep theirs while they serve).
long VoluntarySwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// With `before` (another build's vozava binary), its daemon is measured beside this build's,
// in interleaved rounds. With `containerd` the forwarding table is measured in front of a
// private real containerd instead of the test runtime, and so is ListContainerStats (of 50
// running containers); the rest is left out. With
// `stats_only` only ListContainerStats is measured.
int Main(const std::filesystem::path& before, bool containerd, bool stats_only) {
  TestRuntime rt;
  if (!rt.Start()) return 1;
  std::unique_ptr<Containerd> real;
  if (containerd) {
    if (auto why = Containerd::Unavailable()) {
      std::fprintf(stderr, "containerd cannot run here: %s\n", why->c_str());
      return 1;
    }
    auto started = Containerd::Start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().text().c_str());
      return 1;
    }
    real = std::move(*started);
  }
  const std::string remote = real ? real->endpoint() : rt.endpoint();
  // The default log level, as on a node.
  auto daemon = Daemon::Start({.remote_runtime = remote, .log_level = "warning"});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    return 1;
  }
  auto via = (*daemon)->RuntimeV1();
  auto direct_ch = UnixChannel(remote);
  auto direct = runtime::v1::RuntimeService::NewStub(direct_ch);

  // In front of containerd the containers run, and write their logs here.
  const std::filesystem::path logs = real ? real->dir() / "bench-logs" : std::filesystem::path();
  const std::filesystem::path* running = real ? &logs : nullptr;
  if (stats_only) return ContainerStats(*via, *direct, running) ? 0 : 1;

  std::unique_ptr<Daemon> before_daemon;
  if (!before.empty()) {
    auto started =
        Daemon::Start({.remote_runtime = remote, .log_level = "warning", .binary = before});
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().text().c_str());
      return 1;
    }
    before_daemon = std::move(*started);
  }
  // The floor of the extra hop: the least relay gRPC allows, in a process of its own.
  TempDir relay_dir("vozava-relay");
  const std::string relay_socket = (relay_dir / "relay.sock").string();
  auto relay = Process::Start(BARE_RELAY_BINARY, {.args = {relay_socket, remote}});
  if (!relay || !relay->WaitForStdout("serving", std::chrono::seconds(10))) {
    std::fprintf(stderr, "bare_relay did not start: %s\n",
                 relay ? relay->Stderr().c_str() : relay.error().text().c_str());
    return 1;
  }
  auto relay_ch = UnixChannel(relay_socket);

  std::vector<Target> targets;
  targets.push_back(
      {"via", (*daemon)->RuntimeV1(), (*daemon)->ImageV1(), (*daemon)->process().pid()});
  if (before_daemon) {
    targets.push_back({"before", before_daemon->RuntimeV1(), before_daemon->ImageV1(),
                       before_daemon->process().pid()});
  }
  targets.push_back({"relay", runtime::v1::RuntimeService::NewStub(relay_ch),
                     runtime::v1::ImageService::NewStub(relay_ch), relay->pid()});
  targets.push_back({"direct", runtime::v1::RuntimeService::NewStub(direct_ch),
                     runtime::v1::ImageService::NewStub(direct_ch)});

  runtime::v1::ImageStatusRequest image_req;
  image_req.mutable_image()->set_image("localhost/vozava-test/app:1");
  auto version = [](Target& t) {
    return [&t] {
      grpc::ClientContext ctx;
      runtime::v1::VersionResponse resp;
      return t.runtime->Version(&ctx, {}, &resp).ok();
    };
  };
  auto image_status = [&image_req](Target& t) {
    return [&t, &image_req] {
      grpc::ClientContext ctx;
      runtime::v1::ImageStatusResponse resp;
      return t.image->ImageStatus(&ctx, image_req, &resp).ok();
    };
  };

  // Warm every path up, long enough that the daemon's start-up has settled before the first row.
  for (auto& t : targets) {
    Run(1, 2000, version(t));
    Run(1, 2000, image_status(t));
  }

  // Each row: the targets take turns, a slice of the calls each per round, so that a change
  // of the machine's load falls on all of them alike.
  constexpr int kRounds = 5;
  std::printf("%-12s %-8s %-7s %10s %10s %12s %10s %14s %14s %10s %6s %8s\n", "call", "clients",
              "target", "p50", "p99", "calls/s", "p50 x dir", "calls/s x dir", "switches/call",
              "CPU/call", "cores", "machine");
  for (int clients : {1, 16}) {
    const int per_round = (clients == 1 ? 2000 : 300) / kRounds;
    for (const char* call : {"Version", "ImageStatus"}) {
      std::vector<Sample> samples(targets.size());
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < targets.size(); ++i) {
          const pid_t pid = targets[i].pid;
          const long switches = pid != 0 ? VoluntarySwitches(pid) : 0;
          const double cpu = pid != 0 ? bench::ProcessCpuSeconds(pid) : 0;
          const double busy = MachineBusySeconds();
          Sample slice = std::string_view(call) == "Version"
                             ? Run(clients, per_round, version(targets[i]))
                             : Run(clients, per_round, image_status(targets[i]));
          slice.machine_busy_secs = MachineBusySeconds() - busy;
          if (pid != 0) {
            slice.switches = VoluntarySwitches(pid) - switches;
            slice.cpu_secs = bench::ProcessCpuSeconds(pid) - cpu;
          }
          samples[i].Add(slice);
        }
      }
      const Figures dir = samples.back().Summary();
      for (size_t i = 0; i < targets.size(); ++i) {
        const Figures f = samples[i].Summary();
        const Sample& sample = samples[i];
        const auto calls = static_cast<double>(sample.lat_us.size());
        std::printf(
            "%-12s %-8d %-7s %8.0fus %8.0fus %12.0f %9.2fx %13.2fx %14.1f %8.0fus %6.2f %8.2f\n",
            call, clients, targets[i].name.c_str(), f.p50_us, f.p99_us, f.calls_per_s,
            f.p50_us / dir.p50_us, f.calls_per_s / dir.calls_per_s,
            static_cast<double>(sample.switches) / calls, sample.cpu_secs * 1e6 / calls,
            sample.cpu_secs / sample.secs, sample.machine_busy_secs / sample.secs);
      }
    }
  }
  if (!ContainerStats(*via, *direct, running)) return 1;
  if (real) return 0;
  return StreamContainers(rt) ? 0 : 1;
}

}  // namespace
}  // namespace vozava::testing

// Usage: passthrough_bench [--containerd | --stats] [--before <vozava binary of another build>]
int main(int argc, char** argv) {
  std::filesystem::path before;
  bool containerd = false;
  bool stats_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--containerd") {
      containerd = true;
    } else if (arg == "--stats") {
      stats_only = true;
    } else if (arg == "--before" && i + 1 < argc) {
      before = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--containerd | --stats] [--before <vozava binary>]\n",
                   argv[0]);
      return 2;
    }
  }
  return vozava::testing::Main(before, containerd, stats_only);
}
