// Tests of the synchronisation loop with real inotify: kubelet's atomic volume updates, the
// expected failure of links created before "..data", the kinds of event acted on, dry-run.
// The generated CRI header goes first: its Signal enum clashes with <signal.h> macros.
#include "persistence/mount_manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <csignal>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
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
using Mounts = google::protobuf::RepeatedPtrField<runtime::v1::Mount>;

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

  // Retains `source` for container `container` of pod p and returns the target.
  fs::path Retain(const fs::path& source, const std::string& container_path = "/etc/cfg",
                  const std::string& container = "c") {
    runtime::v1::Mount m;
    m.set_host_path(source.string());
    m.set_container_path(container_path);
    auto r = manager_->RetainMount(m, "p", "ns", container);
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
  // The same for the whole tree below the target.
  void ExpectTreeEventually(const fs::path& target, const Files& want) {
    bool ok = WaitFor([&] { return test::Tree(target) == want; });
    EXPECT_TRUE(ok) << "target holds " << ::testing::PrintToString(test::Tree(target));
  }
  // Waits until the loop has handled every event before this call: a file moved into the
  // watched `dir` is copied into `target` once all earlier events of the queue are done.
  void Drain(const fs::path& dir, const fs::path& target) {
    static int n = 0;
    std::string name = fmt::format("drain-{}", ++n);
    Place(dir, name, "d");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(target / name); })) << name;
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

TEST_F(MountSyncTest, ActsOnCreationsRewritesAndDeletions) {
  fs::path src = volumes_ / "cfg";
  fs::create_directories(src);
  for (const auto& [k, v] : Files{{"f", "old"}, {"g", "G"}, {"e", "E"}, {"x", "X"}, {"m", "M"}}) {
    WriteFile(src / k, v);
  }
  StartLoop();
  fs::path target = Retain(src);

  WriteFile(src / "f", "new");            // rewritten in place: copied again once closed
  ::chmod((src / "m").c_str(), 0600);     // mode: copies keep their own
  fs::rename(src / "g", tmp_ / "g-out");  // moved out: not followed
  Place(src, "h", "H");                   // moved in: copied
  fs::remove(src / "e");                  // deleted: removed from the copy
  fs::remove(target / "x");
  fs::remove(src / "x");  // deleted, copy already missing: error logged
  Place(src, "s", "sentinel");
  ExpectEventually(target,
                   Files{{"f", "new"}, {"g", "G"}, {"h", "H"}, {"m", "M"}, {"s", "sentinel"}});
  EXPECT_EQ(fs::status(target / "m").permissions(), fs::perms(0777));

  // A file kept open is copied again once its writer closes it, with all that was written.
  {
    UniqueFd w(::open((src / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(w.get(), 0);
    for (const char* part : {"+1", "+2"}) ASSERT_EQ(::write(w.get(), part, 2), 2);
  }
  ExpectEventually(target,
                   Files{{"f", "new+1+2"}, {"g", "G"}, {"h", "H"}, {"m", "M"}, {"s", "sentinel"}});

  auto failed = log_->With("could not remove inner file");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(failed[0].fields["base"], "x");
  EXPECT_EQ(failed[0].fields["op"], "REMOVE");
  EXPECT_NE(failed[0].fields["error"].find(target.string() + "/x"), std::string::npos);

  // The watched directory itself deleted: torn down, its copy stays.
  fs::path lone = volumes_ / "lone";
  fs::create_directories(lone);
  fs::path lone_target = Retain(lone, "/etc/lone");
  WriteFile(lone_target / "l", "L");
  fs::remove(lone);
  ASSERT_TRUE(WaitFor([&] {
    for (auto& l : log_->With("source is gone, its copies keep their content")) {
      if (l.level == log::Level::Info && l.fields["source"] == lone.string()) return true;
    }
    return false;
  }));
  EXPECT_EQ(Contents(lone_target), (Files{{"l", "L"}}));
  EXPECT_FALSE(log_->Has("target not found"));
}

TEST_F(MountSyncTest, EveryContainerSharingAConfigMapReadsEachUpdate) {
  test::AtomicWriter volume(volumes_ / "cfg");
  volume.Write({{"app.conf", "v1"}, {"tls/cert.pem", "c1"}}, "..2026_12_15_10_00_00.000000001");
  StartLoop();
  fs::path main_target = Retain(volume.dir(), "/etc/app", "main");
  fs::path sidecar_target = Retain(volume.dir(), "/etc/proxy", "sidecar");
  ASSERT_NE(main_target, sidecar_target);

  volume.Write({{"app.conf", "v2"}, {"tls/cert.pem", "c2"}, {"tls/key.pem", "k2"}},
               "..2026_12_15_10_05_00.000000002");
  Files want{{"app.conf", "v2"}, {"tls/cert.pem", "c2"}, {"tls/key.pem", "k2"}};
  ExpectTreeEventually(main_target, want);
  ExpectTreeEventually(sidecar_target, want);

  // The sidecar created again for another source: the main container still follows.
  fs::create_directories(volumes_ / "other");
  Retain(volumes_ / "other", "/etc/proxy", "sidecar");
  volume.Write({{"app.conf", "v3"}, {"tls/cert.pem", "c3"}}, "..2026_12_15_10_10_00.000000003");
  ExpectTreeEventually(main_target, Files{{"app.conf", "v3"}, {"tls/cert.pem", "c3"}});
  EXPECT_EQ(test::Tree(sidecar_target)["app.conf"], "v2");
}

TEST_F(MountSyncTest, NestedDirectoriesAreFollowed) {
  fs::path src = volumes_ / "plain";
  fs::create_directories(src / "sub");
  WriteFile(src / "sub" / "a", "A");
  StartLoop();
  fs::path target = Retain(src);

  Place(src / "sub", "b", "B");                  // into a subdirectory watched from the start
  fs::create_directories(src / "new" / "deep");  // a new tree, filled while it is watched
  Place(src / "new" / "deep", "c", "C");
  ExpectTreeEventually(target, Files{{"sub/a", "A"}, {"sub/b", "B"}, {"new/deep/c", "C"}});

  fs::remove(src / "sub" / "a");  // dropped from a live source: removed from the copy
  fs::remove_all(src / "new");
  ExpectTreeEventually(target, Files{{"sub/b", "B"}});
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(target / "new"); }));
  for (auto& l : log_->With("could not remove inner file")) ADD_FAILURE() << l.fields["error"];
}

