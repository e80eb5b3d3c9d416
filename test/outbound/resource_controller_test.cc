// Tests of the Kubernetes API watcher against a fake API server on loopback: selectors,
// discovery failures, the API set-up, the active and invalid lists, and the deletions the
// informer and reconcile worker hand to the deletion queue. Also the kubeconfig loader and the
// reconcile worker's back-off.
#include "outbound/resource_controller.h"

#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "outbound/backoff.h"
#include "outbound/deletion_queue.h"
#include "outbound/kube_config.h"
#include "outbound/node.h"
#include "test/outbound/upstream_fixture.h"
#include "test/support/fake_kube_api.h"

namespace vozava::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using outbound::ControllerTiming;
using outbound::DeletionQueue;
using outbound::FlexibleController;
using outbound::ObjectMeta;

// Short back-off and retry delays, so that retries show within a test.
const ControllerTiming kFast{
    .worker = {.base_delay = 20ms, .max_delay = 100ms},
    .informer = {.backoff = {.initial = 50ms, .cap = 200ms}, .min_watch_timeout = 300s},
    .client = {}};

// Compared character for character with the returned errors, so the doubled spaces after the
// commas belong to the text. The cases put it after "name part " and after "a qualified name ".
const std::string kQualifiedNameRegexError =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
    "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Differs from the key's rule in that the whole pattern is optional: an empty label value is
// valid, an empty key name is not.
const std::string kLabelValueRegexError =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
    "'my_value',  or '12345', regex used for validation is "
    "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

// The UID stays empty, because the fake server hands out uids that a test cannot know beforehand.
// Pass the actual references through NoUID before comparing them with these.
ObjectMeta Meta(std::string name, std::string ns) {
  return {.Name = std::move(name), .Namespace = std::move(ns), .UID = {}};
}

// The references without uid, to compare with expectations.
std::vector<ObjectMeta> NoUID(std::vector<ObjectMeta> refs) {
  for (auto& r : refs) r.UID.clear();
  return refs;
}

// "<absent>" keeps a parameter that was not sent apart from one sent with an empty value; an empty
// string would make the two look alike.
std::string Param(const FakeKubeAPI::Request& r, const std::string& name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? "<absent>" : it->second;
}

// The (fieldSelector, labelSelector) pairs of the list requests (not watches) on `path`.
std::vector<std::pair<std::string, std::string>> ListSelectors(const FakeKubeAPI& api,
                                                               const std::string& path) {
  // Requests are taken in the order the fake server returns them, and the tests compare the whole
  // vector, so a change in the order of the lists shows up as a failure.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : api.Requests(path)) {
    if (!r.watch()) out.emplace_back(Param(r, "fieldSelector"), Param(r, "labelSelector"));
  }
  return out;
}

// Shorter than the 60s watchdog in RunningController, so a condition that does not come true fails
// here before the watchdog closes the queue.
bool WaitUntil(const std::function<bool()>& done) {
  return Upstream::WaitUntil(done, 20s);
}

