// Tests of the subprocess and temp dir helpers, with real children and real mounts.
#include "test/support/process.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary, so the file is flushed and closed before the function returns and the
// caller can change modes or read it at once.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// True when `pid` no longer runs (gone, or a zombie waiting for its new parent).
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and just checks that the pid can be signalled; a failure of any kind
  // counts as gone.
  if (kill(pid, 0) != 0) return true;
  const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
  // ends it. In "12 (sh) Z 1" that is index 6, and the state letter is at index 8.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Polls for about two seconds (400 times 5 ms), for processes whose end the test cannot wait for
// because they are not its own children.
bool EventuallyGone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(TempDirTest, MadeUnderTmpdirAndRemovedWithReadOnlyContents) {
  fs::path path;
  {
    TempDir dir("vozava-tempdir-test");
    path = dir.path();
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts like an unset one: both mean /tmp.
    EXPECT_EQ(path.parent_path(), fs::path(tmp != nullptr && *tmp ? tmp : "/tmp"));
    EXPECT_TRUE(path.filename().string().starts_with("vozava-tempdir-test."));
    fs::create_directories(dir / "a" / "b");
    WriteFile(dir / "a" / "b" / "f", "x");
    fs::create_symlink("/nonexistent", dir / "a" / "dangling");
    // The inner directory goes first: once "a" has mode 0, an ordinary user can no longer reach
    // "b". Removal has to cope with a directory it may not write to and one it may not even enter.
    chmod((dir / "a" / "b").c_str(), 0500);
    chmod((dir / "a").c_str(), 0);
  }
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(TempDirTest, RemovalNeverReachesOutsideThroughLinksOrMounts) {
  TempDir outside("vozava-outside");
  WriteFile(outside / "keep", "precious");
  fs::path path;
  bool mounted = false;
  {
    TempDir dir;
    path = dir.path();
    fs::create_directory_symlink(outside.path(), dir / "link");
    fs::create_directory(dir / "bind");
    // A bind mount needs privileges that the test may not have. A refusal is accepted, and the
    // link case is still checked.
    mounted = mount(outside.str().c_str(), (dir / "bind").c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted) {
      ASSERT_EQ(MountsBelow(dir.path()).size(), 1u);
    }
  }
  EXPECT_FALSE(fs::exists(path));
  // A removal that went through the link or the bind mount would have deleted this file.
  EXPECT_EQ(ReadFile(outside / "keep"), "precious");
  if (mounted) {
    EXPECT_TRUE(MountsBelow(path).empty());
  } else {
    GTEST_LOG_(INFO) << "bind mount not permitted here; checked the link case only";
  }
}

TEST(TempDirTest, MoveTransfersOwnership) {
  TempDir a;
  const fs::path path = a.path();
  TempDir b = std::move(a);
  EXPECT_TRUE(a.path().empty());  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_TRUE(fs::is_directory(path));
  ASSERT_TRUE(b.Remove().has_value());
  EXPECT_FALSE(fs::exists(path));
  // A second Remove, with nothing left to delete, must succeed too.
  EXPECT_TRUE(b.Remove().has_value());
}

TEST(ProcessTest, CapturesStreamsExitStatusAndEnvironment) {
  // Set in the parent so that unset_env has something to take away from the inherited environment.
  setenv("DROPPED", "1", 1);
  auto r = RunProgram("/bin/sh",
                      {.args = {"-c",
                                "echo out-$FOO; echo err-$FOO >&2; echo \"$TMPDIR $HOME\"; pwd; "
                                "test -z \"$DROPPED\" || echo dropped-leaked; exit 7"},
                       .env = {{"FOO", "bar"}},
                       .unset_env = {"DROPPED"}},
                      10s);
  // A non-zero exit is still a value; the error side is for a program that could not be run to its
  // end.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->status.Is(7)) << r->status;
  EXPECT_EQ(r->err, "err-bar\n");
  std::istringstream out(r->out);
  std::string line1, line2, line3;
  std::getline(out, line1);
  std::getline(out, line2);
  std::getline(out, line3);
  EXPECT_EQ(line1, "out-bar");
  // TMPDIR and HOME are private, inside the child's own dir, which is also its cwd.
  std::istringstream dirs(line2);
  std::string tmpdir, home;
  dirs >> tmpdir >> home;
  EXPECT_EQ(fs::path(tmpdir).parent_path(), fs::path(line3));
  EXPECT_EQ(fs::path(home).parent_path(), fs::path(line3));
  // RunProgram has returned just the results, so the Process it used is already destroyed.
  EXPECT_FALSE(fs::exists(line3)) << "the child's dir must go with the Process";
}

TEST(ProcessTest, ExplicitEnvironmentWinsOverPrivateDefaults) {
  // The bare name "sh" also exercises the PATH lookup.
  auto r = RunProgram("sh", {.args = {"-c", "echo $TMPDIR"}, .env = {{"TMPDIR", "/custom"}}}, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "/custom\n");
}

TEST(ProcessTest, WaitForLogSeesOutputWrittenWhileRunning) {
  auto p =
      Process::Start("/bin/sh", {.args = {"-c", "sleep 0.2; echo 'started it' >&2; sleep 60"}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // The child sleeps 0.2 s before it writes, so this short wait must time out. The next one must
  // see the text while the child is still in its long sleep.
  EXPECT_FALSE(p->WaitForLog("started it", 10ms));
  EXPECT_TRUE(p->WaitForLog("started it", 10s));
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto status = p->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(p->Running());
  EXPECT_FALSE(p->Signal(SIGTERM)) << "a reaped child must not be signalled";
  // Once the child is reaped, Wait must give the same status again without waiting.
  EXPECT_EQ(p->Wait(0ms), status);
}

TEST(ProcessTest, WaitForLogStopsEarlyWhenTheChildEnds) {
  auto p = Process::Start("/bin/sh", {.args = {"-c", "echo other >&2; exit 3"}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->WaitForLog("never written", 30s));
  // The bound lies well below the 30 s timeout, so passing it shows that the child's exit ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(p->Wait(0ms), (ExitStatus{.code = 3}));
  EXPECT_EQ(p->Stderr(), "other\n");
}

TEST(ProcessTest, WaitTimesOutOnARunningChild) {
  auto p = Process::Start("/bin/sleep", {.args = {"60"}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_FALSE(p->Wait(50ms).has_value());
  EXPECT_EQ(p->Kill().signal, SIGKILL);
}

TEST(ProcessTest, DestructionKillsTheWholeProcessGroup) {
  pid_t child = 0;
  pid_t grandchild = 0;
  {
    // The shell prints the pid of its background sleep and then stays alive in wait, which gives a
    // child and a grandchild in one group.
    auto p = Process::Start("/bin/sh", {.args = {"-c", "sleep 60 & echo $!; wait"}});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    // Waiting for the newline makes sure that the whole pid has arrived before it is parsed.
    ASSERT_TRUE(p->WaitForStdout("\n", 10s));
    child = p->pid();
    grandchild = std::stoi(p->Stdout());
    EXPECT_EQ(getpgid(grandchild), child) << "the child leads its own process group";
    // A group shared with the test would make a group kill hit the test itself.
    EXPECT_NE(getpgid(child), getpgid(0));
  }
  // The child must have ended by the time the destructor returns. The grandchild merely gets a
  // signal, which may take effect a little later, so it is polled.
  EXPECT_TRUE(Gone(child));
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(ProcessTest, LeftoversOfAnEndedChildAreKilled) {
  // Without wait the shell exits at once and leaves its sleep running.
  auto p = Process::Start("/bin/sh", {.args = {"-c", "sleep 60 & echo $!"}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  auto status = p->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Is(0));
  EXPECT_TRUE(EventuallyGone(std::stoi(p->Stdout())));
}

TEST(ProcessTest, StartFailsWithTheExecError) {
  TempDir dir;
  // A file made through a stream has no execute bits, which gives EACCES even for root.
  WriteFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    fs::path program;
    int err;
  };
  for (const auto& c : {Case{dir / "missing", ENOENT}, Case{dir / "not-executable", EACCES}}) {
    auto p = Process::Start(c.program);
    ASSERT_FALSE(p.has_value()) << c.program;
    EXPECT_TRUE(p.error().HasErrno(c.err)) << p.error().text();
  }
  // A name without a slash is searched in PATH, so this failure carries a text of its own instead
  // of an exec errno.
  auto bare = Process::Start("no-such-program-vozava");
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().text().find("not found in PATH"), std::string::npos);
}

TEST(ProcessTest, RunKillsAChildThatOverrunsItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProgram("/bin/sleep", {.args = {"60"}}, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("still running"), std::string::npos);
  // Far below the child's 60 s, so the child cannot have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ProcessTest, MovedProcessKeepsOwnership) {
  auto p = Process::Start("/bin/sleep", {.args = {"60"}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  const pid_t pid = p->pid();
  {
    // The Process is moved out of the result: p still has a value, but that value owns no child
    // and reports pid -1.
    Process moved = std::move(*p);
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_TRUE(moved.Running());
    EXPECT_EQ(p->pid(), -1);
  }
  EXPECT_TRUE(Gone(pid));
}

}  // namespace
}  // namespace vozava::testing
