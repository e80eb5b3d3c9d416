// Tests of the API client's bounds against a fake API server on loopback that misbehaves on
// one path: a server that takes a request and never answers, bodies without end, lists
// without a last page and watch lines without end each fail their request with an error
// that names the bound, at the start-up's set-up, its first list, or a watch.
#include "outbound/kube_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "outbound/resource_controller.h"
#include "test/support/fake_kube_api.h"
#include "test/support/process.h"

namespace vozava::testing {
namespace {

using namespace std::chrono_literals;
using outbound::KubeClientLimits;
using Misbehaviour = FakeKubeAPI::Misbehaviour;

// Bounds small enough that every case ends in a fraction of a second, and still far above
// what the requests a case makes before its misbehaving one take on loopback.
KubeClientLimits Tight() {
  return {.connect_timeout = 1s,
          .request_timeout = 500ms,
          .watch_stall_limit = 5s,
          .max_answer_bytes = 64 << 10,
          .max_list_bytes = 1 << 20,
          .max_list_pages = 5,
          .max_watch_event_bytes = 64 << 10};
}

// The same, with a list bound on bytes that small pages reach long before the page bound.
KubeClientLimits TightOnListBytes() {
  KubeClientLimits limits = Tight();
  limits.max_list_pages = 1000;
  limits.max_list_bytes = 1 << 10;
  return limits;
}

// The request a case makes: the API set-up of the start-up (version, Node, discovery), the
// start-up's first list (the clean-up's active list), or a watch of the resource.
enum class Step { SetUp, FirstList, Watch };

TEST(KubeClientLimitsTest, MisbehavingServerFailsTheRequestWithTheBoundItRanInto) {
  struct Case {
    std::string name;
    std::string path;  // the path that misbehaves
    Misbehaviour how;
    Step step;
    std::string error;  // how the error begins, after the server's address
    KubeClientLimits limits = Tight();
  };
  const std::string list = "/api/v1/pods?fieldSelector=spec.nodeName%3Dnode-a&limit=500";
  const std::vector<Case> cases = {
      {"version never answered", "/version", Misbehaviour::Silent, Step::SetUp,
       "Get \"{url}/version\": the API server did not answer within 500ms"},
      {"node lookup never answered", "/api/v1/nodes/node-a", Misbehaviour::Silent, Step::SetUp,
       "Get \"{url}/api/v1/nodes/node-a\": the API server did not answer within 500ms"},
      {"first list never answered", "/api/v1/pods", Misbehaviour::Silent, Step::FirstList,
       "unable to list resources: Get \"{url}" + list +
           "\": the API server did not answer within 500ms"},
      {"version without end", "/version", Misbehaviour::EndlessBody, Step::SetUp,
       "Get \"{url}/version\": the API server sent more than 64 KiB"},
      {"version announced as 1 GiB", "/version", Misbehaviour::HugeBody, Step::SetUp,
       "Get \"{url}/version\": the API server sent more than 64 KiB"},
      {"first list page without end", "/api/v1/pods", Misbehaviour::EndlessBody, Step::FirstList,
       "unable to list resources: Get \"{url}" + list + "\": the API server sent more than 64 KiB"},
      {"first list without a last page", "/api/v1/pods", Misbehaviour::EndlessPages,
       Step::FirstList,
       "unable to list resources: list \"{url}/api/v1/pods\": the API server sent more than 5 "
       "pages"},
      {"first list of small pages adding up", "/api/v1/pods", Misbehaviour::EndlessPages,
       Step::FirstList,
       "unable to list resources: list \"{url}/api/v1/pods\": the API server sent more than 1 KiB "
       "for one list (page ",
       TightOnListBytes()},
      {"watch line without end", "/api/v1/pods", Misbehaviour::EndlessWatchLine, Step::Watch,
       "Get \"{url}/api/v1/pods?watch=true\": the API server sent a watch event of more than 64 "
       "KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vozava-kube");
    FakeKubeAPI api;
    ASSERT_TRUE(api.Start());
    api.AddNode("node-a");
    api.Put("pods", FakeKubeAPI::Pod("web", "default", "node-a"));
    api.Misbehave(c.path, c.how);
    const std::string kubeconfig = WriteKubeconfig(dir.path(), api.URL());
    std::string want = c.error;
    want.replace(want.find("{url}"), 5, api.URL());

    outbound::WatcherRegistry watchers;
    auto server =
        outbound::SetUpstreamKubeAPI(watchers, CallContext::Background(), kubeconfig, "node-a",
                                     "/v1", "Pod", "spec.nodeName", nullptr, c.limits);
    if (c.step == Step::SetUp) {
      ASSERT_FALSE(server);
      EXPECT_THAT(server.error().text(), ::testing::StartsWith(want));
      EXPECT_TRUE(watchers.Watchers().empty());
      continue;
    }
    ASSERT_TRUE(server) << server.error().text();
    ASSERT_EQ(watchers.Watchers().size(), 1u);
    auto& controller = dynamic_cast<outbound::FlexibleController&>(*watchers.Watchers()[0]);
    Error error("none");
    if (c.step == Step::FirstList) {
      auto listed = controller.ListActive(CallContext::Background());
      ASSERT_FALSE(listed);
      error = listed.error();
    } else {
      int events = 0;
      auto watched = controller.resourceClient().Watch(
          {},
          [&](outbound::WatchEvent) {
            ++events;
            return true;
          },
          std::stop_token());
      ASSERT_FALSE(watched);
      EXPECT_EQ(events, 0);
      error = watched.error();
    }
    EXPECT_THAT(error.text(), ::testing::StartsWith(want));
  }
}

}  // namespace
}  // namespace vozava::testing
