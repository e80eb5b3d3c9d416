// Lists at node scale, through the real daemon in front of the test runtime: for 1 000,
// 10 000 and 50 000 container records (a pod record per four containers), the time from the
// daemon's start to its socket answering, the first ListContainers after that, the p50 of an
// unfiltered ListContainers (decoded, and read as bytes alone) against ContainerStatus, the
// daemon's CPU per list, a list right
// after a write (StopContainer), a list filtered by pod sandbox, and the daemon's memory before
// and after the filtered lists. Prints figures only.
//
//   list_bench [records...]   (default: 1000 10000 50000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>

#include "base/record_json.h"
#include "bench/kubelet_records.h"
#include "bench/process_figures.h"
#include "persistence/mount_manager.h"
#include "persistence/records.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double P50(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

using bench::kContainersPerPod;
using bench::PodRecordID;
using bench::ProcessCpuSeconds;
using bench::RssMiB;
std::string ContainerID(int i) {
  return bench::ContainerRecordID(i);
}
std::string PodID(int pod) {
  return PodRecordID(pod);
}

// A container record exited (so that the daemon's follower, which only looks at live records,
// writes nothing while the lists are measured).
persistence::StoreContainer ContainerRecord(int i) {
  return bench::KubeletContainerRecord(i, v1::CONTAINER_EXITED);
}

persistence::StorePod PodRecord(int pod) {
  const auto first = ContainerRecord(pod * kContainersPerPod).status;
  persistence::StorePod p;
  p.set_id(PodID(pod));
  p.mutable_metadata()->set_name(first.labels().at("io.kubernetes.pod.name"));
  p.mutable_metadata()->set_namespace_("production");
  p.mutable_metadata()->set_uid(first.labels().at("io.kubernetes.pod.uid"));
  p.set_state(v1::SANDBOX_NOTREADY);
  p.set_created_at(1767225600000000000LL + pod);
  p.mutable_network()->set_ip(fmt::format("10.{}.{}.{}", pod / 62500, pod / 250 % 250, pod % 250));
  *p.mutable_labels() = first.labels();
  p.mutable_labels()->erase("io.kubernetes.container.name");
  *p.mutable_annotations() = first.annotations();
  return p;
}

