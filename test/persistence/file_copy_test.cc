// Tests of the streaming copy and its fallbacks, the confined open of source entries, and the
// path text helpers.
#include "persistence/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <fstream>

#include <gtest/gtest.h>

#include "test/persistence/mount_test_util.h"
#include "test/support/process.h"

namespace vozava::persistence {
namespace {

namespace fs = std::filesystem;
using test::Mode;
using test::ReadFile;
using test::WriteFile;

// The fixed seed yields the same bytes on each run, so a failure can be repeated. Varied content
// also reveals blocks that were swapped or copied twice, which a constant fill would hide.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Source links may be followed only as long as they stay inside the directory that holds the
// source.
const CopyOptions kConfined{.confine_to_parent = true};

class FileCopyTest : public ::testing::Test {
 protected:
  // With no umask, the modes found on disk are exactly those the code asked for. Under the common
  // 022, a file created with 0777 would show up as 0755.
  void SetUp() override { ::umask(0); }
  testing::TempDir tmp_{"vozava-copy"};
};

TEST_F(FileCopyTest, CopiesWholeContentAndTruncatesAnExistingDestination) {
  // The extra 17 bytes make the last chunk a partial one.
  std::string big = RandomBytes(size_t{3} * 1024 * 1024 + 17);
  WriteFile(tmp_ / "src", big);
  // The old content is longer than the source, so without truncation almost 5 MiB of 'x' would
  // remain behind the copied bytes.
  WriteFile(tmp_ / "dst", std::string(size_t{8} * 1024 * 1024, 'x'));
  ::chmod((tmp_ / "dst").c_str(), 0600);
  ASSERT_TRUE(CopyFile((tmp_ / "src").string(), (tmp_ / "dst").string()));
  // Compared as a bool so that a mismatch does not print megabytes of binary data.
  EXPECT_EQ(ReadFile(tmp_ / "dst") == big, true);
  EXPECT_EQ(Mode(tmp_ / "dst"), 0600u);  // an existing file keeps its mode

  WriteFile(tmp_ / "empty", "");
  ASSERT_TRUE(CopyFile((tmp_ / "empty").string(), (tmp_ / "new").string()));
  EXPECT_EQ(ReadFile(tmp_ / "new"), "");
  EXPECT_EQ(Mode(tmp_ / "new"), 0777u);
}

TEST_F(FileCopyTest, StreamCopyFallsBackForPipesAndSpecialFiles) {
  // A pipe: neither copy_file_range nor sendfile read from it.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // 200 KiB is more than a Linux pipe buffers by default (64 KiB), so the data has to be written
  // from a second thread while StreamCopy reads. A write in this thread would block for good.
  std::string payload = RandomBytes(size_t{200} * 1024);
  std::thread writer([&] {
    for (size_t off = 0; off < payload.size();) {
      // A write may take just part of the data, so the loop goes on from the offset reached.
      // Closing the write end afterwards is what gives the reader its end of file.
      ssize_t n = ::write(p[1], payload.data() + off, payload.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  int out = ::open((tmp_ / "from-pipe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  auto n = StreamCopy(p[0], out);
  // Joined before the read end is closed, because writing to a pipe without a reader raises
  // SIGPIPE.
  writer.join();
  ::close(p[0]);
  ::close(out);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, static_cast<off_t>(payload.size()));
  EXPECT_TRUE(ReadFile(tmp_ / "from-pipe") == payload);

  // procfs reports a size of 0 and copy_file_range copies nothing from it.
  ASSERT_TRUE(CopyFile("/proc/self/status", (tmp_ / "status").string()));
  EXPECT_NE(ReadFile(tmp_ / "status").find("Name:"), std::string::npos);
}

TEST_F(FileCopyTest, RefusesDirectoriesAndPipesWithoutCreatingTheDestination) {
  fs::create_directory(tmp_ / "dir");
  auto r = CopyFile((tmp_ / "dir").string(), (tmp_ / "d-out").string());
  ASSERT_FALSE(r);
  // With start position 0, rfind can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(r.error().text().rfind("unable to copy content to target file: read ", 0), 0u)
      << r.error().text();
  EXPECT_TRUE(r.error().HasErrno(EISDIR));
  // Linux lets a directory be opened for reading and fails only at the read. The destination must
  // therefore not be created before the source has proved readable.
  EXPECT_FALSE(fs::exists(tmp_ / "d-out"));

  // A plain read-only open of a FIFO waits until a writer appears, and there is none here. That
  // the call returns at all is part of the check.
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  auto f =
      CopyFile((tmp_ / "fifo").string(), (tmp_ / "f-out").string(), kConfined);  // never blocks
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text().find("not a regular file"), std::string::npos) << f.error().text();
  EXPECT_FALSE(fs::exists(tmp_ / "f-out"));

  auto missing = CopyFile((tmp_ / "missing").string(), (tmp_ / "m-out").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("unable to open source file: open ", 0), 0u);
  EXPECT_TRUE(IsNotExist(missing.error()));

  WriteFile(tmp_ / "ok", "1");
  auto no_dir = CopyFile((tmp_ / "ok").string(), (tmp_ / "nodir" / "x").string());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text().rfind("unable to open target file: open ", 0), 0u);
}

TEST_F(FileCopyTest, ConfinedOpenFollowsOnlyLinksThatStayInTheDirectory) {
  fs::path vol = tmp_ / "vol";
  // Rebuilds the layout kubelet gives its volumes: key points to ..data/key, and ..data points to
  // the timestamped directory. These names begin with two dots but are ordinary entries, so a
  // check that refused the prefix ".." would break each such volume.
  fs::create_directories(vol / "..2026_12_15_10_00_00.123456789");
  WriteFile(vol / "..2026_12_15_10_00_00.123456789" / "key", "inside");
  fs::create_directory_symlink("..2026_12_15_10_00_00.123456789", vol / "..data");
  fs::create_symlink("..data/key", vol / "key");
  WriteFile(tmp_ / "outside", "host");
  fs::create_symlink("../outside", vol / "up");
  fs::create_symlink((tmp_ / "outside").string(), vol / "abs");
  fs::create_symlink("/etc/hostname", vol / "hostname");
  // This link stays inside the volume but its target does not exist. It must fail as "not found",
  // distinct from the EXDEV of the links that lead out.
  fs::create_symlink("..data/missing", vol / "dangling");

  ASSERT_TRUE(CopyFile((vol / "key").string(), (tmp_ / "key-out").string(), kConfined));
  EXPECT_EQ(ReadFile(tmp_ / "key-out"), "inside");

  for (const char* name : {"up", "abs", "hostname"}) {
    auto r =
        CopyFile((vol / name).string(), (tmp_ / (std::string(name) + "-out")).string(), kConfined);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().HasErrno(EXDEV)) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("unable to open source file: ", 0), 0u);
    EXPECT_FALSE(fs::exists(tmp_ / (std::string(name) + "-out")));
  }
  auto dangling = CopyFile((vol / "dangling").string(), (tmp_ / "dg").string(), kConfined);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsNotExist(dangling.error())) << dangling.error().text();

  // Without confinement links are followed (a file source named by kubelet).
  ASSERT_TRUE(CopyFile((vol / "up").string(), (tmp_ / "free").string()));
  EXPECT_EQ(ReadFile(tmp_ / "free"), "host");
}

TEST_F(FileCopyTest, FreshDestinationNeverWritesThroughALink) {
  WriteFile(tmp_ / "src", "new");
  WriteFile(tmp_ / "victim", "keep");
  fs::create_symlink(tmp_ / "victim", tmp_ / "planted");
  // The link must make the copy fail. Following it would overwrite the victim's "keep" with "new".
  auto r =
      CopyFile((tmp_ / "src").string(), (tmp_ / "planted").string(), {.fresh_destination = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("unable to open target file: ", 0), 0u);
  EXPECT_EQ(ReadFile(tmp_ / "victim"), "keep");

  ASSERT_TRUE(
      CopyFile((tmp_ / "src").string(), (tmp_ / "fresh").string(), {.fresh_destination = true}));
  EXPECT_EQ(ReadFile(tmp_ / "fresh"), "new");
}

// The dir column is cleaned before it is compared. As in Go, a trailing slash counts: "/a/b/" has
// the directory "/a/b", not "/a", while its base is still "b".
TEST(PathText, MatchesGoFilepath) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"/a/b/", "/a/b", "/a/b", "b"},
      {"/a//b/./c/..", "/a/b", "/a/b/c", ".."},
      {"../x/../../y", "../../y", "../x/../..", "y"},
      {"/../a", "/a", "/..", "a"},
      {"/mounts/p_ns_c/_etc_app", "/mounts/p_ns_c/_etc_app", "/mounts/p_ns_c", "_etc_app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirPath(c.in), CleanPath(c.dir)) << c.in;
    EXPECT_EQ(BasePath(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("/m/", "x_y_*"), "/m/x_y_*");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("/m", ""), "/m");
  // Joining cleans the result, so "/m/../x" becomes "/x". JoinPath therefore does not keep a path
  // below its first part.
  EXPECT_EQ(JoinPath("/m", "../x"), "/x");
}

TEST_F(FileCopyTest, MkdirAllGivesParentsAndLeafTheirModes) {
  fs::path leaf = tmp_ / "a" / "b" / "c";
  // The first mode is for the leaf, the second for parents that have to be created.
  ASSERT_TRUE(MkdirAll(leaf.string(), 0700, 0755));
  EXPECT_EQ(Mode(tmp_ / "a"), 0755u);
  EXPECT_EQ(Mode(tmp_ / "a" / "b"), 0755u);
  EXPECT_EQ(Mode(leaf), 0700u);
  ASSERT_TRUE(MkdirAll(leaf.string(), 0777, 0777));  // existing: success, mode unchanged
  EXPECT_EQ(Mode(leaf), 0700u);

  WriteFile(tmp_ / "file", "");
  auto r = MkdirAll((tmp_ / "file").string(), 0777, 0777);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(ENOTDIR));
}

TEST_F(FileCopyTest, SparseFileKeepsItsHoles) {
  // 64 MiB with data only in its first and last 4 KiB.
  constexpr off_t kSize = off_t{64} << 20;
  const std::string head = RandomBytes(4096), tail = head.substr(0, 1000);
  {
    std::ofstream out(tmp_ / "sparse", std::ios::binary);
    out << head;
    // Seeking past the end before writing leaves a hole between head and tail. The last 1000 bytes
    // then end exactly at 64 MiB.
    out.seekp(kSize - static_cast<off_t>(tail.size()));
    out << tail;
  }
  struct stat src {};
  ASSERT_EQ(::stat((tmp_ / "sparse").c_str(), &src), 0);
  // st_blocks counts units of 512 bytes. If the source already occupies its full size, there are
  // no holes to keep and the test would prove nothing.
  if (src.st_blocks * 512 >= kSize) GTEST_SKIP() << "the file system keeps no holes";

  ASSERT_TRUE(CopyFile((tmp_ / "sparse").string(), (tmp_ / "copy").string()));
  struct stat dst {};
  ASSERT_EQ(::stat((tmp_ / "copy").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_size, kSize);
  // Allows up to 4 MiB for allocation granularity, while a copy that wrote out the zeros would
  // take the full 64 MiB.
  EXPECT_LT(dst.st_blocks * 512, kSize / 16);
  EXPECT_EQ(ReadFile(tmp_ / "copy"), ReadFile(tmp_ / "sparse"));
}

}  // namespace
}  // namespace vozava::persistence