// A path under metadata.labels. fills the three label selectors and any other path here the three
// field selectors; the other three stay empty. Field selectors cannot ask for a missing field, so
// field_missing is "metadata.name=", which matches no object because every Kubernetes object has a
// name.
TEST(GetSelectorsTest, BuildsTheSixSelectorsOfAFieldOrLabelPath) {
  struct Case {
    std::string field_path;
    std::string node;
    outbound::Selectors want;
  };
  const std::vector<Case> cases = {
      {"spec.nodeName",
       "node-a",
       {.field_missing = "metadata.name=",
        .field_empty = "spec.nodeName=",
        .field_matching = "spec.nodeName=node-a",
        .label_missing = "",
        .label_empty = "",
        .label_matching = ""}},
      // Field selector values escape the selector syntax's own characters.
      {"spec.host",
       "a,b=c\\d",
       {.field_missing = "metadata.name=",
        .field_empty = "spec.host=",
        .field_matching = "spec.host=a\\,b\\=c\\\\d",
        .label_missing = "",
        .label_empty = "",
        .label_matching = ""}},
      {"metadata.labels.example/node",
       "node-a",
       {.field_missing = "",
        .field_empty = "",
        .field_matching = "",
        .label_missing = "!example/node",
        .label_empty = "example/node=",
        .label_matching = "example/node=node-a"}},
      {"metadata.labels.node",
       "Node_1.x",
       {.field_missing = "",
        .field_empty = "",
        .field_matching = "",
        .label_missing = "!node",
        .label_empty = "node=",
        .label_matching = "node=Node_1.x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field_path);
    auto got = outbound::getSelectors(c.field_path, c.node);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The part of the path after "metadata.labels." is checked as a label key and the node name as a
// label value. In the cases, "node-a." fails because it ends in a dot, and 64 letters fail because
// the limit is 63. An empty key gives two complaints joined by "; ".
TEST(GetSelectorsTest, RefusesInvalidLabelKeysAndValuesWithTheValidationError) {
  struct Case {
    std::string field_path;
    std::string node;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"metadata.labels.exa mple", "node-a",
       "key: Invalid value: \"exa mple\": name part " + kQualifiedNameRegexError},
      {"metadata.labels.", "node-a",
       "key: Invalid value: \"\": name part must be non-empty; name part " +
           kQualifiedNameRegexError},
      {"metadata.labels.Example.com/node", "node-a",
       "key: Invalid value: \"Example.com/node\": prefix part a lowercase RFC 1123 subdomain "
       "must consist of lower case alphanumeric characters, '-' or '.', and must start and end "
       "with an alphanumeric character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"metadata.labels.a/b/c", "node-a",
       "key: Invalid value: \"a/b/c\": a qualified name " + kQualifiedNameRegexError +
           " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"},
      {"metadata.labels.example/node", "node-a.",
       "values[0][example/node]: Invalid value: \"node-a.\": " + kLabelValueRegexError},
      {"metadata.labels.example/node", std::string(64, 'n'),
       "values[0][example/node]: Invalid value: \"" + std::string(64, 'n') +
           "\": must be no more than 63 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field_path + " " + c.node);
    auto got = outbound::getSelectors(c.field_path, c.node);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Gives each test a running fake API server, a kubeconfig that points at it and a captured log.
// Tests put objects into api_ and then build a controller, which reaches the server through the
// kubeconfig just as it would a real one.
class KubeAPITest : public ::testing::Test {
 protected:
  // The server starts before the kubeconfig is written, because the file holds its URL. A failed
  // assertion here makes gtest skip the test body, so tests need not check either step again.
  void SetUp() override {
    log_ = LogCapture::Install();
    ASSERT_TRUE(api_.Start());
    kubeconfig_ = WriteKubeconfig(dir_.path(), api_.URL());
  }
  void TearDown() override { LogCapture::Uninstall(); }

  // Defaults describe the common set-up, Pods selected by spec.nodeName for node-a, with the short
  // delays of kFast. Tests that need other delays call NewFlexibleController directly.
  Result<std::shared_ptr<FlexibleController>> Controller(const std::string& api_version = "/v1",
                                                         const std::string& kind = "Pod",
                                                         const std::string& field = "spec.nodeName",
                                                         const std::string& node = "node-a") {
    return outbound::NewFlexibleController(kubeconfig_, node, api_version, kind, field, kFast);
  }

  // Declared first and therefore destroyed last, so the directory with the kubeconfig outlasts the
  // server and the log capture.
  TempDir dir_{"vozava-kube"};
  FakeKubeAPI api_;
  std::shared_ptr<LogCapture> log_;
  std::string kubeconfig_;
};

TEST_F(KubeAPITest, DefaultSelectorsListActiveAndInvalidPods) {
  api_.Put("pods", FakeKubeAPI::Pod("web", "default", "node-a"));
  api_.Put("pods", FakeKubeAPI::Pod("db", "prod", "node-a"));
  api_.Put("pods", FakeKubeAPI::Pod("other", "default", "node-b"));
  // Put returns the stored object, which is where the uid assigned by the server can be read for
  // the comparison below.
  const Json pending = api_.Put("pods", FakeKubeAPI::Pod("pending", "default", ""));
  auto controller = Controller();
  ASSERT_TRUE(controller) << controller.error().text();
  EXPECT_EQ((*controller)->Type(), "FlexibleController");

  auto active = (*controller)->ListActive(CallContext::Background());
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(NoUID(*active), (std::vector<ObjectMeta>{Meta("web", "default"), Meta("db", "prod")}));
  // Takes two lists: "metadata.name=" finds nothing, "spec.nodeName=" finds the pod with an empty
  // node name. Together with the single list of ListActive that makes the three requests checked
  // at the end.
  auto invalid = (*controller)->ListInvalid(CallContext::Background());
  ASSERT_TRUE(invalid) << invalid.error().text();
  ASSERT_EQ(invalid->size(), 1u);
  EXPECT_EQ(invalid->front(), (ObjectMeta{.Name = "pending",
                                          .Namespace = "default",
                                          .UID = pending["metadata"]["uid"].get<std::string>()}));

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ListSelectors(api_, "/api/v1/pods"),
            (std::vector<P>{{"spec.nodeName=node-a", "<absent>"},
                            {"metadata.name=", "<absent>"},
                            {"spec.nodeName=", "<absent>"}}));
}

// The pod "unlabelled" does run on node-a by its spec.nodeName, yet it has to come out as invalid:
// with a label path the label alone decides. "theirs" names another node and belongs to neither
// list.
TEST_F(KubeAPITest, LabelPathSelectsByLabel) {
  using Labels = std::map<std::string, std::string>;
  api_.Put("pods", FakeKubeAPI::Pod("mine", "default", "", Labels{{"example/node", "node-a"}}));
  api_.Put("pods", FakeKubeAPI::Pod("theirs", "default", "", Labels{{"example/node", "node-b"}}));
  api_.Put("pods", FakeKubeAPI::Pod("empty", "default", "", Labels{{"example/node", ""}}));
  api_.Put("pods", FakeKubeAPI::Pod("unlabelled", "default", "node-a"));
  auto controller = Controller("/v1", "Pod", "metadata.labels.example/node");
  ASSERT_TRUE(controller) << controller.error().text();

  auto active = (*controller)->ListActive(CallContext::Background());
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(NoUID(*active), (std::vector<ObjectMeta>{Meta("mine", "default")}));
  auto invalid = (*controller)->ListInvalid(CallContext::Background());
  ASSERT_TRUE(invalid) << invalid.error().text();
  // The objects without the label first, then those with an empty value.
  EXPECT_EQ(NoUID(*invalid),
            (std::vector<ObjectMeta>{Meta("unlabelled", "default"), Meta("empty", "default")}));

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ListSelectors(api_, "/api/v1/pods"),
            (std::vector<P>{{"<absent>", "example/node=node-a"},
                            {"<absent>", "!example/node"},
                            {"<absent>", "example/node="}}));
}

// Each layer adds its own prefix: creating the client, finding the API resource, and the cause.
// The cases reach different causes: a kind absent from a served version, a group version that is
// not served, and a string with too many slashes to parse.
TEST_F(KubeAPITest, ResourceDiscoveryFailuresAreWrappedThreeTimes) {
  struct Case {
    std::string api_version;
    std::string kind;
    std::string error;
  };
  const std::string prefix = "unable to create resource client: unable to find api resource: ";
  // "/v1" and "v1" name the same core group version, but the error repeats the spelling it was
  // given. Normalising it early would change the message.
  const std::vector<Case> cases = {
      {"/v1", "Foo", prefix + "unable to find resource Kind \"Foo\" in GroupVersion \"/v1\""},
      {"v1", "Foo", prefix + "unable to find resource Kind \"Foo\" in GroupVersion \"v1\""},
      {"example.com/v1", "Claim",
       prefix + "error listing resources in GroupVersion \"example.com/v1\": the server could "
                "not find the requested resource"},
      {"a/b/c", "Pod",
       prefix + "unable to parse groupversion: unexpected GroupVersion string: a/b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_version);
    auto controller = Controller(c.api_version, c.kind);
    ASSERT_FALSE(controller);
    EXPECT_EQ(controller.error().text(), c.error);
  }
  // The core group version is found by either spelling.
  EXPECT_TRUE(Controller("v1", "Pod"));
}

// The calls build on one another: first no Node, then a Node but an unknown kind, then both valid.
// The order matters to callers, who can tell a node that is not registered yet from a wrong
// configuration by IsNodeNotFoundError.
TEST_F(KubeAPITest, SetUpstreamKubeAPIChecksTheNodeAfterTheServer) {
  outbound::WatcherRegistry watchers;
  const auto ctx = CallContext::Background();

  // The node is not registered yet: the API's own message, as a NodeNotFoundError.
  auto missing = outbound::SetUpstreamKubeAPI(watchers, ctx, kubeconfig_, "node-a", "/v1", "Pod",
                                              "spec.nodeName");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(outbound::IsNodeNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().text(), "nodes \"node-a\" not found");
  // A failed set-up must not leave a watcher behind. The registry is shared by all three calls, so
  // the count of one at the end also shows that the second failure added nothing.
  EXPECT_TRUE(watchers.Watchers().empty());

  // The kind is checked after the node: not a NodeNotFoundError.
  api_.AddNode("node-a");
  auto wrong_kind = outbound::SetUpstreamKubeAPI(watchers, ctx, kubeconfig_, "node-a", "/v1", "Foo",
                                                 "spec.nodeName");
  ASSERT_FALSE(wrong_kind);
  EXPECT_FALSE(outbound::IsNodeNotFoundError(wrong_kind.error()));
  EXPECT_EQ(wrong_kind.error().text(),
            "unable to create resource client: unable to find api resource: unable to find "
            "resource Kind \"Foo\" in GroupVersion \"/v1\"");

  api_.SetGitVersion("v1.29.2");
  auto server = outbound::SetUpstreamKubeAPI(watchers, ctx, kubeconfig_, "node-a", "/v1", "Pod",
                                             "spec.nodeName");
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(server->address, api_.URL());
  EXPECT_EQ(server->version, "v1.29.2");
  ASSERT_EQ(watchers.Watchers().size(), 1u);
  EXPECT_EQ(watchers.Watchers()[0]->Type(), "FlexibleController");

  // The version request comes first, then the Node.
  std::vector<std::string> paths;
  // The first two paths come from the first call, the one that failed on the missing Node. The
  // later calls add more requests, hence a lower bound on the size.
  for (const auto& r : api_.Requests()) paths.push_back(r.path);
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/version");
  EXPECT_EQ(paths[1], "/api/v1/nodes/node-a");
}

TEST_F(KubeAPITest, UnreachableServerIsATransportErrorNotANodeNotFoundError) {
  // Read while the server still runs, since the expected error text names this URL.
  const std::string url = api_.URL();
  api_.Stop();
  outbound::WatcherRegistry watchers;
  auto got = outbound::SetUpstreamKubeAPI(watchers, CallContext::Background(), kubeconfig_,
                                          "node-a", "/v1", "Pod", "spec.nodeName");
  ASSERT_FALSE(got);
  EXPECT_FALSE(outbound::IsNodeNotFoundError(got.error()));
  // Only the start of the text is compared, because what follows comes from the operating system's
  // connection error.
  EXPECT_TRUE(got.error().text().starts_with("Get \"" + url + "/version\": "))
      << got.error().text();
  EXPECT_TRUE(watchers.Watchers().empty());
}

TEST_F(KubeAPITest, KubeconfigFailuresComeBackUnchanged) {
  outbound::WatcherRegistry watchers;
  const auto ctx = CallContext::Background();
  auto absent = outbound::SetUpstreamKubeAPI(watchers, ctx, (dir_ / "absent").string(), "node-a",
                                             "/v1", "Pod", "spec.nodeName");
  ASSERT_FALSE(absent);
  // The file error keeps its kind on the way out, so a caller can still recognise a missing
  // kubeconfig with IsNotExist rather than by its text.
  EXPECT_TRUE(IsNotExist(absent.error())) << absent.error().text();
  EXPECT_FALSE(outbound::IsNodeNotFoundError(absent.error()));

  // A token the server wants, and a kubeconfig that carries it.
  api_.AddNode("node-a");
  // From here on the server asks for a token. kubeconfig_ was written in SetUp without one, which
  // is why the same file that would have worked before is now refused.
  api_.RequireToken("s3cret");
  auto refused = outbound::SetUpstreamKubeAPI(watchers, ctx, kubeconfig_, "node-a", "/v1", "Pod",
                                              "spec.nodeName");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GET " + api_.URL() +
                                        "/version: 401 Unauthorized: the kubeconfig gives no "
                                        "credentials for this server");
  EXPECT_TRUE(outbound::IsKubeStatus(refused.error(), 401));
  TempDir wrong("vozava-kube");
  // The status is 401 as before, but the advice differs: a kubeconfig without a token is told that
  // it gives no credentials, one with the wrong token is told to check it.
  auto wrong_token = outbound::SetUpstreamKubeAPI(
      watchers, ctx, WriteKubeconfig(wrong.path(), api_.URL(), "guess"), "node-a", "/v1", "Pod",
      "spec.nodeName");
  ASSERT_FALSE(wrong_token);
  EXPECT_EQ(wrong_token.error().text(),
            "GET " + api_.URL() + "/version: 401 Unauthorized: check the kubeconfig's token");
  EXPECT_FALSE(outbound::IsNodeNotFoundError(refused.error()));

  TempDir other("vozava-kube");
  const std::string with_token = WriteKubeconfig(other.path(), api_.URL(), "s3cret");
  auto accepted = outbound::SetUpstreamKubeAPI(watchers, ctx, with_token, "node-a", "/v1", "Pod",
                                               "spec.nodeName");
  EXPECT_TRUE(accepted) << accepted.error().text();
}

// Setting up needs the kind to exist, which it does, and does not try the selector. The resource
// declares no selectable fields, so the server rejects spec.host when the first list asks for it.
TEST_F(KubeAPITest, UnsupportedFieldSelectorFailsTheListNotTheSetUp) {
  api_.AddResource({.group = "example.com",
                    .version = "v1alpha1",
                    .name = "claims",
                    .kind = "Claim",
                    .namespaced = true,
                    .selectable_fields = {}});
  auto controller = Controller("example.com/v1alpha1", "Claim", "spec.host");
  ASSERT_TRUE(controller) << controller.error().text();
  auto active = (*controller)->ListActive(CallContext::Background());
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().text(),
            "unable to list resources: field label not supported: spec.host");
  // One request means that the refused list was not repeated, and also that the set-up had not
  // listed anything.
  EXPECT_EQ(api_.Requests("/apis/example.com/v1alpha1/claims").size(), 1u);
}

// Runs a controller's Run with its own deletion queue. With `auto_take` a consumer thread
// takes every reference; otherwise the test takes them with TakeOne. A watchdog closes the
// queue after a minute so that a broken test cannot hang.
class RunningController {
 public:
  // The controller is held by reference on the runner thread, so it has to outlive this object. In
  // the tests it is created first and therefore destroyed later.
  RunningController(FlexibleController& controller, bool auto_take) {
    runner_ = std::jthread([this, &controller] { result_ = controller.Run(queue_); });
    if (auto_take) {
      consumer_ = std::jthread([this] {
        // Take gives an empty optional once the queue is closed, which ends the loop. The lock
        // covers only the push, not the wait in Take, so Taken can be called while the consumer
        // waits.
        while (auto ref = queue_.Take()) {
          std::lock_guard lock(mu_);
          taken_.push_back(*ref);
        }
      });
    }
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is constantly false, so wait_for returns false both after 60s and on a stop
      // request. Close therefore runs either way; after a stop it repeats the Close already made
      // in Stop.
      if (!cv.wait_for(lock, stop, 60s, [] { return false; })) queue_.Close();
    });
  }
  ~RunningController() { Stop(); }

  // Closes the queue, joins every thread; Run's result.
  Result<void> Stop() {
    // Closing comes before the joins, because Run and the consumer end when the queue does. The
    // joinable checks let Stop run twice, as happens when a test calls it and the destructor calls
    // it again.
    queue_.Close();
    if (runner_.joinable()) runner_.join();
    if (consumer_.joinable()) consumer_.join();
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
    // Written by the runner thread without a lock. Reading it is sound here because that thread
    // has been joined above.
    return result_;
  }

  // Waits until a reference comes or the queue is closed, in which case the result is empty. Meant
  // for auto_take=false; otherwise the consumer thread competes for the same references.
  std::optional<ObjectMeta> TakeOne() { return queue_.Take(); }
  std::vector<ObjectMeta> Taken() const {
    std::lock_guard lock(mu_);
    return NoUID(taken_);
  }
  bool WaitTaken(size_t n) const {
    return WaitUntil([&] { return Taken().size() >= n; });
  }

 private:
  DeletionQueue queue_;
  Result<void> result_;
  mutable std::mutex mu_;
  std::vector<ObjectMeta> taken_;
  // The threads are declared after the queue, the mutex and the vector they use, so those members
  // outlive them on destruction.
  std::jthread runner_;
  std::jthread consumer_;
  std::jthread watchdog_;
};

// Covers the ways an object can change as seen from node-a: deleted, moved away, or changed while
// still selected. Only the first two may send a reference. Each step waits for the previous
// reference, which fixes the order in which they are compared.
TEST_F(KubeAPITest, EachDeletionOrDepartureSendsOneReference) {
  for (const char* name : {"a", "b", "c", "d"}) {
    api_.Put("pods", FakeKubeAPI::Pod(name, "default", "node-a"));
  }
  api_.Put("pods", FakeKubeAPI::Pod("elsewhere", "default", "node-b"));
  auto controller = Controller();
  ASSERT_TRUE(controller) << controller.error().text();
  RunningController run(**controller, /*auto_take=*/true);
  // This line is logged after the first list has synced. The pods have to be in the cache by then,
  // as the deletions below are reported from what the cache knew.
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("workers successfully created"); }));

  // Deleted; and an object of another node deleted, which is none of ours.
  api_.Delete("pods", "default", "elsewhere");
  // Deleted after "elsewhere", so the single awaited reference must be "a". Had the other pod been
  // reported too, it would appear in the final comparison.
  api_.Delete("pods", "default", "a");
  ASSERT_TRUE(run.WaitTaken(1));
  // Moved to another node: it leaves the selection.
  Json moved = FakeKubeAPI::Pod("b", "default", "node-b");
  // The pod still exists on the server. A watch with a field selector reports an object that stops
  // matching as DELETED, so a move arrives the same way as a deletion.
  api_.Put("pods", moved);
  ASSERT_TRUE(run.WaitTaken(2));
  // Changed in another field: still selected, nothing happens.
  Json relabelled = FakeKubeAPI::Pod("c", "default", "node-a", {{"tier", "web"}});
  api_.Put("pods", relabelled);
  // A last deletion shows that nothing else was sent before it (events arrive in order).
  api_.Delete("pods", "default", "d");
  ASSERT_TRUE(run.WaitTaken(3));
  EXPECT_EQ(run.Taken(), (std::vector<ObjectMeta>{Meta("a", "default"), Meta("b", "default"),
                                                  Meta("d", "default")}));

  auto stopped = run.Stop();
  ASSERT_FALSE(stopped);
  // Run has no successful end in these tests: closing the queue is the ordinary way to stop it,
  // and it comes back as this error.
  EXPECT_EQ(stopped.error().text(), "deletion queue closed");
  auto sent = log_->With("is matching, send to delete channel");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].fields["name"], "a");
  EXPECT_EQ(sent[0].fields["namespace"], "default");
  // The worker's key is namespace and name joined by a slash, so default/a is the pod "a" in
  // default.
  EXPECT_EQ(log_->With("reconcile resource")[0].fields["key"], "default/a");

  // The watches carried the matching selector too.
  bool watched = false;
  for (const auto& r : api_.Requests("/api/v1/pods")) {
    if (r.watch()) {
      watched = true;
      EXPECT_EQ(Param(r, "fieldSelector"), "spec.nodeName=node-a");
      EXPECT_EQ(Param(r, "labelSelector"), "<absent>");
    }
  }
  EXPECT_TRUE(watched);
}

