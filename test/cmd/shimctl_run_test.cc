// shimctl as a real process: in front of a real vozava daemon over the test runtime, and with
// the test runtime itself as both endpoints. Outputs of info, list and mounts in table, JSON and
// YAML form, the retention of a mount by hand, and the failures that end the program.
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/go_time.h"
#include "cmd/shimctl/text_table.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/process.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs the shimctl binary as a child process and checks its exit status, standard output and log
// lines. ShimctlTest owns a test runtime and, after StartDaemon(), a vozava daemon in front of it;
// RunPod() and CreateContainer() act as kubelet does towards the daemon, and Both(), Direct() and
// Shimctl() choose the endpoints the program is given. ShimctlMountsTest adds a kubelet directory
// and puts containers straight into the runtime, since its commands are run without a vozava
// endpoint. IDs and creation times differ from run to run, so the expected texts are built from
// what the daemon and the runtime report.
const std::string kVersion = VOZAVA_VERSION_TEXT;

// Lays out the expected rows with the same function that shimctl uses. These tests therefore check
// the contents of a table; the layout itself is checked on literal text elsewhere.
std::string Table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  return shimctl::TableText(header, rows);
}

// The creation time as shimctl shows it in the UTC zone.
std::string Created(int64_t nanos) {
  return gotext::FormatRFC3339Nano(gotext::TimePoint(std::chrono::nanoseconds(nanos)),
                                   gotext::Zone::UTC);
}

class ShimctlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.Start()); }

  // Kept out of SetUp because many tests need only the runtime. It must run before Both(),
  // RunPod(), CreateContainer() and the status helpers, which use daemon_ or rt_ without a null
  // check.
  void StartDaemon() {
    auto d = Daemon::Start({.remote_runtime = runtime_.endpoint()});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    rt_ = daemon_->RuntimeV1();
  }

  // Runs shimctl to its end with key=value log lines and the UTC zone (unless `env` says else).
  RunResult Shimctl(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    // The log format goes in front of the command's name, so the caller's arguments can start with
    // the command itself.
    args.insert(args.begin(), {"--log-format", "keyvalue"});
    // Put first so that a TZ passed by the caller comes after it and takes its place, as the test
    // of the local zone needs.
    env.insert(env.begin(), {"TZ", "UTC"});
    auto r = RunProgram(SHIMCTL_BINARY, {.args = args, .env = env}, 30s);
    if (!r) {
      // Reached when the program could not be run or did not end in time, not when it exits with
      // an error. An exit code other than 0 is an ordinary result that the caller judges.
      ADD_FAILURE() << r.error().text();
      return {};
    }
    return *r;
  }
  // shimctl against vozava (socket) and the test runtime (remote-runtime).
  RunResult Both(std::vector<std::string> args) {
    // The endpoints come after the command and its own arguments. Both sides then differ: vozava
    // answers with its records, the runtime with its own objects.
    args.insert(args.end(), {"-s", daemon_->endpoint(), "-r", runtime_.endpoint()});
    return Shimctl(std::move(args));
  }
  // shimctl with the test runtime as both endpoints.
  RunResult Direct(std::vector<std::string> args) {
    // Both sides see the same objects here, so their entries can be compared with each other and
    // no daemon is needed.
    args.insert(args.end(), {"-s", runtime_.endpoint(), "-r", runtime_.endpoint()});
    return Shimctl(std::move(args));
  }

  // A pod sandbox as kubelet runs it through vozava; returns vozava's ID.
  std::string RunPod(const std::string& name, uint32_t attempt = 0) {
    v1::RunPodSandboxRequest req;
    auto& config = *req.mutable_config();
    config.mutable_metadata()->set_name(name);
    config.mutable_metadata()->set_namespace_("default");
    // The uid follows from the name, so two calls with the same name describe the same pod and
    // differ only in the attempt.
    config.mutable_metadata()->set_uid("uid-" + name);
    config.mutable_metadata()->set_attempt(attempt);
    (*config.mutable_labels())["io.kubernetes.pod.name"] = name;
    (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    v1::RunPodSandboxResponse resp;
    auto st = rt_->RunPodSandbox(KubeletContext().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // Kept because CreateContainer must send the sandbox's configuration along with its ID.
    configs_[resp.pod_sandbox_id()] = config;
    return resp.pod_sandbox_id();
  }

  std::string CreateContainer(const std::string& pod_id, const std::string& name) {
    v1::CreateContainerRequest req;
    // The ID must come from RunPod. For an unknown one, the lookup in configs_ below would insert
    // an empty configuration, and the container would carry an empty pod name.
    req.set_pod_sandbox_id(pod_id);
    *req.mutable_sandbox_config() = configs_[pod_id];
    auto& c = *req.mutable_config();
    c.mutable_metadata()->set_name(name);
    c.mutable_image()->set_image("localhost/vozava-test/app:1");
    (*c.mutable_labels())["io.kubernetes.container.name"] = name;
    (*c.mutable_labels())["io.kubernetes.pod.name"] = configs_[pod_id].metadata().name();
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    v1::CreateContainerResponse resp;
    auto st = rt_->CreateContainer(KubeletContext().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.container_id();
  }

  // vozava's view of one of its pod sandboxes or containers.
  v1::PodSandboxStatus PodStatus(const std::string& id) {
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(id);
    v1::PodSandboxStatusResponse resp;
    // A failed call is recorded but does not stop the test; the status returned is then empty,
    // with a creation time of 0.
    EXPECT_TRUE(rt_->PodSandboxStatus(KubeletContext().get(), req, &resp).ok());
    return resp.status();
  }
  v1::ContainerStatus CntStatus(const std::string& id) {
    v1::ContainerStatusRequest req;
    req.set_container_id(id);
    v1::ContainerStatusResponse resp;
    EXPECT_TRUE(rt_->ContainerStatus(KubeletContext().get(), req, &resp).ok());
    return resp.status();
  }

  // Members are destroyed in reverse order: first the client stub, then the daemon it calls, then
  // the runtime behind the daemon. Keep the runtime first in this list.
  TestRuntime runtime_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> rt_;
  std::map<std::string, v1::PodSandboxConfig> configs_;
};

// ---- info ----

TEST_F(ShimctlTest, InfoThroughVozava) {
  StartDaemon();
  RunResult table = Both({"info"});
  ASSERT_TRUE(table.status.Is(0)) << table.err;
  // The first column names the side that was asked, the second what that side calls itself. Here
  // they agree for vozava but not for the remote, which reports "testruntime".
  EXPECT_EQ(table.out, Table({"CRI", "name", "version"},
                             {{"vozava", "vozava", kVersion}, {"remote", "testruntime", "1.2.3"}}));

  // JSON keeps the capitals of the field names and indents by 2. The YAML form below has the same
  // nesting with lower-case keys and an indent of 4.
  RunResult json = Both({"info", "-o", "json"});
  ASSERT_TRUE(json.status.Is(0)) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"CRI\": {\n"
            "    \"Vozava\": {\n"
            "      \"Name\": \"vozava\",\n"
            "      \"Version\": \"" +
                kVersion +
                "\"\n"
                "    },\n"
                "    \"Remote\": {\n"
                "      \"Name\": \"testruntime\",\n"
                "      \"Version\": \"1.2.3\"\n"
                "    }\n"
                "  }\n"
                "}\n");

  // Uses the long form of -o, so both spellings of the option are covered.
  RunResult yaml = Both({"info", "--output", "yaml"});
  ASSERT_TRUE(yaml.status.Is(0)) << yaml.err;
  EXPECT_EQ(yaml.out,
            "cri:\n"
            "    vozava:\n"
            "        name: vozava\n"
            "        version: " +
                kVersion +
                "\n"
                "    remote:\n"
                "        name: testruntime\n"
                "        version: 1.2.3\n");
}

TEST_F(ShimctlTest, InfoOfAnEndpointThatIsNotVozavaShowsItWhole) {
  // The part after the plus sign must appear in both rows; a version cut down to its numbers would
  // fail.
  runtime_.SetRuntimeVersion("1.2.3+local");
  RunResult r = Direct({"info"});
  ASSERT_TRUE(r.status.Is(0)) << r.err;
  // The label "vozava" belongs to the -s endpoint, whatever answers there. The name column shows
  // that it is the test runtime.
  EXPECT_EQ(r.out, Table({"CRI", "name", "version"}, {{"vozava", "testruntime", "1.2.3+local"},
                                                      {"remote", "testruntime", "1.2.3+local"}}));
}

// ---- list ----

TEST_F(ShimctlTest, ListGroupsBothSidesByLabels) {
  StartDaemon();
  // The pod twice in vozava (kubelet re-created it), once in the effective runtime.
  const std::string first = RunPod("web");
  const std::string second = RunPod("web", 1);
  // Both containers go into the second, newer sandbox, a before b. The remote containers are later
  // matched to them by that order.
  const std::string a = CreateContainer(second, "a");
  const std::string b = CreateContainer(second, "b");
  // A pod that only the effective runtime holds.
  v1::PodSandboxConfig lone;
  (*lone.mutable_labels())["io.kubernetes.pod.name"] = "lone";
  (*lone.mutable_labels())["io.kubernetes.pod.namespace"] = "kube-system";
  const std::string lone_id = runtime_.AddPodSandbox(lone, v1::SANDBOX_NOTREADY);

  const auto remote_pods = runtime_.PodSandboxes();
  // Two RunPod calls and one sandbox added directly make only two remote objects, because both of
  // vozava's records for web share one. The lone pod was added last, so index 0 is web.
  ASSERT_EQ(remote_pods.size(), 2u);
  const std::string remote_web = remote_pods[0].id();
  const auto remote_cnts = runtime_.Containers();
  ASSERT_EQ(remote_cnts.size(), 2u);
  // The newest mark goes to a strictly later time. With equal times it would fall on whichever ID
  // is listed first, and the expectations below would not hold.
  ASSERT_LT(PodStatus(first).created_at(), PodStatus(second).created_at());

  // vozava lists its records in the order of their IDs.
  const bool first_listed_first = first < second;
  const std::string vozava_web = first_listed_first ? first + " READY\n" + second + " READY *"
                                                    : second + " READY *\n" + first + " READY";

  std::vector<std::vector<std::string>> cnt_rows = {
      {"a web default", a + " CREATED *", remote_cnts[0].id() + " CREATED *"},
      {"b web default", b + " CREATED *", remote_cnts[1].id() + " CREATED *"}};
  // Container groups appear in the order of vozava's list, which is by ID. If b's ID is the
  // smaller, its row comes first.
  if (b < a) std::swap(cnt_rows[0], cnt_rows[1]);

  RunResult r = Both({"list"});
  ASSERT_TRUE(r.status.Is(0)) << r.err;
  // The lone pod comes last because only the remote list has it. Its vozava cell is empty, and
  // this is not reported as a disagreement.
  EXPECT_EQ(r.out, Table({"unique pod labels", "vozava", "remote"},
                         {{"web default", vozava_web, remote_web + " READY *"},
                          {"lone kube-system", "", lone_id + " NOTREADY *"}}) +
                       "\n" + Table({"unique container labels", "vozava", "remote"}, cnt_rows));

  RunResult json = Both({"list", "-o", "json"});
  ASSERT_TRUE(json.status.Is(0)) << json.err;
  // The ordered type keeps the keys as they stand in the text, where the plain json type would
  // sort them.
  const auto doc = nlohmann::ordered_json::parse(json.out);
  const auto& web = doc["Pods"][0];
  EXPECT_EQ(web["Labels"],
            nlohmann::ordered_json::parse(R"({"Name":"web","Namespace":"default"})"));
  ASSERT_EQ(web["Vozava"].size(), 2u);
  // Finds the newer record by the same rule as the table: at index 1 if the first pod's ID is the
  // smaller, otherwise at index 0. The doubled braces are fmt's way of writing single ones.
  EXPECT_EQ(web["Vozava"][first_listed_first ? 1 : 0],
            nlohmann::ordered_json::parse(
                fmt::format(R"({{"Newest":true,"ID":"{}","State":"READY","CreatedAt":"{}"}})",
                            second, Created(PodStatus(second).created_at()))));
  EXPECT_EQ(web["Vozava"][first_listed_first ? 0 : 1]["Newest"], false);
  // The side without entries is an empty list here, not null.
  EXPECT_EQ(doc["Pods"][1]["Vozava"], nlohmann::ordered_json::array());
  // The same swap as for the table rows: b's group is at index 0 when its ID sorts before a's.
  const auto& cnt_b = doc["Containers"][b < a ? 0 : 1];
  EXPECT_EQ(cnt_b["Labels"],
            nlohmann::ordered_json::parse(R"({"Name":"b","Namespace":"default","Podname":"web"})"));
  EXPECT_EQ(cnt_b["Remote"][0]["CreatedAt"], Created(remote_cnts[1].created_at()));
  // Keys in the order of the records.
  EXPECT_THAT(json.out, StartsWith("{\n  \"Pods\": [\n    {\n      \"Labels\": {\n"));

  RunResult yaml = Both({"list", "-o", "yaml"});
  ASSERT_TRUE(yaml.status.Is(0)) << yaml.err;
  // The YAML text is compared from its beginning, so the expectation needs the record that is
  // listed first, which may be the older or the newer one.
  const std::string listed = first_listed_first ? first : second;
  EXPECT_THAT(yaml.out, StartsWith("pods:\n"
                                   "    - labels:\n"
                                   "        name: web\n"
                                   "        namespace: default\n"
                                   "      vozava:\n"
                                   "        - newest: " +
                                   std::string(first_listed_first ? "false" : "true") +
                                   "\n"
                                   "          id: " +
                                   listed +
                                   "\n"
                                   "          state: READY\n"
                                   "          createdat: " +
                                   Created(PodStatus(listed).created_at()) + "\n"));
  EXPECT_THAT(yaml.out, HasSubstr("\n    - labels:\n"
                                  "        name: lone\n"
                                  "        namespace: kube-system\n"
                                  "      vozava: []\n"));
  EXPECT_THAT(yaml.out, HasSubstr(std::string("\ncontainers:\n    - labels:\n        name: ") +
                                  (b < a ? "b" : "a") + "\n        namespace: default\n"));
}

TEST_F(ShimctlTest, ListTimesInTheLocalZone) {
  // No namespace label is set, so that the last check can show it as an empty text.
  v1::PodSandboxConfig config;
  (*config.mutable_labels())["io.kubernetes.pod.name"] = "web";
  runtime_.AddPodSandbox(config);
  // POSIX gives the offset with the sign turned round: -2:30 means 2 hours 30 minutes east of UTC,
  // so the times must end in +02:30. The name in angle brackets is only the zone's label. Direct()
  // takes no environment, hence the plain Shimctl() call.
  auto r = Shimctl({"list", "-o", "json", "-s", runtime_.endpoint(), "-r", runtime_.endpoint()},
                   {{"TZ", "<+0230>-2:30"}});
  ASSERT_TRUE(r.status.Is(0)) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  // The fraction is optional because this time format drops trailing zeros, and with them the
  // whole fraction when it is zero.
  EXPECT_THAT(doc["Pods"][0]["Remote"][0]["CreatedAt"].get<std::string>(),
              ::testing::MatchesRegex("[0-9-]+T[0-9:]+(\\.[0-9]+)?\\+02:30"));
  // Vozava and remote are the same runtime here: each entry appears on both sides.
  EXPECT_EQ(doc["Pods"][0]["Vozava"], doc["Pods"][0]["Remote"]);
  EXPECT_EQ(doc["Pods"][0]["Labels"]["Namespace"], "");
}

TEST_F(ShimctlTest, ListOfAnEmptyNode) {
  // Both tables are printed even without rows, with a blank line between them.
  RunResult table = Direct({"list"});
  ASSERT_TRUE(table.status.Is(0)) << table.err;
  EXPECT_EQ(table.out,
            "+-------------------+--------+--------+\n"
            "| UNIQUE POD LABELS | VOZAVA | REMOTE |\n"
            "+-------------------+--------+--------+\n"
            "+-------------------+--------+--------+\n"
            "\n"
            "+-------------------------+--------+--------+\n"
            "| UNIQUE CONTAINER LABELS | VOZAVA | REMOTE |\n"
            "+-------------------------+--------+--------+\n"
            "+-------------------------+--------+--------+\n");
  // Lists that were never filled are null in JSON but [] in YAML, so a reader of the JSON form
  // must expect null on an empty node.
  RunResult json = Direct({"list", "-o", "json"});
  ASSERT_TRUE(json.status.Is(0)) << json.err;
  EXPECT_EQ(json.out, "{\n  \"Pods\": null,\n  \"Containers\": null\n}\n");
  RunResult yaml = Direct({"list", "-o", "yaml"});
  ASSERT_TRUE(yaml.status.Is(0)) << yaml.err;
  EXPECT_EQ(yaml.out, "pods: []\ncontainers: []\n");
}

// ---- failures ----

TEST_F(ShimctlTest, FailuresEndWithAFatalLine) {
  TempDir dir("shimctl-test");
  // The directory is new and empty, so nothing can be listening at this path.
  const std::string missing = "unix://" + (dir / "missing.sock").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> expect;  // parts of the fatal line
  };
  // These cases run through Direct(), whose endpoints work, so the failure can come only from the
  // arguments. The two commands word the message differently: list says "unknown format", info
  // says "Unknown format" and adds the value as a field. Quotes inside a logged value are escaped,
  // hence the backslashes.
  const std::vector<Case> cases = {
      {"list in xml", {"list", "-o", "xml"}, {"msg=\"unknown format\""}},
      {"info in xml", {"info", "-o", "xml"}, {"msg=\"Unknown format\"", "output=xml"}},
      {"arguments", {"list", "extra"}, {"unknown command \\\"extra\\\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Direct(c.args);
    EXPECT_TRUE(r.status.Is(1)) << r.status << "\n" << r.err;
    // Scripts read standard output, so a failed command must leave nothing there; the explanation
    // goes to the log on standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    for (const auto& part : c.expect) EXPECT_THAT(r.err, HasSubstr(part));
  }

  // These cases bring their own endpoints, or none, so they call Shimctl() and not Direct(), which
  // would add a second pair. In each of the first three, one of the two sides works and the other
  // can't be used.
  const std::vector<Case> endpoints = {
      {"no socket",
       {"info", "-s", missing, "-r", runtime_.endpoint()},
       {"msg=\"unable to get version of runtime service\"", "missing.sock"}},
      {"no remote",
       {"list", "-s", runtime_.endpoint(), "-r", missing},
       {"msg=\"unable to get version of runtime service\""}},
      {"unknown scheme",
       {"list", "-s", "npipe:////./pipe/x", "-r", runtime_.endpoint()},
       {"protocol \\\"npipe\\\" not supported"}},
      {"no endpoint", {"info"}, {"level=fatal"}},
  };
  for (const Case& c : endpoints) {
    SCOPED_TRACE(c.name);
    RunResult r = Shimctl(c.args);
    EXPECT_TRUE(r.status.Is(1)) << r.status << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    for (const auto& part : c.expect) EXPECT_THAT(r.err, HasSubstr(part));
  }
}

TEST_F(ShimctlTest, ListCallFailuresAreTheCommandsError) {
  runtime_.FailMethod("ListContainers", grpc::StatusCode::INTERNAL, "disk on fire", 2);
  RunResult r = Direct({"list"});
  EXPECT_TRUE(r.status.Is(1)) << r.err;
  // The sandbox lists can be fetched, yet nothing of them is printed: the output must not start
  // before the containers have been listed too.
  EXPECT_EQ(r.out, "");
  // The message is the gRPC status alone, code and description, without any text in front of it.
  EXPECT_THAT(r.err,
              HasSubstr("level=fatal msg=\"rpc error: code = Internal desc = disk on fire\""));

  // All calls share one deadline.
  runtime_.ClearFaults();
  // The run above has already called ListContainers. Clearing the counts makes the final check
  // speak of the slow run alone.
  runtime_.ClearCalls();
  // The first sandbox call would take 10 seconds and the limit is 1, so it uses up the whole time.
  // With a limit for each call, the program could still go on to ListContainers, and the count at
  // the end would not be 0.
  runtime_.DelayMethod("ListPodSandbox", 10s);
  RunResult slow = Direct({"list", "-t", "1s"});
  EXPECT_TRUE(slow.status.Is(1)) << slow.err;
  EXPECT_THAT(slow.err, HasSubstr("code = DeadlineExceeded"));
  EXPECT_EQ(runtime_.CallCount("ListContainers"), 0u);
}

TEST_F(ShimctlTest, ListLogsEachAnswerAtDebugLevel) {
  v1::PodSandboxConfig config;
  (*config.mutable_labels())["io.kubernetes.pod.name"] = "web";
  runtime_.AddPodSandbox(config);
  // The debug lines go to standard error in key=value form, which Shimctl() always asks for and
  // ParseLogLines() reads.
  RunResult r = Direct({"list", "--log-level", "debug"});
  ASSERT_TRUE(r.status.Is(0)) << r.err;
  // Both sandbox lists, then both container lists (empty answers print as nothing).
  std::vector<std::string> answers;
  for (const auto& line : ParseLogLines(r.err)) {
    // Debug level may bring other lines as well; only those with this message carry an answer.
    if (line.Get("msg") != "vozava") continue;
    EXPECT_EQ(line.Get("level"), "debug");
    answers.push_back(line.Get("list"));
  }
  ASSERT_EQ(answers.size(), 4u) << r.err;
  EXPECT_THAT(answers[0], HasSubstr("io.kubernetes.pod.name"));
  // Both endpoints are the same runtime, so the two sandbox answers must be equal. Index 2 is the
  // first container answer, empty because no container was added.
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], "");
}

