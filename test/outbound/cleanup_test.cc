/*
 * Tests of the clean-up that removes pod sandboxes no upstream source declares any more. The tests
 * build an Upstream with sandboxes, register a FakeWatcher where declarations matter, and then
 * call CleanupGarbage for a whole run or DeleteUndeclaredPod and DeletePod for one pod. They judge
 * the outcome by the sandboxes left in the runtime, the calls it received, the logged lines and
 * the exact error text. A watcher must be filled and added before the call, because its lists
 * decide what counts as garbage.
 */
#include <set>

#include <gtest/gtest.h>

#include "base/rpc_status.h"
#include "test/outbound/upstream_fixture.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
using outbound::ObjectMeta;

struct Pod {
  std::string name;
  std::string ns;
};

// What one clean-up run leaves: which sandboxes are gone and what it answered.
TEST(CleanupGarbageTest, DeletesExactlyTheUndeclaredSandboxes) {
  // The cases fill these fields by position. active and invalid have the same type, so swapping
  // them would still compile and turn a kept pod into an invalid one.
  struct Case {
    std::string desc;
    std::vector<Pod> sandboxes;
    std::vector<ObjectMeta> active;
    std::vector<ObjectMeta> invalid;
    // The keys have the form "name/ns", like those of ids below. In the case with two pods named
    // web, only "web/prod" goes, and the bare name could not tell the two apart.
    std::set<std::string> removed;  // by pod name ("" for the unlabelled one)
    std::string error;              // the whole error text, empty for success
    std::string message;            // a line the run logs
  };
  const std::string unsafe =
      "resource is in an unsafe state and found in the retained pod list; to prevent "
      "accidental deletion this resource must be corrected";
  const std::vector<Case> cases = {
      {"every sandbox declared",
       {{"web", "default"}, {"db", "prod"}},
       {Ref("web", "default"), Ref("db", "prod")},
       {},
       {},
       "",
       "no pods found that need to be cleaned up"},
      {"one undeclared (same name, other namespace)",
       {{"web", "default"}, {"web", "prod"}},
       {Ref("web", "default")},
       {},
       {"web/prod"},
       "",
       "pod deleted successfully, which existed locally but didn't in upstream"},
      // It is garbage, but its deletion asks for the labels with empty values, which the
      // runtime's filter does not match to absent labels.
      {"unlabelled sandbox counts as empty name and namespace",
       {{"web", "default"}, {"", ""}},
       {Ref("web", "default")},
       {},
       {},
       "",
       "pod not found, mark entry as done"},
      {"a declaration with empty name and namespace keeps the unlabelled sandbox",
       {{"", ""}},
       {Ref("", "")},
       {},
       {},
       "",
       "no pods found that need to be cleaned up"},
      {"invalid declaration of an existing sandbox stops everything",
       {{"web", "default"}, {"db", "prod"}, {"old", "prod"}},
       {Ref("web", "default")},
       {Ref("db", "prod")},
       {},
       unsafe,
       "found the following invalid pods"},
      {"invalid declaration without sandbox changes nothing",
       {{"web", "default"}, {"old", "prod"}},
       {Ref("web", "default")},
       {Ref("gone", "prod")},
       {"old/prod"},
       "",
       "pods found that need to be cleaned up. It might take a while, depending on the remote "
       "CRI shim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    Upstream up;
    std::map<std::string, std::string> ids;  // "name/ns" -> remote ID
    // A second sandbox with the same name and namespace would overwrite the first ID here, so a
    // case cannot hold duplicates; they have a test of their own below.
    for (const auto& p : c.sandboxes) ids[p.name + "/" + p.ns] = up.AddPod(p.name, p.ns);
    auto watcher = std::make_shared<FakeWatcher>();
    watcher->active = c.active;
    watcher->invalid = c.invalid;
    up.watchers().Add(watcher);

    auto result = up.cleanup().CleanupGarbage(CallContext::Background());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      // The assertion ends the whole test, not just this case, so error() is read only from a
      // failed result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
    EXPECT_TRUE(up.log().Has(c.message));
    const std::vector<std::string> left = up.PodIDs();
    const std::set<std::string> remaining(left.begin(), left.end());
    for (const auto& [key, id] : ids) {
      // Comparing the two conditions catches both mistakes: a garbage sandbox that stayed and a
      // declared one that went. For "web/prod" in the second case both sides are true, for
      // "web/default" both are false.
      EXPECT_EQ(remaining.count(id) == 0, c.removed.count(key) == 1) << key;
      if (c.removed.count(key) == 1) {
        auto done =
            up.log().With("pod deleted successfully, which existed locally but didn't in upstream");
        // Exactly one such line is expected, which fits cases that remove at most one sandbox, as
        // those above do.
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].fields["remoteid"], id);
      }
    }
    // Counting the calls also catches attempts. The unlabelled sandbox is garbage, yet its case
    // expects zero removal calls, as does the case stopped by an invalid declaration.
    EXPECT_EQ(up.runtime().CallCount("RemovePodSandbox"), c.removed.size());
  }
}

