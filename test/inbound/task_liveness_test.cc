// Telling a container process that ended from one that runs, with real processes.
#include "inbound/task_liveness.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vozava::inbound {
namespace {

TEST(TaskLivenessTest, ReadsThePidOfAVerboseStatus) {
  struct Case {
    const char* info;
    int64_t pid;
  };
  for (const Case& c : std::initializer_list<Case>{{R"({"pid": 4242, "sandboxID": "s"})", 4242},
                                                   {R"({"pid": "4242"})", 0},
                                                   {R"({"sandboxID": "s"})", 0},
                                                   {"not json", 0},
                                                   {"[4242]", 0}}) {
    SCOPED_TRACE(c.info);
    google::protobuf::Map<std::string, std::string> info;
    info["info"] = c.info;
    EXPECT_EQ(VerboseStatusPid(info), c.pid);
  }
  EXPECT_EQ(VerboseStatusPid({}), 0);
}

TEST(TaskLivenessTest, AZombieOrAGoneProcessHasEndedARunningOneNot) {
  EXPECT_FALSE(ProcessEnded(::getpid()));
  EXPECT_FALSE(ProcessEnded(0));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Exited and not yet waited for: a zombie, as a killed container is until it is reaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(ProcessEnded(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  // Reaped: gone. Only on the host's PID namespace is a process vozava cannot see known gone.
  struct stat ns {};
  const bool host = ::stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == 0xEFFFFFFCU;
  EXPECT_EQ(ProcessEnded(child), host);
}

}  // namespace
}  // namespace vozava::inbound
