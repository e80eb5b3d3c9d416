// vozava and shimctl as real processes: `config show` prints and leaves its file in TMPDIR,
// refuses an unknown extension with a fatal line, and the generated templates are
// configuration files the daemon reads back to the same settings. Values the options cannot
// take, and files made to harm the daemon, end it with status 1 and a fatal line naming them.
#include <sys/stat.h>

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
  // Nothing is set: every setting is null, which reads back as unset.
  EXPECT_THAT(shown.out, HasSubstr("\n  \"log\": {\n    \"file\": {\n      \"path\": null\n    },\n"
                                   "    \"format\": null,\n    \"level\": null,\n"
                                   "    \"target\": null\n  },\n"));
  EXPECT_THAT(shown.out, HasSubstr("\n  \"disable\": {\n    \"update\": null\n  },\n"));
  EXPECT_EQ(ReadFile(dir / "vozava-config.json"), shown.out);
  nlohmann::json defaults = nlohmann::json::parse(shown.out);
  defaults.erase("config");

  RunResult bad = RunToEnd(VOZAVA_BINARY, {.args = {"config", "show", "conf"}, .env = env});
  EXPECT_TRUE(bad.status.Is(1)) << bad.status;
  EXPECT_THAT(bad.err, HasSubstr("level=fatal msg=\"Unsupported Config Type \\\"conf\\\"\""));
  EXPECT_EQ(bad.out, "");

  // The YAML and TOML templates, used as the daemon's configuration file, give the same
  // settings as the defaults they were generated from: none is set, disable-update neither,
  // so the daemon still chooses it for the runtime in front of it.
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

// Every kind of setting with a value it cannot take, from each source, ends the program with
// status 1 and a fatal line naming key, value and source.
TEST(ConfigPrograms, BadValuesEndTheProgram) {
  TempDir dir("vozava-conf-programs");
  const std::string file = (dir / "vozava.yaml").string();
  struct Case {
    std::string kind;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string yaml;                 // the configuration file, when not empty
    std::vector<std::string> expect;  // parts of the fatal line
  };
  const std::vector<Case> cases = {
      {"bool, file",
       {},
       {},
       "disable-update: maybe\n",
       {R"(invalid value \"maybe\" for disable-update in config file )" + file,
        "want true or false"}},
      {"bool, environment",
       {},
       {{"DISABLE_UPDATE", "maybe"}},
       "",
       {R"(invalid value \"maybe\" for disable-update in environment variable DISABLE_UPDATE)"}},
      {"bool, flag",
       {"--disable-update=maybe"},
       {},
       "",
       {R"(invalid argument \"maybe\" for \"--disable-update\" flag)"}},
      {"duration, file",
       {},
       {},
       "remote:\n  timeout: soon\n",
       {R"(invalid value \"soon\" for remote-timeout in config file )" + file}},
      {"duration, environment",
       {},
       {{"REMOTE_TIMEOUT", "soon"}},
       "",
       {R"(invalid value \"soon\" for remote-timeout in environment variable REMOTE_TIMEOUT)"}},
      {"duration, flag",
       {"--remote-timeout", "soon"},
       {},
       "",
       {R"(invalid argument \"soon\" for \"-t, --remote-timeout\" flag)"}},
      {"enumeration, file",
       {},
       {},
       "log-target: syslog\n",
       {R"(invalid value \"syslog\" for log-target in config file )" + file,
        "want one of: stdout, stderr, file"}},
      {"enumeration, environment",
       {},
       {{"LOG_FORMAT", "xml"}},
       "",
       {R"(invalid value \"xml\" for log-format in environment variable LOG_FORMAT)",
        "unknown log format: xml"}},
      {"enumeration, flag",
       {"--log-target", "syslog"},
       {},
       "",
       {R"(invalid value \"syslog\" for log-target in option --log-target)"}},
      {"text, file",
       {},
       {},
       "socket: [a, b]\n",
       {R"(invalid value [\"a\",\"b\"] for socket in config file )" + file, "want a text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> args = {"config", "show", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.yaml.empty()) {
      std::ofstream(file) << c.yaml;
      args.insert(args.end(), {"--config", file});
    }
    auto env = c.env;
    env.emplace_back("TMPDIR", dir.str());
    RunResult r = RunToEnd(VOZAVA_BINARY, {.args = args, .env = env});
    EXPECT_TRUE(r.status.Is(1)) << r.status << r.err;
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    for (const std::string& part : c.expect) EXPECT_THAT(r.err, HasSubstr(part));
    EXPECT_EQ(r.out, "");
  }
}

// Files that would hang the daemon or exhaust its memory or stack at start-up.
TEST(ConfigPrograms, HostileFilesAreRefused) {
  TempDir dir("vozava-conf-programs");
  const std::filesystem::path fifo = dir / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path zero = dir / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::filesystem::path deep = dir / "deep.json";
  {
    std::ofstream out(deep);
    for (int i = 0; i < 100000; ++i) out << "{\"a\":";
    out << "1" << std::string(100000, '}');
  }
  const std::filesystem::path bomb = dir / "bomb.yaml";
  {
    std::ofstream out(bomb);
    out << "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
      out << c << ": &" << c << " [";
      for (int i = 0; i < 9; ++i) out << (i > 0 ? ", *" : "*") << static_cast<char>(c - 1);
      out << "]\n";
    }
  }
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {fifo, "is a FIFO, not a regular file"},
      {zero, "is a character device, not a regular file"},
      {deep, "nesting deeper than 64 levels"},
      {bomb, "more than 100000 values (aliases expanded)"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path.string());
    RunResult r =
        RunToEnd(VOZAVA_BINARY, {.args = {"--config", path.string(), "config", "show", "json"},
                                 .env = {{"TMPDIR", dir.str()}}});
    EXPECT_TRUE(r.status.Is(1)) << r.status << r.err;
    EXPECT_THAT(r.err, HasSubstr("level=fatal msg=\"unable to read config\""));
    EXPECT_THAT(r.err, HasSubstr(path.string()));
    EXPECT_THAT(r.err, HasSubstr(cause));
  }
}

}  // namespace
}  // namespace vozava::testing