// Writes the record files as the store would (same JSON form, mode 0600), without the
// durability steps, which only make seeding slow. Returns the bytes written.
size_t Seed(const fs::path& store, int containers) {
  fs::create_directories(store / "pods");
  fs::create_directories(store / "containers");
  size_t bytes = 0;
  auto put = [&bytes](const fs::path& file, const std::string& text) {
    bytes += text.size();
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  for (int pod = 0; pod < (containers + kContainersPerPod - 1) / kContainersPerPod; ++pod) {
    put(store / "pods" / (PodID(pod) + ".json"), EncodeRecord(PodRecord(pod), {}));
  }
  for (int i = 0; i < containers; ++i) {
    const auto r = ContainerRecord(i);
    put(store / "containers" / (r.status.id() + ".json"),
        EncodeRecord(r.status, {{"pod_sandbox_id", r.PodSandboxID}}));
  }
  return bytes;
}

struct Row {
  int records = 0;
  double startup_ms = 0;
  double first_list_ms = 0;  // read as bytes: the daemon's first answer after start-up
  double list_p50_ms = 0;
  double raw_list_p50_ms = 0;  // read as bytes, not decoded
  double status_p50_us = 0;
  double cpu_per_list_ms = 0;
  double after_write_p50_ms = 0;
  double by_pod_p50_us = 0;
  double answer_mib = 0;
  double stored_mib = 0;     // the record files, pods and containers
  double rss_ready_mib = 0;  // before the first list
  double rss_mib = 0;
  double rss_after_filtered_mib = 0;
};

Row Measure(int records, const TestRuntime& rt) {
  TempDir state("vozava-list-bench");
  Row row;
  row.stored_mib = static_cast<double>(Seed(state / "store", records)) / (1 << 20);
  row.records = records;
  const auto t0 = Clock::now();
  auto daemon = Daemon::Start(
      {.remote_runtime = rt.endpoint(), .log_level = "warning", .state_dir = state.path()});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    std::exit(1);
  }
  row.startup_ms = Micros(Clock::now() - t0) / 1000;
  const pid_t pid = (*daemon)->process().pid();
  row.rss_ready_mib = RssMiB(pid);
  auto stub = (*daemon)->RuntimeV1();

  auto list = [&](const v1::ListContainersRequest& req, int want, size_t* bytes = nullptr) {
    grpc::ClientContext ctx;
    v1::ListContainersResponse resp;
    auto st = stub->ListContainers(&ctx, req, &resp);
    if (!st.ok() || resp.containers_size() != want) {
      std::fprintf(stderr, "ListContainers: %s, %d containers, want %d\n",
                   st.error_message().c_str(), resp.containers_size(), want);
      std::exit(1);
    }
    if (bytes != nullptr) *bytes = resp.ByteSizeLong();
  };
  auto timed = [&](const std::function<void()>& call) {
    const auto start = Clock::now();
    call();
    return Micros(Clock::now() - start);
  };

  // The lists read as bytes: what the daemon takes to answer, without the client's decoding of
  // every answer.
  const grpc::internal::RpcMethod raw_list("/runtime.v1.RuntimeService/ListContainers",
                                           grpc::internal::RpcMethod::NORMAL_RPC);
  auto raw = [&](size_t want) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer answer;
    const grpc::Status st =
        grpc::internal::BlockingUnaryCall<v1::ListContainersRequest, grpc::ByteBuffer>(
            (*daemon)->channel().get(), raw_list, &ctx, {}, &answer);
    if (!st.ok() || (want != 0 && answer.Length() != want)) {
      std::fprintf(stderr, "ListContainers as bytes: %s, %zu bytes of %zu\n",
                   st.error_message().c_str(), answer.Length(), want);
      std::exit(1);
    }
    return answer.Length();
  };

  size_t bytes = 0;
  row.first_list_ms = timed([&] { bytes = raw(0); }) / 1000;
  row.answer_mib = static_cast<double>(bytes) / (1 << 20);
  size_t decoded_bytes = 0;
  list({}, records, &decoded_bytes);
  if (decoded_bytes != bytes) {
    std::fprintf(stderr, "ListContainers: %zu bytes decoded, %zu read\n", decoded_bytes, bytes);
    std::exit(1);
  }
  for (int i = 0; i < 3; ++i) list({}, records);

  // Few rounds at 50 000: each answer is tens of MiB.
  const int rounds = records >= 50000 ? 20 : records >= 10000 ? 50 : 200;
  std::vector<double> us;
  const double cpu0 = ProcessCpuSeconds(pid);
  for (int i = 0; i < rounds; ++i) us.push_back(timed([&] { list({}, records); }));
  row.cpu_per_list_ms = (ProcessCpuSeconds(pid) - cpu0) * 1000 / rounds;
  row.list_p50_ms = P50(us) / 1000;
  row.rss_mib = RssMiB(pid);

  // The same lists read as bytes.
  us.clear();
  for (int i = 0; i < rounds; ++i) us.push_back(timed([&] { raw(bytes); }));
  row.raw_list_p50_ms = P50(us) / 1000;

  v1::ContainerStatusRequest status_req;
  status_req.set_container_id(ContainerID(records / 2));
  us.clear();
  for (int i = 0; i < 1000; ++i) {
    us.push_back(timed([&] {
      grpc::ClientContext ctx;
      v1::ContainerStatusResponse resp;
      if (auto st = stub->ContainerStatus(&ctx, status_req, &resp); !st.ok()) {
        std::fprintf(stderr, "ContainerStatus: %s\n", st.error_message().c_str());
        std::exit(1);
      }
    }));
  }
  row.status_p50_us = P50(us);

  // kubelet's relist after a call of its own that rewrote a record.
  us.clear();
  for (int i = 0; i < 10; ++i) {
    grpc::ClientContext ctx;
    v1::StopContainerRequest stop;
    stop.set_container_id(ContainerID(i * 3 % records));
    v1::StopContainerResponse stopped;
    if (auto st = stub->StopContainer(&ctx, stop, &stopped); !st.ok()) {
      std::fprintf(stderr, "StopContainer: %s\n", st.error_message().c_str());
      std::exit(1);
    }
    us.push_back(timed([&] { list({}, records); }));
  }
  row.after_write_p50_ms = P50(us) / 1000;

  // The containers of one pod, for many pods.
  us.clear();
  for (int pod = 0; pod < std::min(records / kContainersPerPod, 500); ++pod) {
    v1::ListContainersRequest by_pod;
    by_pod.mutable_filter()->set_pod_sandbox_id(PodID(pod));
    us.push_back(timed([&] { list(by_pod, kContainersPerPod); }));
  }
  row.by_pod_p50_us = P50(us);
  row.rss_after_filtered_mib = RssMiB(pid);
  return row;
}

}  // namespace
}  // namespace vozava::testing

