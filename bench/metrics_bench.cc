// The cost of the metrics on the hot paths: Version and ListContainers over 1000 records through
// two real daemons over the same test runtime, one serving metrics and one without, called in
// turn so that both see the same machine load. Prints figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "persistence/records.h"
#include "persistence/store.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kVersionCalls = 5000;
constexpr int kListCalls = 500;

// A running container's record as kubelet's calls leave it.
persistence::StoreContainer Record(int i) {
  const std::string pod = fmt::format("pod-{:04}", i / 4);
  const std::string name = fmt::format("container-{}", i % 4);
  persistence::StoreContainer r;
  r.PodSandboxID = fmt::format("{:016x}", 0xa00000000000000ULL + i / 4);
  auto& s = r.status;
  s.set_id(fmt::format("{:016x}", 0xb00000000000000ULL + i));
  s.mutable_metadata()->set_name(name);
  s.set_state(v1::CONTAINER_RUNNING);
  s.set_created_at(1767225600000000000LL + i);
  s.mutable_image()->set_image("registry.example/team/app:1.2.3");
  s.set_image_ref("sha256:" + std::string(64, 'a'));
  (*s.mutable_labels())["io.kubernetes.container.name"] = name;
  (*s.mutable_labels())["io.kubernetes.pod.name"] = pod;
  (*s.mutable_labels())["io.kubernetes.pod.namespace"] = "production";
  (*s.mutable_annotations())["io.kubernetes.container.restartCount"] = "0";
  auto* m = s.add_mounts();
  m->set_container_path("/etc/config");
  m->set_host_path(fmt::format("/var/lib/vozava/mounts/{}_production_{}/etc_config", pod, name));
  return r;
}

struct Side {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<v1::RuntimeService::Stub> stub;
  std::vector<double> version_us;
  std::vector<double> list_us;
};

Side Start(TestRuntime& rt, bool metrics) {
  Side side;
  side.dir = std::make_unique<TempDir>("vozava-metrics-bench");
  {
    auto store = persistence::Store::Open((side.dir->path() / "store").string());
    if (!store) std::exit(1);
    for (int i = 0; i < kRecords; ++i) {
      if (!persistence::WriteContainer(**store, Record(i))) std::exit(1);
    }
  }
  std::vector<std::string> args;
  if (metrics) args = {"--metrics-address", "127.0.0.1:0"};
  // The default log level, as on a node; no background polls during the measurement.
  auto daemon = Daemon::Start({.remote_runtime = rt.endpoint(),
                               .extra_args = args,
                               .log_level = "warning",
                               .state_dir = side.dir->path()});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    std::exit(1);
  }
  side.daemon = std::move(*daemon);
  side.stub = side.daemon->RuntimeV1();
  return side;
}

// One timed call into `into`.
void Time(std::vector<double>& into, const std::function<bool()>& call) {
  const auto t0 = Clock::now();
  if (!call()) std::abort();
  into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
}

bool Version(Side& s) {
  grpc::ClientContext ctx;
  v1::VersionResponse resp;
  return s.stub->Version(&ctx, v1::VersionRequest(), &resp).ok();
}

bool List(Side& s) {
  grpc::ClientContext ctx;
  v1::ListContainersResponse resp;
  return s.stub->ListContainers(&ctx, v1::ListContainersRequest(), &resp).ok() &&
         resp.containers_size() == kRecords;
}

// `n` calls to each side, alternating call by call (and which side goes first), so that both
// see the same load of this shared machine.
void Alternate(Side& off, Side& on, int n, bool (*call)(Side&), std::vector<double> Side::*into) {
  for (int i = 0; i < n; ++i) {
    Side& first = i % 2 == 0 ? off : on;
    Side& second = i % 2 == 0 ? on : off;
    Time(first.*into, [&] { return call(first); });
    Time(second.*into, [&] { return call(second); });
  }
}

double P50(std::vector<double> us) {
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return us[us.size() / 2];
}

int Main() {
  TestRuntime rt;
  if (!rt.Start()) return 1;
  Side off = Start(rt, false);
  Side on = Start(rt, true);
  // Warm both (record caches, connections), then measure.
  Alternate(off, on, 50, Version, &Side::version_us);
  Alternate(off, on, 10, List, &Side::list_us);
  for (Side* s : {&off, &on}) {
    s->version_us.clear();
    s->list_us.clear();
  }
  Alternate(off, on, kVersionCalls, Version, &Side::version_us);
  Alternate(off, on, kListCalls, List, &Side::list_us);
  const double v_off = P50(off.version_us), v_on = P50(on.version_us);
  const double l_off = P50(off.list_us), l_on = P50(on.list_us);
  std::printf(
      "== metrics on vs off, via vozava over the test runtime (%d Version, %d List calls each)\n",
      kVersionCalls, kListCalls);
  std::printf("%-28s %10s %10s %8s\n", "call (p50)", "off", "on", "diff");
  std::printf("%-28s %8.1fus %8.1fus %+7.1f%%\n", "Version", v_off, v_on,
              100 * (v_on - v_off) / v_off);
  std::printf("%-28s %8.0fus %8.0fus %+7.1f%%\n", "ListContainers (1000)", l_off, l_on,
              100 * (l_on - l_off) / l_off);
  std::printf("target: |diff| <= 3%%\n");
  return 0;
}

}  // namespace
}  // namespace vozava::testing

int main() {
  return vozava::testing::Main();
}
