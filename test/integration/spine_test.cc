// The daemon in front of the test runtime, called as kubelet calls it over v1 and v1alpha2:
// pass-through calls, call tracing, start-up checks and the socket's life cycle.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <future>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

using google::protobuf::util::MessageDifferencer;

// Each API version is a type with a name and two stub factories, and the typed suite runs every
// TYPED_TEST once per type. The tests fill runtime::v1 messages whichever version they call, so
// one test body serves both.
struct V1 {
  static constexpr const char* kName = "v1";
  static auto Runtime(const Daemon& d) { return d.RuntimeV1(); }
  static auto Image(const Daemon& d) { return d.ImageV1(); }
};
struct V1alpha2 {
  static constexpr const char* kName = "v1alpha2";
  static auto Runtime(const Daemon& d) { return d.RuntimeV1alpha2(); }
  static auto Image(const Daemon& d) { return d.ImageV1alpha2(); }
};

// Each test gets its own runtime and daemon, so call counts and log lines start afresh. The counts
// in the runtime still include what the daemon itself called while starting.
template <class Api>
class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime has to be up first, because the daemon calls it during its own start.
    ASSERT_TRUE(runtime_.Start());
    auto d = Daemon::Start({.remote_runtime = runtime_.endpoint()});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
  }

  // Trace lines "grpc <method>" logged so far.
  std::vector<LogLine> TraceLines(const std::string& method) {
    return daemon_->LinesWithMsg("grpc " + method);
  }
  std::vector<LogLine> ErrorLines() {
    std::vector<LogLine> out;
    for (auto& l : daemon_->Lines()) {
      // Matches this level exactly: warnings, and the fatal line of a failed start, are not
      // collected.
      if (l.Get("level") == "error") out.push_back(l);
    }
    return out;
  }

  // Declared before the daemon and so destroyed after it: the daemon has its runtime until the
  // end.
  TestRuntime runtime_;
  std::unique_ptr<Daemon> daemon_;
};