TEST_F(KubeAPITest, DeletionSeenOnlyByRelistingUsesTheLastKnownState) {
  api_.Put("pods", FakeKubeAPI::Pod("kept", "default", "node-a"));
  api_.Put("pods", FakeKubeAPI::Pod("lost", "prod", "node-a"));
  auto controller = Controller();
  ASSERT_TRUE(controller) << controller.error().text();
  RunningController run(**controller, /*auto_take=*/true);
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("workers successfully created"); }));
  // The worker's log line does not prove that a watch is open. Waiting for one makes sure that the
  // deletion happens after the list and is missed by a running watch.
  ASSERT_TRUE(WaitUntil([&] { return api_.OpenWatches() > 0; }));

  // No watch sees it; the next watch gets 410 Gone and the informer lists again.
  api_.DeleteUnseen("pods", "prod", "lost");
  // The new list contains just "kept", so the name and namespace of the lost pod can come only
  // from the cache of the earlier list.
  ASSERT_TRUE(run.WaitTaken(1));
  api_.Delete("pods", "default", "kept");
  // An ordinary deletion afterwards shows that the watch works again after the relist, and that
  // the relist did not report "kept" as gone.
  ASSERT_TRUE(run.WaitTaken(2));
  EXPECT_EQ(run.Taken(), (std::vector<ObjectMeta>{Meta("lost", "prod"), Meta("kept", "default")}));
}

