// Latency and throughput of forwarded calls: Version and ImageStatus through vozava versus
// straight to the same test runtime, with 1 and 16 concurrent clients. Prints figures only.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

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
  return 0;
}

}  // namespace
}  // namespace vozava::testing

int main() {
  return vozava::testing::Main();
}
