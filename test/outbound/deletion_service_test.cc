#include <atomic>

#include <gtest/gtest.h>

#include "test/outbound/upstream_fixture.h"

namespace vozava::testing {
namespace {

using namespace std::chrono_literals;
using outbound::DeletionQueue;
using outbound::ObjectMeta;

TEST(DeletionQueueTest, PutWaitsForTheConsumerAndCloseReleasesEveryone) {
  DeletionQueue queue;
  std::atomic<bool> taken = false;
  std::jthread producer([&] {
    EXPECT_TRUE(queue.Put(Ref("web", "default")));
    EXPECT_TRUE(taken.load()) << "Put returned before the consumer took the reference";
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queue.Depth(), 1U);
  taken = true;
  auto ref = queue.Take();
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, Ref("web", "default"));
  // Taken is no longer queued, whether or not the producer has returned yet.
  EXPECT_EQ(queue.Depth(), 0U);
  producer.join();

  // A producer waiting when the queue closes gets false; so does every later Put and Take.
  std::jthread blocked([&] { EXPECT_FALSE(queue.Put(Ref("db", "prod"))); });
  std::this_thread::sleep_for(20ms);
  queue.Close();
  blocked.join();
  EXPECT_EQ(queue.Depth(), 0U);
  EXPECT_FALSE(queue.Put(Ref("db", "prod")));
  EXPECT_FALSE(queue.Take());
}

// The deletion service in a thread of the test, stopped and joined at the end.
class DeletionServiceTest : public ::testing::Test {
 protected:
  void StartService() {
    service_ = std::jthread([this] { up_.RunDeletions(); });
    ASSERT_TRUE(
        Upstream::WaitUntil([&] { return up_.log().Has("watcher initialisation complete"); }));
  }
  void TearDown() override {
    up_.deletions().Stop();
    if (service_.joinable()) service_.join();
  }
  // Puts references the way a watcher does, from a thread of the service.
  std::shared_ptr<FakeWatcher> Producer(std::vector<ObjectMeta> refs) {
    auto w = std::make_shared<FakeWatcher>();
    w->run = [refs = std::move(refs)](DeletionQueue& queue) -> Result<void> {
      for (const auto& r : refs) {
        if (!queue.Put(r)) return {};
      }
      std::mutex mu;
      std::condition_variable_any closed;
      std::unique_lock lock(mu);
      closed.wait(lock, queue.ClosedToken(), [] { return false; });
      return {};
    };
    return w;
  }
  size_t Count(const std::string& msg) { return up_.log().With(msg).size(); }

  Upstream up_;
  std::jthread service_;
};

TEST_F(DeletionServiceTest, DeletesWhatWatchersReportGone) {
  const std::string web = up_.AddPod("web", "default");
  const std::string kept = up_.AddPod("db", "prod");
  up_.AddRetainedCopy("web", "default");
  up_.watchers().Add(Producer({Ref("web", "default"), Ref("never-ran", "default")}));
  StartService();

  ASSERT_TRUE(Upstream::WaitUntil(
      [&] { return Count("pod to delete not found, mark entry as done") == 1; }));
  auto running = up_.log().With("watcher running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].fields["type"], "FakeWatcher");
  auto deleted = up_.log().With("effectively deleted pod");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].fields["remoteid"], web);
  EXPECT_EQ(deleted[0].fields["name"], "web");
  EXPECT_EQ(Count("started deleting pod"), 2u);
  EXPECT_EQ(up_.PodIDs(), std::vector<std::string>{kept});
}

// A failed deletion is queued again after the delay, while other references go on.
TEST_F(DeletionServiceTest, FailedDeletionsAreRetriedWhileOthersProceed) {
  up_.timing().deletion_retry_delay = 300ms;
  const std::string web = up_.AddPod("web", "default");
  const std::string db = up_.AddPod("db", "prod");
  up_.runtime().FailMethod("RemovePodSandbox", grpc::StatusCode::UNAVAILABLE, "down", 1);
  up_.watchers().Add(Producer({Ref("web", "default"), Ref("db", "prod")}));
  StartService();

  ASSERT_TRUE(Upstream::WaitUntil([&] { return Count("effectively deleted pod") == 2; }));
  auto failed = up_.log().With("couldn't delete pod");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["name"], "web");
  EXPECT_EQ(failed[0].fields["error"],
            "transit request unsuccessful: rpc error: code = Unavailable desc = down");
  auto requeued = up_.log().With("requeueing deletion");
  ASSERT_EQ(requeued.size(), 1u);
  EXPECT_EQ(requeued[0].fields["wait"], "300ms");
  // db went while web waited for its retry.
  auto deleted = up_.log().With("effectively deleted pod");
  EXPECT_EQ(deleted[0].fields["remoteid"], db);
  EXPECT_EQ(deleted[1].fields["remoteid"], web);
  EXPECT_TRUE(up_.PodIDs().empty());
}