using ApiVersions = ::testing::Types<V1, V1alpha2>;
// Gives the typed suite readable names, such as SpineTest/v1alpha2 in place of SpineTest/1.
class ApiName {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(SpineTest, ApiVersions, ApiName);

TYPED_TEST(SpineTest, VersionAndStatusCarryTheShimSuffixes) {
  // The fixture is a template, so its members are found only through this->.
  auto rt = TypeParam::Runtime(*this->daemon_);
  runtime::v1::VersionRequest req;
  req.set_version("v1");
  runtime::v1::VersionResponse resp;
  ASSERT_TRUE(rt->Version(KubeletContext().get(), req, &resp).ok());
  EXPECT_EQ(resp.runtime_name(), "testruntime+vozava");
  EXPECT_TRUE(resp.runtime_version().starts_with("1.2.3+")) << resp.runtime_version();
  // The API version has no suffix, and it reads v1 even when the client called over v1alpha2.
  EXPECT_EQ(resp.runtime_api_version(), "v1");

  runtime::v1::StatusResponse status;
  ASSERT_TRUE(rt->Status(KubeletContext().get(), {}, &status).ok());
  EXPECT_EQ(status.status().conditions_size(), 2);

  auto traces = this->TraceLines("Version");
  // The runtime has seen two Version calls by now, the daemon's readiness check and this one. Only
  // calls made to the daemon are traced, so one line is expected.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].Get("level"), "trace");
  EXPECT_NE(traces[0].Get("req").find("v1"), std::string::npos);
  EXPECT_NE(traces[0].Get("resp").find("testruntime+vozava"), std::string::npos);
  EXPECT_EQ(traces[0].Get("error"), "");
  EXPECT_EQ(this->TraceLines("Status").size(), 1u);
}

TYPED_TEST(SpineTest, ImageCallsReachTheRuntimeUnchanged) {
  auto img = TypeParam::Image(*this->daemon_);
  auto& rt = this->runtime_;

  runtime::v1::ListImagesRequest list;
  list.mutable_filter()->mutable_image()->set_image("localhost/vozava-test/app:1");
  runtime::v1::ListImagesResponse list_resp;
  ASSERT_TRUE(img->ListImages(KubeletContext().get(), list, &list_resp).ok());

  runtime::v1::PullImageRequest pull;
  pull.mutable_image()->set_image("localhost/other:2");
  pull.mutable_auth()->set_username("u");
  pull.mutable_sandbox_config()->mutable_metadata()->set_name("p");
  runtime::v1::PullImageResponse pull_resp;
  ASSERT_TRUE(img->PullImage(KubeletContext().get(), pull, &pull_resp).ok());

  runtime::v1::ImageStatusRequest status;
  status.mutable_image()->set_image("localhost/other:2");
  status.set_verbose(true);
  runtime::v1::ImageStatusResponse status_resp;
  ASSERT_TRUE(img->ImageStatus(KubeletContext().get(), status, &status_resp).ok());

  runtime::v1::RemoveImageRequest remove;
  remove.mutable_image()->set_image("localhost/other:2");
  runtime::v1::RemoveImageResponse remove_resp;
  ASSERT_TRUE(img->RemoveImage(KubeletContext().get(), remove, &remove_resp).ok());

  runtime::v1::ImageFsInfoResponse fs_resp;
  ASSERT_TRUE(img->ImageFsInfo(KubeletContext().get(), {}, &fs_resp).ok());

  // Compares what the runtime received with what the client sent. The lambda is called after all
  // five calls, and a failed ASSERT leaves only the lambda, so the remaining methods are still
  // compared.
  auto same = [&](const char* method, const google::protobuf::Message& sent) {
    auto calls = rt.Calls(method);
    // Exactly one call also shows that the daemon neither repeats a request nor makes one of its
    // own to these methods.
    ASSERT_EQ(calls.size(), 1u) << method;
    // Equals needs two messages of the same type, so the recorded request is a v1 message even
    // when the client spoke v1alpha2.
    EXPECT_TRUE(MessageDifferencer::Equals(*calls[0].request, sent)) << method;
  };
  same("ListImages", list);
  same("PullImage", pull);
  same("ImageStatus", status);
  same("RemoveImage", remove);
  same("ImageFsInfo", runtime::v1::ImageFsInfoRequest{});
  // The way back: the image reference the client got must be the one the runtime answered with.
  EXPECT_EQ(
      pull_resp.image_ref(),
      rt.Calls("PullImage")[0].template Response<runtime::v1::PullImageResponse>().image_ref());
  EXPECT_EQ(this->TraceLines("PullImage").size(), 1u);
}

TYPED_TEST(SpineTest, RuntimeFailureReachesTheClientAsUnknownWithFields) {
  // Set after the daemon has started, so only the client's call meets the failure.
  this->runtime_.FailMethod("ImageStatus", grpc::StatusCode::NOT_FOUND, "no such image");
  auto img = TypeParam::Image(*this->daemon_);
  runtime::v1::ImageStatusRequest req;
  req.mutable_image()->set_image("localhost/missing:1");
  runtime::v1::ImageStatusResponse resp;
  grpc::Status st = img->ImageStatus(KubeletContext().get(), req, &resp);
  // The runtime's NOT_FOUND does not survive as a status code; it remains only as text in the
  // message.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // Three parts joined by colons: what failed, the runtime's status written as an rpc error, and
  // the request's fields as a map.
  EXPECT_EQ(st.error_message(),
            "transit request unsuccessful: rpc error: code = NotFound desc = no such image: "
            "map[image:localhost/missing:1]");

  auto errors = this->ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  // The log splits the same failure up: the method goes in front of the message, while the image
  // and the runtime's error become fields of their own.
  EXPECT_EQ(errors[0].Get("msg"), "ImageStatus: transit request unsuccessful");
  EXPECT_EQ(errors[0].Get("image"), "localhost/missing:1");
  EXPECT_EQ(errors[0].Get("error"), "rpc error: code = NotFound desc = no such image");
  auto traces = this->TraceLines("ImageStatus");
  ASSERT_EQ(traces.size(), 1u);
  // The trace holds the error as the client sees it, so the whole client message, with the
  // runtime's NotFound inside, is wrapped once more as Unknown.
  EXPECT_EQ(traces[0].Get("error"), "rpc error: code = Unknown desc = " + st.error_message());
  EXPECT_EQ(traces[0].Get("resp"), "nil");
}

TYPED_TEST(SpineTest, SandboxStatsOfAnUnknownPodAreNotFound) {
  auto rt = TypeParam::Runtime(*this->daemon_);
  runtime::v1::PodSandboxStatsRequest req;
  req.set_pod_sandbox_id("abc");
  runtime::v1::PodSandboxStatsResponse resp;
  grpc::Status st = rt->PodSandboxStats(KubeletContext().get(), req, &resp);
  // Here the code is kept as NOT_FOUND, unlike a failure passed on from the runtime, because the
  // daemon gives this answer itself.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(st.error_message().starts_with("could not load data: ")) << st.error_message();
  EXPECT_EQ(this->TraceLines("PodSandboxStats").size(), 1u);
  // The daemon has no record of pod "abc" and answers without asking the runtime, though the call
  // is still traced.
  EXPECT_EQ(this->runtime_.CallCount("PodSandboxStats"), 0u);
}

TYPED_TEST(SpineTest, RuntimeDeadlineAndCancellationReachTheRuntime) {
  // The caller's deadline is long enough for the call to reach the runtime on a loaded machine
  // (a call whose deadline has passed is not sent on) and far shorter than the daemon's own
  // remote timeout (30 s), which the runtime would see otherwise.
  this->runtime_.DelayMethod("Version", std::chrono::seconds(20));
  auto rt = TypeParam::Runtime(*this->daemon_);
  runtime::v1::VersionResponse resp;
  // Taken just before the context is made, so the real deadline lies slightly later. The one
  // second of slack in the last check covers that: the runtime must see less than about 3 s, which
  // a 30 s timeout would exceed by far.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
  auto ctx = KubeletContext(std::chrono::seconds(2));
  grpc::Status st = rt->Version(ctx.get(), {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The first Version call is the daemon's own readiness check at start-up.
  ASSERT_TRUE(this->runtime_.WaitForCalls("Version", 2, std::chrono::seconds(15)));
  // The last record is the client's call; the one from start-up ran before the delay was set.
  auto call = this->runtime_.Calls("Version").back();
  EXPECT_TRUE(call.cancelled);
  EXPECT_LT(call.deadline, deadline + std::chrono::seconds(1));
}

TYPED_TEST(SpineTest, ImageCallCancelledByItsCallerIsCancelledInTheRuntime) {
  // The delay keeps the call open in the runtime for 20 s, which leaves time to cancel it while it
  // is being served.
  this->runtime_.DelayMethod("ImageStatus", std::chrono::seconds(20));
  auto img = TypeParam::Image(*this->daemon_);
  runtime::v1::ImageStatusRequest req;
  req.mutable_image()->set_image("localhost/vozava-test/app:1");
  runtime::v1::ImageStatusResponse resp;
  auto ctx = KubeletContext();
  // The context, request, response and promise are all used by the call in the background, so they
  // have to live until the callback has run. Waiting on the future below ensures that.
  std::promise<grpc::Status> answered;
  img->async()->ImageStatus(ctx.get(), &req, &resp,
                            [&answered](grpc::Status st) { answered.set_value(std::move(st)); });
  // Cancelling before the runtime has the call could end it on the way, and there would be no
  // record to check.
  ASSERT_TRUE(WaitUntil([&] { return this->runtime_.CallCount("ImageStatus") == 1; }));
  ctx->TryCancel();
  EXPECT_EQ(answered.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(this->runtime_.WaitForCalls("ImageStatus", 1, std::chrono::seconds(15)));
  auto call = this->runtime_.Calls("ImageStatus").back();
  EXPECT_TRUE(call.cancelled);
  // Cancelled by the caller, long before kubelet's deadline (30 s) could have passed.
  EXPECT_GT(call.deadline, std::chrono::system_clock::now() + std::chrono::seconds(10));
}

TEST(SpineServer, MethodsOutsideTheServicesAreUnimplemented) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  auto d = Daemon::Start({.remote_runtime = rt.endpoint()});
  ASSERT_TRUE(d) << d.error().text();

  // A call the schema does not have (a CRI call newer than it), and one it has that vozava does
  // not serve: a restored pod would have no record.
  for (const char* name : {"ResizePodSandbox", "RestorePod"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/runtime.v1.RuntimeService/") + name;
    // The stub offers no way to make a call the schema lacks, so the method is built from its
    // path, such as /runtime.v1.RuntimeService/ResizePodSandbox. It keeps the pointer it is given,
    // so the path string has to outlive it.
    const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    auto ctx = KubeletContext();
    // Any message types would do, since the call is to be refused by its path.
    runtime::v1::VersionRequest req;
    runtime::v1::VersionResponse resp;
    const grpc::Status st =
        grpc::internal::BlockingUnaryCall((*d)->channel().get(), method, ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    // The refusal comes from the daemon itself: the runtime does not see the call.
    EXPECT_EQ(rt.CallCount(name), 0u);
  }
}

// ---- Start-up ----

TEST(SpineStartup, StaleSocketIsReplacedAndTheSocketIs0660) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  TempDir dir("vozava-startup");
  {
    // A socket file left by an earlier run, nobody listening.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "vozava.sock").string();
    // The address is zeroed above, so copying at most one byte less than the field holds leaves a
    // terminating null.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file and closing the descriptor does not remove it. A later bind
    // to the same path fails with "address already in use" unless the file is removed first.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // The daemon gets the folder that holds the stale file as its state folder.
  auto d = Daemon::Start({.remote_runtime = rt.endpoint(), .state_dir = dir.path()});
  ASSERT_TRUE(d) << d.error().text();
  struct stat st {};
  ASSERT_EQ(stat((*d)->socket().c_str(), &st), 0);
  // The mask drops the file type bits. 0660 lets owner and group read and write and gives others
  // nothing; on Linux, connecting to a Unix socket needs write permission.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto connected = (*d)->LinesWithMsg("connected to CRI");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].Get("service-runtime"), rt.endpoint());
  // With no image endpoint given, the runtime's endpoint serves for images too and is logged for
  // both.
  EXPECT_EQ(connected[0].Get("service-image"), rt.endpoint());
  // The log shows the name as the runtime gave it; the "+vozava" suffix appears only in the
  // answers to clients.
  EXPECT_EQ(connected[0].Get("name"), "testruntime");
  EXPECT_EQ(connected[0].Get("version"), "1.2.3");
  // Logged once the socket answers, which is when Daemon::Start returns: wait for it.
  EXPECT_TRUE((*d)->process().WaitForLog("started vozava CRI shim", std::chrono::seconds(10)));
  EXPECT_EQ((*d)->LinesWithMsg("started vozava CRI shim").size(), 1u);

  // SIGTERM: orderly stop with status 0.
  auto exit = (*d)->Stop();
  // Stop returns a result that may hold an error, so it is checked before the exit status is read
  // from it.
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Is(0)) << *exit;
  EXPECT_FALSE((*d)->LinesWithMsg("stopping vozava...").empty());
}

TEST(SpineStartup, SeparateImageEndpointIsShown) {
  // Two separate runtimes, each with its own call counts, show which of them a call went to.
  TestRuntime runtime_side, image_side;
  ASSERT_TRUE(runtime_side.Start());
  ASSERT_TRUE(image_side.Start());
  auto d = Daemon::Start(
      {.remote_runtime = runtime_side.endpoint(), .remote_image = image_side.endpoint()});
  ASSERT_TRUE(d) << d.error().text();
  auto connected = (*d)->LinesWithMsg("connected to CRI");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].Get("service-image"), image_side.endpoint());

  runtime::v1::ImageFsInfoResponse fs;
  ASSERT_TRUE((*d)->ImageV1()->ImageFsInfo(KubeletContext().get(), {}, &fs).ok());
  // The image call goes to the image endpoint alone, although the runtime side could answer it as
  // well.
  EXPECT_EQ(image_side.CallCount("ImageFsInfo"), 1u);
  EXPECT_EQ(runtime_side.CallCount("ImageFsInfo"), 0u);
}

TEST(SpineStartup, FailuresEndStartUpWithStatus1) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  // Both conditions are made false, yet the checks below expect the log to name NetworkReady and
  // not RuntimeReady.
  rt.SetCondition("RuntimeReady", false, "R1", "runtime down");
  rt.SetCondition("NetworkReady", false, "N1", "no network");
  {
    auto [status, log] = RunDaemonToEnd({.remote_runtime = rt.endpoint()});
    EXPECT_TRUE(status.Is(1)) << status << log;
    EXPECT_NE(log.find("type NetworkReady is not ready: N1: no network"), std::string::npos) << log;
    EXPECT_EQ(log.find("type RuntimeReady is not ready"), std::string::npos) << log;
  }
  {
    // Refused because of its scheme, before any connection is tried, so it does not matter whether
    // something listens on that port.
    auto [status, log] = RunDaemonToEnd({.remote_runtime = "tcp://127.0.0.1:1"});
    EXPECT_TRUE(status.Is(1)) << status << log;
    EXPECT_NE(log.find("setup connection unsuccessful: only support unix socket endpoint"),
              std::string::npos)
        << log;
  }
  {
    // Nobody listens on the runtime socket.
    auto [status, log] = RunDaemonToEnd({.remote_runtime = "unix:///nonexistent/runtime.sock"});
    EXPECT_TRUE(status.Is(1)) << status << log;
    // Only the level is checked here, not the wording of the connection error.
    EXPECT_NE(log.find("level=fatal"), std::string::npos) << log;
  }
}

TEST(SpineStartup, BarePathEndpointWorksWithDeprecationWarning) {
  TestRuntime rt;
  ASSERT_TRUE(rt.Start());
  auto d = Daemon::Start({.remote_runtime = rt.socket().string()});
  ASSERT_TRUE(d) << d.error().text();
  auto warnings = (*d)->LinesWithMsg(
      "Using this endpoint is deprecated, please consider using full URL format");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].Get("level"), "warning");
  EXPECT_EQ(warnings[0].Get("endpoint"), rt.socket().string());
  EXPECT_EQ(warnings[0].Get("URL"), "unix://" + rt.socket().string());
}

}  // namespace
}  // namespace vozava::testing
