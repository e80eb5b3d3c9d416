// The start-up reconciliation: the watcher set-up and its tolerance on a fresh node, the
// delayed set-up, and the real daemon reconciling the effective runtime before it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "cmd/vozava/reconcile.h"
#include "outbound/node.h"
#include "test/integration/daemon_fixture.h"
#include "test/outbound/upstream_fixture.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// The function has three outcomes: true, false or an error. The result is compared with true and
// false because testing it directly, as the last check does, asks only whether there is a value.
TEST(IsEmptyOrMissingTest, MissingEmptyAndUsedFolders) {
  TempDir dir("vozava-pods");
  EXPECT_EQ(cmd::IsEmptyOrMissing((dir / "missing").string()), true);
  fs::create_directories(dir / "pods");
  EXPECT_EQ(cmd::IsEmptyOrMissing((dir / "pods").string()), true);
  // One entry is enough to make the folder used, even when that entry is itself an empty folder.
  fs::create_directories(dir / "pods" / "0b8f0000-uid");
  EXPECT_EQ(cmd::IsEmptyOrMissing((dir / "pods").string()), false);
  std::ofstream(dir / "file") << "x";
  auto not_dir = cmd::IsEmptyOrMissing((dir / "file").string());
  ASSERT_FALSE(not_dir);
  // A path that exists but is no folder is an error. It must not pass for a missing folder, since
  // "empty" is what lets a watcher fail at start-up.
  EXPECT_TRUE(not_dir.error().HasErrno(ENOTDIR));
}

// A set-up that records its attempt and fails with `err` (none: succeeds).
cmd::WatcherSetup FakeSetup(std::string name, std::vector<std::string>& attempts,
                            std::optional<Error> err) {
  // The name and the error move into the closure, which outlives this call. The attempts are held
  // by reference, so the caller's vector has to outlive the set-up.
  return [name = std::move(name), &attempts, err = std::move(err)](
             outbound::WatcherRegistry&, const std::string&) -> Result<void> {
    // Recorded before the outcome is decided, so a failed attempt is listed too.
    attempts.push_back(name);
    if (err) return Fail(*err);
    return {};
  };
}

