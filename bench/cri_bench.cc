// Through the real daemon: ListPodSandbox over 1000 pod records with one bad record against
// PodSandboxStatus; ListContainers over 1000 stored records against
// ContainerStatus of one (kubelet relists every second) and the daemon's idle CPU with the
// runtime follower on; CreateContainer+StartContainer through vozava against the same calls
// straight to containerd; the time from a container's kill to its CONTAINER_EXITED through
// vozava. Prints figures only.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>

#include <nlohmann/json.hpp>

#include "base/encoded_elements.h"
#include "base/record_json.h"
#include "bench/kubelet_records.h"
#include "bench/process_figures.h"
#include "persistence/mount_manager.h"
#include "persistence/records.h"
#include "persistence/store.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/containerd_fixture.h"
#include "test/support/figure_main.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ListVersusStatus builds kRecords / kContainersPerPod remote pods, here 1000 / 4 = 250, so a
// count that does not divide by 4 would leave the last records without remote containers.
constexpr int kRecords = 1000;
using bench::kContainersPerPod;

// Latencies in microseconds. Summarise fills the members by position, so their order here has to
// match its return statement.
struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double min_us = 0;
  double max_us = 0;
};

// Takes a copy, sorts it and picks by index, so `us` must hold at least one value. With 200 values
// p50 is index 100 and p99 index 198; with 100 values or fewer the p99 index is the last one, so
// p99 equals the maximum.
Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.front(), us.back()};
}

// Runs `call` n times (after a few unmeasured ones) and returns the latencies.
Figures Measure(int n, const std::function<bool()>& call) {
  // A call that answers false ends the process, here and in the measured loop, so the time of a
  // failed call cannot get into the figures.
  for (int i = 0; i < 5; ++i) {
    if (!call()) std::abort();
  }
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    // The time covers the whole callable: building its context and response, the checks on the
    // answer and freeing them again, besides the call itself.
    auto t0 = Clock::now();
    if (!call()) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return Summarise(std::move(us));
}

using bench::ProcessCpuSeconds;

// The id that Record(i) carries, so that a request can name a stored record without building it
// again.
std::string RecordID(int i) {
  return bench::ContainerRecordID(i);
}

// A record as CreateContainer and StartContainer leave it for a kubelet-made container.
persistence::StoreContainer Record(int i) {
  return bench::KubeletContainerRecord(i, v1::CONTAINER_RUNNING);
}

