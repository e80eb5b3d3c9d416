// Start-up after a node reboot: the time from starting the daemon to its socket serving, with
// every pod and container record saying READY/RUNNING, once with their remote objects dead (a
// rebooted node: the follower's first pass writes every record before serving) and once with
// them alive (a restart of vozava alone). Prints figures and asserts nothing.
//
//   reboot_bench [records]     records: pod records and container records each (default 10000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/record_json.h"
#include "bench/kubelet_records.h"
#include "bench/process_figures.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using testing::Daemon;
using testing::TempDir;
using testing::TestRuntime;
using Clock = std::chrono::steady_clock;

std::string PodName(int pod) {
  return fmt::format("pod-{:05}", pod);
}

persistence::StorePod PodRecord(int pod) {
  persistence::StorePod p;
  p.set_id(bench::PodRecordID(pod));
  p.mutable_metadata()->set_name(PodName(pod));
  p.mutable_metadata()->set_namespace_("production");
  p.set_state(v1::SANDBOX_READY);
  p.set_created_at(1767225600000000000LL + pod);
  (*p.mutable_labels())["io.kubernetes.pod.name"] = PodName(pod);
  (*p.mutable_labels())["io.kubernetes.pod.namespace"] = "production";
  return p;
}

// The records as the store writes them (mode 0600), without its durability steps.
void Seed(const fs::path& store, int records) {
  fs::create_directories(store / "pods");
  fs::create_directories(store / "containers");
  auto put = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  for (int pod = 0; pod < records; ++pod) {
    put(store / "pods" / (bench::PodRecordID(pod) + ".json"), EncodeRecord(PodRecord(pod)));
  }
  for (int i = 0; i < records; ++i) {
    const auto r = bench::KubeletContainerRecord(i, v1::CONTAINER_RUNNING);
    put(store / "containers" / (r.status.id() + ".json"), persistence::EncodeContainer(r));
  }
}

// The remote objects of every record, alive.
void SeedRemote(TestRuntime& rt, int records) {
  std::vector<std::string> remote_pods;
  for (int pod = 0; pod < records; ++pod) {
    v1::PodSandboxConfig config;
    config.mutable_metadata()->set_name(PodName(pod));
    config.mutable_metadata()->set_namespace_("production");
    *config.mutable_labels() = PodRecord(pod).labels();
    remote_pods.push_back(rt.AddPodSandbox(config));
  }
  for (int i = 0; i < records; ++i) {
    const auto r = bench::KubeletContainerRecord(i, v1::CONTAINER_RUNNING);
    v1::ContainerConfig config;
    config.mutable_metadata()->set_name(r.status.metadata().name());
    *config.mutable_labels() = r.status.labels();
    rt.AddContainer(remote_pods[i / bench::kContainersPerPod], config, v1::CONTAINER_RUNNING);
  }
}

// Starts the daemon on a store of `records` + `records` live-state records and prints the time
// to serving and how many pod records the first list reports ready.
void Measure(const char* what, int records, bool alive) {
  TestRuntime rt;
  if (auto started = rt.Start(); !started) {
    std::fprintf(stderr, "test runtime: %s\n", started.error().text().c_str());
    std::exit(1);
  }
  if (alive) SeedRemote(rt, records);
  TempDir state("vozava-reboot-bench");
  Seed(state / "store", records);
  const auto t0 = Clock::now();
  auto daemon = Daemon::Start(
      {.remote_runtime = rt.endpoint(), .log_level = "warning", .state_dir = state.path()});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto stub = (*daemon)->RuntimeV1();
  grpc::ClientContext ctx;
  v1::ListPodSandboxResponse pods;
  (void)stub->ListPodSandbox(&ctx, {}, &pods);
  int ready = 0;
  for (const auto& p : pods.items()) ready += p.state() == v1::SANDBOX_READY ? 1 : 0;
  std::printf("%-6s %7d + %-7d %9.2f s %12d of %d ready   %6.1f MiB RSS\n", what, records, records,
              seconds, ready, pods.items_size(), bench::RssMiB((*daemon)->process().pid()));
}

}  // namespace
}  // namespace vozava

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::printf("remote %-17s %11s %20s\n", "records (pods + containers)", "to serving",
              "first list");
  vozava::Measure("dead", records, false);
  vozava::Measure("alive", records, true);
  return 0;
}