TEST(SetupWatchersTest, OnlyANodeNotFoundOnAFreshNodeIsTolerated) {
  // An error of the kind the set-up tolerates; the plain errors in the cases below differ from it
  // in kind, not only in text.
  const Error not_found = outbound::MakeNodeNotFoundError(Error("nodes \"node-a\" not found"));
  const Error refused = Error("dial tcp 127.0.0.1:6443: connect: connection refused");
  // One run of the set-up with two watchers. "attempts" is the order in which they were tried,
  // "pending" the number left to be retried later, and an empty "error" means that the whole
  // set-up succeeds.
  struct Case {
    std::string desc;
    bool pods_empty;
    std::optional<Error> api_error;
    std::optional<Error> manifest_error;
    std::vector<std::string> attempts;
    size_t pending;
    std::string error;
  };
  // Tolerance needs both conditions at once: an empty pods folder and a node-not-found error that
  // is not wrapped. The cases break one at a time. With any other failure the set-up ends at once,
  // so "manifest" is missing from the attempts when "api" fails for good.
  const std::vector<Case> cases = {
      {"both set up", false, std::nullopt, std::nullopt, {"api", "manifest"}, 0, ""},
      {"fresh node, node not registered yet",
       true,
       not_found,
       std::nullopt,
       {"api", "manifest"},
       1,
       ""},
      {"used node, node not registered",
       false,
       not_found,
       std::nullopt,
       {"api"},
       0,
       "was /k/pods empty? false: nodes \"node-a\" not found"},
      {"fresh node, API unreachable",
       true,
       refused,
       std::nullopt,
       {"api"},
       0,
       "was /k/pods empty? true: dial tcp 127.0.0.1:6443: connect: connection refused"},
      {"fresh node, node not found but wrapped",
       true,
       Error::Wrap("unable to check node", not_found),
       std::nullopt,
       {"api"},
       0,
       "was /k/pods empty? true: unable to check node: nodes \"node-a\" not found"},
      {"fresh node, manifest folder not a directory",
       true,
       std::nullopt,
       Error("manifests path is not a directory"),
       {"api", "manifest"},
       0,
       "was /k/pods empty? true: manifests path is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    // A new one for each case, so a log line from an earlier case cannot satisfy this one.
    Upstream up;
    std::vector<std::string> attempts;
    // The manifest set-up is passed first but "api" is expected to be tried first: the list is
    // worked through from its end.
    auto pending = cmd::setupWatchers(up.watchers(), "node-a",
                                      {FakeSetup("manifest", attempts, c.manifest_error),
                                       FakeSetup("api", attempts, c.api_error)},
                                      "/k/pods", c.pods_empty);
    EXPECT_EQ(attempts, c.attempts);
    if (c.error.empty()) {
      ASSERT_TRUE(pending) << pending.error().text();
      EXPECT_EQ(pending->size(), c.pending);
      // The warning has to appear when a set-up was put off, and must be absent when none was.
      EXPECT_EQ(up.log().Has("setup watcher failed, but allowed to continue"), c.pending > 0);
    } else {
      ASSERT_FALSE(pending);
      // The full text is compared: the folder, whether it was empty, then the cause, as in "was
      // /k/pods empty? false: nodes ... not found".
      EXPECT_EQ(pending.error().text(), c.error);
    }
  }
}

// The delayed set-up retries until the watcher is there, then cleans up with it.
TEST(DelayedSetupTest, RetriesUntilSetUpThenCleansUp) {
  Upstream up;
  // A pod that no watcher vouches for, there for the final clean-up to remove.
  up.runtime().AddPodSandbox([] {
    v1::PodSandboxConfig c;
    (*c.mutable_labels())["io.kubernetes.pod.name"] = "old";
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "prod";
    return c;
  }());
  int attempts = 0;
  cmd::WatcherSetup api = [&](outbound::WatcherRegistry& watchers,
                              const std::string&) -> Result<void> {
    // The first two attempts fail and the third registers a watcher, which gives three attempts
    // and two warnings.
    if (++attempts < 3) return Fail(Error("nodes \"node-a\" not found"));
    watchers.Add(std::make_shared<FakeWatcher>());
    return {};
  };
  // Runs in the calling thread and returns only when it is done, so the checks can follow without
  // waiting. A default stop token can never be asked to stop, so the loop ends here only through
  // the third attempt's success.
  cmd::delayedWatcherSetupAndCleanup(up.watchers(), up.cleanup(), "node-a", {api}, 10ms,
                                     std::stop_token());

  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(up.log().With("setup watcher failed, but allowed to continue").size(), 2u);
  EXPECT_TRUE(up.log().Has("delayed watcher setup completed"));
  EXPECT_TRUE(up.PodIDs().empty()) << "the clean-up ran with the late watcher";
}

// ---- The real daemon ----

v1::PodSandboxConfig Pod(const std::string& name, const std::string& ns) {
  // Name and namespace are set twice, as metadata and as labels. The labels carry the pod's
  // identity: a sandbox without them is left out of the checks.
  v1::PodSandboxConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_metadata()->set_namespace_(ns);
  (*c.mutable_labels())["io.kubernetes.pod.name"] = name;
  (*c.mutable_labels())["io.kubernetes.pod.namespace"] = ns;
  return c;
}

// With a manifest folder, the static pods it declares stay and every other pod sandbox is
// removed before kubelet is served; removing the manifest later deletes its pod.
TEST(StartupTest, ManifestFolderDecidesWhichPodsStay) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir manifests("vozava-manifests");
  // The manifest says only "web". The pod that belongs to it is "web-node-a", the name with the
  // node's host name added in lower case, although the daemon is given "Node-A".
  std::ofstream(manifests / "web.yaml") << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\n"
                                           "  namespace: kube-system\n";
  const std::string web = rt.AddPodSandbox(Pod("web-node-a", "kube-system"));
  // No manifest declares this one, so it has to go.
  const std::string old = rt.AddPodSandbox(Pod("old-node-a", "kube-system"));

  auto d = Daemon::Start(
      {.remote_runtime = rt.endpoint(),
       .extra_args = {"--kubelet-manifest", manifests.str(), "--kubelet-hostname", "Node-A"}});
  ASSERT_TRUE(d) << d.error().text();
  // Logged although the runtime holds two sandboxes at this point, so those are not what this
  // check looks at.
  EXPECT_FALSE((*d)->LinesWithMsg("no deployed pods found, watchers are allowed to fail").empty());
  auto watching = (*d)->LinesWithMsg("watching manifest folder");
  ASSERT_EQ(watching.size(), 1u);
  EXPECT_EQ(watching[0].Get("path"), manifests.str());
  auto deleted =
      (*d)->LinesWithMsg("pod deleted successfully, which existed locally but didn't in upstream");
  ASSERT_EQ(deleted.size(), 1u);
  // "remoteid" is the sandbox ID the runtime gave, which tells the two pods apart.
  EXPECT_EQ(deleted[0].Get("remoteid"), old);
  std::vector<std::string> left;
  // Read without waiting: the removal has to be finished by the time the daemon serves, which is
  // when Start returns.
  for (const auto& p : rt.PodSandboxes()) left.push_back(p.id());
  EXPECT_EQ(left, std::vector<std::string>{web});

  fs::remove(manifests / "web.yaml");
  // The daemon notices the deleted file on its own time, so the result has to be waited for,
  // unlike the removal at start-up.
  ASSERT_TRUE(
      Upstream::WaitUntil([&] { return !(*d)->LinesWithMsg("effectively deleted pod").empty(); }));
  EXPECT_EQ((*d)->LinesWithMsg("effectively deleted pod")[0].Get("remoteid"), web);
  EXPECT_TRUE(rt.PodSandboxes().empty());
}