// A pod whose deletion keeps failing waits twice as long after each failure, up to the
// maximum; once deleted, its count starts again.
TEST_F(DeletionServiceTest, RetriesOfOnePodBackOffUpToTheMaximum) {
  up_.timing().deletion_retry_delay = 10ms;
  up_.timing().deletion_retry_max_delay = 40ms;
  up_.AddPod("web", "default");
  up_.runtime().FailMethod("RemovePodSandbox", grpc::StatusCode::UNAVAILABLE, "down", 4);
  up_.watchers().Add(Producer({Ref("web", "default")}));
  StartService();

  ASSERT_TRUE(Upstream::WaitUntil([&] { return Count("effectively deleted pod") == 1; }));
  std::vector<std::string> waits;
  for (auto& l : up_.log().With("requeueing deletion")) waits.push_back(l.fields["wait"]);
  EXPECT_EQ(waits, (std::vector<std::string>{"10ms", "20ms", "40ms", "40ms"}));
}

// Several failures, also of the same pod again, are each retried after the delay until the
// deletions go through.
TEST_F(DeletionServiceTest, RepeatedFailuresAreRetriedUntilDone) {
  up_.timing().deletion_retry_delay = 100ms;
  for (const char* name : {"a", "b", "c"}) up_.AddPod(name, "default");
  up_.runtime().FailMethod("RemovePodSandbox", grpc::StatusCode::UNAVAILABLE, "down", 5);
  up_.watchers().Add(Producer({Ref("a", "default"), Ref("b", "default"), Ref("c", "default")}));
  StartService();

  ASSERT_TRUE(Upstream::WaitUntil([&] { return Count("effectively deleted pod") == 3; }));
  EXPECT_EQ(Count("couldn't delete pod"), 5u);
  EXPECT_EQ(Count("requeueing deletion"), 5u);
  EXPECT_TRUE(up_.PodIDs().empty());
}

// A watcher set up while the service runs (the delayed set-up of a fresh node) is followed
// as well.
TEST_F(DeletionServiceTest, WatchersAddedLaterAreRunToo) {
  const std::string web = up_.AddPod("web", "default");
  const std::string db = up_.AddPod("db", "prod");
  up_.watchers().Add(std::make_shared<FakeWatcher>());
  // Set up after the service took its list of watchers, before it started: not lost.
  up_.deletions().Follow(Producer({Ref("db", "prod")}));
  StartService();
  up_.watchers().Add(Producer({Ref("web", "default")}));

  ASSERT_TRUE(Upstream::WaitUntil([&] { return Count("effectively deleted pod") == 2; }));
  EXPECT_EQ(Count("watcher running"), 3u);
  EXPECT_TRUE(up_.PodIDs().empty());
}

TEST_F(DeletionServiceTest, AWatcherThatReturnsIsRunAgain) {
  up_.timing().watcher_restart_delay = 10ms;
  auto w = std::make_shared<FakeWatcher>();
  std::atomic<int> runs = 0;
  w->run = [&](DeletionQueue&) -> Result<void> {
    ++runs;
    return Fail(Error("unable to create inotify for path: no such file or directory"));
  };
  up_.watchers().Add(w);
  StartService();

  ASSERT_TRUE(Upstream::WaitUntil([&] { return runs.load() >= 3; }));
  auto exited = up_.log().With("watcher exited, retrying");
  ASSERT_GE(exited.size(), 2u);
  EXPECT_EQ(exited[0].level, log::Level::Error);
  EXPECT_EQ(exited[0].fields["type"], "FakeWatcher");
  EXPECT_EQ(exited[0].fields["error"],
            "unable to create inotify for path: no such file or directory");
}

}  // namespace
}  // namespace vozava::testing
