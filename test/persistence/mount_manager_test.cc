// Tests of volume retention on real directories: layout, retention rule, copies, meta files,
// re-establishing after a restart, pod clean-up, dry-run refusals and hostile names.
#include "persistence/mount_manager.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "persistence/file_copy.h"
#include "test/persistence/mount_test_util.h"
#include "test/support/process.h"

namespace vozava::persistence {
namespace {

namespace fs = std::filesystem;
using test::Contents;
using test::LogCapture;
using test::Mode;
using test::Names;
using test::ReadFile;
using test::WriteFile;
using Mounts = google::protobuf::RepeatedPtrField<runtime::v1::Mount>;

// Every field but the two paths keeps its protobuf default, so readonly is false unless a test
// sets it. The manager rewrites host_path in place, which is why tests keep the source path apart
// or build a new mount for a second call.
runtime::v1::Mount MakeMount(const std::string& host, const std::string& container) {
  runtime::v1::Mount m;
  m.set_host_path(host);
  m.set_container_path(container);
  return m;
}

// Gives each test its own tree: volumes below kubelet/pods/u1/volumes act as sources and mounts
// receives the copies. SetUp does not create mounts, so a test that finds it there sees the
// manager's own work and modes.
class MountManagerTest : public ::testing::Test {
 protected:
  // The log capture is installed before the manager is built, so lines logged during construction
  // are caught as well. A fatal failure here keeps the test body from running, so bodies may use
  // manager_ without checking it for null.
  void SetUp() override {
    log_ = LogCapture::Install();
    kubelet_ = tmp_ / "kubelet";
    mounts_ = tmp_ / "mounts";
    volumes_ = kubelet_ / "pods" / "u1" / "volumes";
    fs::create_directories(volumes_);
    manager_ = New(false);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override { LogCapture::Uninstall(); }

  // Managers built here share the same two roots, which lets a test replace manager_ to play a
  // restart or run a dry one beside the live one. ASSERT macros cannot be used in a function that
  // returns a value, so a failure is recorded by EXPECT and reported as nullptr; the caller has to
  // check.
  std::unique_ptr<MountManager> New(bool dry_run) {
    auto m = MountManager::NewMountManager(kubelet_.string(), mounts_.string(), dry_run);
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }

  // A volume directory with two plain files.
  fs::path Volume(const std::string& name,
                  const std::map<std::string, std::string>& files = {{"a", "A"}, {"b", "B"}}) {
    // A second call with the same name overwrites or adds files but removes none. A volume made
    // here has plain files and no "..data", unlike the ones built with AtomicWriter.
    fs::path dir = volumes_ / name;
    fs::create_directories(dir);
    for (const auto& [k, v] : files) WriteFile(dir / k, v);
    return dir;
  }

  // Members are destroyed in reverse order, so manager_ goes first, while the temporary directory
  // object it works under still exists.
  testing::TempDir tmp_{"vozava-mounts"};
  fs::path kubelet_, mounts_, volumes_;
  std::shared_ptr<LogCapture> log_;
  std::unique_ptr<MountManager> manager_;
};

// The cases fix which characters survive: letters, digits, dots, dashes and backslashes do. A run
// counts in bytes, so the two UTF-8 bytes of one letter give a single underscore, and "//a  b//"
// becomes "_a_b_". An empty path stays empty. The mapping is not reversible: "/a/b" and "/a_b"
// both give "_a_b", which a later test covers.
TEST(SanitizeContainerPath, ReplacesEveryRunOfOtherCharactersByOneUnderscore) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/etc/config", "_etc_config"},
      {"/var/run/secrets/kubernetes.io/serviceaccount",
       "_var_run_secrets_kubernetes.io_serviceaccount"},
      {"/", "_"},
      {"//a  b//", "_a_b_"},
      {"C:\\data\\x-1", "C_\\data\\x-1"},
      {"/usr/share/n\xc3\xa4me", "_usr_share_n_me"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeContainerPath(c.in), c.want) << c.in;
}

// Pins the on-disk layout that the other tests rely on: a folder named pod_namespace_container, in
// it the copy under the sanitized container path, and beside it a meta file named "..", sanitized
// path, ".vozava.source" whose whole content is the source path.
TEST_F(MountManagerTest, RetainMountCopiesIntoTheBindingLayout) {
  // A ConfigMap as kubelet leaves it: visible links into "..data", a dated directory.
  test::AtomicWriter volume(volumes_ / "cfg");
  volume.Write({{"a", "alpha"}, {"b", "beta"}}, "..2026_12_15_10_00_00.123456789");
  // A regular file among the links, so that the copy has to handle both kinds of entry in one
  // directory.
  WriteFile(volume.dir() / "plain", "p");

  auto m = MakeMount(volume.dir().string(), "/etc/app");
  m.set_readonly(true);
  ASSERT_TRUE(manager_->RetainMount(m, "p", "ns", "c"));

  fs::path folder = mounts_ / "p_ns_c";
  fs::path target = folder / "_etc_app";
  // The mount now points at the copy, while the other field set above, readonly, must come through
  // unchanged.
  EXPECT_EQ(m.host_path(), target.string());
  EXPECT_TRUE(m.readonly());
  EXPECT_EQ(ReadFile(folder / ".._etc_app.vozava.source"), volume.dir().string());
  EXPECT_EQ(Contents(target),
            (std::map<std::string, std::string>{{"a", "alpha"}, {"b", "beta"}, {"plain", "p"}}));
  EXPECT_EQ(Names(folder), (std::set<std::string>{"_etc_app", ".._etc_app.vozava.source"}));

  // Only the outermost directory is closed. Its 0700 keeps other local users from walking down to
  // the folders and copies, which are 0777. The exact 0777 also depends on the process umask being
  // 0, since a usual mask of 022 would leave 0755 on newly made entries.
  EXPECT_EQ(Mode(mounts_), 0700u);
  EXPECT_EQ(Mode(folder), 0777u);
  EXPECT_EQ(Mode(target), 0777u);
  EXPECT_EQ(Mode(target / "a"), 0777u);
  EXPECT_EQ(Mode(folder / ".._etc_app.vozava.source"), 0644u);
  EXPECT_EQ(manager_->WatchedTarget(volume.dir().string()), target.string());
}

// A true result means that nothing has to be done for the mount, either because it lies elsewhere
// or because it already points at a copy. "/opt/kubelet/x" is such a path, but its look alone
// earns a warning; "<root>2/x" begins with the root's text and therefore counts as unretained.
TEST_F(MountManagerTest, RetentionRuleIsATextPrefixTest) {
  fs::path retained = mounts_ / "p_ns_c" / "_x";
  struct Case {
    std::string host;
    bool retained;
    bool warns;
  } cases[] = {
      {"/data", true, false},
      {"/opt/kubelet/x", true, true},
      {kubelet_.string() + "2/x", false, false},  // text prefix, not a path component
      {(volumes_ / "cfg").string(), false, false},
      {retained.string(), true, false},  // already retained ("/vozava" in the temp dir name)
  };
  for (const auto& c : cases) {
    // Without clearing, the warning of an earlier case could satisfy the check of a later one.
    log_->Clear();
    EXPECT_EQ(manager_->CheckContainerMountRetained(MakeMount(c.host, "/x")), c.retained) << c.host;
    std::string warning =
        fmt::format("path {} contains '/kubelet', make sure if this should be retained", c.host);
    EXPECT_EQ(log_->Has(warning), c.warns) << c.host;
  }

  // Mounts that need no retention are refused by RetainMount and left alone by RetainPod.
  for (const std::string& host : {std::string("/data"), retained.string()}) {
    auto m = MakeMount(host, "/x");
    // RetainMount treats a mount that needs no copy as an error, whereas RetainPod skips it, as
    // the next test shows with "/data". Callers of RetainMount have to tell the two situations
    // apart.
    auto r = manager_->RetainMount(m, "p", "ns", "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("mount {} not needed to retain", host));
    EXPECT_EQ(m.host_path(), host);
  }
}

// Mounts are handled in list order and rewritten one by one, with no rollback: after the third
// fails, the second keeps its new host path, the failed one keeps its old path, and the fourth is
// never started although its source exists.
TEST_F(MountManagerTest, RetainPodStopsAtTheFirstFailureAndKeepsEarlierMounts) {
  fs::path cfg = Volume("cfg");
  Mounts mounts;
  *mounts.Add() = MakeMount("/data", "/data");
  *mounts.Add() = MakeMount(cfg.string(), "/etc/cfg");
  *mounts.Add() = MakeMount((volumes_ / "missing").string(), "/etc/missing");
  *mounts.Add() = MakeMount(Volume("later").string(), "/etc/later");

  auto r = manager_->RetainPod(mounts, "p", "ns", "c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("unable to create mount: unable to stat source: "))
      << r.error().text();
  // The not-found condition must still be recognisable beneath the two layers of message text
  // added on the way up.
  EXPECT_TRUE(IsNotExist(r.error()));

  EXPECT_EQ(mounts[0].host_path(), "/data");
  EXPECT_EQ(mounts[1].host_path(), (mounts_ / "p_ns_c" / "_etc_cfg").string());
  EXPECT_EQ(mounts[2].host_path(), (volumes_ / "missing").string());
  EXPECT_EQ(mounts[3].host_path(), (volumes_ / "later").string());
  EXPECT_FALSE(fs::exists(mounts_ / "p_ns_c" / "_etc_later"));
  // The meta file written before the failed copy stays and names the source.
  EXPECT_EQ(ReadFile(mounts_ / "p_ns_c" / ".._etc_missing.vozava.source"),
            (volumes_ / "missing").string());
}

TEST_F(MountManagerTest, FileTargetCutShortIsCopiedAgainThroughATemporaryName) {
  fs::path file = volumes_ / "ca.crt";
  // The size matters: the target is later cut to 4096 of these 100000 bytes, so that it differs
  // from its source in length.
  WriteFile(file, std::string(100000, 'c'));
  auto m = MakeMount(file.string(), "/etc/ca.crt");
  ASSERT_TRUE(manager_->RetainMount(m, "p", "ns", "c"));
  fs::path target = m.host_path();
  EXPECT_EQ(ReadFile(target), ReadFile(file));

  // A copy cut short (full disk, kill -9 before the rename of an older build): the container
  // created again gets the whole file; no temporary name is left over.
  fs::resize_file(target, 4096);
  auto again = MakeMount(file.string(), "/etc/ca.crt");
  ASSERT_TRUE(manager_->RetainMount(again, "p", "ns", "c"));
  // An existing file target is not kept blindly. This shortened one is replaced, while a target of
  // equal length with older content ("v1" against "v2") is kept, as the test of file sources
  // copied once shows.
  EXPECT_EQ(ReadFile(target), ReadFile(file));
  EXPECT_EQ(Names(mounts_ / "p_ns_c"),
            (std::set<std::string>{"_etc_ca.crt", ".._etc_ca.crt.vozava.source"}));
}

// Passing the text prefix test only means that a mount needs a copy; the source must then really
// lie below kubelet's root. "kubelet2/x" meets the first condition and fails the second. The root
// itself is refused, and so is a path with dot-dot even if it resolves to a place inside.
TEST_F(MountManagerTest, SourcesAreConfinedToKubeletsRoot) {
  fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "secret", "host secret");
  // The link's own path lies inside the root and only its destination does not, so a check of the
  // path text would not notice it.
  fs::create_directory_symlink(outside, volumes_ / "link-out");
  fs::create_directories(volumes_ / "inner");
  fs::create_directories(tmp_ / "kubelet2" / "x");
  struct Case {
    std::string name, host;
  } cases[] = {
      {"link leading out", (volumes_ / "link-out").string()},
      {"dot-dot leading out", volumes_.string() + "/../../../../outside"},
      {"dot-dot staying inside", volumes_.string() + "/../volumes/inner"},
      {"text prefix only", (tmp_ / "kubelet2" / "x").string()},
      {"root of kubelet itself", kubelet_.string()},
  };
  for (const auto& c : cases) {
    auto m = MakeMount(c.host, "/etc/x");
    // The prefix case gets a container folder of its own, so the absence of its target is checked
    // separately from that of the other cases.
    auto r = manager_->RetainMount(m, "p", "ns", c.name == "text prefix only" ? "c2" : "c");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find("is not confined to kubelet root"), std::string::npos)
        << c.name << ": " << r.error().text();
    EXPECT_EQ(m.host_path(), c.host) << c.name;
  }
  // A refused source must leave no target behind, not even an empty directory.
  EXPECT_FALSE(fs::exists(mounts_ / "p_ns_c" / "_etc_x"));
  EXPECT_FALSE(fs::exists(mounts_ / "p_ns_c2" / "_etc_x"));
}

TEST_F(MountManagerTest, LocalUserGetsNowhereWithAPreexistingOpenMountsDirectory) {
  // The mounts directory made by a package with 0755; a local user planted links at the
  // names the daemon writes, pointing at a root-only file and at a new file's place.
  fs::path open = tmp_ / "open-mounts";
  fs::create_directories(open / "p_ns_c");
  ::chmod(open.c_str(), 0755);
  ::chmod((open / "p_ns_c").c_str(), 0777);
  WriteFile(tmp_ / "shadow", "root only");
  ::chmod((tmp_ / "shadow").c_str(), 0600);
  // One link sits at a meta file name and points at an existing file; the next two sit at a target
  // name and at its temporary name and point at files that do not exist yet. Together they cover
  // overwriting and creating through a link.
  fs::create_symlink(tmp_ / "shadow", open / "p_ns_c" / ".._etc_cfg.vozava.source");
  fs::create_symlink(tmp_ / "created-by-root", open / "p_ns_c" / "_run_token");
  fs::create_symlink(tmp_ / "created-by-root-2", open / "p_ns_c" / ".._run_token.vozava.temp");

  auto m = MountManager::NewMountManager(kubelet_.string(), open.string(), false);
  ASSERT_TRUE(m) << m.error().text();
  // The directory was 0755 before, so the constructor has to tighten an existing directory and not
  // just set the mode of one it creates.
  EXPECT_EQ(Mode(open), 0700u);

  auto cfg = MakeMount(Volume("cfg").string(), "/etc/cfg");
  // The two names are treated differently: a link at the meta name makes the whole mount fail,
  // whereas a link at the target or temporary name is replaced and the mount succeeds.
  EXPECT_FALSE((*m)->RetainMount(cfg, "p", "ns", "c"));  // the meta name is a link: refused
  WriteFile(volumes_ / "token", "tok");
  auto token = MakeMount((volumes_ / "token").string(), "/run/token");
  ASSERT_TRUE((*m)->RetainMount(token, "p", "ns", "c"));  // the planted link is replaced

  EXPECT_EQ(ReadFile(tmp_ / "shadow"), "root only");
  EXPECT_EQ(Mode(tmp_ / "shadow"), 0600u);
  // symlink_status does not follow links, so this fails if anything at all appeared at the name,
  // even a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "created-by-root")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "created-by-root-2")));
  EXPECT_EQ(ReadFile(token.host_path()), "tok");
  EXPECT_FALSE(fs::is_symlink(token.host_path()));
}

// File sources follow other rules than directories: they are copied once, are not put in the watch
// registry, and a later change of the source does not reach the copy.
TEST_F(MountManagerTest, FileSourceIsCopiedOnceAndAnExistingTargetKeepsItsContent) {
  fs::path file = volumes_ / "token";
  WriteFile(file, "v1");
  auto m = MakeMount(file.string(), "/run/token");
  ASSERT_TRUE(manager_->RetainMount(m, "p", "ns", "c"));
  fs::path target = mounts_ / "p_ns_c" / "_run_token";
  EXPECT_EQ(ReadFile(target), "v1");
  EXPECT_EQ(Mode(target), 0777u);
  EXPECT_FALSE(manager_->WatchedTarget(file.string()));

  WriteFile(file, "v2");
  auto again = MakeMount(file.string(), "/run/token");
  ASSERT_TRUE(manager_->RetainMount(again, "p", "ns", "c"));
  // Both contents are two bytes long, so nothing in the length gives the change away, and the
  // existing target keeps "v1".
  EXPECT_EQ(ReadFile(target), "v1");

  Mounts retained;
  *retained.Add() = again;
  // The start-up path must honour the same rule: EnsurePod refreshes directory copies but leaves
  // this file alone.
  ASSERT_TRUE(manager_->EnsurePod(retained));
  EXPECT_EQ(ReadFile(target), "v1");
}

TEST_F(MountManagerTest, NestedDirectoriesAndNestedItemsAreCopiedWhole) {
  // A Secret with nested item paths: "tls" is a link to the directory "..data/tls".
  test::AtomicWriter secret(volumes_ / "tls-secret");
  // Keys with slashes make the visible entry "tls" a link to a directory, so copying only links to
  // files would lose both certificates.
  secret.Write({{"tls/cert.pem", "CERT"}, {"tls/ca/root.pem", "ROOT"}, {"token", "T"}},
               "..2026_12_15_10_00_00.123456789");
  // A plain directory with subdirectories.
  fs::path plain = Volume("plain", {{"f", "F"}});
  fs::create_directories(plain / "sub" / "deeper");
  WriteFile(plain / "sub" / "g", "G");
  WriteFile(plain / "sub" / "deeper" / "h", "H");

  Mounts mounts;
  *mounts.Add() = MakeMount(secret.dir().string(), "/etc/tls");
  *mounts.Add() = MakeMount(plain.string(), "/srv/plain");
  ASSERT_TRUE(manager_->RetainPod(mounts, "p", "ns", "c"));

  using Files = std::map<std::string, std::string>;
  // Tree is compared by relative path at every depth, so a missing level or an entry copied to the
  // wrong level shows up as a differing key.
  EXPECT_EQ(test::Tree(mounts[0].host_path()),
            (Files{{"tls/cert.pem", "CERT"}, {"tls/ca/root.pem", "ROOT"}, {"token", "T"}}));
  EXPECT_EQ(test::Tree(mounts[1].host_path()),
            (Files{{"f", "F"}, {"sub/g", "G"}, {"sub/deeper/h", "H"}}));
  EXPECT_EQ(Mode(fs::path(mounts[1].host_path()) / "sub"), 0777u);
  // Real subdirectories are followed too; links to directories follow "..data".
  EXPECT_EQ(manager_->WatchedTarget((plain / "sub" / "deeper").string()),
            (fs::path(mounts[1].host_path()) / "sub" / "deeper").string());
  EXPECT_FALSE(manager_->WatchedTarget((secret.dir() / "tls").string()));
}

// One bad entry does not stop the copy of the others. All failures are kept as members of the
// error, but its text lists just the first five.
TEST_F(MountManagerTest, FailedEntriesGatherIntoOneBoundedCombinedError) {
  fs::path src = Volume("cfg", {{"ok", "1"}});
  WriteFile(kubelet_ / "outside", "x");
  for (int i = 1; i <= 10; ++i) {
    // From volumes/cfg, four steps up lead through volumes, u1 and pods to kubelet, so the links
    // reach kubelet/outside. That file is inside kubelet's root but outside this volume: entries
    // are confined to their own source directory. The two-digit names make text order equal to
    // creation order.
    fs::create_symlink("../../../../outside", src / fmt::format("d{:02}", i));
  }
  // Ensure is called directly with a source and a target, so no container folder is chosen and no
  // meta file is written; the test sees the copy step alone.
  auto r = manager_->Ensure(src.string(), (mounts_ / "t").string(), false);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().members().size(), 10u) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("10 errors: unable to create inner file of target dir"));
  // Ten members less the five shown gives "5 more". Hence d05 is the last name in the text and d06
  // must not appear, while members() still reaches d10.
  EXPECT_TRUE(r.error().text().ends_with(", and 5 more")) << r.error().text();
  EXPECT_NE(r.error().text().find("d05"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("d06"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().members()[0].text().find("d01"), std::string::npos);
  EXPECT_NE(r.error().members()[9].text().find("d10"), std::string::npos);
  EXPECT_EQ(Names(mounts_ / "t"), std::set<std::string>{"ok"});  // no temporary files left
}

// kubelet's atomic writer swaps "..data" before it removes the links of dropped keys: a create
// at that moment finds a dangling link, which is left out with a warning, never fatal.
TEST_F(MountManagerTest, ALinkLeftDanglingByAnUpdateIsLeftOutOfTheCopy) {
  fs::path src = Volume("cfg", {{"kept", "1"}});
  // No "..data" exists in this volume, so the link points at nothing. A missing destination is
  // tolerated, in contrast to a link that leads out of the source, which is reported as an error.
  fs::create_symlink("..data/dropped", src / "dropped");
  auto r = manager_->Ensure(src.string(), (mounts_ / "t").string(), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Names(mounts_ / "t"), std::set<std::string>{"kept"});
  EXPECT_TRUE(log_->Has("entries of the source vanished while it was copied, left out"));
}

// The registry relation is one source to many targets, while a target follows one source at a
// time. Here the targets are p_ns_main/_etc_cfg and p_ns_sidecar/_config.
TEST_F(MountManagerTest, OneSourceMapsToEveryTargetCopiedFromIt) {
  fs::path src = Volume("cfg");
  auto first = MakeMount(src.string(), "/etc/cfg");
  auto sidecar = MakeMount(src.string(), "/config");
  ASSERT_TRUE(manager_->RetainMount(first, "p", "ns", "main"));
  ASSERT_TRUE(manager_->RetainMount(sidecar, "p", "ns", "sidecar"));
  EXPECT_EQ(manager_->WatchedTargets(src.string()),
            (std::set<std::string>{first.host_path(), sidecar.host_path()}));

  // The main container created again: its watch is renewed, the sidecar's stays.
  auto again = MakeMount(src.string(), "/etc/cfg");
  ASSERT_TRUE(manager_->RetainMount(again, "p", "ns", "main"));
  EXPECT_EQ(manager_->WatchedTargets(src.string()),
            (std::set<std::string>{first.host_path(), sidecar.host_path()}));

  // The main container moved to another source: only the sidecar follows this one.
  auto moved = MakeMount(Volume("other").string(), "/etc/cfg");
  // The container path is unchanged, so this is the same target as before with a new source. Its
  // old registration has to go, or updates of the former source would still be sent to it.
  ASSERT_TRUE(manager_->RetainMount(moved, "p", "ns", "main"));
  EXPECT_EQ(manager_->WatchedTargets(src.string()), std::set<std::string>{sidecar.host_path()});
}

TEST_F(MountManagerTest, EnsurePodReestablishesFromMetaFilesAfterRestart) {
  fs::path src = Volume("cfg");
  Mounts mounts;
  *mounts.Add() = MakeMount(src.string(), "/etc/cfg");
  *mounts.Add() = MakeMount("/data", "/data");
  // From here on mounts[0] names the copy, not the source, just as a container created earlier
  // would report it. EnsurePod therefore has to learn the source from the meta file.
  ASSERT_TRUE(manager_->RetainPod(mounts, "p", "ns", "c"));
  fs::path target = mounts[0].host_path();

  // A new daemon: the registry starts empty; the source changed while no one watched.
  manager_.reset();
  WriteFile(src / "a", "A2");
  WriteFile(src / "n", "N");
  manager_ = New(false);
  ASSERT_TRUE(manager_->EnsurePod(mounts));
  // The changed "a" and the new "n" were made while no manager existed, so they can only have
  // arrived through the copy made by EnsurePod.
  EXPECT_EQ(Contents(target),
            (std::map<std::string, std::string>{{"a", "A2"}, {"b", "B"}, {"n", "N"}}));
  EXPECT_EQ(manager_->WatchedTarget(src.string()), target.string());
  EXPECT_EQ(ReadFile(fs::path(target).parent_path() / ".._etc_cfg.vozava.source"), src.string());

  // Gone source: success, the copy stays as it was and is not watched.
  manager_.reset();
  // The meta file still names the removed directory. A missing source at start-up is an ordinary
  // case, unlike in RetainMount, where it is an error.
  fs::remove_all(src);
  manager_ = New(false);
  ASSERT_TRUE(manager_->EnsurePod(mounts));
  EXPECT_EQ(Contents(target),
            (std::map<std::string, std::string>{{"a", "A2"}, {"b", "B"}, {"n", "N"}}));
  EXPECT_FALSE(manager_->WatchedTarget(src.string()));
}

TEST_F(MountManagerTest, EnsurePodLogsMountsWithoutSourceMetaAndGoesOn) {
  fs::path src = Volume("cfg");
  Mounts mounts;
  *mounts.Add() = MakeMount(src.string(), "/etc/missing-meta");
  *mounts.Add() = MakeMount(src.string(), "/etc/empty-meta");
  *mounts.Add() = MakeMount(src.string(), "/etc/whole");
  ASSERT_TRUE(manager_->RetainPod(mounts, "p", "ns", "c"));
  // Two ways of losing the source: no meta file at all, and one that exists but is empty. Both
  // must end in the same log line and neither may stop the loop before the third mount.
  fs::remove(mounts_ / "p_ns_c" / ".._etc_missing-meta.vozava.source");
  WriteFile(mounts_ / "p_ns_c" / ".._etc_empty-meta.vozava.source", "");

  manager_.reset();
  // The new file acts as a marker: a copy that contains "n" afterwards was refreshed, one without
  // it was left alone.
  WriteFile(src / "n", "N");
  manager_ = New(false);
  ASSERT_TRUE(manager_->EnsurePod(mounts));
  auto lines = log_->With("retained mount has no source meta, its copy is left as it is");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].fields["target"], mounts[0].host_path());
  EXPECT_EQ(lines[1].fields["target"], mounts[1].host_path());
  // The copies without a source stay as they were; the whole one is copied again and watched.
  EXPECT_EQ(Names(mounts[0].host_path()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(Names(mounts[2].host_path()), (std::set<std::string>{"a", "b", "n"}));
  EXPECT_EQ(manager_->WatchedTargets(src.string()), std::set<std::string>{mounts[2].host_path()});
}

TEST_F(MountManagerTest, DryRunStartUpComparesCopiesAndChangesNothing) {
  fs::path src = Volume("cfg");
  Mounts mounts;
  *mounts.Add() = MakeMount(src.string(), "/etc/cfg");
  ASSERT_TRUE(manager_->RetainPod(mounts, "p", "ns", "c"));
  fs::path target = mounts[0].host_path();
  // One entry is changed, one is added and "b" stays equal, so the report should name exactly the
  // first two, each with its own wording.
  WriteFile(src / "a", "changed");
  WriteFile(src / "n", "N");

  // A dry-run daemon beside the live one: compares, reports, copies and watches nothing.
  auto dry = New(true);
  ASSERT_NE(dry, nullptr);
  ASSERT_TRUE(dry->EnsurePod(mounts));
  auto lines = log_->With("retained copy differs from its source, dry run leaves it as it is");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warning);
  EXPECT_EQ(lines[0].fields["differences"],
            fmt::format("{0}/a differs, {0}/n missing", target.string()));
  // The live manager_ did not refresh the copy either: it is a plain directory copy that changes
  // only when something copies again, so the old content proves that the dry run wrote nothing.
  EXPECT_EQ(Contents(target), (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));
  EXPECT_TRUE(dry->WatchedTargets(src.string()).empty());
}

// Both mounts have the same container path and thus share one target. The second call must
// redirect the watch and rewrite the meta file, or a restart would copy from the former source
// again.
TEST_F(MountManagerTest, RecreatedContainerMovesTheWatchToTheNewSource) {
  fs::path first = Volume("first", {{"x", "1"}});
  fs::path second = Volume("second", {{"y", "2"}});
  auto m1 = MakeMount(first.string(), "/etc/cfg");
  ASSERT_TRUE(manager_->RetainMount(m1, "p", "ns", "c"));
  auto m2 = MakeMount(second.string(), "/etc/cfg");
  ASSERT_TRUE(manager_->RetainMount(m2, "p", "ns", "c"));

  EXPECT_EQ(m1.host_path(), m2.host_path());
  EXPECT_FALSE(manager_->WatchedTarget(first.string()));
  EXPECT_EQ(manager_->WatchedTarget(second.string()), m2.host_path());
  EXPECT_EQ(ReadFile(mounts_ / "p_ns_c" / ".._etc_cfg.vozava.source"), second.string());
  // Entries of the former source are not removed by a re-copy.
  EXPECT_EQ(Contents(m2.host_path()), (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
}

// FNV-1a over the container path, as the layout names colliding targets.
std::string CollisionName(const std::string& sanitized, const std::string& container_path) {
  // The hash runs over the original container path, because the sanitized names are equal exactly
  // when a suffix is needed. Unsigned arithmetic wraps modulo 2^32 as FNV requires, and reading
  // bytes as unsigned char keeps those above 127 from being sign-extended.
  uint32_t h = 2166136261u;
  for (unsigned char c : container_path) h = (h ^ c) * 16777619u;
  // Zero padding to eight digits gives the suffix a fixed length whatever the hash value.
  return fmt::format("{}-{:08x}", sanitized, h);
}

TEST_F(MountManagerTest, ContainerPathsThatSanitizeAlikeGetDistinctStableTargets) {
  fs::path s1 = Volume("s1", {{"one", "1"}});
  fs::path s2 = Volume("s2", {{"two", "2"}});
  fs::path s3 = Volume("s3", {{"three", "3"}});
  // RetainPod rewrites the list it is given, so each round needs a new one; a reused list would
  // already point at the copies and count as retained.
  auto mounts_of = [&] {
    Mounts mounts;
    *mounts.Add() = MakeMount(s1.string(), "/a/b");
    *mounts.Add() = MakeMount(s2.string(), "/a_b");
    *mounts.Add() = MakeMount(s3.string(), "/etc/cfg");
    return mounts;
  };
  fs::path folder = mounts_ / "p_ns_c";
  std::string second = CollisionName("_a_b", "/a_b");
  for (int round = 0; round < 2; ++round) {  // the container created again keeps its names
    Mounts mounts = mounts_of();
    ASSERT_TRUE(manager_->RetainPod(mounts, "p", "ns", "c"));
    // The first mount in the list keeps the plain name and only the later colliding one gets a
    // suffix. The third shows that a name without a collision is unaffected.
    EXPECT_EQ(mounts[0].host_path(), (folder / "_a_b").string());
    EXPECT_EQ(mounts[1].host_path(), (folder / second).string());
    EXPECT_EQ(mounts[2].host_path(), (folder / "_etc_cfg").string());
    EXPECT_EQ(ReadFile(folder / ".._a_b.vozava.source"), s1.string());
    EXPECT_EQ(ReadFile(folder / (".." + second + ".vozava.source")), s2.string());
    EXPECT_EQ(Names(mounts[0].host_path()), std::set<std::string>{"one"});
    EXPECT_EQ(Names(mounts[1].host_path()), std::set<std::string>{"two"});
  }
}

TEST_F(MountManagerTest, SocketSourceWritesMetaButNoTarget) {
  fs::path sock = volumes_ / "sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero that strcpy writes; a long temporary
  // directory stops the test here instead of overrunning sun_path.
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  // bind creates the socket's name in the file system, and that name stays after the descriptor is
  // closed. Only the file type matters to the test, so nobody has to listen.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto m = MakeMount(sock.string(), "/run/app.sock");
  ASSERT_TRUE(manager_->RetainMount(m, "p", "ns", "c"));
  // The host path is rewritten even though nothing is created at the new place, so a successful
  // RetainMount does not imply that the path exists.
  EXPECT_EQ(m.host_path(), (mounts_ / "p_ns_c" / "_run_app.sock").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(m.host_path())));
  EXPECT_EQ(ReadFile(mounts_ / "p_ns_c" / ".._run_app.sock.vozava.source"), sock.string());
}

TEST_F(MountManagerTest, CleanPodRemovesOnlyThatPodsFoldersAndWatches) {
  fs::path src = Volume("cfg");
  for (const char* c : {"c1", "c2"}) {
    auto m = MakeMount(src.string(), std::string("/etc/") + c);
    ASSERT_TRUE(manager_->RetainMount(m, "p", "ns", c));
  }
  auto other = MakeMount(Volume("other").string(), "/etc/o");
  // Pod "p2" shares its first letter with "p", so a clean-up that compared only the bare pod name
  // as a prefix would delete this folder too.
  ASSERT_TRUE(manager_->RetainMount(other, "p2", "ns", "c"));
  ASSERT_TRUE(manager_->WatchedTarget(src.string()));

  ASSERT_TRUE(manager_->CleanPod("p", "ns"));
  EXPECT_EQ(Names(mounts_), std::set<std::string>{"p2_ns_c"});
  // Removing the folders is not enough: the registrations of both containers have to go as well,
  // or a change of the source would lead to targets that no longer exist.
  EXPECT_FALSE(manager_->WatchedTarget(src.string()));
  EXPECT_TRUE(manager_->WatchedTarget((volumes_ / "other").string()));
  EXPECT_FALSE(log_->With("clean dir").empty());

  ASSERT_TRUE(manager_->CleanPod("p", "ns"));  // nothing left: still success
  ASSERT_TRUE(manager_->CleanPod("nobody", "ns"));
}

// A dry run is not entirely without effect: the empty container folder is made before the refusal,
// but no meta file or copy follows and the mount is left as it was.
TEST_F(MountManagerTest, DryRunCreatesTheFolderAndRefusesEveryChange) {
  auto dry = New(true);
  ASSERT_NE(dry, nullptr);
  EXPECT_TRUE(log_->Has("loaded dried MountManager"));
  fs::path src = Volume("cfg");

  // Drops the lines logged at construction, so the count of one warning below belongs to the
  // RetainMount call alone.
  log_->Clear();
  auto m = MakeMount(src.string(), "/etc/cfg");
  auto r = dry->RetainMount(m, "p", "ns", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unable to create mount: not allowed because dry run is enabled");
  EXPECT_TRUE(r.error().cause()->SameAs(DryRunError()));  // returned unwrapped by Ensure
  EXPECT_EQ(m.host_path(), src.string());
  EXPECT_TRUE(fs::is_directory(mounts_ / "p_ns_c"));
  EXPECT_TRUE(Names(mounts_ / "p_ns_c").empty());
  auto warnings = log_->With("not allowed because dry run is enabled");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warning);

  // A pod retained for real is not removed by a dry manager.
  auto real = MakeMount(src.string(), "/etc/cfg");
  ASSERT_TRUE(manager_->RetainMount(real, "p", "ns", "c"));
  auto cleaned = dry->CleanPod("p", "ns");
  ASSERT_FALSE(cleaned);
  // CleanPod returns the dry-run error itself, while RetainMount wraps it once and exposes it
  // through cause().
  EXPECT_TRUE(cleaned.error().SameAs(DryRunError()));
  EXPECT_TRUE(fs::exists(real.host_path()));
}

// The check works on a list and goes on after a finding, so two of three mounts yield two members
// and two log lines in list order. The volumes are never created here: a missing source still
// counts as unretained.
TEST_F(MountManagerTest, CheckContainerMountsRetainedCombinesEveryUnretainedMount) {
  Mounts mounts;
  *mounts.Add() = MakeMount((volumes_ / "a").string(), "/a");
  *mounts.Add() = MakeMount("/data", "/data");
  *mounts.Add() = MakeMount((volumes_ / "b").string(), "/b");
  auto r = manager_->CheckContainerMountsRetained(mounts, "r1");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().members().size(), 2u);
  EXPECT_EQ(r.error().text(),
            fmt::format("2 errors: container r1 with host path {} is not retained, container r1 "
                        "with host path {} is not retained",
                        mounts[0].host_path(), mounts[2].host_path()));
  auto lines = log_->With("path not retained");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].fields["remoteid"], "r1");
  EXPECT_EQ(lines[0].fields["path"], mounts[0].host_path());

  Mounts fine;
  *fine.Add() = MakeMount("/data", "/data");
  EXPECT_TRUE(manager_->CheckContainerMountsRetained(fine, "r2"));
}