// Pods without identity labels are refused by RunPodSandbox; ones made otherwise (by another
// client of the runtime) are none of vozava's and never block its start.
TEST(StartupTest, RemoteObjectsWithoutIdentityNeverBlockTheStart) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  // It has a label, but not the two that name the pod and its namespace, so having labels at all
  // is not enough.
  v1::PodSandboxConfig bare;
  bare.mutable_metadata()->set_name("tool");
  (*bare.mutable_labels())["team"] = "blue";
  const std::string one = rt.AddPodSandbox(bare);
  // The same configuration twice, and below it two running containers of the same name in one
  // sandbox. Pods with an identity would end the start if doubled like this; these must not.
  rt.AddPodSandbox(bare);
  v1::ContainerConfig c;
  c.mutable_metadata()->set_name("c");
  rt.AddContainer(one, c, v1::CONTAINER_RUNNING);
  rt.AddContainer(one, c, v1::CONTAINER_RUNNING);
  auto d = Daemon::Start({.remote_runtime = rt.endpoint()});
  ASSERT_TRUE(d) << d.error().text();
  // One line for each sandbox that is left out, hence two.
  EXPECT_EQ(
      (*d)->LinesWithMsg("pod sandbox without identity labels is left out of the checks").size(),
      2u);

  // The same configuration that was tolerated in the runtime is refused when it comes through the
  // daemon.
  v1::RunPodSandboxRequest req;
  *req.mutable_config() = bare;
  v1::RunPodSandboxResponse resp;
  auto st = (*d)->RuntimeV1()->RunPodSandbox(KubeletContext().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(st.error_message().find("the pod has no identity"), std::string::npos)
      << st.error_message();
  // The refusal comes before anything is sent on, so no sandbox is left behind in the runtime.
  EXPECT_EQ(rt.CallCount("RunPodSandbox"), 0u);
}