TEST_F(KubeAPITest, ObjectBackBeforeReconcileSendsNothingAndIsRetried) {
  api_.Put("pods", FakeKubeAPI::Pod("first", "default", "node-a"));
  api_.Put("pods", FakeKubeAPI::Pod("again", "default", "node-a"));
  auto controller = Controller();
  ASSERT_TRUE(controller) << controller.error().text();
  // Nobody takes from the queue by itself, so the test decides when the worker may go on. That
  // makes the race between a deletion and a new creation repeatable.
  RunningController run(**controller, /*auto_take=*/false);
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("workers successfully created"); }));

  // The worker hands "first" to the queue and waits there, as nobody takes it yet.
  api_.Delete("pods", "default", "first");
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("is matching, send to delete channel"); }));
  // Meanwhile "again" is deleted and created anew; its key waits behind "first".
  api_.Delete("pods", "default", "again");
  const Json recreated = api_.Put("pods", FakeKubeAPI::Pod("again", "default", "node-a"));
  // The worker must not be released before the recreated pod is in the store. Otherwise it would
  // look up "again", find nothing and send a reference for a pod that exists. Comparing
  // resourceVersion tells the new object from the old one of the same name.
  ASSERT_TRUE(WaitUntil([&] {
    auto obj = (*controller)->store()->GetByKey("default/again");
    return obj && *obj &&
           (**obj)["metadata"]["resourceVersion"] == recreated["metadata"]["resourceVersion"];
  })) << "store keys: "
      << ::testing::PrintToString((*controller)->store()->ListKeys());

  auto first = run.TakeOne();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "first");
  const std::string unexpected = "unexpected resource, should not have reached this";
  // Each attempt finds the pod in the store, logs this line and fails, so its key comes back after
  // the back-off. Three lines mean at least two retries, which take about 20ms and 40ms with
  // kFast.
  ASSERT_TRUE(WaitUntil([&] { return log_->With(unexpected).size() >= 3; }));
  const auto line = log_->With(unexpected)[0];
  EXPECT_EQ(line.level, log::Level::Error);
  EXPECT_EQ(line.fields.at("key"), "default/again");
  EXPECT_NE(line.fields.at("obj").find("\"again\""), std::string::npos);
  // Still the one line for "first": none of the attempts on "again" got as far as sending.
  EXPECT_EQ(log_->With("is matching, send to delete channel").size(), 1u);

  // Once it is gone for good, the new deletion is handled at once and sent.
  api_.Delete("pods", "default", "again");
  auto again = run.TakeOne();
  ASSERT_TRUE(again);
  EXPECT_EQ(NoUID({*again}), (std::vector<ObjectMeta>{Meta("again", "default")}));
}

// Objects without a namespace have to pass through listing, cache keys and references. The key is
// then the bare name, "web" rather than "/web", and the reference carries an empty namespace.
TEST_F(KubeAPITest, ClusterScopedKindGivesEmptyNamespaces) {
  api_.AddResource({.group = "example.com",
                    .version = "v1",
                    .name = "nodeclaims",
                    .kind = "NodeClaim",
                    .namespaced = false,
                    .selectable_fields = {"spec.nodeName"}});
  // Only the fields the selector and the references need. The metadata has no namespace at all,
  // unlike a namespaced object with an empty one.
  auto claim = [](const std::string& name, const std::string& node) {
    return Json{{"apiVersion", "example.com/v1"},
                {"kind", "NodeClaim"},
                {"metadata", {{"name", name}}},
                {"spec", {{"nodeName", node}}}};
  };
  api_.Put("nodeclaims", claim("web", "node-a"));
  api_.Put("nodeclaims", claim("db", "node-b"));
  auto controller = Controller("example.com/v1", "NodeClaim");
  ASSERT_TRUE(controller) << controller.error().text();
  // The scope comes from discovery and decides the path: no "/namespaces/" part is ever needed for
  // this kind.
  EXPECT_FALSE((*controller)->resourceClient().Resource().namespaced);
  EXPECT_EQ((*controller)->resourceClient().CollectionPath(), "/apis/example.com/v1/nodeclaims");

  auto active = (*controller)->ListActive(CallContext::Background());
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(NoUID(*active), (std::vector<ObjectMeta>{Meta("web", "")}));

  RunningController run(**controller, /*auto_take=*/true);
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("workers successfully created"); }));
  api_.Delete("nodeclaims", "", "web");
  ASSERT_TRUE(run.WaitTaken(1));
  EXPECT_EQ(run.Taken(), (std::vector<ObjectMeta>{Meta("web", "")}));
  EXPECT_EQ(log_->With("reconcile resource")[0].fields["key"], "web");
}

TEST_F(KubeAPITest, RunClosedBeforeTheFirstListReportsNoSync) {
  auto controller = Controller();
  ASSERT_TRUE(controller) << controller.error().text();
  // Stopped after the controller was created, because creation itself needs the server for
  // discovery. The informer then fails on every list and cannot sync.
  api_.Stop();
  RunningController run(**controller, /*auto_take=*/true);
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("failed to list resources"); }));
  auto stopped = run.Stop();
  ASSERT_FALSE(stopped);
  // The queue was closed as in the other tests, but while Run was still waiting for the first
  // sync, so the error is a different one from "deletion queue closed".
  EXPECT_EQ(stopped.error().text(), "timed out waiting for cache to sync");
  EXPECT_FALSE(log_->Has("workers successfully created"));
}

