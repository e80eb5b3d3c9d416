// Tests of the synchronisation loop with real inotify: kubelet's atomic volume updates, the
// expected failure of links created before "..data", the kinds of event acted on, dry-run.
// The generated CRI header goes first: its Signal enum clashes with <signal.h> macros.
#include "persistence/mount_manager.h"

#include <thread>

#include <gtest/gtest.h>

#include "test/persistence/mount_test_util.h"
#include "test/support/process.h"

namespace vozava::persistence {
namespace {

namespace fs = std::filesystem;
using test::Contents;
using test::LogCapture;
using test::Names;
using test::ReadFile;
using test::WaitFor;
using test::WriteFile;
using Files = std::map<std::string, std::string>;

class MountSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogCapture::Install();
    kubelet_ = tmp_ / "kubelet";
    mounts_ = tmp_ / "mounts";
    volumes_ = kubelet_ / "pods" / "u1" / "volumes" / "kubernetes.io~configmap";
    fs::create_directories(volumes_);
    manager_ = New(false);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    StopLoop();
    manager_.reset();
    LogCapture::Uninstall();
  }

  std::unique_ptr<MountManager> New(bool dry_run) {
    auto m = MountManager::NewMountManager(kubelet_.string(), mounts_.string(), dry_run);
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  void StartLoop() {
    loop_ = std::jthread([m = manager_.get()](std::stop_token st) { m->RunInotify(st); });
  }
  void StopLoop() {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }

  // Retains `source` for container c of pod p and returns the target.
  fs::path Retain(const fs::path& source, const std::string& container_path = "/etc/cfg") {
    runtime::v1::Mount m;
    m.set_host_path(source.string());
    m.set_container_path(container_path);
    auto r = manager_->RetainMount(m, "p", "ns", "c");
    EXPECT_TRUE(r) << r.error().text();
    return m.host_path();
  }

  // Moves a finished file into a watched directory. A file written in place would be copied
  // at its creation, possibly before its content is there, and later writes are not followed.
  void Place(const fs::path& dir, const std::string& name, const std::string& content) {
    fs::path staged = tmp_ / ("staged-" + name);
    WriteFile(staged, content);
    fs::rename(staged, dir / name);
  }

  // Waits until the target holds exactly `want`; reports what it holds otherwise.
  void ExpectEventually(const fs::path& target, const Files& want) {
    bool ok = WaitFor([&] { return Contents(target) == want; });
    EXPECT_TRUE(ok) << "target holds " << ::testing::PrintToString(Contents(target));
  }

  testing::TempDir tmp_{"vozava-sync"};
  fs::path kubelet_, mounts_, volumes_;
  std::shared_ptr<LogCapture> log_;
  std::unique_ptr<MountManager> manager_;
  std::jthread loop_;  // runs manager_'s loop; stopped before manager_ goes
};

TEST_F(MountSyncTest, FollowsKubeletsAtomicVolumeUpdates) {
  test::AtomicWriter volume(volumes_ / "cfg");
  volume.Write({{"a", "one"}, {"b", "two"}, {"c", "three"}}, "..2026_12_15_10_00_00.123456789");
  StartLoop();
  fs::path target = Retain(volume.dir());
  EXPECT_EQ(Contents(target), (Files{{"a", "one"}, {"b", "two"}, {"c", "three"}}));

  // Change a, keep b, drop c, add d.
  volume.Write({{"a", "ONE"}, {"b", "two"}, {"d", "four"}}, "..2026_12_15_10_05_00.987654321");
  ExpectEventually(target, Files{{"a", "ONE"}, {"b", "two"}, {"d", "four"}});

  // Names beginning with ".." other than "..data" change nothing; events are handled in order,
  // so once the sentinel is there every earlier event has been handled.
  WriteFile(volume.dir() / "..extra", "x");
  fs::create_directory(volume.dir() / "..2027_01_01_00_00_00.000000001");
  fs::create_directory_symlink("..2027_01_01_00_00_00.000000001", volume.dir() / "..data_tmp");
  fs::remove(volume.dir() / "..data_tmp");
  Place(volume.dir(), "z", "sentinel");
  ExpectEventually(target, Files{{"a", "ONE"}, {"b", "two"}, {"d", "four"}, {"z", "sentinel"}});

  EXPECT_TRUE(log_->Has("inotify successfully created"));
  std::string created_d = Event{(volume.dir() / "d").string(), Event::kCreate}.String();
  bool traced = false;
  for (auto& l : log_->With("received event")) {
    traced = traced || (l.level == log::Level::Trace && l.fields["event"] == created_d);
  }
  EXPECT_TRUE(traced) << created_d;
}

TEST_F(MountSyncTest, LinkCreatedBeforeDataIsCopiedWhenDataArrives) {
  fs::path src = volumes_ / "cfg";
  fs::create_directories(src);
  StartLoop();
  fs::path target = Retain(src);

  fs::create_symlink("..data/k", src / "k");
  const std::string warning =
      "could not copy inner file, but expected failure, see trace for more info";
  ASSERT_TRUE(WaitFor([&] { return log_->Has(warning); }));

  fs::create_directory(src / "..2026_12_15_10_00_00.123456789");
  WriteFile(src / "..2026_12_15_10_00_00.123456789" / "k", "value");
  fs::create_directory_symlink("..2026_12_15_10_00_00.123456789", src / "..data_tmp");
  fs::rename(src / "..data_tmp", src / "..data");
  ExpectEventually(target, Files{{"k", "value"}});

  auto warned = log_->With(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warning);
  EXPECT_EQ(warned[0].fields["source"], src.string());
  EXPECT_EQ(warned[0].fields["base"], "k");
  EXPECT_EQ(warned[0].fields["op"], "CREATE");
  EXPECT_EQ(warned[0].fields["target"], target.string());
  EXPECT_NE(warned[0].fields["error"].find("unable to open source file"), std::string::npos);
  auto traced = log_->With(
      "a create op of a file preceds the ..data create op. Will fail, because it is probably a "
      "symlink to a target which doesn't exist yet. If the following ..data create op doesn't "
      "fail, all good here.");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, log::Level::Trace);
  EXPECT_EQ(traced[0].fields["error"], warned[0].fields["error"]);
  EXPECT_FALSE(log_->Has("could not copy inner file"));
}