// Each part of a name is checked by itself. Joined as text, pod "../x" would give "../x_ns_c", a
// sibling of the mounts directory, and container path "..x.vozava.source" has the shape of the
// meta file of a target named "x". The string with a zero byte needs its explicit length, or it
// would end at "p".
TEST_F(MountManagerTest, NamesFromLabelsNeverLeaveTheMountsDirectory) {
  fs::path src = Volume("cfg");
  struct Case {
    std::string pod, ns, container, container_path;
  } cases[] = {
      {"../x", "ns", "c", "/etc/cfg"},
      {"p", "..", "c", "/etc/cfg"},
      {"p", "ns", "a/b", "/etc/cfg"},
      {".", "ns", "c", "/etc/cfg"},
      {std::string("p\0q", 3), "ns", "c", "/etc/cfg"},
      {"p", "ns", "c", ".."},
      {"p", "ns", "c", "."},
      {"p", "ns", "c", "..x.vozava.source"},
  };
  for (const auto& c : cases) {
    auto m = MakeMount(src.string(), c.container_path);
    auto r = manager_->RetainMount(m, c.pod, c.ns, c.container);
    ASSERT_FALSE(r) << c.pod << " " << c.container << " " << c.container_path;
    EXPECT_NE(r.error().text().find("invalid "), std::string::npos) << r.error().text();
    EXPECT_EQ(m.host_path(), src.string());
  }
  // A folder made through "../x" would show up in this listing, one level above the mounts
  // directory.
  EXPECT_EQ(Names(tmp_.path()), (std::set<std::string>{"kubelet", "mounts"}));
  // Only the container paths got as far as a (legitimate) container folder.
  EXPECT_EQ(Names(mounts_), std::set<std::string>{"p_ns_c"});
  EXPECT_TRUE(Names(mounts_ / "p_ns_c").empty());
  EXPECT_EQ(Names(src), (std::set<std::string>{"a", "b"}));
}