// Lists follow every page to the end, and start over when the server forgot the
// continuation; a relist under paging reports only what is really gone.
TEST_F(KubeAPITest, PagedListsReadEveryPage) {
  struct Case {
    int expire;  // continuation requests answered 410
  } cases[] = {{0}, {1}, {2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expire);
    for (int i = 1; i <= 7; ++i) {
      api_.Put("pods", FakeKubeAPI::Pod(fmt::format("keep{}", i), "default", "node-a"));
    }
    // The client asks for 500 objects and the server gives two at a time. A short page is
    // therefore no sign of the end; the client has to go by the continue token.
    api_.SetPageSize(2);
    api_.ExpireContinues(c.expire);
    // The fixture's server is shared by the three cases, so the requests of earlier rounds are
    // skipped by index.
    const size_t before = api_.Requests("/api/v1/pods").size();
    auto controller = Controller();
    ASSERT_TRUE(controller) << controller.error().text();
    auto active = (*controller)->ListActive(CallContext::Background());
    ASSERT_TRUE(active) << active.error().text();
    EXPECT_EQ(active->size(), 7u);
    EXPECT_EQ(log_->With("list continuation expired, listing again from the start").size(),
              static_cast<size_t>(c.expire));
    size_t continued = 0;
    const auto requests = api_.Requests("/api/v1/pods");
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      EXPECT_EQ(Param(r, "limit"), "500");
      if (Param(r, "continue") != "<absent>") {
        ++continued;
        // The token already fixes the version that the list is read at, and the Kubernetes API
        // rejects a resourceVersion beside it.
        EXPECT_EQ(Param(r, "resourceVersion"), "<absent>");
      }
    }
    // Seven pods in pages of two make four pages, so one first request and three continuations. An
    // expired continuation costs one more: with c.expire = 2 the first continuation is refused
    // twice, then three succeed, five in all.
    EXPECT_EQ(continued, 3u + c.expire);

    // A deletion only a relist shows: exactly that one is reported.
    RunningController run(**controller, /*auto_take=*/true);
    ASSERT_TRUE(WaitUntil([&] { return api_.OpenWatches() > 0; }));
    api_.DeleteUnseen("pods", "default", "keep4");
    ASSERT_TRUE(run.WaitTaken(1));
    api_.Delete("pods", "default", "keep7");
    ASSERT_TRUE(run.WaitTaken(2));
    EXPECT_EQ(run.Taken(),
              (std::vector<ObjectMeta>{Meta("keep4", "default"), Meta("keep7", "default")}));
    // Stopped before the remaining pods are removed, so the tidying up is not taken for deletions
    // under test. Pods and log lines are cleared because the next round uses the same names and
    // counts.
    run.Stop();
    for (int i = 1; i <= 7; ++i) api_.Delete("pods", "default", fmt::format("keep{}", i));
    log_->Clear();
  }
}

// Every watch failing at once: a 410 (as an event or as an answer) and any other ERROR event
// take the same way, a new list after a back-off that grows with each failure.
TEST_F(KubeAPITest, FailingWatchesBackOff) {
  using WF = FakeKubeAPI::WatchFailure;
  struct Case {
    const char* what;
    WF failure;
    const char* logged;
  } cases[] = {
      {"410 event", WF::ExpiredEvent, "watch version expired, listing again"},
      {"410 answer", WF::GoneAnswer, "watch version expired, listing again"},
      {"500 event", WF::InternalErrorEvent, "watch of resources failed"},
  };
  // Longer than in kFast, so that the sum of the delays stands out against the time the requests
  // themselves take.
  const outbound::BackoffTiming backoff{.initial = 100ms, .cap = 800ms, .factor = 2.0};
  ControllerTiming timing = kFast;
  timing.informer.backoff = backoff;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The failure stays set for the life of the server, so each case gets a server of its own
    // rather than the fixture's.
    FakeKubeAPI api;
    ASSERT_TRUE(api.Start());
    api.Put("pods", FakeKubeAPI::Pod("web", "default", "node-a"));
    api.SetWatchFailure(c.failure);
    const std::string kubeconfig = WriteKubeconfig(dir_.path(), api.URL());
    auto controller = outbound::NewFlexibleController(kubeconfig, "node-a", "/v1", "Pod",
                                                      "spec.nodeName", timing);
    ASSERT_TRUE(controller) << controller.error().text();

    const auto started = std::chrono::steady_clock::now();
    RunningController run(**controller, /*auto_take=*/true);
    auto watches = [&] {
      size_t n = 0;
      for (const auto& r : api.Requests("/api/v1/pods")) n += r.watch();
      return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return watches() >= 5; }));
    // Stopped before anything is counted: the requests no longer change, and the elapsed time
    // covers every watch that is counted.
    run.Stop();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const size_t w = watches();
    // A list comes before each watch, so the two counts match if Run ends during a watch, and
    // there is one list more if it ends after the next list.
    const size_t lists = api.Requests("/api/v1/pods").size() - w;

    // Between two watches lies at least the base delay of the failure before.
    outbound::Backoff math(backoff);
    std::chrono::nanoseconds least{0};
    // For five watches the sum is 100 + 200 + 400 + 800 = 1500ms, one delay for each gap between
    // them. Jitter lengthens a delay, so the bases alone give a lower bound.
    for (size_t i = 0; i + 1 < w; ++i) least += math.Base(static_cast<int>(i));
    EXPECT_LE(least, elapsed) << w << " watches";
    // Each failed watch is followed by a new list.
    EXPECT_TRUE(lists == w || lists == w + 1) << lists << " lists, " << w << " watches";
    // One less than the number of watches, as the last one may be cut off by Stop before its
    // failure is logged.
    EXPECT_GE(log_->With(c.logged).size(), w - 1);
    EXPECT_TRUE(run.Taken().empty());
    log_->Clear();
  }
}

TEST(BackoffTest, GrowsToTheCapWithJitterAndForgetsAfterAHealthyPeriod) {
  const outbound::BackoffTiming timing{
      .initial = 1s, .cap = 8s, .factor = 2.0, .jitter = 0.5, .reset_after = 60s};
  outbound::Backoff backoff(timing, 42);
  const std::chrono::seconds bases[] = {1s, 2s, 4s, 8s, 8s, 8s};
  // The clock is passed in, so the test moves time by adding to this value and does not sleep. The
  // hour keeps it away from the epoch.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  for (size_t i = 0; i < std::size(bases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(backoff.Base(static_cast<int>(i)), bases[i]);
    // Ten seconds between failures is within reset_after, so the count of failures keeps growing
    // and the base goes 1s, 2s, 4s, 8s and then stays at the cap.
    now += 10s;
    const auto delay = backoff.Next(now);
    EXPECT_GE(delay, bases[i]);
    // With a jitter of 0.5 a delay lies between the base and one and a half times it, 8s to 12s at
    // the cap. The conversion to milliseconds matters: in whole seconds 1s * 3 / 2 would be cut
    // down to 1s.
    EXPECT_LE(delay, std::chrono::milliseconds(bases[i]) * 3 / 2);
  }
  // Quiet for longer than reset_after: back to the start.
  now += 61s;
  // 61s is past the limit of 60s, so the base is 1s again and the delay at most 1.5s. Without the
  // reset it would be at least 8s.
  EXPECT_LE(backoff.Next(now), 1500ms);
}

// A watch whose stream stops carrying anything is given up and watched again from its
// version, so that a deletion behind the stall still arrives.
TEST_F(KubeAPITest, StalledWatchIsWatchedAgain) {
  api_.Put("pods", FakeKubeAPI::Pod("web", "default", "node-a"));
  api_.Put("pods", FakeKubeAPI::Pod("db", "default", "node-a"));
  ControllerTiming timing = kFast;
  // Short enough for the test to see the stall given up within its 20s wait.
  timing.informer.stall_limit = 1s;
  auto config = outbound::LoadKubeConfig(kubeconfig_);
  ASSERT_TRUE(config);
  auto controller =
      outbound::NewFlexibleController(kubeconfig_, "node-a", "/v1", "Pod", "spec.nodeName", timing);
  ASSERT_TRUE(controller) << controller.error().text();
  RunningController run(**controller, /*auto_take=*/true);
  ASSERT_TRUE(WaitUntil([&] { return api_.OpenWatches() > 0; }));

  // The stall comes before the deletion, so the open stream cannot carry the event. It can arrive
  // only through a watch opened afterwards.
  api_.StallOpenWatches();
  api_.Delete("pods", "default", "db");
  ASSERT_TRUE(run.WaitTaken(1));
  EXPECT_EQ(run.Taken(), (std::vector<ObjectMeta>{Meta("db", "default")}));
  EXPECT_TRUE(log_->Has("watch stream stalled"));
  for (const auto& r : api_.Requests("/api/v1/pods")) {
    if (r.watch()) {
      // Bookmarks bring a newer resourceVersion even when no selected object changes, which keeps
      // the version to resume from recent. Each watch has to ask for them, including those opened
      // after a stall.
      EXPECT_EQ(Param(r, "allowWatchBookmarks"), "true");
    }
  }
}