int main(int argc, char** argv) {
  using namespace vozava::testing;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 50000};

  TestRuntime rt;
  if (auto started = rt.Start(); !started) {
    std::fprintf(stderr, "test runtime: %s\n", started.error().text().c_str());
    return 1;
  }
  const Row empty = Measure(0 + 4, rt);  // the daemon's own memory, next to nothing stored
  std::printf("== ListContainers through vozava (test runtime behind it)\n");
  std::printf("%8s %10s %10s %10s %10s %9s %7s %7s %9s %10s %10s %8s %8s %9s %9s\n", "records",
              "start-up", "1st bytes", "list p50", "bytes p50", "status", "ratio", "bytes/st",
              "cpu/list", "after wr.", "by pod p50", "answer", "RSS", "RSS filt.", "KiB/rec");
  std::vector<Row> rows;
  for (int n : sizes) {
    const Row r = Measure(n, rt);
    std::printf(
        "%8d %8.0fms %8.2fms %8.2fms %8.2fms %7.0fus %6.0fx %6.0fx %7.2fms %8.2fms %8.0fus "
        "%6.1fMiB %6.0fMiB %7.0fMiB %9.2f\n",
        r.records, r.startup_ms, r.first_list_ms, r.list_p50_ms, r.raw_list_p50_ms, r.status_p50_us,
        r.list_p50_ms * 1000 / r.status_p50_us, r.raw_list_p50_ms * 1000 / r.status_p50_us,
        r.cpu_per_list_ms, r.after_write_p50_ms, r.by_pod_p50_us, r.answer_mib, r.rss_mib,
        r.rss_after_filtered_mib,
        (r.rss_after_filtered_mib - empty.rss_after_filtered_mib) * 1024 / r.records);
    std::fflush(stdout);
    rows.push_back(r);
  }
  std::printf("daemon RSS with 4 records: %.0f MiB (the base of KiB/rec)\n",
              empty.rss_after_filtered_mib);
  std::printf(
      "== memory per container record (after the lists; at ready, before any): record files "
      "(with a pod's per 4), list item, rest\n");
  for (const Row& r : rows) {
    auto per_rec = [&](double mib, double base) { return (mib - base) * 1024 / r.records; };
    const double after = per_rec(r.rss_after_filtered_mib, empty.rss_after_filtered_mib);
    const double ready = per_rec(r.rss_ready_mib, empty.rss_ready_mib);
    const double stored = r.stored_mib * 1024 / r.records;
    const double item = r.answer_mib * 1024 / r.records;
    std::printf(
        "%8d %6.2f KiB = files %.2f + item %.2f + beyond the encodings %.2f KiB; at ready "
        "%.2f KiB, beyond the encodings %.2f KiB\n",
        r.records, after, stored, item, after - stored - item, ready, ready - stored - item);
  }
  std::printf("load average: %s", ReadFile("/proc/loadavg").c_str());
  return 0;
}