// ---- mounts ----

class ShimctlMountsTest : public ShimctlTest {
 protected:
  void SetUp() override {
    // The base class starts the runtime, which AddContainer() and Dirs() need.
    ShimctlTest::SetUp();
    kubelet_ = dir_ / "kubelet";
    // Lies inside the kubelet root, so a path under it matches both directories and the program
    // has to tell them apart. It is not created here, because the program is expected to make it.
    mounts_ = dir_ / "kubelet" / "vozava-mounts";
    fs::create_directories(kubelet_);
  }

  std::vector<std::string> Dirs() {
    // No -s is given: these commands get along with the runtime alone. The flags are meant to
    // follow the command's name, so callers insert that in front.
    return {"-r", runtime_.endpoint(), "-m", mounts_.string(), "--kubelet-root", kubelet_.string()};
  }

  std::string AddContainer(const std::string& name, const std::vector<std::string>& host_paths) {
    v1::PodSandboxConfig pod;
    (*pod.mutable_labels())["io.kubernetes.pod.name"] = "web";
    (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    // Each call adds a new sandbox, though the labels always say web in default. The names of
    // retained directories come from those labels and the container's name.
    const std::string pod_id = runtime_.AddPodSandbox(pod);
    v1::ContainerConfig c;
    c.mutable_metadata()->set_name(name);
    (*c.mutable_labels())["io.kubernetes.container.name"] = name;
    (*c.mutable_labels())["io.kubernetes.pod.name"] = "web";
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    // The index fixes the path inside the container: the second host path is mounted at
    // /etc/config1. Retained copies are named after that path, so the order of host_paths matters
    // to the tests.
    for (size_t i = 0; i < host_paths.size(); ++i) {
      auto* m = c.add_mounts();
      m->set_host_path(host_paths[i]);
      m->set_container_path("/etc/config" + std::to_string(i));
    }
    return runtime_.AddContainer(pod_id, c);
  }

  TempDir dir_{"shimctl-mounts"};
  fs::path kubelet_;
  fs::path mounts_;
};

TEST_F(ShimctlMountsTest, MountsTellWhichAreRetained) {
  // Three kinds of source are tried: /etc/hosts outside the kubelet root, a volume inside it, and
  // a path already under the mounts directory. Only the volume counts as not retained.
  const std::string volume = (kubelet_ / "pods/u1/volumes/kubernetes.io~empty-dir/data").string();
  const std::string retained = (mounts_ / "web_default_app/_etc_config1").string();
  const std::string app = AddContainer("app", {"/etc/hosts", volume, retained});
  // Has no mounts and so must add no row to the table.
  AddContainer("bare", {});
  const std::string side = AddContainer("side", {volume});

  auto args = Dirs();
  // The level is raised to info because the check of the "connected to remote CRI" message needs
  // that line in the log.
  args.insert(args.begin(), {"mounts", "--log-level", "info"});
  RunResult table = Shimctl(args);
  ASSERT_TRUE(table.status.Is(0)) << table.err;
  EXPECT_EQ(table.out, Table({"Container", "HostPath", "IsRetained"}, {{app, "/etc/hosts", "true"},
                                                                       {app, volume, "false"},
                                                                       {app, retained, "true"},
                                                                       {side, volume, "false"}}));
  EXPECT_THAT(table.err, HasSubstr("msg=\"connected to remote CRI\""));
  // Listing creates the mounts directory itself but copies nothing into it, even for a volume that
  // is not retained.
  EXPECT_TRUE(fs::is_directory(mounts_));
  EXPECT_FALSE(fs::exists(mounts_ / "web_default_app"));

  // The same settings from the environment; JSON output.
  RunResult json = Shimctl({"mounts", "-o", "json", "-r", runtime_.endpoint()},
                           {{"MOUNTS", mounts_.string()}, {"KUBELET_ROOT", kubelet_.string()}});
  ASSERT_TRUE(json.status.Is(0)) << json.err;
  // Entries follow the table's rows, so index 1 is the volume of app, the first that is not
  // retained.
  EXPECT_EQ(nlohmann::ordered_json::parse(json.out)[1],
            nlohmann::ordered_json::parse(fmt::format(
                R"({{"ContainerID":"{}","HostPath":"{}","IsRetained":false}})", app, volume)));
  EXPECT_THAT(json.out, StartsWith("[\n  {\n    \"ContainerID\": \"" + app + "\",\n"));

  args.insert(args.end(), {"-o", "yaml"});
  RunResult yaml = Shimctl(args);
  ASSERT_TRUE(yaml.status.Is(0)) << yaml.err;
  EXPECT_THAT(yaml.out, StartsWith("- containerid: " + app + "\n  hostpath: /etc/hosts\n" +
                                   "  isretained: true\n- containerid: "));

  // Replaces the "yaml" appended above, so this line depends on the format being the last
  // argument.
  args.back() = "xml";
  RunResult xml = Shimctl(args);
  EXPECT_TRUE(xml.status.Is(1));
  EXPECT_THAT(xml.err, HasSubstr("level=fatal msg=\"Unknown format\" output=xml"));
}

TEST_F(ShimctlMountsTest, MountsOfAnEmptyNode) {
  // Unlike the list command, which prints null for empty lists in JSON, this one prints [].
  for (const auto& [format, want] :
       std::vector<std::pair<std::string, std::string>>{{"table",
                                                         "+-----------+----------+------------+\n"
                                                         "| CONTAINER | HOSTPATH | ISRETAINED |\n"
                                                         "+-----------+----------+------------+\n"
                                                         "+-----------+----------+------------+\n"},
                                                        {"json", "[]\n"},
                                                        {"yaml", "[]\n"}}) {
    auto args = Dirs();
    args.insert(args.begin(), {"mounts", "-o", format});
    RunResult r = Shimctl(args);
    EXPECT_TRUE(r.status.Is(0)) << r.err;
    EXPECT_EQ(r.out, want) << format;
  }
}

TEST_F(ShimctlMountsTest, RetainCopiesTheSourceAndPrintsItsTarget) {
  const fs::path source = kubelet_ / "pods/u1/volumes/kubernetes.io~configmap/cfg";
  fs::create_directories(source);
  std::ofstream(source / "key") << "value";
  // The source is second in the list, so it is mounted at /etc/config1. With slashes turned into
  // underscores, that gives the last part of the target below: web_default_app/_etc_config1.
  const std::string id = AddContainer("app", {"/etc/hosts", source.string()});
  const fs::path target = mounts_ / "web_default_app" / "_etc_config1";

  // Puts the command and its arguments in front of the shared flags. A case may also pass options
  // of its own, such as -o.
  auto run = [&](std::vector<std::string> args) {
    auto full = Dirs();
    full.insert(full.begin(), args.begin(), args.end());
    return Shimctl(full);
  };

  // The container exists, but this path is not the source of any of its mounts. The failing calls
  // come before the first good one, so that the check for a missing target directory means
  // something.
  RunResult missing = run({"mounts", "retain", id, (kubelet_ / "other").string()});
  EXPECT_TRUE(missing.status.Is(1));
  EXPECT_THAT(missing.err, HasSubstr("msg=\"requested origin mount path not found\""));
  EXPECT_FALSE(fs::exists(mounts_ / "web_default_app"));

  RunResult count = run({"mounts", "retain", id});
  EXPECT_TRUE(count.status.Is(1));
  EXPECT_THAT(count.err, HasSubstr("accepts 2 arg(s), received 1"));

  // Here the container is what is missing, and the runtime's own NotFound status must show through
  // in the message.
  RunResult unknown = run({"mounts", "retain", "nope", source.string()});
  EXPECT_TRUE(unknown.status.Is(1));
  EXPECT_THAT(unknown.err,
              HasSubstr("msg=\"transit request unsuccessful: rpc error: code = NotFound"));

  RunResult table = run({"mounts", "retain", id, source.string()});
  ASSERT_TRUE(table.status.Is(0)) << table.err;
  // In the default format the output is the bare target path and a line end, not a table.
  EXPECT_EQ(table.out, target.string() + "\n");
  EXPECT_EQ(ReadFile(target / "key"), "value");
  // Beside the copy lies a small file that records where it came from. Its name is two dots, the
  // target's name and ".vozava.source", and it holds the source path without a line end.
  EXPECT_EQ(ReadFile(mounts_ / "web_default_app" / ".._etc_config1.vozava.source"),
            source.string());

  // The same mount is retained a second time while its copy is already there. That must succeed
  // and name the same target.
  RunResult json = run({"mounts", "retain", id, source.string(), "-o", "json"});
  ASSERT_TRUE(json.status.Is(0)) << json.err;
  EXPECT_EQ(json.out, fmt::format("{{\n  \"ContainerID\": \"{}\",\n  \"HostPath\": \"{}\",\n"
                                  "  \"RetainPath\": \"{}\"\n}}\n",
                                  id, source.string(), target.string()));

  // The work is done before the format is looked at.
  fs::remove_all(mounts_ / "web_default_app");
  RunResult xml = run({"mounts", "retain", id, source.string(), "-o", "xml"});
  EXPECT_TRUE(xml.status.Is(1));
  EXPECT_THAT(xml.err, HasSubstr("level=fatal msg=\"unknown format\""));
  // The directory was removed just before this run, so the file can only come from the command
  // that then failed on its format. An exit code of 1 does not mean here that nothing was copied.
  EXPECT_EQ(ReadFile(target / "key"), "value");
}

}  // namespace
}  // namespace vozava::testing
