// Latency and throughput of forwarded calls: Version and ImageStatus through vozava versus
// straight to the same test runtime, with 1 and 16 concurrent clients; ListContainerStats of 50
// containers through vozava versus straight; StreamContainers of 10 000 records: time to the
// first and the last chunk, and the daemon's peak memory. Prints figures only.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/record_json.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double calls_per_s = 0;
};

// `clients` threads each make `per_client` calls; returns latency percentiles and throughput.
template <class Call>
Figures Measure(int clients, int per_client, Call call) {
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
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 99 / 100], all.size() / secs};
}

// ListContainerStats of 50 containers (10 pods of 5, made through vozava so that each has a
// record) through vozava and straight to the runtime.
bool ContainerStats(runtime::v1::RuntimeService::Stub& via,
                    runtime::v1::RuntimeService::Stub& direct) {
  for (int p = 0; p < 10; ++p) {
    runtime::v1::RunPodSandboxRequest run;
    auto& config = *run.mutable_config();
    const std::string pod = fmt::format("pod{}", p);
    config.mutable_metadata()->set_name(pod);
    config.mutable_metadata()->set_namespace_("default");
    (*config.mutable_labels())["io.kubernetes.pod.name"] = pod;
    (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    runtime::v1::RunPodSandboxResponse ran;
    grpc::ClientContext run_ctx;
    if (!via.RunPodSandbox(&run_ctx, run, &ran).ok()) return false;
    for (int c = 0; c < 5; ++c) {
      runtime::v1::CreateContainerRequest create;
      create.set_pod_sandbox_id(ran.pod_sandbox_id());
      *create.mutable_sandbox_config() = config;
      create.mutable_config()->mutable_metadata()->set_name(fmt::format("c{}", c));
      create.mutable_config()->mutable_image()->set_image("localhost/vozava-test/app:1");
      runtime::v1::CreateContainerResponse created;
      grpc::ClientContext create_ctx;
      if (!via.CreateContainer(&create_ctx, create, &created).ok()) return false;
    }
  }
  auto stats = [](runtime::v1::RuntimeService::Stub& stub) {
    return [&stub] {
      grpc::ClientContext ctx;
      runtime::v1::ListContainerStatsResponse resp;
      return stub.ListContainerStats(&ctx, {}, &resp).ok() && resp.stats_size() == 50;
    };
  };
  Measure(1, 50, stats(via));
  Measure(1, 50, stats(direct));
  const Figures v = Measure(1, 500, stats(via));
  const Figures d = Measure(1, 500, stats(direct));
  std::printf(
      "ListContainerStats of 50: p50 via %.0fus, direct %.0fus (%.2fx); p99 via %.0fus, "
      "direct %.0fus\n",
      v.p50_us, d.p50_us, v.p50_us / d.p50_us, v.p99_us, d.p99_us);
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

int Main() {
  TestRuntime rt;
  if (!rt.Start()) return 1;
  // The default log level, as on a node.
  auto daemon = Daemon::Start({.remote_runtime = rt.endpoint(), .log_level = "warning"});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    return 1;
  }
  auto via = (*daemon)->RuntimeV1();
  auto via_img = (*daemon)->ImageV1();
  auto direct_ch = UnixChannel(rt.endpoint());
  auto direct = runtime::v1::RuntimeService::NewStub(direct_ch);
  auto direct_img = runtime::v1::ImageService::NewStub(direct_ch);

  runtime::v1::ImageStatusRequest image_req;
  image_req.mutable_image()->set_image("localhost/vozava-test/app:1");
  auto version = [](auto& stub) {
    return [&stub] {
      grpc::ClientContext ctx;
      runtime::v1::VersionResponse resp;
      return stub->Version(&ctx, {}, &resp).ok();
    };
  };
  auto image_status = [&image_req](auto& stub) {
    return [&stub, &image_req] {
      grpc::ClientContext ctx;
      runtime::v1::ImageStatusResponse resp;
      return stub->ImageStatus(&ctx, image_req, &resp).ok();
    };
  };

  // Warm both paths up.
  Measure(1, 200, version(via));
  Measure(1, 200, version(direct));

  std::printf("%-12s %-8s %10s %10s %10s %10s %12s %12s %8s\n", "call", "clients", "p50 via",
              "p50 dir", "p99 via", "p99 dir", "calls/s via", "calls/s dir", "p50 x");
  struct Row {
    const char* name;
    int clients;
    Figures via, direct;
  };
  std::vector<Row> rows;
  for (int clients : {1, 16}) {
    const int n = clients == 1 ? 2000 : 300;
    rows.push_back({"Version", clients, Measure(clients, n, version(via)),
                    Measure(clients, n, version(direct))});
    rows.push_back({"ImageStatus", clients, Measure(clients, n, image_status(via_img)),
                    Measure(clients, n, image_status(direct_img))});
  }
  for (const auto& r : rows) {
    std::printf("%-12s %-8d %8.0fus %8.0fus %8.0fus %8.0fus %12.0f %12.0f %7.2fx\n", r.name,
                r.clients, r.via.p50_us, r.direct.p50_us, r.via.p99_us, r.direct.p99_us,
                r.via.calls_per_s, r.direct.calls_per_s, r.via.p50_us / r.direct.p50_us);
  }
  for (const auto& r : rows) {
    if (r.clients == 16) {
      std::printf("%s 16-client throughput via/direct: %.2fx\n", r.name,
                  r.via.calls_per_s / r.direct.calls_per_s);
    }
  }
  if (!ContainerStats(*via, *direct)) return 1;
  return StreamContainers(rt) ? 0 : 1;
}

}  // namespace
}  // namespace vozava::testing

int main() {
  return vozava::testing::Main();
}