// ListPodSandbox over 1000 pod records, one of them bad (a record torn by an editor), against
// PodSandboxStatus of one: the bad one is left out and the list keeps its speed.
void PodListWithABadRecordVersusStatus() {
  // Fills a store on disk first, then starts the runtime and the daemon on it. The store object
  // lives in its own block, so it is gone before the daemon opens the same directory.
  TempDir state("vozava-cri-bench-pods");
  {
    auto store = persistence::Store::Open((state / "store").string());
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
      std::exit(1);
    }
    for (int i = 0; i < kRecords; ++i) {
      // Record takes a container number, so i * kContainersPerPod is the first container of pod i:
      // for i = 3 it is container 12, whose labels name pod-00003. This gives each pod record its
      // own name and uid.
      const auto container = Record(i * kContainersPerPod).status;
      persistence::StorePod pod;
      // The same formula as bench::PodRecordID; the status request further down rebuilds the id of
      // pod 500 from it.
      pod.set_id(fmt::format("{:016x}", 0xa00000000000000ULL + i));
      pod.mutable_metadata()->set_name(container.labels().at("io.kubernetes.pod.name"));
      pod.mutable_metadata()->set_namespace_("production");
      pod.mutable_metadata()->set_uid(container.labels().at("io.kubernetes.pod.uid"));
      pod.set_created_at(1767225600000000000LL + i);
      // Splitting at 250 keeps both octets in range and the addresses distinct: i = 999 gives
      // 10.1.3.249.
      pod.mutable_network()->set_ip(fmt::format("10.1.{}.{}", i / 250, i % 250));
      *pod.mutable_labels() = container.labels();
      // The labels come from a container record; without the container's own name, those left are
      // the ones that describe the pod.
      pod.mutable_labels()->erase("io.kubernetes.container.name");
      *pod.mutable_annotations() = container.annotations();
      if (!persistence::WritePod(**store, pod)) std::exit(1);
    }
  }
  // The JSON stops inside a string, so it cannot be parsed. The pod ids above have an "a" as their
  // first non-zero digit, so this name replaces none of them. The temporary stream is closed at
  // the end of the statement, before the daemon starts.
  std::ofstream(state / "store" / "pods" / "b000000000000000.json") << "{\"id\": \"b0000";
  // The runtime has to be up first because the daemon is given its endpoint. It gets no pods here,
  // so the list is expected to come from the stored records alone.
  TestRuntime rt;
  if (!rt.Start()) std::exit(1);
  auto daemon = Daemon::Start(
      {.remote_runtime = rt.endpoint(), .log_level = "warning", .state_dir = state.path()});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    std::exit(1);
  }
  auto stub = (*daemon)->RuntimeV1();
  // Each run makes a new ClientContext, as gRPC allows one call per context. The exact count
  // checks on every call that the bad record is left out and none of the 1000 good ones is lost.
  const Figures list = Measure(200, [&] {
    grpc::ClientContext ctx;
    v1::ListPodSandboxResponse resp;
    return stub->ListPodSandbox(&ctx, {}, &resp).ok() && resp.items_size() == kRecords;
  });
  v1::PodSandboxStatusRequest status_req;
  status_req.set_pod_sandbox_id(fmt::format("{:016x}", 0xa00000000000000ULL + kRecords / 2));
  const Figures status = Measure(2000, [&] {
    grpc::ClientContext ctx;
    v1::PodSandboxStatusResponse resp;
    return stub->PodSandboxStatus(&ctx, status_req, &resp).ok();
  });
  std::printf("== ListPodSandbox over %d records and one bad record vs PodSandboxStatus\n",
              kRecords);
  std::printf("%-34s %10s %10s %10s\n", "call", "p50", "p99", "max");
  std::printf("%-34s %8.0fus %8.0fus %8.0fus\n", "ListPodSandbox (no filter)", list.p50_us,
              list.p99_us, list.max_us);
  std::printf("%-34s %8.0fus %8.0fus %8.0fus\n", "PodSandboxStatus", status.p50_us, status.p99_us,
              status.max_us);
  // The target is only printed beside the figure; missing it does not change how the program ends.
  std::printf("p50 ListPodSandbox / p50 PodSandboxStatus: %.1fx (target <= 40x)\n",
              list.p50_us / status.p50_us);
  // By now 205 listings have run, 5 unmeasured and 200 measured, so the count shows whether the
  // daemon repeats the message for each of them.
  std::printf("bad record named in the log: %zu time(s)\n",
              (*daemon)->LinesWithMsg("bad record left out of the list").size());
}

