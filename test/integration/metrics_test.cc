// The metrics and health endpoints of the real daemon in front of the test runtime: counters and
// histograms after real calls, no listener unless configured, /healthz following the runtime.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using ::testing::HasSubstr;

// One scrape: each sample line as "name{labels}" -> value.
using Samples = std::map<std::string, double>;

Samples ParseSamples(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

double Get(const Samples& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? 0 : it->second;
}

// What an exposition declares of a family, and where it breaks the text format as promtool
// reads it: a family declared twice, a sample before its family's HELP and TYPE, a bad name.
struct Exposition {
  std::map<std::string, std::pair<std::string, std::string>> families;  // name -> (type, help)
  std::vector<std::string> problems;
};

Exposition ReadExposition(const std::string& text) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  Exposition out;
  std::istringstream in(text);
  std::string help_of;
  std::string help;
  std::string current;  // the family whose samples may follow
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string hash, keyword, name;
    if (line.starts_with("# HELP ")) {
      words >> hash >> keyword >> name;
      help_of = name;
      help = line.substr(std::min(line.size(), 8 + name.size()));
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::string type;
      words >> hash >> keyword >> name >> type;
      if (!std::regex_match(name, kName)) out.problems.push_back("bad family name " + name);
      if (name != help_of) out.problems.push_back("TYPE without HELP: " + name);
      if (type == "counter" && !name.ends_with("_total")) {
        out.problems.push_back("counter not ending in _total: " + name);
      }
      if (!out.families.emplace(name, std::make_pair(type, help)).second) {
        out.problems.push_back("family declared twice: " + name);
      }
      current = name;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::string sample = line.substr(0, line.find_first_of("{ "));
    const bool of_current =
        sample == current ||
        (sample.starts_with(current + "_") &&
         (sample.ends_with("_bucket") || sample.ends_with("_sum") || sample.ends_with("_count")));
    if (current.empty() || !of_current) {
      out.problems.push_back("sample outside its family: " + line);
    }
  }
  return out;
}

// The address the daemon logged for its metrics server, "" when none.
std::string MetricsAddress(const Daemon& d) {
  auto lines = d.LinesWithMsg("serving metrics and health");
  return lines.empty() ? std::string() : lines.front().Get("address");
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

HttpAnswer HttpGet(const std::string& address, const std::string& path) {
  const size_t colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  client.set_read_timeout(std::chrono::seconds(30));
  auto res = client.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

// The TCP ports the process listens on: its socket inodes matched with the kernel's tables.
std::set<std::string> TcpListeners(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      if (state == "0A" && inodes.contains(inode)) listening.insert(local);
    }
  }
  return listening;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.Start()); }

  void StartDaemon(std::vector<std::string> extra, std::string follow_interval = "1h") {
    auto d = Daemon::Start({.remote_runtime = runtime_.endpoint(),
                            .extra_args = std::move(extra),
                            .follow_interval = std::move(follow_interval)});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    kubelet_ = daemon_->RuntimeV1();
    // The metrics server, when configured, starts before this line (after the socket answers).
    ASSERT_TRUE(daemon_->process().WaitForLog("started vozava CRI shim", std::chrono::seconds(30)))
        << daemon_->Log();
  }

  std::string RunPod() {
    v1::RunPodSandboxRequest req;
    auto& config = *req.mutable_config();
    config.mutable_metadata()->set_name("web");
    config.mutable_metadata()->set_namespace_("default");
    config.mutable_metadata()->set_uid("uid-web");
    (*config.mutable_labels())["io.kubernetes.pod.name"] = "web";
    (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    return MustCall(*kubelet_, &v1::RuntimeService::Stub::RunPodSandbox, req).pod_sandbox_id();
  }

  TestRuntime runtime_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> kubelet_;
};

