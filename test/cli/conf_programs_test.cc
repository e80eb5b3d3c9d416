// vozava and shimctl as real processes: `config show` prints and leaves its file in TMPDIR,
// refuses an unknown extension with a fatal line, and the generated templates are
// configuration files the daemon reads back to the same settings.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/process.h"

namespace vozava::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(ConfigPrograms, ShowGenerateAndReadBack) {
  TempDir dir("vozava-conf-programs");
  const std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", dir.str()},
                                                                {"HOME", dir.str()}};

  RunResult shown = RunToEnd(VOZAVA_BINARY, {.args = {"config", "show", "json"}, .env = env});
  ASSERT_TRUE(shown.status.Is(0)) << shown.status << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\n  \"log\": {\n    \"file\": {\n      \"path\": \"\"\n    },\n"
                                   "    \"format\": \"pretty\",\n    \"level\": \"warning\",\n"
                                   "    \"target\": \"stderr\"\n  },\n"));
  EXPECT_EQ(ReadFile(dir / "vozava-config.json"), shown.out);
  nlohmann::json defaults = nlohmann::json::parse(shown.out);
  defaults.erase("config");

  RunResult bad = RunToEnd(VOZAVA_BINARY, {.args = {"config", "show", "conf"}, .env = env});
  EXPECT_TRUE(bad.status.Is(1)) << bad.status;
  EXPECT_THAT(bad.err, HasSubstr("level=fatal msg=\"Unsupported Config Type \\\"conf\\\"\""));
  EXPECT_EQ(bad.out, "");

  // The YAML and TOML templates, used as the daemon's configuration file, give the same
  // settings as the defaults they were generated from.
  for (const std::string format : {"yaml", "toml"}) {
    SCOPED_TRACE(format);
    RunResult gen = RunToEnd(VOZAVA_BINARY, {.args = {"generate", "config", format}, .env = env});
    ASSERT_TRUE(gen.status.Is(0)) << gen.status << gen.err;
    EXPECT_THAT(gen.out, StartsWith("# vozava configuration file\n\n# "));
    const std::filesystem::path file = dir / ("generated." + format);
    std::ofstream(file) << gen.out;

    RunResult again = RunToEnd(
        VOZAVA_BINARY, {.args = {"config", "show", "json", "--config", file.string()}, .env = env});
    ASSERT_TRUE(again.status.Is(0)) << again.status << again.err;
    nlohmann::json settings = nlohmann::json::parse(again.out);
    EXPECT_EQ(settings["config"], file.string());
    settings.erase("config");
    EXPECT_EQ(settings, defaults);
  }

  // The client's environment file with only the config key.
  std::ofstream(dir / "shimctl.yaml") << "output: json\n";
  auto client_env = env;
  client_env.emplace_back("CONFIG", (dir / "shimctl.yaml").string());
  RunResult only = RunToEnd(SHIMCTL_BINARY,
                            {.args = {"gen", "conf", "env", "--only-config"}, .env = client_env});
  ASSERT_TRUE(only.status.Is(0)) << only.status << only.err;
  EXPECT_THAT(only.out, StartsWith("# shimctl configuration file\n\n# "));
  EXPECT_THAT(only.out, HasSubstr("\n\n# Load configuration from this file."));
  EXPECT_THAT(only.out, EndsWith("\nCONFIG=" + (dir / "shimctl.yaml").string() + "\n"));
}

}  // namespace
}  // namespace vozava::testing