// The order of the steps matters: idle CPU is taken before any request of this function, the lists
// are measured while every record is still RUNNING, and only then does StopContainer change
// records. The in-process part at the end reads the same store directory from this process.
void ListVersusStatus() {
  TempDir state("vozava-cri-bench");
  {
    auto store = persistence::Store::Open((state / "store").string());
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
      std::exit(1);
    }
    for (int i = 0; i < kRecords; ++i) {
      if (!persistence::WriteContainer(**store, Record(i))) std::exit(1);
    }
  }
  TestRuntime rt;
  if (!rt.Start()) std::exit(1);
  // The remote pod sandboxes and containers of the records, alive, as the follower finds them
  // on a node.
  for (int pod = 0; pod < kRecords / kContainersPerPod; ++pod) {
    // The pod's labels are taken from its first container, and the loop below adds containers pod
    // * 4 to pod * 4 + 3; pod 2 gets records 8 to 11.
    const auto first = Record(pod * kContainersPerPod).status;
    v1::PodSandboxConfig sandbox;
    sandbox.mutable_metadata()->set_name(first.labels().at("io.kubernetes.pod.name"));
    sandbox.mutable_metadata()->set_namespace_("production");
    *sandbox.mutable_labels() = first.labels();
    sandbox.mutable_labels()->erase("io.kubernetes.container.name");
    const std::string remote_pod = rt.AddPodSandbox(sandbox);
    for (int i = pod * kContainersPerPod; i < (pod + 1) * kContainersPerPod; ++i) {
      const auto record = Record(i).status;
      v1::ContainerConfig container;
      *container.mutable_metadata() = record.metadata();
      *container.mutable_labels() = record.labels();
      // The state matches the stored records, so the idle stretch below has the follower comparing
      // without a difference in state to write down.
      rt.AddContainer(remote_pod, container, v1::CONTAINER_RUNNING);
    }
  }
  // The default log level and the default follower interval, as on a node.
  auto daemon = Daemon::Start({.remote_runtime = rt.endpoint(),
                               .log_level = "warning",
                               .state_dir = state.path(),
                               .follow_interval = "1s"});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    std::exit(1);
  }
  auto stub = (*daemon)->RuntimeV1();

  // The daemon's own CPU while nothing changes: the follower compares 1000 records with the
  // runtime's answer once a second.
  constexpr auto kIdle = 20s;
  // Read before and after a sleep in which this program sends nothing, so the difference is the
  // daemon's background work. The wall time is measured too, since a sleep may last longer than
  // asked. CPU time of 0.4 s over 20 s would print as 2.00%.
  const double cpu_before = ProcessCpuSeconds((*daemon)->process().pid());
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(kIdle);
  const double idle_cpu = ProcessCpuSeconds((*daemon)->process().pid()) - cpu_before;
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();

  // Zero means not yet set: the first listing stores its size and later ones leave it alone, so it
  // holds the size of an unfiltered answer.
  size_t list_bytes = 0;
  // Makes a callable for Measure that lists with `req` and accepts only `want` containers. Both
  // are captured by copy because the callable runs after this lambda has returned.
  auto list = [&](const v1::ListContainersRequest& req, int want) {
    return [&, req, want] {
      grpc::ClientContext ctx;
      v1::ListContainersResponse resp;
      bool ok = stub->ListContainers(&ctx, req, &resp).ok() && resp.containers_size() == want;
      if (list_bytes == 0) list_bytes = resp.ByteSizeLong();
      return ok;
    };
  };
  v1::ListContainersRequest by_pod;
  // Record 0 belongs to pod 0 together with records 1 to 3, hence the expected count of
  // kContainersPerPod.
  by_pod.mutable_filter()->set_pod_sandbox_id(Record(0).PodSandboxID);
  v1::ListContainersRequest running;
  running.mutable_filter()->mutable_state()->set_state(v1::CONTAINER_RUNNING);
  v1::ContainerStatusRequest status_req;
  status_req.set_container_id(RecordID(kRecords / 2));

  const Figures all = Measure(200, list({}, kRecords));
  const size_t all_bytes = list_bytes;
  // Expects all 1000 records to be RUNNING, so it has to run before the StopContainer loop below.
  const Figures state_filter = Measure(200, list(running, kRecords));
  const Figures pod_filter = Measure(200, list(by_pod, kContainersPerPod));
  const Figures status = Measure(2000, [&] {
    grpc::ClientContext ctx;
    v1::ContainerStatusResponse resp;
    return stub->ContainerStatus(&ctx, status_req, &resp).ok();
  });

  // kubelet's next relist after a call that rewrote a record (here StopContainer).
  int stopped = 0;
  // Each round stops another record, 0 to 19, so every listing follows a fresh change. Only the
  // listing is timed. It has no filter, so the stopped containers still count towards the expected
  // 1000. With 20 values the p99 shown is the slowest one.
  std::vector<double> after_write_us;
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext ctx;
    v1::StopContainerRequest stop;
    stop.set_container_id(RecordID(stopped++));
    v1::StopContainerResponse stop_resp;
    if (!stub->StopContainer(&ctx, stop, &stop_resp).ok()) std::abort();
    auto t0 = Clock::now();
    if (!list({}, kRecords)()) std::abort();
    after_write_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const Figures after_write = Summarise(std::move(after_write_us));

  std::printf("== ListContainers over %d records vs ContainerStatus (via vozava, test runtime)\n",
              kRecords);
  std::printf("%-34s %10s %10s %10s\n", "call", "p50", "p99", "max");
  auto row = [](const char* name, const Figures& f) {
    std::printf("%-34s %8.0fus %8.0fus %8.0fus\n", name, f.p50_us, f.p99_us, f.max_us);
  };
  row("ListContainers (no filter)", all);
  row("ListContainers (state RUNNING)", state_filter);
  row("ListContainers (pod sandbox id)", pod_filter);
  row("ContainerStatus", status);
  row("ListContainers after StopContainer", after_write);
  std::printf("ListContainers answer: %zu bytes\n", all_bytes);
  std::printf("p50 ListContainers / p50 ContainerStatus: %.1fx (target <= 40x)\n",
              all.p50_us / status.p50_us);
  std::printf("p50 ListContainers: %.2f ms (target < 5 ms)\n", all.p50_us / 1000);
  std::printf(
      "daemon CPU while idle with %d records, follower at 1s: %.2f%% of one core over %.0f s "
      "(target < 2%%)\n",
      kRecords, 100 * idle_cpu / idle_wall, idle_wall);

  // Where one unfiltered ListContainers spends its time, measured in this process on the
  // same records: a listing from the files (after a start, or a change by someone else),
  // a listing from the records in memory as the daemon answers it, and the caller's parse.
  std::vector<std::string> texts;
  v1::ListContainersResponse decoded;
  // Opens a new store in each run, so no records held in memory by an earlier run can help. The
  // system's file cache is not emptied, so this is not the cost of reading from a cold disk.
  const Figures cold = Measure(20, [&] {
    auto store = persistence::Store::Open((state / "store").string());
    if (!store) return false;
    auto all_texts = (*store)->ReadAll(persistence::kContainers);
    if (!all_texts) return false;
    texts = std::move(*all_texts);
    // add_containers appends, so without this the second run would end with 2000 containers.
    decoded.Clear();
    for (const auto& text : texts) {
      if (!DecodeRecord(text, decoded.add_containers())) return false;
    }
    return true;
  });
  // Opened once, outside the callable, unlike above: the unmeasured runs of Measure read the
  // files, and the timed ones find the records in memory.
  auto store = persistence::Store::Open((state / "store").string());
  if (!store) std::exit(1);
  std::string wire;
  const Figures warm = Measure(50, [&] {
    auto records = (*store)->ReadAllRecords(persistence::kContainers);
    if (!records) return false;
    v1::ListContainersResponse resp;
    for (const auto& rec : persistence::Filter(*records, {})) {
      auto one = rec->Decode(v1::Container::default_instance());
      if (!one) return false;
      // The container goes in as the encoded bytes in `wire`, under the field number of
      // `containers`, instead of as a message to be encoded again. The parse below has to find
      // 1000 containers in the result, which checks that the pieces were joined properly.
      AppendEncodedElement(&resp, v1::ListContainersResponse::kContainersFieldNumber, (*one)->wire);
    }
    // Replaces the content of the outer `wire` in each run; the two parse measurements below read
    // what the last run left, so they must come after this one.
    return resp.SerializeToString(&wire);
  });
  const Figures parse = Measure(50, [&] {
    v1::ListContainersResponse resp;
    return resp.ParseFromString(wire) && resp.containers_size() == kRecords;
  });
  // The same parse with the message and its parts on an arena, which frees them in one go when it
  // goes out of scope. Both variants include the freeing in their time; `resp` belongs to the
  // arena and must not be deleted.
  const Figures parse_arena = Measure(50, [&] {
    google::protobuf::Arena arena;
    auto* resp = google::protobuf::Arena::CreateMessage<v1::ListContainersResponse>(&arena);
    return resp->ParseFromString(wire) && resp->containers_size() == kRecords;
  });
  std::printf(
      "in-process, %d records: listing from files p50 %.1f ms, from memory p50 %.2f ms; "
      "caller's parse p50 %.2f ms (%.2f ms on an arena)\n",
      kRecords, cold.p50_us / 1000, warm.p50_us / 1000, parse.p50_us / 1000,
      parse_arena.p50_us / 1000);
  // The text of /proc/loadavg brings its own line break, so the format has none.
  std::printf("load average while measuring: %s", ReadFile("/proc/loadavg").c_str());
}