TEST_F(MountSyncTest, ActsOnCreationsAndDeletionsOnly) {
  fs::path src = volumes_ / "cfg";
  fs::create_directories(src);
  for (const auto& [k, v] : Files{{"f", "old"}, {"g", "G"}, {"e", "E"}, {"x", "X"}}) {
    WriteFile(src / k, v);
  }
  StartLoop();
  fs::path target = Retain(src);

  WriteFile(src / "f", "new");            // modified in place: not followed
  ::chmod((src / "f").c_str(), 0600);     // attributes: not followed
  fs::rename(src / "g", tmp_ / "g-out");  // moved out: not followed
  Place(src, "h", "H");                   // moved in: copied
  fs::remove(src / "e");                  // deleted: removed from the copy
  fs::remove(target / "x");
  fs::remove(src / "x");  // deleted, copy already missing: error logged
  Place(src, "s", "sentinel");
  ExpectEventually(target, Files{{"f", "old"}, {"g", "G"}, {"h", "H"}, {"s", "sentinel"}});

  auto failed = log_->With("could not remove inner file");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(failed[0].fields["base"], "x");
  EXPECT_EQ(failed[0].fields["op"], "REMOVE");
  EXPECT_NE(failed[0].fields["error"].find(target.string() + "/x"), std::string::npos);

  // The watched directory itself deleted: its parent has no mapping entry.
  fs::path lone = volumes_ / "lone";
  fs::create_directories(lone);
  Retain(lone, "/etc/lone");
  fs::remove(lone);
  ASSERT_TRUE(WaitFor([&] {
    for (auto& l : log_->With("target not found")) {
      if (l.level == log::Level::Error && l.fields["source"] == volumes_.string() &&
          l.fields["base"] == "lone" && l.fields["op"] == "REMOVE") {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(MountSyncTest, DryRunRefusesEveryCopy) {
  fs::path src = volumes_ / "cfg";
  fs::create_directories(src);
  WriteFile(src / "a", "A");
  fs::path target = Retain(src);

  // A restarted daemon in dry-run mode: the copy exists, so the watch is still added.
  manager_ = New(true);
  ASSERT_NE(manager_, nullptr);
  google::protobuf::RepeatedPtrField<runtime::v1::Mount> mounts;
  mounts.Add()->set_host_path(target.string());
  // Re-copying the existing entry is refused already.
  auto ensured = manager_->EnsurePod(mounts);
  ASSERT_FALSE(ensured);
  EXPECT_NE(ensured.error().text().find("not allowed because dry run is enabled"),
            std::string::npos);
  fs::remove(src / "a");
  ASSERT_TRUE(manager_->EnsurePod(mounts));
  ASSERT_EQ(manager_->WatchedTarget(src.string()), target.string());
  StartLoop();

  log_->Clear();
  WriteFile(src / "n", "N");
  ASSERT_TRUE(WaitFor([&] { return log_->Has("could not copy inner file"); }));
  auto errors = log_->With("could not copy inner file");
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].fields["error"], "not allowed because dry run is enabled");
  auto warnings = log_->With("not allowed because dry run is enabled");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].level, log::Level::Warning);
  EXPECT_EQ(Names(target), std::set<std::string>{"a"});
  EXPECT_EQ(ReadFile(target / "a"), "A");
}

}  // namespace
}  // namespace vozava::persistence