TEST_F(MetricsTest, CountersAndHistogramsFollowRealCalls) {
  StartDaemon({"--metrics-address", "0"});
  const std::string address = MetricsAddress(*daemon_);
  ASSERT_THAT(address, ::testing::StartsWith("127.0.0.1:"));
  const HttpAnswer first = HttpGet(address, "/metrics");
  ASSERT_EQ(first.status, 200);
  const Samples before = ParseSamples(first.body);

  for (int i = 0; i < 3; ++i) {
    MustCall(*kubelet_, &v1::RuntimeService::Stub::Version, v1::VersionRequest());
  }
  RunPod();
  v1::PodSandboxStatusRequest missing;
  missing.set_pod_sandbox_id("no-such-pod");
  v1::PodSandboxStatusResponse ignored;
  ASSERT_EQ(kubelet_->PodSandboxStatus(KubeletContext().get(), missing, &ignored).error_code(),
            grpc::StatusCode::NOT_FOUND);

  const Samples after = ParseSamples(HttpGet(address, "/metrics").body);
  // Increase between the two scrapes of each sample.
  const std::vector<std::pair<std::string, double>> moved = {
      {R"(vozava_cri_calls_total{method="Version"})", 3},
      {R"(vozava_cri_call_duration_seconds_count{method="Version"})", 3},
      {R"(vozava_cri_call_duration_seconds_bucket{method="Version",le="+Inf"})", 3},
      {R"(vozava_cri_calls_total{method="RunPodSandbox"})", 1},
      {R"(vozava_cri_calls_total{method="PodSandboxStatus"})", 1},
      {R"(vozava_cri_call_errors_total{code="NotFound",method="PodSandboxStatus"})", 1},
      {R"(vozava_cri_call_errors_total{code="NotFound",method="Version"})", 0},
      {R"(vozava_runtime_calls_total{method="RunPodSandbox",origin="kubelet"})", 1},
      {R"(vozava_runtime_call_duration_seconds_count{method="RunPodSandbox",origin="kubelet"})", 1},
      {R"(vozava_records{kind="pod",state="SANDBOX_READY"})", 1},
      {R"(vozava_records{kind="container",state="CONTAINER_RUNNING"})", 0},
  };
  for (const auto& [key, delta] : moved) {
    EXPECT_EQ(Get(after, key) - Get(before, key), delta) << key;
  }
  EXPECT_GT(Get(after, R"(vozava_cri_call_duration_seconds_sum{method="Version"})"),
            Get(before, R"(vozava_cri_call_duration_seconds_sum{method="Version"})"));
  // Start-up asked the runtime itself (Version, Status, the follower's first poll).
  EXPECT_GE(Get(after, R"(vozava_runtime_calls_total{method="Version",origin="vozava"})"), 1);
  EXPECT_EQ(Get(after, R"(vozava_follower_polls_total{result="success"})"), 1);
  EXPECT_GT(Get(after, "vozava_follower_last_success_timestamp_seconds"), 0);
  EXPECT_EQ(Get(after, "vozava_runtime_answering"), 1);
  EXPECT_EQ(Get(after, "vozava_store_bad_records"), 0);
}

