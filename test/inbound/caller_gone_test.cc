// A changing call whose caller has gone (deadline passed) by the time its record would be
// written writes nothing: the handlers are called in-process over a real store, with the
// effective runtime reached through the test runtime over a real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "inbound/errors.h"
#include "inbound/runtime.h"
#include "persistence/records.h"
#include "persistence/store.h"
#include "test/outbound/upstream_fixture.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// Forwards every call to the real client; after `slow` has answered, waits until the call's
// own deadline has passed, as when the caller gives up while the answer travels back.
class LateAnswers final : public RuntimeApi {
 public:
  // Keeps only a reference, so the real client has to outlive this wrapper.
  explicit LateAnswers(RuntimeApi& real) : real_(real) {}
  // Name of the one method to delay, spelled as in the method lists, such as "StartContainer".
  // Empty delays nothing.
  std::string slow;

// Defines the override for one method M; the two lists below expand it for their methods. The real
// call comes first, so the remote side has acted before the wait begins. The extra 10 ms puts the
// wake-up past the deadline, and a context without a deadline returns at once.
#define VZ_TEST_FORWARD(M)                                                                \
  Result<v1::M##Response> M(const CallContext& ctx, const v1::M##Request& req) override { \
    auto resp = real_.M(ctx, req);                                                        \
    if (#M == slow && ctx.deadline) std::this_thread::sleep_until(*ctx.deadline + 10ms);  \
    return resp;                                                                          \
  }
  VOZAVA_CRI_RUNTIME_METHODS(VZ_TEST_FORWARD)
  VOZAVA_CRI_RUNTIME_V1_METHODS(VZ_TEST_FORWARD)
#undef VZ_TEST_FORWARD

 private:
  RuntimeApi& real_;
};

