// `shimctl check` as a real process in front of a real vozava daemon over the test runtime: a
// node set up right, one misconfiguration at a time, and records the runtime contradicts.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/support/process.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// Builds a working node for each test, runs the real shimctl binary against it and compares the
// verdict of each check with what the node's state calls for. Fresh() starts the runtime and a
// daemon and fills socket_ and settings_; a test then changes one thing, and Check() turns those
// members into command-line arguments and the JSON answer into a map from check name to verdict.
// Check() also appends the detail texts to details_, which serves the failure messages and the
// test of named records. Changes must therefore come after Fresh() and before Check().
class ShimctlCheckTest : public ::testing::Test {
 public:
  void SetUp() override { Fresh(); }

  // A good set-up: the test runtime, a daemon in a new state directory, a manifest folder.
  void Fresh() {
    // The daemon goes before the runtime it talks to. This matters on later calls, when a test
    // rebuilds the node in mid-run; on the first call daemon_ is still null.
    daemon_.reset();
    runtime_.Stop();
    details_.clear();
    ASSERT_TRUE(runtime_.Start());
    auto d = Daemon::Start({.remote_runtime = runtime_.endpoint()});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    fs::create_directories(daemon_->state_dir() / "manifests");
    socket_ = daemon_->endpoint();
    // Assigning the whole map also drops flags that an earlier case added, such as --kubeconfig.
    settings_ = {
        {"--store", daemon_->store_dir().string()},
        {"--mounts", daemon_->mounts_dir().string()},
        {"--kubelet-root", daemon_->kubelet_root().string()},
        {"--kubelet-manifest", (daemon_->state_dir() / "manifests").string()},
    };
  }

  // Runs `shimctl check -o json`; the verdict of each check by name.
  std::map<std::string, std::string> Check(int* exit_code) {
    std::vector<std::string> args = {"--log-format", "keyvalue", "-o", "json",
                                     "-s",           socket_,    "-r", runtime_.endpoint(),
                                     "check"};
    for (const auto& [flag, value] : settings_) args.insert(args.end(), {flag, value});
    auto r = RunProgram(SHIMCTL_BINARY, {.args = args}, 60s);
    EXPECT_TRUE(r) << r.error().text();
    // When the program could not be run, exit_code stays as the caller set it. The tests start it
    // at -1, so it can't be mistaken for success.
    if (!r) return {};
    *exit_code = r->status.code;
    std::map<std::string, std::string> verdicts;
    // With exceptions off, text that is not JSON gives a discarded value. That is not an array, so
    // the test fails with the program's output instead of throwing.
    auto doc = nlohmann::json::parse(r->out, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << r->out << r->err;
    if (!doc.is_array()) return {};
    for (const auto& line : doc) {
      verdicts[line["Check"].get<std::string>()] = line["Verdict"].get<std::string>();
      details_ +=
          line["Check"].get<std::string>() + ": " + line["Detail"].get<std::string>() + "\n";
    }
    return verdicts;
  }

  // Declared before daemon_, so it is destroyed after it: the daemon never outlives its runtime.
  TestRuntime runtime_;
  std::unique_ptr<Daemon> daemon_;
  std::string socket_;
  std::map<std::string, std::string> settings_;
  std::string details_;
};

TEST_F(ShimctlCheckTest, NodeSetUpRightPassesEveryCheck) {
  int code = -1;
  const auto verdicts = Check(&code);
  EXPECT_EQ(code, 0) << details_;
  // The names are checked for presence first, since the loop below would pass on an empty map.
  // That loop in turn covers a check that is not named here.
  for (const char* name : {"vozava", "runtime", "update-mode", "store", "mounts", "kubelet-root",
                           "upstream", "records"}) {
    EXPECT_EQ(verdicts.count(name), 1u) << name << "\n" << details_;
  }
  for (const auto& [name, verdict] : verdicts) EXPECT_EQ(verdict, "ok") << name << "\n" << details_;
}

TEST_F(ShimctlCheckTest, EachMisconfigurationFailsItsLine) {
  struct Case {
    std::string check;  // the line that must fail
    // Gets the fixture itself, so that it can change the flags, the socket or the directories on
    // disk of the node just built.
    std::function<void(ShimctlCheckTest&)> break_it;
  };
  const std::vector<Case> cases = {
      {"vozava",
       [](ShimctlCheckTest& t) {
         t.socket_ = "unix://" + (t.daemon_->state_dir() / "nobody.sock").string();
       }},
      {"store",
       [](ShimctlCheckTest& t) {
         // Adds one bit and leaves the others, so the owner's access still works and only the
         // group's right to write differs.
         fs::permissions(t.daemon_->store_dir(), fs::perms::group_write, fs::perm_options::add);
       }},
      {"mounts",
       [](ShimctlCheckTest& t) {
         // The directory may not exist yet, and fs::permissions throws on a missing path.
         fs::create_directories(t.daemon_->mounts_dir());
         fs::permissions(t.daemon_->mounts_dir(), fs::perms::others_write, fs::perm_options::add);
       }},
      {"kubelet-root",
       [](ShimctlCheckTest& t) {
         t.settings_["--kubelet-root"] = (t.daemon_->state_dir() / "no-kubelet").string();
       }},
      {"upstream",
       [](ShimctlCheckTest& t) {
         t.settings_["--kubeconfig"] = (t.daemon_->state_dir() / "no-kubeconfig").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    // Undoes the previous case. Without it a store left writable by the group would still be there
    // when the next case runs.
    Fresh();
    c.break_it(*this);
    int code = -1;
    const auto verdicts = Check(&code);
    EXPECT_NE(code, 0) << details_;
    // A check missing from the output counts as an empty verdict, which fails here without at()
    // throwing.
    EXPECT_EQ(verdicts.count(c.check) ? verdicts.at(c.check) : "", "fail") << details_;
  }
}

TEST_F(ShimctlCheckTest, RecordsTheRuntimeContradictsAreNamed) {
  v1::RunPodSandboxRequest req;
  auto& config = *req.mutable_config();
  config.mutable_metadata()->set_name("web");
  config.mutable_metadata()->set_namespace_("default");
  config.mutable_metadata()->set_uid("uid-web");
  (*config.mutable_labels())["io.kubernetes.pod.name"] = "web";
  (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  auto kubelet = daemon_->RuntimeV1();
  // Goes through the daemon, so that both sides hold the sandbox: the daemon a record, the runtime
  // the real object.
  MustCall(*kubelet, &v1::RuntimeService::Stub::RunPodSandbox, req);

  // The sandbox dies in the runtime; the daemon (following only at start-up) keeps its record.
  auto direct = v1::RuntimeService::NewStub(UnixChannel(runtime_.endpoint()));
  auto listed =
      MustCall(*direct, &v1::RuntimeService::Stub::ListPodSandbox, v1::ListPodSandboxRequest());
  // A single sandbox means that items(0) is the one just made, under the runtime's own ID.
  ASSERT_EQ(listed.items_size(), 1);
  ASSERT_TRUE(runtime_.SetPodSandboxState(listed.items(0).id(), v1::SANDBOX_NOTREADY));

  int code = -1;
  const auto verdicts = Check(&code);
  // A warning leaves the exit code at 0, unlike the failed checks above, which make it nonzero.
  EXPECT_EQ(code, 0) << details_;
  EXPECT_EQ(verdicts.at("records"), "warn") << details_;
  EXPECT_THAT(details_, ::testing::HasSubstr("pod default/web is ready in its record only"));
}

}  // namespace
}  // namespace vozava::testing