// ---- CreateContainer + StartContainer: vozava vs containerd directly ----

v1::PodSandboxConfig HostNetworkPod(const std::string& name, const fs::path& log_dir) {
  v1::PodSandboxConfig pod;
  pod.mutable_metadata()->set_name(name);
  pod.mutable_metadata()->set_namespace_("bench");
  pod.mutable_metadata()->set_uid("uid-" + name);
  (*pod.mutable_labels())["io.kubernetes.pod.name"] = name;
  (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "bench";
  (*pod.mutable_labels())["io.kubernetes.pod.uid"] = "uid-" + name;
  // The CRI reads a container's log_path relative to this directory, so container c3 of pod
  // bench-via logs to bench-via/c3/0.log below `log_dir`.
  pod.set_log_directory((log_dir / name).string());
  // NODE puts the pod on the host's network, so containerd has no CNI network to set up for it and
  // the benchmark needs no network configuration.
  pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      v1::NODE);
  return pod;
}

// Creates and starts container `name` in the pod; the time of both calls, or a negative value.
double CreateAndStart(v1::RuntimeService::Stub& rt, const std::string& pod_id,
                      const v1::PodSandboxConfig& pod, const std::string& name,
                      const fs::path& volume) {
  v1::CreateContainerRequest req;
  req.set_pod_sandbox_id(pod_id);
  *req.mutable_sandbox_config() = pod;
  auto& c = *req.mutable_config();
  c.mutable_metadata()->set_name(name);
  c.mutable_image()->set_image(Containerd::kAppImage);
  c.set_log_path(name + "/0.log");
  (*c.mutable_labels())["io.kubernetes.container.name"] = name;
  (*c.mutable_labels())["io.kubernetes.pod.name"] = pod.metadata().name();
  (*c.mutable_labels())["io.kubernetes.pod.namespace"] = pod.metadata().namespace_();
  (*c.mutable_labels())["io.kubernetes.pod.uid"] = pod.metadata().uid();
  auto* m = c.add_mounts();
  m->set_host_path(volume.string());
  m->set_container_path("/etc/config");
  m->set_readonly(true);

  // Starts once the request is complete, so that filling it in does not count.
  auto t0 = Clock::now();
  grpc::ClientContext create_ctx;
  // A deadline is a point in time, so each of the two calls computes its own 120 s just before it
  // is made, on a context of its own.
  create_ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  v1::CreateContainerResponse created;
  auto st = rt.CreateContainer(&create_ctx, req, &created);
  if (!st.ok()) {
    std::fprintf(stderr, "CreateContainer %s: %s\n", name.c_str(), st.error_message().c_str());
    // A duration from the steady clock cannot be negative, so callers can tell a failure by the
    // sign. The reason has already gone to stderr.
    return -1;
  }
  grpc::ClientContext start_ctx;
  start_ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  v1::StartContainerRequest start;
  start.set_container_id(created.container_id());
  v1::StartContainerResponse started;
  st = rt.StartContainer(&start_ctx, start, &started);
  if (!st.ok()) {
    std::fprintf(stderr, "StartContainer %s: %s\n", name.c_str(), st.error_message().c_str());
    return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Starts the pod and returns its id. After a failed call the response is still empty, so the id is
// "" and callers have to test for that.
std::string RunPod(v1::RuntimeService::Stub& rt, const v1::PodSandboxConfig& pod) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  v1::RunPodSandboxRequest req;
  *req.mutable_config() = pod;
  v1::RunPodSandboxResponse resp;
  auto st = rt.RunPodSandbox(&ctx, req, &resp);
  if (!st.ok()) std::fprintf(stderr, "RunPodSandbox: %s\n", st.error_message().c_str());
  return resp.pod_sandbox_id();
}

// Without a working containerd this part is skipped and the program goes on; once containerd is
// up, a failing step ends the process with status 1.
void CreateStartVersusContainerd() {
  std::printf("\n== CreateContainer+StartContainer: via vozava vs containerd directly\n");
  if (auto why = Containerd::Unavailable()) {
    std::printf("skipped: %s\n", why->c_str());
    return;
  }
  auto containerd = Containerd::Start();
  if (!containerd) {
    std::printf("skipped: containerd did not start: %s\n", containerd.error().text().c_str());
    return;
  }
  {
    // The inner block ends the daemon and both stubs before containerd is stopped below, so the
    // daemon does not outlive the runtime behind it.
    auto daemon =
        Daemon::Start({.remote_runtime = (*containerd)->endpoint(), .log_level = "warning"});
    if (!daemon) {
      std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
      std::exit(1);
    }
    auto via = (*daemon)->RuntimeV1();
    auto direct = v1::RuntimeService::NewStub(UnixChannel((*containerd)->endpoint()));
    const fs::path logs = (*containerd)->dir() / "pod-logs";

    // One ConfigMap-like volume below kubelet's root: vozava copies it, containerd mounts it.
    const fs::path volume =
        (*daemon)->kubelet_root() / "pods/uid-bench/volumes/kubernetes.io~configmap/cfg";
    // Lays the volume out as kubelet does: the files sit in a timestamped directory, ..data points
    // to that directory, and each visible name points through ..data. So app.conf leads to
    // ..data/app.conf and from there to the real file of 2048 bytes. The links are relative, so
    // they also resolve when the tree is copied or mounted elsewhere.
    fs::create_directories(volume / "..2026_01_02_03_04_05.000000001");
    for (const char* key : {"app.conf", "feature-flags", "logging.yaml"}) {
      std::ofstream(volume / "..2026_01_02_03_04_05.000000001" / key) << std::string(2048, 'x');
    }
    fs::create_directory_symlink("..2026_01_02_03_04_05.000000001", volume / "..data");
    for (const char* key : {"app.conf", "feature-flags", "logging.yaml"}) {
      fs::create_symlink(fs::path("..data") / key, volume / key);
    }

    const auto via_pod = HostNetworkPod("bench-via", logs);
    const auto direct_pod = HostNetworkPod("bench-direct", logs);
    // Both pods end up in the same containerd, one through vozava and one directly, which is why
    // their names and uids differ.
    const std::string via_pod_id = RunPod(*via, via_pod);
    const std::string direct_pod_id = RunPod(*direct, direct_pod);
    if (via_pod_id.empty() || direct_pod_id.empty()) std::exit(1);

    // Alternating, so that load on the machine falls on both sides alike; the first round
    // (first use of the image's snapshot) is not counted.
    constexpr int kRounds = 12;
    // Of 12 rounds 11 are counted, so p50 is index 5, the true middle. The p99 would be the
    // maximum, and the table shows min and max instead.
    std::vector<double> via_us, direct_us;
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = fmt::format("c{}", i);
      const double d = CreateAndStart(*direct, direct_pod_id, direct_pod, name, volume);
      const double v = CreateAndStart(*via, via_pod_id, via_pod, name, volume);
      if (d < 0 || v < 0) std::exit(1);
      if (i == 0) continue;
      direct_us.push_back(d);
      via_us.push_back(v);
    }
    // Passed as copies, not moved, because via_us.size() is still needed for the heading below.
    const Figures v = Summarise(via_us), d = Summarise(direct_us);
    std::printf("%-10s %10s %10s %10s  (%zu rounds)\n", "path", "p50", "min", "max", via_us.size());
    std::printf("%-10s %8.1fms %8.1fms %8.1fms\n", "vozava", v.p50_us / 1000, v.min_us / 1000,
                v.max_us / 1000);
    std::printf("%-10s %8.1fms %8.1fms %8.1fms\n", "direct", d.p50_us / 1000, d.min_us / 1000,
                d.max_us / 1000);
    std::printf("p50 vozava - direct: %+.1f ms (%.2fx)\n", (v.p50_us - d.p50_us) / 1000,
                v.p50_us / d.p50_us);
  }
  if (auto stopped = (*containerd)->Stop(); !stopped) {
    std::fprintf(stderr, "stopping containerd: %s\n", stopped.error().text().c_str());
  }
}