TEST(StartupTest, ReconciliationFailuresEndStartUp) {
  {
    SCOPED_TRACE("two ready sandboxes of one pod");
    TestRuntime rt;
    ASSERT_TRUE(rt.Start());
    // Two sandboxes with the same namespace and name: the daemon cannot tell which one is the pod,
    // and ends its start. The message names the pod with the namespace first, as default/web.
    rt.AddPodSandbox(Pod("web", "default"));
    rt.AddPodSandbox(Pod("web", "default"));
    auto [status, log] = RunDaemonToEnd({.remote_runtime = rt.endpoint()});
    EXPECT_TRUE(status.Is(1)) << status << log;
    EXPECT_NE(log.find("found multiple running pods with same naming `default/web`"),
              std::string::npos)
        << log;
  }
  {
    SCOPED_TRACE("missing manifest folder");
    TestRuntime rt;
    ASSERT_TRUE(rt.Start());
    auto [status, log] = RunDaemonToEnd(
        {.remote_runtime = rt.endpoint(), .extra_args = {"--kubelet-manifest", "/nonexistent/m"}});
    EXPECT_TRUE(status.Is(1)) << status << log;
    // The text matched is the end of "was ... empty? true: ...". It shows that a missing manifest
    // folder ends the start even on a fresh node, where only an unregistered node is tolerated.
    EXPECT_NE(log.find("empty? true: stat /nonexistent/m: no such file or directory"),
              std::string::npos)
        << log;
    // That line is logged once the socket answers, so its absence shows that the start ended
    // before that.
    EXPECT_EQ(log.find("started vozava CRI shim"), std::string::npos) << log;
  }
}

TEST(ServiceStartTest, BadConfigurationEndsTheStartWithAClearError) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir dir("vozava-bad-config");
  // Named like a config file, so that only reading it can show that it is a folder.
  std::filesystem::create_directories(dir / "a-directory.yaml");
  // The bracket is not closed, so the file can be read but not parsed.
  std::ofstream(dir / "broken.yaml") << "socket: [unclosed\n";
  struct Case {
    std::string config;
    std::string error;
  };
  // Three stages at which a config file can fail: reading, parsing and finding it. Each must give
  // its own cause behind the common "unable to read config".
  const std::vector<Case> cases = {
      {(dir / "a-directory.yaml").string(), "is a directory"},
      {(dir / "broken.yaml").string(), "unable to parse config file"},
      {(dir / "missing.yaml").string(), "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto [status, log] =
        RunDaemonToEnd({.remote_runtime = rt.endpoint(), .extra_args = {"--config", c.config}});
    EXPECT_TRUE(status.Is(1)) << status << log;
    EXPECT_NE(log.find("unable to read config"), std::string::npos) << log;
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
  }
}

// The metrics server starts after the socket serves: its failure (an address taken, a mistyped
// one) still ends the daemon with its error and status 1, as an earlier stage's does.
TEST(ServiceStartTest, AStageThatFailsAfterServingEndsTheDaemonWithItsError) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  // Holds a port for the whole test, so that the daemon finds it taken in the first case. The
  // descriptor closes itself at the end.
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, which lets the kernel choose a free one and avoids a clash
  // with other programs.
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose. The length goes in as the size of the buffer and comes
  // out as the size of the address.
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));

  // Two different failures: the first address is well formed but in use, the second has a service
  // name where a port number is needed and fails as it is parsed.
  for (const auto& [address, error] : std::vector<std::pair<std::string, std::string>>{
           {busy, "listen tcp " + busy}, {"localhost:http-alt", "expected [host:]port"}}) {
    SCOPED_TRACE(address);
    auto [status, log] = RunDaemonToEnd(
        {.remote_runtime = rt.endpoint(), .extra_args = {"--metrics-address", address}});
    EXPECT_TRUE(status.Is(1)) << status << log;
    const auto lines = ParseLogLines(log);
    // The level is looked up as a field of a parsed line, so the word "fatal" inside some message
    // would not count.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const LogLine& l) {
      return l.Get("level") == "fatal";
    })) << log;
    EXPECT_NE(log.find(error), std::string::npos) << log;
  }
}

TEST(ServiceStartTest, MissingStateDirectoriesAreCreated) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir dir("vozava-fresh-state");
  // None of the folders below the temporary one exist, so the daemon has to create the parents as
  // well as the last folder.
  const auto state = dir / "var/lib/vozava";
  auto d = Daemon::Start({.remote_runtime = rt.endpoint(),
                          .extra_args = {"--store", (state / "store").string(), "--mounts",
                                         (state / "mounts").string()}});
  ASSERT_TRUE(d) << d.error().text();
  // Checked right after Start returns, so both folders must be there by the time the daemon
  // serves.
  EXPECT_TRUE(std::filesystem::is_directory(state / "store"));
  EXPECT_TRUE(std::filesystem::is_directory(state / "mounts"));
}

}  // namespace
}  // namespace vozava::testing