// A watch event line that never ends fails the watch at its bound instead of growing without
// limit, and the informer watches again from its version: a deletion made meanwhile arrives
// once the server behaves.
TEST_F(KubeAPITest, OverlongWatchLineFailsTheWatchAndItIsWatchedAgain) {
  api_.Put("pods", FakeKubeAPI::Pod("web", "default", "node-a"));
  api_.Put("pods", FakeKubeAPI::Pod("db", "default", "node-a"));
  api_.Misbehave("/api/v1/pods", FakeKubeAPI::Misbehaviour::EndlessWatchLine);
  ControllerTiming timing = kFast;
  // 64 << 10 is 65536 bytes, the "64 KiB" of the error text below. Changing the bound changes that
  // text.
  timing.client.max_watch_event_bytes = 64 << 10;
  auto controller =
      outbound::NewFlexibleController(kubeconfig_, "node-a", "/v1", "Pod", "spec.nodeName", timing);
  ASSERT_TRUE(controller) << controller.error().text();
  RunningController run(**controller, /*auto_take=*/true);
  // A second failure proves that the informer tried again after the first one.
  ASSERT_TRUE(WaitUntil([&] { return log_->With("watch of resources failed").size() >= 2; }));
  EXPECT_THAT(log_->With("watch of resources failed")[0].fields["error"],
              ::testing::EndsWith("the API server sent a watch event of more than 64 KiB"));

  // Deleted while every watch still fails and only then is the server set right. The other way
  // round, a healthy watch could deliver the event and nothing would be shown about resuming.
  api_.Delete("pods", "default", "db");
  api_.Misbehave("/api/v1/pods", FakeKubeAPI::Misbehaviour::None);
  ASSERT_TRUE(run.WaitTaken(1));
  EXPECT_EQ(run.Taken(), (std::vector<ObjectMeta>{Meta("db", "default")}));
}

// The whole path: the API set-up, the clean-up, and the deletion service removing the
// sandbox of a deleted Pod in the effective runtime.
TEST(KubeAPIWatcherServiceTest, DeletedPodRemovesItsRetainedSandbox) {
  Upstream up;
  TempDir dir("vozava-kube");
  FakeKubeAPI api;
  ASSERT_TRUE(api.Start());
  api.AddNode("node-a");
  api.Put("pods", FakeKubeAPI::Pod("web", "default", "node-a"));
  // Both pods get a sandbox but only "web" is declared on the API server. The clean-up must remove
  // the sandbox of "gone" and leave one, which the deletion then removes.
  up.AddPod("web", "default");
  up.AddPod("gone", "default");
  const std::string kubeconfig = WriteKubeconfig(dir.path(), api.URL());

  // Registers the watcher in the fixture's own registry, the one the clean-up and the deletion
  // service read from.
  auto server = outbound::SetUpstreamKubeAPI(up.watchers(), CallContext::Background(), kubeconfig,
                                             "node-a", "/v1", "Pod", "spec.nodeName");
  ASSERT_TRUE(server) << server.error().text();
  auto cleaned = up.cleanup().CleanupGarbage(CallContext::Background());
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  ASSERT_EQ(up.PodIDs().size(), 1u);

  // RunDeletions blocks until the deletions are stopped, so it needs its own thread, and Stop has
  // to come before the join.
  std::jthread service([&] { up.RunDeletions(); });
  ASSERT_TRUE(WaitUntil([&] { return up.log().Has("workers successfully created"); }));
  api.Delete("pods", "default", "web");
  EXPECT_TRUE(WaitUntil([&] { return up.PodIDs().empty(); }));
  up.deletions().Stop();
  service.join();
}

// A server that pages every list makes the clean-up delete nothing declared; a deletion
// after the clean-up's list and before the service starts is acted on, seen by a watch or
// only by a new list.
TEST(KubeAPIWatcherServiceTest, CleanupAndServiceShareOneSnapshot) {
  struct Case {
    const char* what;
    bool unseen;
  } cases[] = {{"deleted", false}, {"deleted, history forgotten", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upstream up;
    TempDir dir("vozava-kube");
    FakeKubeAPI api;
    ASSERT_TRUE(api.Start());
    // Five pods make three pages. A clean-up that read just the first would take p3, p4 and p5 for
    // undeclared and remove their sandboxes, so five left is the proof that all pages were read.
    api.SetPageSize(2);
    api.AddNode("node-a");
    for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) {
      api.Put("pods", FakeKubeAPI::Pod(name, "default", "node-a"));
      up.AddPod(name, "default");
    }
    up.AddPod("gone", "default");
    const std::string kubeconfig = WriteKubeconfig(dir.path(), api.URL());
    auto server = outbound::SetUpstreamKubeAPI(up.watchers(), CallContext::Background(), kubeconfig,
                                               "node-a", "/v1", "Pod", "spec.nodeName");
    ASSERT_TRUE(server) << server.error().text();
    auto cleaned = up.cleanup().CleanupGarbage(CallContext::Background());
    ASSERT_TRUE(cleaned) << cleaned.error().text();
    ASSERT_EQ(up.PodIDs().size(), 5u);

    // The service has not started yet, so no watch of its own could see this deletion. It has to
    // work from the clean-up's list: either a watch from that version delivers the event, or a new
    // list compared with it shows p3 missing.
    if (c.unseen) {
      api.DeleteUnseen("pods", "default", "p3");
    } else {
      api.Delete("pods", "default", "p3");
    }
    std::jthread service([&] { up.RunDeletions(); });
    EXPECT_TRUE(WaitUntil([&] { return up.PodIDs().size() == 4u; }));
    up.deletions().Stop();
    service.join();
    // Checked again once the service has ended, in case it removed a further sandbox after the
    // count first reached four.
    EXPECT_EQ(up.PodIDs().size(), 4u);
  }
}

