// Figures of the API watcher at scale, against the fake API server on loopback: the informer's
// memory per 1 000 selected objects, the time and CPU of a full (paged) relist of 10 000, and the
// delay from an upstream deletion to the effective runtime's RemovePodSandbox. Prints figures,
// asserts nothing.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "outbound/resource_controller.h"
#include "outbound/resource_informer.h"
#include "test/outbound/upstream_fixture.h"
#include "test/support/fake_kube_api.h"
#include "test/support/figure_main.h"

namespace vozava::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resident memory of this process, in KiB, after returning freed heap memory to the system
// (the fake server's answers and the list's transient copies are freed by then).
long RssKiB() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Run() {
  constexpr int kObjects = 10'000;
  constexpr int kDeletions = 200;

  Upstream up;
  TempDir dir("vozava-informer-bench");
  FakeKubeAPI api;
  if (!api.Start()) return 1;
  api.AddNode("node-a");
  for (int i = 0; i < kObjects; ++i) {
    api.Put("pods", FakeKubeAPI::Pod(fmt::format("p{:05}", i), "default", "node-a"));
  }
  const std::string kubeconfig = WriteKubeconfig(dir.path(), api.URL());

  // Memory: the store filled by the first list, against the process before it.
  auto controller =
      outbound::NewFlexibleController(kubeconfig, "node-a", "/v1", "Pod", "spec.nodeName");
  if (!controller) {
    std::fprintf(stderr, "%s\n", controller.error().text().c_str());
    return 1;
  }
  for (int i = 0; i < kDeletions; ++i) up.AddPod(fmt::format("p{:05}", i), "default");
  const long rss_before = RssKiB();
  up.watchers().Add(*controller);
  std::jthread service([&] { up.RunDeletions(); });
  while ((*controller)->store()->ListKeys().size() < static_cast<size_t>(kObjects)) {
    std::this_thread::sleep_for(10ms);
  }
  const long rss_after = RssKiB();
  std::printf(
      "informer store (with the fake server in the same process): %d objects, RSS +%ld "
      "KiB (%.0f KiB per 1 000 objects)\n",
      kObjects, rss_after - rss_before,
      static_cast<double>(rss_after - rss_before) / (kObjects / 1000.0));

  // A full relist: paged list of every object and the store replaced, in this thread.
  {
    outbound::ListOptions options;
    options.field_selector = (*controller)->selectors().field_matching;
    options.limit = outbound::kListPageSize;
    outbound::ResourceStore store;
    constexpr int kRounds = 5;
    std::vector<double> wall;
    double cpu = 0;
    for (int r = 0; r < kRounds; ++r) {
      const double cpu0 = CpuSeconds();
      const auto t0 = Clock::now();
      auto list = (*controller)->resourceClient().List(CallContext::Background(), options);
      if (!list) return 1;
      std::map<std::string, nlohmann::json> items;
      for (const auto& obj : (*list)["items"]) items[outbound::ObjectKey(obj)] = obj;
      store.Replace(std::move(items));
      wall.push_back(Ms(Clock::now() - t0));
      cpu += CpuSeconds() - cpu0;
    }
    std::sort(wall.begin(), wall.end());
    std::printf(
        "full relist of %d objects (%d pages): median %.1f ms wall, %.1f ms CPU of the "
        "listing thread\n",
        kObjects, kObjects / static_cast<int>(outbound::kListPageSize), wall[wall.size() / 2],
        cpu * 1000 / kRounds);
  }

  // Deletion delay: one upstream deletion at a time until its sandbox is removed.
  std::vector<double> delays;
  for (int i = 0; i < kDeletions; ++i) {
    const auto t0 = Clock::now();
    api.Delete("pods", "default", fmt::format("p{:05}", i));
    if (!up.runtime().WaitForCalls("RemovePodSandbox", i + 1, 30s)) {
      std::fprintf(stderr, "deletion %d not seen\n", i);
      return 1;
    }
    delays.push_back(Ms(Clock::now() - t0));
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "upstream deletion to RemovePodSandbox over %d deletions: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      kDeletions, delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back());
  up.deletions().Stop();
  service.join();
  return 0;
}

}  // namespace
}  // namespace vozava::testing

int main() {
  return vozava::testing::FigureMain("informer_bench", vozava::testing::Run);
}