TEST_F(MountSyncTest, TeardownOfTheSourceKeepsEveryCopy) {
  // However kubelet removes the volume, the copies keep their last content.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> teardown;
  } cases[] = {
      {"whole directory", [](const fs::path& dir) { fs::remove_all(dir); }},
      {"visible links first",
       [](const fs::path& dir) {
         fs::remove(dir / "a");
         fs::remove(dir / "tls");
         fs::remove(dir / "..data");
       }},
      {"..data first",
       [](const fs::path& dir) {
         fs::remove(dir / "..data");
         fs::remove(dir / "a");
         fs::remove(dir / "tls");
       }},
  };
  StartLoop();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AtomicWriter volume(volumes_ / fmt::format("vol{}", ++i));
    volume.Write({{"a", "A"}, {"tls/cert.pem", "C"}}, "..2026_12_15_10_00_00.000000001");
    fs::path t1 = Retain(volume.dir(), "/etc/a", fmt::format("main{}", i));
    fs::path t2 = Retain(volume.dir(), "/etc/b", fmt::format("side{}", i));
    // A plain sibling source is the sentinel: its copy follows once earlier events are done.
    fs::create_directories(volumes_ / fmt::format("sentinel{}", i));
    fs::path sentinel =
        Retain(volumes_ / fmt::format("sentinel{}", i), "/s", fmt::format("s{}", i));

    c.teardown(volume.dir());
    Drain(volumes_ / fmt::format("sentinel{}", i), sentinel);
    for (const auto& t : {t1, t2}) {
      EXPECT_EQ(test::Tree(t), (Files{{"a", "A"}, {"tls/cert.pem", "C"}}));
    }
  }
  EXPECT_FALSE(log_->Has("could not remove inner file"));

  // "..data" gone and back: followed again.
  test::AtomicWriter volume(volumes_ / "back");
  volume.Write({{"a", "A"}}, "..2026_12_15_10_00_00.000000001");
  fs::path target = Retain(volume.dir(), "/etc/a", "back");
  fs::remove(volume.dir() / "..data");
  volume.Write({{"a", "A2"}}, "..2026_12_15_10_05_00.000000002");
  ExpectEventually(target, Files{{"a", "A2"}});
}

