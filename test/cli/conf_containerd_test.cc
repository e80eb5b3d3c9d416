// disable-update in front of a real containerd, which ignores the update annotation: left
// unset, the daemon switches it on by itself. A configuration file made by the programs' own
// generators, or by `config show`, leaves it unset; only a value the user wrote decides.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/support/containerd_fixture.h"

namespace vozava::testing {
namespace {

constexpr const char* kAutomatic =
    "effective runtime ignores updates, existing pods and containers are re-used unchanged as "
    "with disable-update; set disable-update to choose";

class ConfContainerdTest : public ContainerdTest {};

TEST_F(ConfContainerdTest, GeneratedFilesKeepTheAutomaticDisableUpdate) {
  TempDir dir("vozava-conf-containerd");
  struct Case {
    std::string file;                  // in dir
    std::vector<std::string> command;  // of vozava, printing the file; empty: `written`
    std::string written;
    bool automatic;  // the daemon chooses disable-update itself
  };
  const std::vector<Case> cases = {
      {"generated.yaml", {"generate", "config", "yaml"}, "", true},
      {"generated.toml", {"generate", "config", "toml"}, "", true},
      {"generated.env", {"generate", "config", "env"}, "", true},
      {"shown.yaml", {"config", "show", "yaml"}, "", true},
      {"shown.json", {"config", "show", "json"}, "", true},
      {"mine.yaml", {}, "disable-update: false\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::filesystem::path file = dir / c.file;
    std::string text = c.written;
    if (!c.command.empty()) {
      RunResult gen = RunToEnd(VozavaBinary(), {.args = c.command});
      ASSERT_TRUE(gen.status.Is(0)) << gen.status << gen.err;
      text = gen.out;
    }
    std::ofstream(file) << text;

    auto daemon = Daemon::Start(
        {.remote_runtime = containerd().endpoint(), .extra_args = {"--config", file.string()}});
    ASSERT_TRUE(daemon) << daemon.error().text();
    EXPECT_EQ((*daemon)->LinesWithMsg(kAutomatic).size(), c.automatic ? 1u : 0u)
        << (*daemon)->Log();
    EXPECT_TRUE((*daemon)->LinesWithMsg("unknown key in config file, ignored").empty());
    EXPECT_TRUE((*daemon)->Stop());
  }
}

}  // namespace
}  // namespace vozava::testing
