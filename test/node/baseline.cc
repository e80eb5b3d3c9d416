// The runtime alone under the kubelet model (no vozava between them): the times the soak's
// bounds on convergence are sized against.
#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "test/integration/daemon_fixture.h"
#include "test/node/soak.h"

namespace vozava::testing {

namespace v1 = runtime::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How many of `pods` have a ready sandbox with every container running, as the runtime lists
// them; -1 when the runtime does not answer.
int RunningPods(EffectiveRuntime& runtime, const std::vector<PodSpec>& pods) {
  // The two lists are asked one after the other, so they are not one snapshot. A container that
  // starts or dies between the calls may be counted wrongly for one poll; the next poll of
  // WaitForPods sees it right.
  v1::ListPodSandboxResponse sandboxes;
  v1::ListContainersResponse containers;
  if (!runtime.Direct().ListPodSandbox(KubeletContext(3s).get(), {}, &sandboxes).ok() ||
      !runtime.Direct().ListContainers(KubeletContext(3s).get(), {}, &containers).ok()) {
    // A negative count can equal no vector's size, so WaitForPods takes a silent runtime as "not
    // yet" and goes on polling, which is what it needs just after a reboot.
    return -1;
  }
  int running = 0;
  for (const auto& pod : pods) {
    for (const auto& s : sandboxes.items()) {
      // A sandbox that is not ready may stay listed after a reboot beside its successor, so it is
      // passed over by state before the uid is compared.
      if (s.state() != v1::SANDBOX_READY || s.metadata().uid() != pod.uid) continue;
      const bool every =
          std::all_of(pod.containers.begin(), pod.containers.end(), [&](const std::string& name) {
            return std::any_of(containers.containers().begin(), containers.containers().end(),
                               [&](const v1::Container& c) {
                                 // The container has to sit in this very sandbox: one of the same
                                 // name in another sandbox of the pod says nothing about this one.
                                 return c.pod_sandbox_id() == s.id() &&
                                        c.metadata().name() == name &&
                                        c.state() == v1::CONTAINER_RUNNING;
                               });
          });
      if (every) {
        ++running;
        // One pod counts once even with two complete sandboxes. Without the break, a pod counted
        // twice could hide another that is not running.
        break;
      }
    }
  }
  return running;
}

// Seconds until every pod runs; nullopt after `limit` seconds.
std::optional<double> WaitForPods(EffectiveRuntime& runtime, const std::vector<PodSpec>& pods,
                                  const EventLog& clock, double limit) {
  const double start = clock.Now();
  // The limit is tested before a poll, not during one, so a poll begun just inside it still counts
  // and the result can be a little above `limit`. With no pods, 0 equals 0 at the first answer.
  while (clock.Now() - start <= limit) {
    if (RunningPods(runtime, pods) == static_cast<int>(pods.size())) return clock.Now() - start;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::string Seconds(const std::optional<double>& took) {
  return took ? fmt::format("{:.1f}s", *took) : std::string("not within the limit");
}

}  // namespace

BaselineReport RunBaseline(const SoakOptions& options, int reboots) {
  BaselineReport report;
  TempDir dir("vozava-baseline");
  fs::create_directories(dir.path() / "runtime");
  std::string skip;
  auto started = EffectiveRuntime::Start(options.runtime, dir.path() / "runtime", &skip);
  if (!started) {
    report.error = started.error().text();
    return report;
  }
  // Start has three outcomes: an error, a null pointer with the reason in `skip`, or a running
  // runtime. The null has to be told apart here, before the pointer is used.
  if (!*started) {
    report.skipped = skip;
    return report;
  }
  std::unique_ptr<EffectiveRuntime> runtime = std::move(*started);

  EventLog events;
  std::vector<PodSpec> pods;
  std::vector<std::unique_ptr<KubeletVolume>> volumes;
  for (int i = 0; i < options.pods; ++i) {
    const std::string name = fmt::format("b{}", i);
    PodSpec pod{.name = name,
                .ns = "baseline",
                .uid = "uid-" + name,
                .containers = {"app", "side"},
                .volume = dir.path() / "kubelet" / name / "cfg",
                .image = runtime->AppImage(),
                .log_directory = runtime->LogDirectory() / name};
    volumes.push_back(std::make_unique<KubeletVolume>(pod.volume));
    // The source has its content before the pod is declared to the model, so no container can be
    // asked for with an empty volume.
    volumes.back()->Write({{"version", "1"}});
    pods.push_back(std::move(pod));
  }
  // Generous: this measures, it does not judge.
  const double limit = 60 + 5.0 * options.pods;
  std::string s = fmt::format("baseline: runtime {} alone, {} pods, load {}\n", runtime->Name(),
                              options.pods, ReadFile("/proc/loadavg").substr(0, 14));
  {
    // The block ends the model's life before runtime.reset() below, so the model does not outlive
    // the runtime it calls.
    KubeletModel model(KubeletModelOptions{.endpoint = runtime->Endpoint()}, events);
    for (const auto& pod : pods) model.Declare(pod);
    model.Start();
    s += fmt::format("  first start of every pod: {}\n",
                     Seconds(WaitForPods(*runtime, pods, events, limit)));
    for (int r = 1; r <= reboots; ++r) {
      const double before = events.Now();
      auto rebooted = runtime->Reboot();
      // Measured apart, since WaitForPods starts its own clock once the reboot has returned: the
      // two times in the summary add up and do not overlap.
      const double reboot_took = events.Now() - before;
      if (!rebooted) {
        report.error = fmt::format("reboot {}: {}", r, rebooted.error().text());
        // Leaves the loop but not the function: the model is still stopped and the summary so far
        // is still printed, so a report can carry both an error and a summary.
        break;
      }
      s += fmt::format("  reboot {}: the reboot {:.1f}s, then every pod running again: {}\n", r,
                       reboot_took, Seconds(WaitForPods(*runtime, pods, events, limit)));
    }
    model.Stop();
    s += fmt::format("  CRI calls {} ({} failed), load {}\n", model.CallsServed(),
                     model.CallsFailed(), ReadFile("/proc/loadavg").substr(0, 14));
    for (const auto& [call, count] : model.Failures()) {
      s += fmt::format("    failed: {} x{}\n", call, count);
    }
  }
  runtime.reset();
  report.summary = s;
  std::printf("%s", s.c_str());
  std::fflush(stdout);
  return report;
}

}  // namespace vozava::testing