// Reduces results of different response types to one type, so that calls of different methods fit
// in one table. Nullopt means the call succeeded.
template <class R>
std::optional<Error> ErrorOf(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

class CallerGoneTest : public ::testing::Test {
 protected:
  CallerGoneTest() : late_(up_.connection().Runtime()) {
    auto store = persistence::Store::Open((dir_.path() / "store").string());
    if (!store) ADD_FAILURE() << store.error().text();
    store_ = std::move(*store);
    // The server reaches the runtime only through late_, which lets a test delay a chosen answer,
    // and writes to the store whose files Records() reads.
    server_ = std::make_unique<inbound::RuntimeServiceServer>(late_, inbound::RuntimeServiceConf{},
                                                              store_.get(), &up_.mounts(), "test");
  }

  // The deadline of a live caller. A delayed method sleeps until the deadline in its context, so a
  // longer allowance here would also slow the tests that set `slow`.
  static CallContext Soon() {
    return CallContext::WithDeadline(std::chrono::system_clock::now() + 2s);
  }
  // Expired before the call starts, so the handler meets a gone caller without any delay in the
  // runtime.
  static CallContext Past() {
    return CallContext::WithDeadline(std::chrono::system_clock::now() - 1s);
  }

  // Metadata and labels carry the same identity, all derived from `name`: "db" gives UID "uid-db".
  // Different names therefore make separate pods.
  static v1::PodSandboxConfig PodConfig(const std::string& name = "web") {
    v1::PodSandboxConfig config;
    config.mutable_metadata()->set_name(name);
    config.mutable_metadata()->set_namespace_("default");
    config.mutable_metadata()->set_uid("uid-" + name);
    (*config.mutable_labels())["io.kubernetes.pod.name"] = name;
    (*config.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
    (*config.mutable_labels())["io.kubernetes.pod.uid"] = "uid-" + name;
    return config;
  }
  std::string RunPod(const std::string& name = "web") {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = PodConfig(name);
    auto ran = server_->RunPodSandbox(Soon(), req);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A failed call yields an empty ID.
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? ran->pod_sandbox_id() : "";
  }
  // The sandbox config is the one of the default name "web", so `pod` should come from RunPod()
  // called without a name.
  v1::CreateContainerRequest ContainerRequest(const std::string& pod) {
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod);
    *req.mutable_sandbox_config() = PodConfig();
    req.mutable_config()->mutable_metadata()->set_name("app");
    req.mutable_config()->mutable_image()->set_image("busybox");
    return req;
  }
  std::string CreateContainer(const std::string& pod) {
    auto created = server_->CreateContainer(Soon(), ContainerRequest(pod));
    EXPECT_TRUE(created) << created.error().text();
    return created ? created->container_id() : "";
  }
  // The record files of a collection, name and content.
  std::map<std::string, std::string> Records(const std::string& collection) {
    std::map<std::string, std::string> out;
    const auto dir = dir_.path() / "store" / collection;
    // A missing directory counts as a collection without records instead of making the iterator
    // throw.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(e.path());
      // Content is kept beside the file name, so comparing two of these maps also catches a record
      // rewritten in place.
      out[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  static void ExpectDeadlineExceeded(const Error& err) {
    const auto* annotated = err.Find<inbound::AnnotatedError>();
    ASSERT_NE(annotated, nullptr) << err.text();
    EXPECT_EQ(annotated->code, Code::DeadlineExceeded) << err.text();
    // The code alone would not tell this refusal from a deadline that expired in the runtime call
    // itself; the text shows that the check before the write stopped the call.
    EXPECT_NE(err.text().find("before the record was written"), std::string::npos) << err.text();
  }

  // Declaration order matters: late_ is built from up_, and the server from late_, store_ and up_.
  // Destruction runs in reverse, so the server goes before everything it points to.
  Upstream up_;
  TempDir dir_{"vozava-caller-gone"};
  LateAnswers late_;
  std::unique_ptr<persistence::Store> store_;
  std::unique_ptr<inbound::RuntimeServiceServer> server_;
};

// The remote side did its part but the answer came too late for the caller: no record.
TEST_F(CallerGoneTest, LateRemoteAnswersWriteNoRecord) {
  // Relies on RunPodSandbox asking the runtime for the pod's status before it writes the record;
  // the caller's deadline passes during that answer.
  late_.slow = "PodSandboxStatus";
  v1::RunPodSandboxRequest run;
  *run.mutable_config() = PodConfig();
  auto ran = server_->RunPodSandbox(Soon(), run);
  ASSERT_FALSE(ran);
  ExpectDeadlineExceeded(ran.error());
  EXPECT_TRUE(Records("pods").empty());

  // The delay is lifted for each set-up step and put back for the call under test; otherwise the
  // set-up would expire as well.
  late_.slow.clear();
  const std::string pod = RunPod();
  late_.slow = "ContainerStatus";
  auto created = server_->CreateContainer(Soon(), ContainerRequest(pod));
  ASSERT_FALSE(created);
  ExpectDeadlineExceeded(created.error());
  EXPECT_TRUE(Records("containers").empty());

  late_.slow.clear();
  const std::string container = CreateContainer(pod);
  // The container already has a record here, so the check is that its content stays the same, not
  // that the collection is empty.
  const auto before = Records("containers");
  late_.slow = "StartContainer";
  v1::StartContainerRequest start;
  start.set_container_id(container);
  auto started = server_->StartContainer(Soon(), start);
  ASSERT_FALSE(started);
  ExpectDeadlineExceeded(started.error());
  EXPECT_EQ(Records("containers"), before);
}

// Calls answered from the records alone check the caller before they write or delete.
TEST_F(CallerGoneTest, RecordOnlyCallsOfAGoneCallerChangeNothing) {
  const std::string pod = RunPod();
  const std::string container = CreateContainer(pod);
  const std::string empty_pod = RunPod("db");  // stopping it stops no container first
  const auto pods = Records("pods");
  const auto containers = Records("containers");
  ASSERT_EQ(pods.size(), 2u);
  ASSERT_EQ(containers.size(), 1u);

  v1::StopContainerRequest stop_container;
  stop_container.set_container_id(container);
  v1::RemoveContainerRequest remove_container;
  remove_container.set_container_id(container);
  v1::StopPodSandboxRequest stop_pod;
  stop_pod.set_pod_sandbox_id(empty_pod);
  v1::RemovePodSandboxRequest remove_pod;
  remove_pod.set_pod_sandbox_id(empty_pod);
  // The calls run while the table is built, from left to right. A removal finds its record still
  // present only because the stop before it changed nothing.
  const std::vector<std::pair<std::string, std::optional<Error>>> results = {
      {"StopContainer", ErrorOf(server_->StopContainer(Past(), stop_container))},
      {"RemoveContainer", ErrorOf(server_->RemoveContainer(Past(), remove_container))},
      {"StopPodSandbox", ErrorOf(server_->StopPodSandbox(Past(), stop_pod))},
      {"RemovePodSandbox", ErrorOf(server_->RemovePodSandbox(Past(), remove_pod))},
  };
  for (const auto& [call, err] : results) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(err.has_value());
    ExpectDeadlineExceeded(*err);
  }
  // One comparison after all the calls is enough: a write or deletion by any of them would still
  // show in the files.
  EXPECT_EQ(Records("pods"), pods);
  EXPECT_EQ(Records("containers"), containers);
}

}  // namespace
}  // namespace vozava::testing