// The process families are the ones Prometheus' client libraries export, so the usual
// dashboards find the daemon's memory, descriptors and CPU; the build is published beside them.
TEST_F(MetricsTest, ProcessAndBuildFamiliesAreExported) {
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  StartDaemon({"--metrics-address", "0"});
  const std::string address = MetricsAddress(*daemon_);
  ASSERT_NE(address, "");
  // Calls of every side, so that every family has samples.
  RunPod();
  const HttpAnswer scrape = HttpGet(address, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  const Exposition exposition = ReadExposition(scrape.body);
  EXPECT_THAT(exposition.problems, ::testing::IsEmpty()) << scrape.body;
  const std::vector<std::pair<std::string, std::string>> declared = {
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"vozava_build_info", "gauge"},
      {"vozava_cri_calls_total", "counter"},
  };
  for (const auto& [name, type] : declared) {
    auto it = exposition.families.find(name);
    ASSERT_NE(it, exposition.families.end()) << name << "\n" << scrape.body;
    EXPECT_EQ(it->second.first, type) << name;
    EXPECT_NE(it->second.second, "") << name;
  }

  const Samples s = ParseSamples(scrape.body);
  // The daemon inherits this process's limit of descriptors.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(Get(s, "process_max_fds"), static_cast<double>(limit.rlim_cur));
  // At least the standard streams, its CRI socket and the scrape's connection.
  EXPECT_GE(Get(s, "process_open_fds"), 5);
  EXPECT_LT(Get(s, "process_open_fds"), Get(s, "process_max_fds"));
  EXPECT_GT(Get(s, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Get(s, "process_virtual_memory_bytes"), Get(s, "process_resident_memory_bytes"));
  EXPECT_GE(Get(s, "process_cpu_seconds_total"), 0);
  // The kernel gives the boot time in whole seconds and the start in clock ticks.
  EXPECT_GE(Get(s, "process_start_time_seconds"), before - 2);
  EXPECT_LE(Get(s, "process_start_time_seconds"), after);

  const auto started = daemon_->LinesWithMsg("starting vozava...");
  ASSERT_FALSE(started.empty()) << daemon_->Log();
  std::vector<std::string> build;
  for (const auto& [key, value] : s) {
    if (key.starts_with("vozava_build_info")) build.push_back(key + " " + std::to_string(value));
  }
  ASSERT_EQ(build.size(), 1u) << scrape.body;
  EXPECT_THAT(build[0], HasSubstr(fmt::format("version=\"{}\"", started.front().Get("version"))));
  EXPECT_THAT(build[0], ::testing::MatchesRegex(R"(.*compiler="[a-z]+ [0-9.]+".* 1\.0+)"));
}

TEST_F(MetricsTest, UpstreamSourceAndDeletionsAreCounted) {
  TempDir manifests("vozava-manifests");
  {
    std::ofstream(manifests / "web.yaml")
        << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\n  namespace: default\n";
  }
  StartDaemon({"--metrics-address", "0", "--kubelet-manifest", manifests.str()});
  const std::string address = MetricsAddress(*daemon_);
  ASSERT_NE(address, "");
  // The mount manager's event loop and the manifest folder's both watch.
  ASSERT_TRUE(WaitUntil([&] {
    return daemon_->LinesWithMsg("inotify successfully created").size() >= 2;
  })) << daemon_->Log();
  const std::string connected = R"(vozava_watcher_connected{type="ManifestSource"})";
  EXPECT_EQ(Get(ParseSamples(HttpGet(address, "/metrics").body), connected), 1);
  EXPECT_THAT(HttpGet(address, "/healthz").body, HasSubstr("[+] watcher ManifestSource"));

  // The declaration goes: the deletion service deletes the pod (which the runtime never had).
  std::filesystem::remove(manifests / "web.yaml");
  Samples now;
  EXPECT_TRUE(WaitUntil([&] {
    now = ParseSamples(HttpGet(address, "/metrics").body);
    return Get(now, R"(vozava_deletions_total{result="success"})") == 1;
  })) << daemon_->Log();
  EXPECT_GT(Get(now, R"(vozava_watcher_last_event_timestamp_seconds{type="ManifestSource"})"), 0);
  EXPECT_EQ(Get(now, R"(vozava_deletions_total{result="failure"})"), 0);
  EXPECT_EQ(Get(now, "vozava_deletion_queue_depth"), 0);
}

// A local client cannot make the daemon buffer a request body: the servers take none, and a
// large one is refused unread.
TEST_F(MetricsTest, ARequestBodyIsRefusedUnread) {
  StartDaemon({"--metrics-address", "127.0.0.1:0"});
  const std::string address = MetricsAddress(*daemon_);
  ASSERT_NE(address, "");
  const size_t colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  const std::string body(size_t{8} << 20, 'x');
  auto res = client.Post("/metrics", body, "application/octet-stream");
  // Refused with 413, or the connection closed while the body was still being sent.
  if (res) {
    EXPECT_EQ(res->status, 413);
  }
  EXPECT_EQ(HttpGet(address, "/healthz").status, 200);
}

TEST_F(MetricsTest, NoListenerUnlessConfigured) {
  StartDaemon({});
  MustCall(*kubelet_, &v1::RuntimeService::Stub::Version, v1::VersionRequest());
  EXPECT_EQ(MetricsAddress(*daemon_), "");
  EXPECT_THAT(TcpListeners(daemon_->process().pid()), ::testing::IsEmpty());
}

TEST_F(MetricsTest, HealthzFollowsTheRuntime) {
  StartDaemon({"--metrics-address", "127.0.0.1:0"}, "50ms");
  const std::string address = MetricsAddress(*daemon_);
  ASSERT_NE(address, "");
  HttpAnswer healthy = HttpGet(address, "/healthz");
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_THAT(healthy.body, HasSubstr("[+] runtime"));
  EXPECT_THAT(healthy.body, HasSubstr("[+] follower"));

  runtime_.Stop();
  HttpAnswer sick;
  EXPECT_TRUE(WaitUntil([&] {
    sick = HttpGet(address, "/healthz");
    return sick.status == 503;
  })) << sick.status
      << "\n"
      << sick.body;
  EXPECT_THAT(sick.body, HasSubstr("[-] runtime"));
  EXPECT_THAT(sick.body, HasSubstr("[+] cri-socket"));
  EXPECT_EQ(Get(ParseSamples(HttpGet(address, "/metrics").body), "vozava_runtime_answering"), 0);

  ASSERT_TRUE(runtime_.Start());
  HttpAnswer back;
  EXPECT_TRUE(WaitUntil([&] {
    back = HttpGet(address, "/healthz");
    return back.status == 200;
  })) << back.status
      << "\n"
      << back.body;
  EXPECT_THAT(back.body, HasSubstr("[+] runtime"));
}

}  // namespace
}  // namespace vozava::testing