TEST_F(MountManagerTest, CleanPodMatchesNamesLiterally) {
  fs::path src = Volume("cfg");
  // The names are chosen so that treating them as patterns would hit the wrong pod: "*" would
  // match all four and "[p]" would match "p".
  for (const auto& [pod, ns] : std::vector<std::pair<std::string, std::string>>{
           {"p", "ns"}, {"pa", "ns"}, {"*", "ns"}, {"[p]", "ns"}}) {
    auto m = MakeMount(src.string(), "/etc/cfg");
    ASSERT_TRUE(manager_->RetainMount(m, pod, ns, "c"));
  }
  fs::create_directories(tmp_ / "x_ns_c");  // outside the mounts directory

  ASSERT_TRUE(manager_->CleanPod("*", "ns"));
  ASSERT_TRUE(manager_->CleanPod("?", "ns"));
  // As patterns these two would take every pod starting with "p" in any namespace. Read literally
  // they match nothing, and that is still a success.
  ASSERT_TRUE(manager_->CleanPod("p*", "*"));
  EXPECT_EQ(Names(mounts_), (std::set<std::string>{"p_ns_c", "pa_ns_c", "[p]_ns_c"}));

  for (const auto& [pod, ns] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "ns"}, {"p", "../ns"}, {"..", "ns"}}) {
    // Names with a path in them are refused with an error, in contrast to unknown names. Joined as
    // text, the first would reach the x_ns_c folder made above.
    auto r = manager_->CleanPod(pod, ns);
    ASSERT_FALSE(r) << pod;
    EXPECT_NE(r.error().text().find("invalid pod"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(fs::exists(tmp_ / "x_ns_c"));
  ASSERT_TRUE(manager_->CleanPod("[p]", "ns"));
  EXPECT_EQ(Names(mounts_), (std::set<std::string>{"p_ns_c", "pa_ns_c"}));
}

TEST_F(MountManagerTest, LinksLeadingOutOfTheSourceAreNotCopied) {
  fs::path src = Volume("cfg", {{"ok", "fine"}});
  WriteFile(kubelet_ / "secret", "host secret");
  fs::create_symlink("/etc/hostname", src / "hostname");
  // Four steps up from the volume end at kubelet/secret, still inside kubelet's root, so this
  // entry is refused because it leaves the volume. The absolute link above covers the other way
  // out.
  fs::create_symlink("../../../../secret", src / "up");
  fs::create_directory(src / "..data");
  WriteFile(src / "..data" / "in", "inside");
  // This link also starts with two dots but stays inside the volume. It must be copied, since
  // kubelet's own entries have this form.
  fs::create_symlink("..data/in", src / "in");

  fs::path target = mounts_ / "p_ns_c" / "_etc_cfg";
  fs::create_directories(target.parent_path());
  auto r = manager_->Ensure(src.string(), target.string(), false);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().members().size(), 2u) << r.error().text();
  for (const auto& e : r.error().members()) {
    EXPECT_TRUE(
        e.text().starts_with("unable to create inner file of target dir: unable to "
                             "open source file: "))
        << e.text();
    // The errno separates a link that leads out from one whose destination is missing, and it must
    // survive the wrapping and the gathering into one error.
    EXPECT_TRUE(e.HasErrno(EXDEV)) << e.text();
  }
  EXPECT_EQ(Contents(target),
            (std::map<std::string, std::string>{{"in", "inside"}, {"ok", "fine"}}));
}

TEST_F(MountManagerTest, LinksPlantedInTheCopyAreReplacedNotWrittenThrough) {
  // A container with a writable mount of its copy plants links at an entry's name and at the
  // entry's temporary name, both pointing at a host file.
  fs::path src = Volume("cfg", {{"a", "A"}});
  auto m = MakeMount(src.string(), "/etc/cfg");
  ASSERT_TRUE(manager_->RetainMount(m, "p", "ns", "c"));
  fs::path target = m.host_path();
  WriteFile(tmp_ / "host-file", "host");
  // The regular entry has to go first, because a symlink cannot be created over an existing name.
  fs::remove(target / "a");
  fs::create_symlink(tmp_ / "host-file", target / "a");
  fs::create_symlink(tmp_ / "host-file", target / "..a.vozava.temp");

  ASSERT_TRUE(manager_->Ensure(src.string(), target.string(), false));
  EXPECT_EQ(ReadFile(tmp_ / "host-file"), "host");
  // "a" is a proper copy again and the link planted at the temporary name is no longer listed.
  EXPECT_EQ(Contents(target), (std::map<std::string, std::string>{{"a", "A"}}));
}

TEST_F(MountManagerTest, ConstructionFailuresAreWrapped) {
  // A regular file where a parent directory is needed makes mkdir fail with ENOTDIR, which does
  // not depend on permissions and so also works when the tests run as root.
  WriteFile(tmp_ / "file", "");
  auto m =
      MountManager::NewMountManager(kubelet_.string(), (tmp_ / "file" / "mounts").string(), false);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().text().starts_with("could not prepare mount path: mkdir "))
      << m.error().text();
  EXPECT_TRUE(m.error().HasErrno(ENOTDIR));

  // An existing mounts directory is made private; the mask stays cleared.
  fs::create_directory(tmp_ / "existing");
  ::chmod((tmp_ / "existing").c_str(), 0750);
  ASSERT_TRUE(
      MountManager::NewMountManager(kubelet_.string(), (tmp_ / "existing").string(), false));
  EXPECT_EQ(Mode(tmp_ / "existing"), 0700u);
  // umask can only be read by setting it. Passing 0 returns the previous mask and, with the
  // expected value of 0, leaves the process as it was.
  mode_t mask = ::umask(0);
  EXPECT_EQ(mask, 0u);
}