// Soak: 2 000 Pods listed in pages, 200 deleted and 200 moved to another node while the
// server drops, forgets and stalls watches and forgets list continuations at random. Every
// undeclared sandbox goes, every declared one stays, and the requests stay within what the
// disturbances explain.
TEST(KubeAPIWatcherServiceTest, SoakUnderDroppedExpiredAndStalledWatches) {
  Upstream up;
  TempDir dir("vozava-kube");
  FakeKubeAPI api;
  ASSERT_TRUE(api.Start());
  // 2000 pods make 20 pages, so a list has many continuations that can be made to expire halfway.
  api.SetPageSize(100);
  auto name = [](int i) { return fmt::format("p{:04}", i); };
  for (int i = 0; i < 2000; ++i) api.Put("pods", FakeKubeAPI::Pod(name(i), "default", "node-a"));
  // Sandboxes: 0-199 to be deleted, 200-399 to be moved, 400-599 kept; and garbage.
  std::set<std::string> kept;
  for (int i = 0; i < 600; ++i) {
    const std::string id = up.AddPod(name(i), "default");
    // The set of sandbox ids that must remain. Comparing ids rather than a count would also catch
    // a kept sandbox that was removed in place of a doomed one.
    if (i >= 400) kept.insert(id);
  }
  for (int i = 0; i < 20; ++i) up.AddPod(fmt::format("garbage{}", i), "default");

  ControllerTiming timing = kFast;
  timing.informer.backoff = {.initial = 20ms, .cap = 200ms};
  timing.informer.stall_limit = 1s;
  // Built directly and added to the registry by hand, so that the test can choose the timing.
  auto controller = outbound::NewFlexibleController(
      WriteKubeconfig(dir.path(), api.URL()), "node-a", "/v1", "Pod", "spec.nodeName", timing);
  ASSERT_TRUE(controller) << controller.error().text();
  up.watchers().Add(*controller);
  auto cleaned = up.cleanup().CleanupGarbage(CallContext::Background());
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  // The 20 garbage sandboxes are gone and the 600 with a declared pod are left. The other 1400
  // pods have no sandbox, so their part is to make the lists long.
  ASSERT_EQ(up.PodIDs().size(), 600u);
  // Requests made up to here belong to the set-up and the clean-up; the bounds at the end count
  // only what the service sent.
  const size_t lists_before = api.Requests("/api/v1/pods").size();

  std::jthread service([&] { up.RunDeletions(); });
  // The fixed seed repeats the sequence of numbers, but not which thread draws which of them, so
  // runs can still differ.
  std::mt19937 random(7);
  // Plain counters: the chaos thread alone writes them, and they are read after it has been
  // joined.
  size_t drops = 0, expiries = 0, stalls = 0, continues = 0;
  std::mutex chaos_mu;  // guards random while both threads draw from it
  std::jthread chaos([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int action = 0;
      std::chrono::milliseconds pause{};
      {
        std::lock_guard lock(chaos_mu);
        // Stalls hold a watch for the whole stall limit: rarer than the rest.
        action = static_cast<int>(random() % 8);
        pause = std::chrono::milliseconds(30 + random() % 90);
      }
      // The sleep of 30 to 119ms is outside the lock, so the main thread does not wait for it when
      // it shuffles.
      std::this_thread::sleep_for(pause);
      // Of the eight equally likely values, 0 to 2 drop the watches, 3 and 4 forget the history, 5
      // stalls and 6 and 7 expire a continuation.
      if (action < 3) {
        api.EndWatches();
        ++drops;
      } else if (action < 5) {
        api.ForgetHistory();
        ++expiries;
      } else if (action < 6) {
        api.StallOpenWatches();
        ++stalls;
      } else {
        api.ExpireContinues(1);
        ++continues;
      }
    }
  });
  std::vector<int> changed(400);
  std::iota(changed.begin(), changed.end(), 0);
  {
    std::lock_guard lock(chaos_mu);
    // Mixes deletions (below 200) with moves to node-b (200 to 399), so both kinds fall into every
    // sort of disturbance.
    std::shuffle(changed.begin(), changed.end(), random);
  }
  for (int i : changed) {
    if (i < 200) {
      api.Delete("pods", "default", name(i));
    } else {
      api.Put("pods", FakeKubeAPI::Pod(name(i), "default", "node-b"));
    }
    // 400 changes at 5ms each take at least two seconds, long enough for many disturbances to fall
    // between them.
    std::this_thread::sleep_for(5ms);
  }
  // The disturbances go on until every deletion is through.
  auto ids = [&] {
    // A set, as the comparison with kept must not depend on the order in which the runtime lists
    // its pods.
    const auto v = up.PodIDs();
    return std::set<std::string>(v.begin(), v.end());
  };
  EXPECT_TRUE(Upstream::WaitUntil([&] { return ids() == kept; }, 60s));
  // Chaos ends first so that its counters are final, then the service, so that the number of
  // requests is too. The bounds below compare the two.
  chaos.request_stop();
  chaos.join();
  up.deletions().Stop();
  service.join();
  EXPECT_EQ(ids(), kept);

  size_t watches = 0, list_starts = 0;
  const auto requests = api.Requests("/api/v1/pods");
  for (size_t i = lists_before; i < requests.size(); ++i) {
    if (requests[i].watch()) {
      ++watches;
    } else if (!requests[i].params.contains("continue")) {
      // Requests with a continue token belong to a list already begun, so a list of many pages
      // counts once.
      ++list_starts;
    }
  }
  // A watch ends only by a drop, a stall (made, or a quiet stream past the stall limit) or a
  // forgotten history (which may also refuse the next watch); a list starts over only for a
  // forgotten history or continuation.
  const size_t stalled = up.log().With("watch stream stalled").size();
  // The 1 is the first watch. With 10 drops, 2 stalls and 3 expiries the limit is 1 + 10 + 2 + 6 =
  // 19 watches; a loop that opened watches without cause would soon pass it.
  EXPECT_LE(watches, 1 + drops + stalled + 2 * expiries);
  // There is no 1 for a first list: the service goes on from the clean-up's list, which was made
  // before lists_before was taken.
  EXPECT_LE(list_starts, static_cast<size_t>(expiries + continues));
  std::cout << "soak: " << drops << " drops, " << expiries << " expiries, " << stalls << " stalls, "
            << continues << " expired continues; " << watches << " watches, " << list_starts
            << " lists\n";
}

// A kubeconfig whose cluster carries `cluster_extra` lines (indented for the cluster map).
std::string WriteTLSKubeconfig(const std::filesystem::path& dir, const std::string& server,
                               const std::string& cluster_extra) {
  // The name is fixed, so a second call with the same directory overwrites the first file. Use
  // each returned path before writing the next one.
  const auto path = dir / "kubeconfig-tls";
  // The extra lines are put in as they stand, so they need four spaces of indentation and a final
  // newline, or they would run into "contexts:". The temporary stream is closed at the end of the
  // statement, so the file is complete when the path is returned.
  std::ofstream(path) << "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                      << "clusters:\n- name: c\n  cluster:\n    server: " << server << "\n"
                      << cluster_extra
                      << "contexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n"
                      << "users:\n- name: u\n  user: {}\n";
  return path.string();
}

// The API server over TLS: trusted through certificate-authority-data, refused without it.
TEST(KubeAPITLSTest, VerifiesTheServerAgainstTheConfiguredAuthority) {
  const std::filesystem::path openssl = "/usr/bin/openssl";
  if (!std::filesystem::exists(openssl)) GTEST_SKIP() << "no openssl program";
  TempDir dir("vozava-kube-tls");
  const std::string cert = (dir / "server.crt").string();
  const std::string key = (dir / "server.key").string();
  auto made = RunProgram(
      openssl,
      {.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=fake-kube-api",
                "-addext", "subjectAltName=IP:127.0.0.1"}},
      std::chrono::seconds(30));
  ASSERT_TRUE(made && made->status.Is(0)) << (made ? made->err : made.error().text());
  // -A puts the output on a single line, as it becomes one plain YAML value in the kubeconfig.
  auto encoded =
      RunProgram(openssl, {.args = {"base64", "-A", "-in", cert}}, std::chrono::seconds(30));
  ASSERT_TRUE(encoded && encoded->status.Is(0));

  FakeKubeAPI api;
  ASSERT_TRUE(api.StartTLS(cert, key));
  api.AddNode("node-a");
  const auto ctx = CallContext::Background();
  outbound::WatcherRegistry watchers;

  const std::string trusted = WriteTLSKubeconfig(
      dir.path(), api.URL(), "    certificate-authority-data: " + encoded->out + "\n");
  auto server =
      outbound::SetUpstreamKubeAPI(watchers, ctx, trusted, "node-a", "/v1", "Pod", "spec.nodeName");
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_TRUE(server->address.starts_with("https://127.0.0.1:"));

  // The same server without the authority: the handshake fails, so the error is a transport error
  // on the first request and not an HTTP status.
  const std::string untrusted = WriteTLSKubeconfig(dir.path(), api.URL(), "");
  auto refused = outbound::SetUpstreamKubeAPI(watchers, ctx, untrusted, "node-a", "/v1", "Pod",
                                              "spec.nodeName");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(outbound::IsNodeNotFoundError(refused.error()));
  EXPECT_TRUE(refused.error().text().starts_with("Get \"" + api.URL() + "/version\": "))
      << refused.error().text();

  const std::string insecure =
      WriteTLSKubeconfig(dir.path(), api.URL(), "    insecure-skip-tls-verify: true\n");
  // Nothing but the flag differs from the refused kubeconfig, so the earlier refusal came from
  // checking the certificate.
  auto skipped = outbound::SetUpstreamKubeAPI(watchers, ctx, insecure, "node-a", "/v1", "Pod",
                                              "spec.nodeName");
  EXPECT_TRUE(skipped) << skipped.error().text();
}

