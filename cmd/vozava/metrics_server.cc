// The observability server: health checks read from the metrics' liveness times, and one
// cpp-httplib listener serving them with the metrics text.
#include "cmd/vozava/metrics_server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "cli/http_limits.h"
#include "cli/version.h"
#include "cmd/vozava/service_notify.h"
#include "persistence/records.h"
#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::cmd {
namespace {

// Turns liveness times and stored records into the answers of the metrics and health endpoints.
// Health mixes live probes with times that other parts noted in the metrics, CountRecords counts
// the store's records for a scrape, and MetricsServer serves the results through its inner Http
// class. The HTTP handlers keep plain pointers to the metrics and the Health object, so both must
// outlive the server. Ago reads a zero time point as not yet noted, hence "never"; 1500 ms back
// gives "1.500s ago".
std::string Ago(std::chrono::steady_clock::time_point t) {
  if (t.time_since_epoch().count() == 0) return "never";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count();
  return fmt::format("{:.3f}s ago", static_cast<double>(ms) / 1000);
}

// The state of a record: its "state" number (left out when zero).
int StateOf(const persistence::Record& rec) {
  // The JSON document is only the fallback. A missing document, a missing key or a state that is
  // no integer gives 0, which is SANDBOX_READY for a pod and CONTAINER_CREATED for a container.
  if (rec.item_ok()) return rec.state();
  const nlohmann::json* doc = rec.doc();
  if (doc == nullptr) return 0;
  auto it = doc->find("state");
  return it != doc->end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

metrics::Metrics::Records CountRecords(persistence::Store& store, const std::string& mounts_dir) {
  metrics::Metrics::Records out;
  // One counter per state number, as the protobuf ARRAYSIZE constant is the highest enum value
  // plus one.
  std::vector<int> pods(runtime::v1::PodSandboxState_ARRAYSIZE, 0);
  std::vector<int> containers(runtime::v1::ContainerState_ARRAYSIZE, 0);
  if (auto all = store.List(persistence::kPods)) {
    for (const auto& rec : **all) {
      // The range check keeps an unknown state number in a record from indexing outside the
      // vector; such a record is not counted.
      if (const int state = StateOf(*rec); state >= 0 && state < std::ssize(pods)) ++pods[state];
    }
  }
  // The slash keeps sibling directories out: with /srv/mounts, a path below /srv/mounts-old does
  // not match.
  const std::string prefix = mounts_dir + "/";
  if (auto all = store.List(persistence::kContainers)) {
    for (const auto& rec : **all) {
      const int state = StateOf(*rec);
      if (state >= 0 && state < std::ssize(containers)) ++containers[state];
      // The state is already counted here, so an exited container shows up in its state but adds
      // no volume copies.
      if (state == runtime::v1::CONTAINER_EXITED || rec->doc() == nullptr) continue;
      auto mounts = rec->doc()->find("mounts");
      if (mounts == rec->doc()->end() || !mounts->is_array()) continue;
      for (const auto& m : *mounts) {
        // On an entry that is not a JSON object, find returns end(), so the entry is skipped.
        auto host = m.find("host_path");
        if (host != m.end() && host->is_string() &&
            host->get_ref<const std::string&>().starts_with(prefix)) {
          ++out.volume_copies;
        }
      }
    }
  }
  // States without records are reported too, with 0, so the set of reported states stays the same
  // from scrape to scrape.
  for (int s = 0; s < std::ssize(pods); ++s) {
    out.pods.emplace_back(runtime::v1::PodSandboxState_Name(s), pods[s]);
  }
  for (int s = 0; s < std::ssize(containers); ++s) {
    out.containers.emplace_back(runtime::v1::ContainerState_Name(s), containers[s]);
  }
  out.bad_records = static_cast<int>(store.BadRecordsSeen());
  return out;
}

// The channel is created once and kept for the later probes. gRPC connects lazily, so the socket
// need not answer yet.
Health::Health(const std::string& socket_address, const metrics::Metrics& metrics,
               RuntimeApi& runtime, Options options)
    : channel_(grpc::CreateChannel(kubeutil::UnixTarget(socket_address),
                                   grpc::InsecureChannelCredentials())),
      metrics_(metrics),
      runtime_(runtime),
      options_(options) {}

Health::~Health() = default;

HealthCheck Health::socketCheck() const {
  const bool ok = SocketAnswers(*channel_, options_.probe_timeout);
  return {"cri-socket", ok, ok ? "answers" : "does not answer"};
}

HealthCheck Health::followerCheck() const {
  // The daemon passes a zero interval in a dry run, where the follower is not started; that must
  // not count as a failure.
  if (options_.follow_interval.count() == 0) return {"follower", true, "not running"};
  const metrics::Liveness live = metrics_.Live();
  // A poll waits at most one interval and then takes at most its deadline per call; twice
  // that without a completed poll is a stall.
  const auto stalled_after = 2 * (options_.follow_interval + options_.poll_timeout);
  // With an interval of 1 s and a poll timeout of 4 s, for instance, the limit is 10 s. A poll
  // time of zero, meaning none yet, fails. Only the last poll decides; the last successful one is
  // just shown in the detail.
  const bool ok = live.follower_poll.time_since_epoch().count() != 0 &&
                  std::chrono::steady_clock::now() - live.follower_poll < stalled_after;
  return {"follower", ok,
          fmt::format("last poll {}, last successful poll {}", Ago(live.follower_poll),
                      Ago(live.follower_success))};
}

std::vector<HealthCheck> Health::Check() const {
  std::vector<HealthCheck> checks;
  checks.push_back(socketCheck());

  metrics::Liveness live = metrics_.Live();
  HealthCheck runtime{"runtime", live.runtime_answering,
                      fmt::format("last answer {}", Ago(live.runtime_answer))};
  if (!runtime.ok) {
    // Its most recent call got no answer (or none was made): ask now.
    auto answered = runtime_.Version(
        CallContext::WithDeadline(std::chrono::system_clock::now() + options_.probe_timeout), {});
    runtime.ok = answered.has_value();
    // The detail keeps the time seen before this call; the error text is added only when the call
    // failed.
    if (!answered) runtime.detail += fmt::format("; Version: {}", answered.error().text());
  }
  checks.push_back(std::move(runtime));

  checks.push_back(followerCheck());
  for (const auto& w : live.watchers) {
    checks.push_back({"watcher " + w.type, w.connected,
                      fmt::format("{}, last event {}", w.connected ? "connected" : "disconnected",
                                  Ago(w.last_event))});
  }
  return checks;
}

// Covers only the daemon's own parts, so a silent runtime or a disconnected watcher, which do fail
// Check, leave this true. The follower is not looked at when the socket does not answer.
bool Health::SelfAlive() const {
  return socketCheck().ok && followerCheck().ok;
}

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  ListenAddress out;
  std::string_view port = address;
  // Splitting at the last colon keeps those of an IPv6 host: "[::1]:9090" gives host "::1" and
  // port 9090. Both "9090" and ":9090" leave the host empty, which then becomes 127.0.0.1.
  if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
      out.host = out.host.substr(1, out.host.size() - 2);
    }
  }
  if (out.host.empty()) out.host = "127.0.0.1";
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // The end check refuses trailing text such as "80x", and the range check refuses 65536. Port 0
  // passes, and Start then lets the system choose.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return Fail(Errorf("metrics address {}: expected [host:]port", address));
  }
  return out;
}