TEST_F(MountSyncTest, ASourceThatComesBackIsFollowedAgain) {
  // kubelet tears the volume down and sets it up again under the same path (the same pod).
  StartLoop();
  test::AtomicWriter volume(volumes_ / "cfg");
  volume.Write({{"a", "A"}, {"tls/cert.pem", "C"}}, "..2026_12_15_10_00_00.000000001");
  fs::path main_target = Retain(volume.dir(), "/etc/a", "main");
  fs::path side_target = Retain(volume.dir(), "/etc/b", "side");
  fs::path plain = volumes_ / "plain";
  fs::create_directories(plain);
  fs::path plain_target = Retain(plain, "/etc/plain", "main");
  WriteFile(plain_target / "kept", "K");

  fs::remove_all(volume.dir());
  fs::remove_all(plain);
  ASSERT_TRUE(WaitFor(
      [&] { return log_->With("source is gone, its copies keep their content").size() == 2; }));
  EXPECT_EQ(test::Tree(main_target), (Files{{"a", "A"}, {"tls/cert.pem", "C"}}));

  // Back with new content, and then an update: both copies follow each.
  fs::create_directories(volume.dir());
  volume.Write({{"a", "A2"}, {"tls/cert.pem", "C2"}}, "..2026_12_15_10_05_00.000000002");
  for (const auto& t : {main_target, side_target}) {
    ExpectTreeEventually(t, Files{{"a", "A2"}, {"tls/cert.pem", "C2"}});
  }
  volume.Write({{"a", "A3"}}, "..2026_12_15_10_10_00.000000003");
  for (const auto& t : {main_target, side_target}) ExpectTreeEventually(t, Files{{"a", "A3"}});

  // A plain directory back: its entries are copied; what the copy held stays.
  fs::create_directories(plain);
  Place(plain, "p", "P");
  ExpectEventually(plain_target, Files{{"kept", "K"}, {"p", "P"}});
  EXPECT_EQ(log_->With("source is back, its copies follow it again").size(), 2u);
  EXPECT_FALSE(log_->Has("target not found"));

  // A target retained again for another source waits no more for its old one.
  fs::remove_all(plain);
  ASSERT_TRUE(WaitFor(
      [&] { return log_->With("source is gone, its copies keep their content").size() == 3; }));
  fs::create_directories(volumes_ / "elsewhere");
  Retain(volumes_ / "elsewhere", "/etc/plain", "main");
  fs::create_directories(plain);
  Place(plain, "late", "L");
  Drain(volumes_ / "elsewhere", plain_target);
  EXPECT_FALSE(fs::exists(plain_target / "late"));
}

TEST_F(MountSyncTest, LostEventsCopyEverySourceAgain) {
  long max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "queue limit " << max_queued;
  fs::path src = volumes_ / "many";
  fs::create_directories(src);
  fs::path target = Retain(src);
  fs::path other_src = volumes_ / "other";
  fs::create_directories(other_src);
  fs::path other = Retain(other_src, "/etc/other");

  // More files than the kernel queues while the loop is not reading: events are lost.
  const long files = max_queued + 100;
  for (long i = 0; i < files; ++i) WriteFile(src / fmt::format("f{:06}", i), "x");
  WriteFile(other_src / "o", "O");
  // Tens of thousands of events: the capture keeps the lines this test reads, not a trace of
  // each event that the wait below would scan again and again.
  log::StandardLogger().SetLevel(log::Level::Info);
  StartLoop();
  ASSERT_TRUE(
      WaitFor([&] { return log_->Has("copied every watched source again after lost events"); },
              std::chrono::seconds(120)));
  EXPECT_EQ(Names(target).size(), static_cast<size_t>(files));
  EXPECT_EQ(Contents(other), (Files{{"o", "O"}}));
  auto received = log_->With("received error");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].level, log::Level::Error);
}

TEST_F(MountSyncTest, DroppedKeyOfARoutineUpdateIsNoError) {
  test::AtomicWriter volume(volumes_ / "cfg");
  volume.Write({{"keep", "1"}, {"drop", "2"}}, "..2026_12_15_10_00_00.000000001");
  StartLoop();
  fs::path target = Retain(volume.dir());

  // "..data" moves before the dropped key's visible link goes: the re-copy finds it dangling.
  volume.Stage({{"keep", "1b"}}, "..2026_12_15_10_05_00.000000002");
  volume.Swap();
  ExpectEventually(target, Files{{"keep", "1b"}, {"drop", "2"}});
  volume.Finish();
  ExpectEventually(target, Files{{"keep", "1b"}});

  auto lines = log_->With("could not sync inner files");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warning);
  for (const auto& l : log_->Lines()) EXPECT_NE(l.level, log::Level::Error) << l.msg;
}