TEST_F(MountManagerTest, SourceThatIsAMountedFileSystemIsPassedThrough) {
  // A PVC or CSI volume below kubelet's root: the container must write to it, not to a copy.
  fs::path pvc = volumes_ / "kubernetes.io~csi" / "data" / "mount";
  fs::create_directories(pvc);
  // Mounting needs privileges that a normal test run may lack, so a failure skips the test and
  // does not fail it.
  if (::mount("tmpfs", pvc.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount: " << std::strerror(errno);
  }
  // The destructor also runs when an ASSERT returns early, so the mount is gone before the
  // temporary tree is torn down. MNT_DETACH detaches it even if something still has a file open
  // there.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{pvc};
  WriteFile(pvc / "db", "rows");

  Mounts mounts;
  *mounts.Add() = MakeMount(pvc.string(), "/var/lib/db");
  *mounts.Add() = MakeMount(Volume("cfg").string(), "/etc/cfg");
  // Both kinds of source go through one call: the mounted one keeps its host path and gets no
  // target, the plain volume after it is copied as usual.
  ASSERT_TRUE(manager_->RetainPod(mounts, "p", "ns", "c"));
  EXPECT_EQ(mounts[0].host_path(), pvc.string());
  EXPECT_EQ(mounts[1].host_path(), (mounts_ / "p_ns_c" / "_etc_cfg").string());
  EXPECT_FALSE(fs::exists(mounts_ / "p_ns_c" / "_var_lib_db"));
  auto passed = log_->With("source is a mounted filesystem, passed through without a copy");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].level, log::Level::Info);
  EXPECT_EQ(passed[0].fields["source"], pvc.string());
  // Start-up does not count it as a mount left unretained.
  EXPECT_TRUE(manager_->CheckContainerMountsRetained(mounts, "remote"));
}

}  // namespace
}  // namespace vozava::persistence