// The process containerd reports in a verbose container status (-1 when absent).
int64_t ContainerPid(v1::RuntimeService::Stub& direct, const std::string& remote_id) {
  grpc::ClientContext ctx;
  v1::ContainerStatusRequest req;
  req.set_container_id(remote_id);
  // Only a verbose status carries the `info` map, in which containerd puts a JSON text under the
  // key "info".
  req.set_verbose(true);
  v1::ContainerStatusResponse resp;
  if (!direct.ContainerStatus(&ctx, req, &resp).ok()) return -1;
  auto it = resp.info().find("info");
  if (it == resp.info().end()) return -1;
  // With exceptions off, text that is not JSON gives a discarded value; is_object is false for it,
  // so the answer is -1 as for a missing pid.
  auto info = nlohmann::json::parse(it->second, nullptr, false);
  return info.is_object() && info.contains("pid") ? info["pid"].get<int64_t>() : -1;
}

// How long after a container's process is killed kubelet's ContainerStatus through vozava
// says CONTAINER_EXITED, in front of containerd (which serves no container events, so the
// follower's 1 s poll finds it), each kill followed by kubelet's restart of the container.
void KillToExited() {
  // Each round starts a container, finds its process through containerd, kills it and asks vozava
  // until the exit shows. A round ends only when vozava reports the exit, and the next one relies
  // on that to find a single running container.
  std::printf("\n== Kill to CONTAINER_EXITED through vozava (containerd, follower at 1s)\n");
  if (auto why = Containerd::Unavailable()) {
    std::printf("skipped: %s\n", why->c_str());
    return;
  }
  auto containerd = Containerd::Start();
  if (!containerd) {
    std::printf("skipped: containerd did not start: %s\n", containerd.error().text().c_str());
    return;
  }
  {
    auto daemon = Daemon::Start({.remote_runtime = (*containerd)->endpoint(),
                                 .log_level = "warning",
                                 .follow_interval = "1s"});
    if (!daemon) {
      std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
      std::exit(1);
    }
    auto via = (*daemon)->RuntimeV1();
    auto direct = v1::RuntimeService::NewStub(UnixChannel((*containerd)->endpoint()));
    const fs::path volume = (*daemon)->kubelet_root() / "pods/uid-kill/volumes/empty";
    fs::create_directories(volume);
    const auto pod = HostNetworkPod("bench-kill", (*containerd)->dir() / "pod-logs");
    const std::string pod_id = RunPod(*via, pod);
    if (pod_id.empty()) std::exit(1);

    constexpr int kKills = 50;
    std::vector<double> us;
    for (int i = 0; i < kKills; ++i) {
      if (CreateAndStart(*via, pod_id, pod, "app", volume) < 0) std::exit(1);
      grpc::ClientContext list_ctx;
      v1::ListContainersRequest list;
      list.mutable_filter()->mutable_state()->set_state(v1::CONTAINER_RUNNING);
      (*list.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = "bench-kill";
      v1::ListContainersResponse remote;
      // Asked of containerd directly, because ContainerPid below needs the id containerd itself
      // knows. Earlier containers have exited, so exactly one running container may carry this
      // pod's label.
      if (!direct->ListContainers(&list_ctx, list, &remote).ok() || remote.containers_size() != 1) {
        std::exit(1);
      }
      const int64_t pid = ContainerPid(*direct, remote.containers(0).id());
      // The record that kubelet would ask about: the newest one vozava lists.
      grpc::ClientContext ids_ctx;
      v1::ListContainersRequest mine;
      mine.mutable_filter()->mutable_state()->set_state(v1::CONTAINER_RUNNING);
      v1::ListContainersResponse records;
      // The pid test comes before kill: there 0 would signal this program's own process group and
      // -1 every process it may signal. The daemon serves only this one pod, so the list needs no
      // label filter to hold one record.
      if (pid <= 0 || !via->ListContainers(&ids_ctx, mine, &records).ok() ||
          records.containers_size() != 1) {
        std::exit(1);
      }
      v1::ContainerStatusRequest status;
      status.set_container_id(records.containers(0).id());
      // Taken before the signal is sent, so the time the process needs to die is part of the
      // figure.
      const auto t0 = Clock::now();
      kill(static_cast<pid_t>(pid), SIGKILL);
      for (;;) {
        grpc::ClientContext ctx;
        v1::ContainerStatusResponse resp;
        // A failed status call is not an error here; it is simply asked again until the 30 s below
        // have passed.
        if (via->ContainerStatus(&ctx, status, &resp).ok() &&
            resp.status().state() == v1::CONTAINER_EXITED) {
          break;
        }
        if (Clock::now() - t0 > 30s) std::exit(1);
        // The pause limits how finely the exit is seen: a figure can be late by about 5 ms plus
        // one status call, little against the follower's interval of 1 s.
        std::this_thread::sleep_for(5ms);
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // With 50 values p50 is index 25 and p99 is index 49, the last, so p99 and max print the same
    // number and a single slow round decides whether the target is met.
    const Figures f = Summarise(us);
    std::printf(
        "%d kills: p50 %.0f ms, p99 %.0f ms, min %.0f ms, max %.0f ms (target p99 <= 2 s)\n",
        kKills, f.p50_us / 1000, f.p99_us / 1000, f.min_us / 1000, f.max_us / 1000);
    std::printf("load average: %s", ReadFile("/proc/loadavg").c_str());
  }
  if (auto stopped = (*containerd)->Stop(); !stopped) {
    std::fprintf(stderr, "stopping containerd: %s\n", stopped.error().text().c_str());
  }
}

}  // namespace
}  // namespace vozava::testing

int main(int argc, char** argv) {
  return vozava::testing::FigureMain("cri_bench", [&] {
    // "pods": only the pod list with a bad record (no containerd needed).
    vozava::testing::PodListWithABadRecordVersusStatus();
    // Compared as a string_view, since comparing argv[1] with a literal would compare pointers.
    // Any other argument is ignored and the full run follows.
    if (argc > 1 && std::string_view(argv[1]) == "pods") return 0;
    vozava::testing::ListVersusStatus();
    vozava::testing::CreateStartVersusContainerd();
    vozava::testing::KillToExited();
    return 0;
  });
}