// Both pods have a sandbox and a retained copy but only web/default is declared, so a single run
// has to tell them apart in the runtime and on disk.
TEST(CleanupGarbageTest, RemovesTheRetainedCopiesOfDeletedPodsOnly) {
  Upstream up;
  up.AddPod("web", "default");
  up.AddPod("db", "prod");
  const fs::path kept = up.AddRetainedCopy("web", "default");
  const fs::path removed = up.AddRetainedCopy("db", "prod");
  auto watcher = std::make_shared<FakeWatcher>();
  watcher->active = {Ref("web", "default")};
  up.watchers().Add(watcher);

  ASSERT_TRUE(up.cleanup().CleanupGarbage(CallContext::Background()));
  // Looks for a file inside the copy, since a directory that was emptied but left in place would
  // pass a check of the directory alone.
  EXPECT_TRUE(fs::exists(kept / "config" / "key"));
  EXPECT_FALSE(fs::exists(removed));
  // The deletion asked for the sandbox by both labels and removed it without stopping it.
  auto lists = up.runtime().Calls("ListPodSandbox");
  // One listing finds the garbage and a second belongs to the single deletion. The count is
  // asserted first because lists[1] is read next.
  ASSERT_EQ(lists.size(), 2u);
  const auto& selector =
      lists[1].Request<runtime::v1::ListPodSandboxRequest>().filter().label_selector();
  EXPECT_EQ(selector.at("io.kubernetes.pod.name"), "db");
  EXPECT_EQ(selector.at("io.kubernetes.pod.namespace"), "prod");
  EXPECT_EQ(up.runtime().CallCount("StopPodSandbox"), 0u);
}

TEST(CleanupGarbageTest, TwoSandboxesWithOneIdentityAreNotGuessedBetween) {
  Upstream up;
  const std::string first = up.AddPod("web", "default");
  const std::string second = up.AddPod("web", "default");
  // The watcher declares nothing but has to be there: with no watcher at all the run deletes
  // nothing and succeeds, and the ambiguity would never be reached.
  up.watchers().Add(std::make_shared<FakeWatcher>());

  auto result = up.cleanup().CleanupGarbage(CallContext::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "unable to delete pod, which exists locally but doesn't in upstream: more than one "
            "pod with matching labels found: remoteids: [" +
                first + " " + second + "]");
  // The count is of sandboxes, not identities: both copies of web/default are garbage, and it is
  // the deletion by labels that then refuses to choose.
  EXPECT_EQ(up.log()
                .With("pods found that need to be cleaned up. It might take a while, "
                      "depending on the remote CRI shim")[0]
                .fields["len"],
            "2");
  EXPECT_EQ(up.PodIDs().size(), 2u);
}

TEST(CleanupGarbageTest, ListingFailuresEndTheRunUnchangedAndLogged) {
  struct Case {
    std::string desc;
    std::function<void(Upstream&, FakeWatcher&)> fault;
    std::string logged;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"watcher's active list",
       [](Upstream&, FakeWatcher& w) { w.active_error = Error("api server unreachable"); },
       "unable to list expected active state from watcher", "api server unreachable"},
      {"watcher's invalid list",
       [](Upstream&, FakeWatcher& w) { w.invalid_error = Error("api server unreachable"); },
       "unable to list expected invalid state from watcher", "api server unreachable"},
      {"effective runtime's list",
       [](Upstream& up, FakeWatcher&) {
         up.runtime().FailMethod("ListPodSandbox", grpc::StatusCode::UNAVAILABLE, "down");
       },
       "unable to list actual state from remote", "rpc error: code = Unavailable desc = down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    Upstream up;
    // No watcher declares this pod, so a run that treated a failed listing as an empty one would
    // delete it and fail the last check.
    up.AddPod("old", "prod");
    auto watcher = std::make_shared<FakeWatcher>();
    // The fault is set before the run and touches either the watcher or the runtime, so just one
    // of the three listings fails in each case.
    c.fault(up, *watcher);
    up.watchers().Add(watcher);

    auto result = up.cleanup().CleanupGarbage(CallContext::Background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    auto lines = up.log().With(c.logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].fields["error"], c.error);
    EXPECT_EQ(up.PodIDs().size(), 1u);
  }
}