// One listener and the thread that serves it.
class MetricsServer::Http {
 public:
  Http(metrics::Metrics& metrics, const Health& health) {
    server_.Get("/metrics", [m = &metrics](const httplib::Request&, httplib::Response& res) {
      res.set_content(m->Text(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_.Get("/healthz", [h = &health](const httplib::Request&, httplib::Response& res) {
      std::string body;
      bool ok = true;
      // The loop goes on after a failed check, so the body lists every result.
      for (const HealthCheck& c : h->Check()) {
        ok = ok && c.ok;
        body += fmt::format("[{}] {}: {}\n", c.ok ? "+" : "-", c.name, c.detail);
      }
      body += ok ? "healthz check passed\n" : "healthz check failed\n";
      res.status = ok ? 200 : 503;
      res.set_content(body, "text/plain; charset=utf-8");
    });
    // The port is never shared with a second daemon (httplib sets SO_REUSEPORT by default).
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      // Lets a restarted daemon bind while old connections on the port are still in TIME_WAIT.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    cli::BoundHttpServer(server_);
  }
  // The join needs stop() first, which ends the accept loop. After a failed Start there is no
  // thread to join.
  ~Http() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }

  // Binds on the caller's thread, so a port in use comes back as an error before the serving
  // thread exists. Call it once: assigning to serving_ while it holds a thread would terminate the
  // process.
  Result<std::string> Start(const std::string& address) {
    ListenAddress at = VZ_TRY(ParseListenAddress(address));
    const bool v6 = at.host.find(':') != std::string::npos;
    // A host without a colon is bound as IPv4 only, also when it is a name such as localhost.
    if (!v6) server_.set_address_family(AF_INET);
    // Cleared so that a value found after a failed bind is not left over from an earlier call; if
    // it is still 0, the general message is used.
    errno = 0;
    bool bound = false;
    if (at.port == 0) {
      // Stored back into at.port, so the returned address names the port really bound.
      at.port = server_.bind_to_any_port(at.host);
      bound = at.port > 0;
    } else {
      bound = server_.bind_to_port(at.host, at.port);
    }
    if (!bound) {
      const int err = errno;
      return Fail(err != 0 ? Error::WithErrno(
                                 err, fmt::format("listen tcp {}: {}", address, std::strerror(err)))
                           : Errorf("listen tcp {}: unable to listen", address));
    }
    serving_ = std::thread([this] {
      server_.listen_after_bind();
      // Ends the wait below even when the accept loop returned before is_running() was seen true.
      done_ = true;
    });
    // stop() only reaches a server that runs its accept loop.
    while (!server_.is_running() && !done_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return v6 ? fmt::format("[{}]:{}", at.host, at.port) : fmt::format("{}:{}", at.host, at.port);
  }

 private:
  httplib::Server server_;
  std::thread serving_;
  // Written by the serving thread and read by the one in Start, hence atomic.
  std::atomic<bool> done_ = false;
};

MetricsServer::MetricsServer(metrics::Metrics& metrics, const Health& health)
    : http_(std::make_unique<Http>(metrics, health)) {
  // The build is published by what serves it: the metrics library knows nothing of builds.
  metrics.SetBuildInfo({{"version", cli::Build().version}, {"compiler", cli::Build().compiler}});
}
MetricsServer::~MetricsServer() = default;

Result<std::string> MetricsServer::Start(const std::string& address) {
  return http_->Start(address);
}

}  // namespace vozava::cmd