TEST_F(MountSyncTest, SourceSwappedForALinkOutOfKubeletsRootCopiesNothing) {
  fs::path src = volumes_ / "cfg";
  fs::create_directories(src);
  WriteFile(src / "a", "A");
  StartLoop();
  fs::path target = Retain(src);

  // The watched directory moved away and replaced by a link to a host directory; entries of
  // the moved directory are reported under the old name, which now leads out.
  fs::path host = tmp_ / "etc";
  fs::create_directories(host);
  WriteFile(host / "shadow", "host secret");
  fs::rename(src, volumes_ / "moved");
  fs::create_directory_symlink(host, src);
  Place(volumes_ / "moved", "shadow", "container");
  ASSERT_TRUE(WaitFor([&] { return log_->Has("source left kubelet's root"); }));
  EXPECT_EQ(Contents(target), (Files{{"a", "A"}}));

  // Nor does a restart follow it.
  Mounts mounts;
  mounts.Add()->set_host_path(target.string());
  StopLoop();
  manager_ = New(false);
  auto r = manager_->EnsurePod(mounts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("is not confined to kubelet root"), std::string::npos);
  EXPECT_EQ(Contents(target), (Files{{"a", "A"}}));
}

// A container owns its writable copy and may replace a directory in it with a link to a host
// directory. Later changes of the source are applied to the copy by descriptor: nothing is
// created in, written to or removed from the host directory, and a warning names the link.
TEST_F(MountSyncTest, ALinkPlantedInACopyNeverCarriesTheSyncOutOfIt) {
  fs::path src = volumes_ / "plain";
  fs::create_directories(src / "sub" / "tree");
  WriteFile(src / "sub" / "victim", "V");
  WriteFile(src / "sub" / "tree" / "t", "T");
  StartLoop();
  fs::path target = Retain(src);
  ASSERT_EQ(test::Tree(target), (Files{{"sub/victim", "V"}, {"sub/tree/t", "T"}}));

  fs::path host = tmp_ / "host";
  fs::create_directories(host / "tree");
  WriteFile(host / "victim", "host file");
  WriteFile(host / "tree" / "t", "host tree");
  const Files host_files = test::Tree(host);
  fs::remove_all(target / "sub");
  fs::create_directory_symlink(host, target / "sub");

  Place(src / "sub", "new", "N");        // a create below the link
  fs::remove(src / "sub" / "victim");    // a removal below it
  fs::remove_all(src / "sub" / "tree");  // a removed subdirectory below it
  Drain(src, target);

  EXPECT_EQ(test::Tree(host), host_files);
  auto warned = log_->With("a retained copy holds a symbolic link, it is not followed");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].level, log::Level::Warning);
  EXPECT_NE(warned[0].fields["error"].find(host.string()), std::string::npos)
      << warned[0].fields["error"];

  // The next full copy replaces the link with the copy it stands for.
  StopLoop();
  Mounts mounts;
  mounts.Add()->set_host_path(target.string());
  manager_ = New(false);
  ASSERT_TRUE(manager_->EnsurePod(mounts));
  EXPECT_FALSE(fs::is_symlink(target / "sub"));
  EXPECT_EQ(test::Tree(target / "sub"), (Files{{"new", "N"}}));
  EXPECT_EQ(test::Tree(host), host_files);
  EXPECT_TRUE(log_->Has("a retained copy holds a symbolic link, it is replaced by the copy"));
}