// Without any upstream source nothing says which pods belong here: nothing is deleted.
TEST(CleanupGarbageTest, WithoutWatchersNothingIsDeleted) {
  Upstream up;
  up.AddPod("web", "default");
  // Success alone would not show that the deletion was skipped, hence the checks of the sandbox,
  // the calls and the log.
  ASSERT_TRUE(up.cleanup().CleanupGarbage(CallContext::Background()));
  EXPECT_EQ(up.PodIDs().size(), 1u);
  EXPECT_EQ(up.runtime().CallCount("RemovePodSandbox"), 0u);
  EXPECT_TRUE(up.log().Has("no upstream source is configured, no pods are cleaned up"));
}

// A deletion retried after a failure (the runtime was away) must not remove the pod that was
// declared again meanwhile under the same name.
TEST(DeletePodTest, AQueuedDeletionLeavesAPodDeclaredAgain) {
  Upstream up;
  up.AddPod("web", "default");
  auto watcher = std::make_shared<FakeWatcher>();
  watcher->active = {Ref("web", "default")};
  up.watchers().Add(watcher);
  auto kept = up.cleanup().DeleteUndeclaredPod(Ref("web", "default"));
  ASSERT_TRUE(kept) << kept.error().text();
  // An empty ID with a successful result means that nothing was removed; a real removal returns a
  // non-empty one, as below.
  EXPECT_EQ(*kept, "");
  EXPECT_EQ(up.PodIDs().size(), 1u);
  EXPECT_TRUE(up.log().Has("pod is declared again, not deleted"));

  // The test shares the watcher with the fixture, so clearing the list withdraws the declaration.
  // The same request now deletes the same sandbox, which shows that declarations are looked up at
  // the time of each call.
  watcher->active.clear();
  auto removed = up.cleanup().DeleteUndeclaredPod(Ref("web", "default"));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_NE(*removed, "");
  EXPECT_TRUE(up.PodIDs().empty());
}

// Each block has its own Upstream, so an injected failure or a logged line cannot leak into the
// next.
TEST(DeletePodTest, OutcomesOfOneDeletion) {
  {
    SCOPED_TRACE("sandbox already gone");
    Upstream up;
    auto removed = up.cleanup().DeletePod(Ref("web", "default"));
    ASSERT_TRUE(removed) << removed.error().text();
    // A missing sandbox counts as success with a warning, so repeating a finished deletion does
    // not fail.
    EXPECT_EQ(*removed, "");
    auto warned = up.log().With("no pod with matching labels found");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["name"], "web");
    EXPECT_EQ(warned[0].fields["namespace"], "default");
  }
  {
    SCOPED_TRACE("removal refused by the runtime");
    Upstream up;
    up.AddPod("web", "default");
    up.runtime().FailMethod("RemovePodSandbox", grpc::StatusCode::INTERNAL, "busy");
    auto removed = up.cleanup().DeletePod(Ref("web", "default"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(),
              "transit request unsuccessful: rpc error: code = Internal desc = busy");
    EXPECT_EQ(up.PodIDs().size(), 1u);
  }
  {
    SCOPED_TRACE("listing refused by the runtime");
    Upstream up;
    // The runtime holds no sandbox, as in the first block, but here the listing itself fails. That
    // must come back as an error and not as "already gone".
    up.runtime().FailMethod("ListPodSandbox", grpc::StatusCode::UNAVAILABLE, "down");
    auto removed = up.cleanup().DeletePod(Ref("web", "default"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(),
              "transit request unsuccessful: rpc error: code = Unavailable desc = down");
  }
}

}  // namespace
}  // namespace vozava::testing