TEST(KubeConfigTest, ReadsTheCurrentContextWithInlineAndFileCredentials) {
  TempDir dir("vozava-kubeconfig");
  std::filesystem::create_directories(dir / "certs");
  // Lies in a subdirectory, and the kubeconfig names it as certs/ca.crt. It is found only if the
  // path is resolved against the kubeconfig's directory and not the working directory.
  std::ofstream(dir / "certs" / "ca.crt") << "CA FROM FILE";
  std::ofstream(dir / "token") << "file-token\n";
  // base64 of "CLIENT CERT" and "CLIENT KEY" and "INLINE CA"
  std::ofstream(dir / "config") << R"(apiVersion: v1
kind: Config
current-context: secure
clusters:
- name: plain
  cluster:
    server: http://127.0.0.1:1
- name: tls
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority-data: SU5MSU5FIENB
    insecure-skip-tls-verify: true
- name: files
  cluster:
    server: https://10.0.0.2:6443
    certificate-authority: certs/ca.crt
contexts:
- name: secure
  context:
    cluster: tls
    user: admin
- name: filed
  context:
    cluster: files
    user: reader
users:
- name: admin
  user:
    client-certificate-data: Q0xJRU5UIENFUlQ=
    client-key-data: Q0xJRU5UIEtFWQ==
    token: inline-token
- name: reader
  user:
    tokenFile: token
)";
  // The current context leads to the cluster "tls" and the user "admin", both defined after
  // another entry or beside one, so the lookup has to go by name. All credentials here are inline
  // and arrive decoded.
  auto secure = outbound::LoadKubeConfig((dir / "config").string());
  ASSERT_TRUE(secure) << secure.error().text();
  EXPECT_EQ(secure->server, "https://10.0.0.1:6443");
  EXPECT_EQ(secure->certificate_authority, "INLINE CA");
  EXPECT_TRUE(secure->insecure_skip_tls_verify);
  EXPECT_EQ(secure->client_certificate, "CLIENT CERT");
  EXPECT_EQ(secure->client_key, "CLIENT KEY");
  EXPECT_EQ(secure->token, "inline-token");

  // The same file with the other context: paths relative to the file's directory.
  std::ifstream in(dir / "config");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 23 is the length of "current-context: secure", so exactly that text is replaced and the rest
  // of the configuration stays the same.
  text.replace(text.find("current-context: secure"), 23, "current-context: filed");
  // Parses text in memory, so the directory for relative paths has to be given; LoadKubeConfig
  // above needed only the file's path.
  auto filed = outbound::ParseKubeConfig(text, dir.str());
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(filed->server, "https://10.0.0.2:6443");
  EXPECT_EQ(filed->certificate_authority, "CA FROM FILE");
  EXPECT_FALSE(filed->insecure_skip_tls_verify);
  // The token file ends in a newline, which must not become part of the token: it would end up in
  // a request header.
  EXPECT_EQ(filed->token, "file-token");
  EXPECT_TRUE(filed->client_certificate.empty());
}

TEST(KubeConfigTest, RefusesIncompleteConfigurations) {
  struct Case {
    std::string desc;
    std::string text;
    std::string error;
  };
  // A valid cluster with nothing pointing at it. The cases add to it piece by piece, so each one
  // fails at the next link from context to cluster.
  const std::string clusters = "clusters:\n- name: c\n  cluster:\n    server: https://h:6443\n";
  // The messages tell an empty text from one without a current context, and an unknown context
  // from an unknown cluster. In the base64 case '***' is wrong from its first character, hence
  // byte 0.
  const std::vector<Case> cases = {
      {"empty", "", "invalid configuration: no configuration has been provided"},
      {"no current context", clusters, "invalid configuration: no current context is set"},
      {"unknown context", clusters + "current-context: x\n",
       "invalid configuration: context was not found for specified context: x"},
      {"unknown cluster",
       clusters + "current-context: x\ncontexts:\n- name: x\n  context:\n    cluster: y\n",
       "invalid configuration: cluster \"y\" was not found for context \"x\""},
      {"missing file",
       "clusters:\n- name: c\n  cluster:\n    server: https://h:6443\n"
       "    certificate-authority: /nonexistent/ca.crt\n"
       "current-context: x\ncontexts:\n- name: x\n  context:\n    cluster: c\n",
       "unable to read certificate-authority /nonexistent/ca.crt for cluster \"c\" due to open "
       "/nonexistent/ca.crt: no such file or directory"},
      {"bad base64",
       "clusters:\n- name: c\n  cluster:\n    server: https://h:6443\n"
       "    certificate-authority-data: '***'\n"
       "current-context: x\ncontexts:\n- name: x\n  context:\n    cluster: c\n",
       "invalid certificate-authority-data for cluster \"c\": illegal base64 data at input byte "
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    auto got = outbound::ParseKubeConfig(c.text, "/tmp");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(WorkQueueTest, FailedKeysBackOffAndANewAddHandlesAtOnce) {
  // Built without a reconcile function, which is enough here because this queue is only asked for
  // its delays and is not run.
  const outbound::WorkQueue defaults("worker", nullptr);
  std::vector<std::chrono::nanoseconds> delays;
  for (int i = 1; i <= 6; ++i) delays.push_back(defaults.BackOff(i));
  // The delay doubles from 5s with each failure. The fifth would be 80s and is held at the limit
  // of 60s, as is the sixth.
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s}));

  struct Attempts {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
    bool fail = true;
    // The returned function keeps a pointer to this object, so the Attempts must outlive the queue
    // that calls it. Each instance is declared just before its queue for that reason.
    outbound::WorkQueue::Reconcile Reconcile() {
      return [this](const std::string&) -> Result<void> {
        std::lock_guard lock(mu);
        at.push_back(std::chrono::steady_clock::now());
        if (fail) return Fail(Error("still there"));
        return {};
      };
    }
    size_t Count() {
      std::lock_guard lock(mu);
      return at.size();
    }
  };

  // Each retry waits at least its back-off: 20ms, 40ms, 80ms.
  Attempts fast;
  outbound::WorkQueue growing("worker", fast.Reconcile(), {.base_delay = 20ms, .max_delay = 1s});
  {
    // The inner scope stops and joins the worker at its end. After that fast.at no longer changes
    // and can be read without the lock.
    std::jthread worker([&](std::stop_token stop) { growing.Run(stop); });
    growing.Add("default/web");
    ASSERT_TRUE(WaitUntil([&] { return fast.Count() >= 4; }));
  }
  for (size_t i = 1; i < 4; ++i) {
    // Only the lower bound is checked, so a slow machine cannot fail the test. The gap before
    // attempt i belongs to the i-th failure: 20ms, 40ms and 80ms.
    EXPECT_GE(fast.at[i] - fast.at[i - 1], growing.BackOff(static_cast<int>(i)));
  }

  // A back-off of an hour: only the reset by a new add lets the key through again.
  Attempts slow;
  outbound::WorkQueue waiting("worker", slow.Reconcile(), {.base_delay = 1h, .max_delay = 1h});
  // Declared after the queue, so at the end of the test the worker is stopped and joined before
  // the queue is destroyed.
  std::jthread worker([&](std::stop_token stop) { waiting.Run(stop); });
  waiting.Add("default/web");
  ASSERT_TRUE(WaitUntil([&] { return slow.Count() == 1; }));
  // The key is now waiting out its hour. A second attempt within the 20s of WaitUntil can come
  // only from this add, not from the back-off.
  waiting.Add("default/web");
  EXPECT_TRUE(WaitUntil([&] { return slow.Count() == 2; }));
}

}  // namespace
}  // namespace vozava::testing
