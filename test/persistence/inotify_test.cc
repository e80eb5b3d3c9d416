// Tests of the inotify wrapper against the real kernel interface: paths, kinds, watch removal,
// dropped IN_IGNORED records and the queue overflow report.
#include "persistence/inotify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test/persistence/mount_test_util.h"
#include "test/support/process.h"

namespace vozava::persistence {
namespace {

using test::WriteFile;
namespace fs = std::filesystem;

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MODIFY |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Next, but interrupting the watcher when nothing arrives within a few seconds, so that a
// missing event fails the test instead of hanging it.
std::optional<Report> NextOrGiveUp(Inotify& w) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread watchdog([&](std::stop_token st) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, std::chrono::seconds(5), [] { return false; })) {
      if (!st.stop_requested()) w.Interrupt();
    }
  });
  return w.Next();
}

std::string NextText(Inotify& w) {
  auto r = NextOrGiveUp(w);
  if (!r) return "<nothing>";
  if (auto* e = std::get_if<Error>(&*r)) return "error: " + e->text();
  return std::get<Event>(*r).String();
}

std::string Text(uint32_t op, const fs::path& p) {
  return Event{p.string(), op}.String();
}

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = Inotify::New();
    ASSERT_TRUE(w) << w.error().text();
    watcher_ = std::move(*w);
    dir_ = tmp_ / "watched";
    fs::create_directory(dir_);
  }

  testing::TempDir tmp_{"vozava-inotify"};
  fs::path dir_;
  std::unique_ptr<Inotify> watcher_;
};

TEST(InotifyText, KindsAndEventTextForms) {
  struct Case {
    uint32_t op;
    std::string want;
  } cases[] = {
      {0, "[no events]"},
      {Event::kCreate, "CREATE"},
      {Event::kWrite | Event::kCreate, "CREATE|WRITE"},
      {Event::kChmod | Event::kRename | Event::kWrite | Event::kRemove | Event::kCreate,
       "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpText(c.op), c.want);

  EXPECT_EQ((Event{"/v/a b\"\n", Event::kRemove}.String()), "REMOVE        \"/v/a b\\\"\\n\"");
  EXPECT_EQ((Event{"/v", Event::kCreate | Event::kWrite | Event::kChmod}.String()),
            "CREATE|WRITE|CHMOD \"/v\"");

  EXPECT_EQ(OpFromMask(IN_MOVED_TO | IN_ISDIR), Event::kCreate);
  EXPECT_EQ(OpFromMask(IN_DELETE_SELF), Event::kRemove);
  EXPECT_EQ(OpFromMask(IN_MOVE_SELF), Event::kRename);
  EXPECT_EQ(OpFromMask(IN_CLOSE_WRITE), Event::kWrite);
  EXPECT_EQ(OpFromMask(IN_CLOSE_NOWRITE | IN_OPEN), 0u);
}

TEST_F(InotifyTest, ReportsFullPathsAndKindsInOrderAndDropsIgnored) {
  ASSERT_TRUE(watcher_->Add(dir_.string(), kMask));
  WriteFile(dir_ / "a", "1");  // create + modify
  ::chmod((dir_ / "a").c_str(), 0600);
  fs::rename(dir_ / "a", dir_ / "b");
  fs::create_directory(dir_ / "sub");
  fs::remove(dir_ / "b");
  fs::remove(dir_ / "sub");
  fs::remove(dir_);  // the watched directory itself; the kernel then sends IN_IGNORED

  EXPECT_EQ(NextText(*watcher_), Text(Event::kCreate, dir_ / "a"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kWrite, dir_ / "a"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kChmod, dir_ / "a"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kRename, dir_ / "a"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kCreate, dir_ / "b"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kCreate, dir_ / "sub"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kRemove, dir_ / "b"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kRemove, dir_ / "sub"));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kRemove, dir_));

  // A sentinel in a second watched directory: everything queued before it, IN_IGNORED included,
  // has been read when it arrives, and nothing was delivered for IN_IGNORED.
  fs::path other = tmp_ / "other";
  fs::create_directory(other);
  ASSERT_TRUE(watcher_->Add(other.string(), kMask));
  WriteFile(other / "s", "");
  EXPECT_EQ(NextText(*watcher_), Text(Event::kCreate, other / "s"));

  // The kernel dropped the deleted directory's watch; so did the wrapper.
  auto removed = watcher_->Remove(dir_.string());
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(NoWatchError())) << removed.error().text();
}

TEST_F(InotifyTest, RemoveTellsMissingWatchFromKernelRefusal) {
  auto never = watcher_->Remove((tmp_ / "never").string());
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(NoWatchError()));
  EXPECT_NE(never.error().sys_errno(), EINVAL);

  // Events queued before a removal keep their path; a second removal finds no watch.
  ASSERT_TRUE(watcher_->Add(dir_.string(), kMask));
  WriteFile(dir_ / "f", "");
  ASSERT_TRUE(watcher_->Remove(dir_.string()));
  EXPECT_EQ(NextText(*watcher_), Text(Event::kCreate, dir_ / "f"));
  auto again = watcher_->Remove(dir_.string());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(NoWatchError()));

  // The kernel dropped the watch of a deleted directory but its IN_IGNORED is still unread:
  // the kernel refuses with EINVAL, which is not "no watch".
  fs::path gone = tmp_ / "gone";
  fs::create_directory(gone);
  ASSERT_TRUE(watcher_->Add(gone.string(), kMask));
  fs::remove(gone);
  auto refused = watcher_->Remove(gone.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().HasErrno(EINVAL)) << refused.error().text();
  EXPECT_FALSE(refused.error().Is(NoWatchError()));
}

TEST_F(InotifyTest, AddFailureKeepsErrno) {
  auto r = watcher_->Add((tmp_ / "missing").string(), kMask);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(ENOENT)) << r.error().text();
}

TEST_F(InotifyTest, QueueOverflowIsReportedAsError) {
  int max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "max_queued_events " << max_queued;

  ASSERT_TRUE(watcher_->Add(dir_.string(), IN_CREATE));
  for (int i = 0; i <= max_queued; ++i) {
    int fd = ::open((dir_ / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  int events = 0;
  for (;;) {
    auto r = NextOrGiveUp(*watcher_);
    ASSERT_TRUE(r) << "no overflow report after " << events << " events";
    if (auto* e = std::get_if<Error>(&*r)) {
      EXPECT_TRUE(e->Is(QueueOverflowError())) << e->text();
      break;
    }
    ++events;
  }
  EXPECT_EQ(events, max_queued);
}

TEST_F(InotifyTest, InterruptEndsWaitingReaderAndCloseEndsWatching) {
  ASSERT_TRUE(watcher_->Add(dir_.string(), kMask));
  std::optional<Report> got = Event{};
  std::thread reader([&] { got = watcher_->Next(); });
  watcher_->Interrupt();
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(watcher_->Next().has_value());  // stays interrupted

  watcher_->Close();
  auto r = watcher_->Add(dir_.string(), kMask);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vozava::persistence