// The source directory swapped with a link out of kubelet's root, over and over, while its
// entries are copied: the confinement is checked and the directory opened in one step, so no
// entry of the outside directory ever lands in the copy. Bounded to one second of swaps.
TEST_F(MountSyncTest, ASourceSwappedWithALinkMeanwhileNeverCopiesFromOutside) {
  fs::path src = volumes_ / "cfg";
  fs::create_directories(src);
  fs::path other = volumes_ / "other";
  fs::create_directories(other);
  StartLoop();
  fs::path target = Retain(src);
  // Events of every source share one queue: a copy into this one ends the test's events.
  fs::path other_target = Retain(other, "/etc/other");

  fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) WriteFile(outside / fmt::format("f{}", i), "outside");
  fs::create_directory_symlink(outside, volumes_ / "swap");
  // The real directory, whatever name it has at the moment.
  UniqueFd real(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real.valid());

  std::atomic<bool> done{false};
  std::jthread swapper([&] {
    while (!done.load()) {
      (void)::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, (volumes_ / "swap").c_str(),
                        RENAME_EXCHANGE);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < kFiles && std::chrono::steady_clock::now() < until; ++i) {
    const std::string name = fmt::format("f{}", i);
    UniqueFd f(::openat(real.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::write(f.get(), "inside", 6), 6);
  }
  done = true;
  swapper.join();
  Drain(other, other_target);

  for (const auto& [name, content] : test::Tree(target)) {
    EXPECT_NE(content, "outside") << name << " was copied from outside kubelet's root";
  }
}

// A pipe, a socket or a device node in a volume (a socket one container shares with another,
// say) has no content to copy: the copy leaves it out, with a warning, never opening it, and
// the volume is retained all the same, at the create and when it appears later.
TEST_F(MountSyncTest, SpecialFilesInAVolumeAreLeftOutUnopened) {
  fs::path src = volumes_ / "shared";
  fs::create_directories(src);
  WriteFile(src / "a", "A");
  auto make_special = [&](const fs::path& dir, const std::string& prefix) {
    ASSERT_EQ(::mkfifo((dir / (prefix + "fifo")).c_str(), 0600), 0);
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sock_path = (dir / (prefix + "sock")).string();
    ASSERT_LT(sock_path.size(), sizeof sa.sun_path);
    sock_path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The null device, whose opening is harmless but seen below.
    ASSERT_EQ(::mknod((dir / (prefix + "null")).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  };
  make_special(src, "");
  // Opening any of them would show as an IN_OPEN event.
  UniqueFd opens(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(opens.valid());
  for (const char* name : {"fifo", "null"}) {
    ASSERT_GE(::inotify_add_watch(opens.get(), (src / name).c_str(), IN_OPEN), 0) << name;
  }

  StartLoop();
  fs::path target = Retain(src);
  EXPECT_EQ(Names(target), std::set<std::string>{"a"});
  fs::create_directories(tmp_ / "staged");
  make_special(tmp_ / "staged", "late-");
  for (const char* name : {"late-fifo", "late-null"}) {
    ASSERT_GE(::inotify_add_watch(opens.get(), (tmp_ / "staged" / name).c_str(), IN_OPEN), 0);
    fs::rename(tmp_ / "staged" / name, src / name);
  }
  Place(src, "b", "B");
  ExpectEventually(target, Files{{"a", "A"}, {"b", "B"}});

  alignas(inotify_event) char buf[4096];
  EXPECT_LT(::read(opens.get(), buf, sizeof buf), 0) << "a special file was opened";
  std::set<std::string> warned;
  for (auto& l : log_->With("special file in a volume is not copied")) {
    EXPECT_EQ(l.level, log::Level::Warning);
    warned.insert(fs::path(l.fields["source"]).filename().string() + " " + l.fields["type"]);
  }
  EXPECT_EQ(warned, (std::set<std::string>{"fifo fifo", "sock socket", "null character device",
                                           "late-fifo fifo", "late-null character device"}));
}

// A copy that failed (here a file size limit, as a full disk would) is made once it can
// succeed, without a new event from the source.
TEST_F(MountSyncTest, AFailedCopyIsMadeOnceItCanSucceed) {
  fs::path src = volumes_ / "cfg";
  fs::create_directories(src);
  WriteFile(src / "small", "s");
  StartLoop();
  fs::path target = Retain(src);
  const std::string big(64 * 1024, 'b');
  WriteFile(tmp_ / "big", big);

  // Writes beyond the limit fail with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit low = old_limit;
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  fs::rename(tmp_ / "big", src / "big");
  const bool failed = WaitFor([&] { return log_->Has("could not copy inner file"); });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);
  ASSERT_TRUE(failed);

  ExpectEventually(target, Files{{"big", big}, {"small", "s"}});
  EXPECT_TRUE(WaitFor([&] { return log_->Has("source copied again after a failed copy"); }));
}

}  // namespace
}  // namespace vozava::persistence
