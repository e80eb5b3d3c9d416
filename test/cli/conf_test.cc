// The configuration registry through the frame: precedence of program value, option,
// environment, file and default; the file search; explicit files and their failures; nested
// keys; typed reads and the flat/nested views of all settings.
#include "cli/conf.h"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "frame_fixture.h"

namespace vozava::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestProgram;
using testing::WriteFile;
using namespace std::chrono_literals;

TEST(RegistryPrecedence, EveryCombinationOfSources) {
  // Empty is a state of its own, because a variable that is set to nothing must behave like one
  // that is not set.
  enum class Env { Unset, Set, Empty };
  for (bool file : {false, true}) {
    for (Env env : {Env::Unset, Env::Set, Env::Empty}) {
      for (bool flag : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "file=" << file << " env=" << static_cast<int>(env) << " flag=" << flag);
        // A new program for each of the 2 x 3 x 2 = 12 combinations, so that no file, variable or
        // value set by the program reaches the next one.
        TestProgram p;
        if (file) WriteFile(p.home() + "/.local/vozava/vozava.yaml", "socket: from-file\n");
        if (env == Env::Set) p.env["SOCKET"] = "from-env";
        if (env == Env::Empty) p.env["SOCKET"] = "";
        std::vector<std::string> args;
        if (flag) args = {"--socket", "from-flag"};
        ASSERT_TRUE(p.Execute(args));

        // Goes from the weakest source to the strongest, each overwriting the one before: with
        // file and variable set the result is from-env, and with the option as well it is
        // from-flag.
        std::string want = "default-socket";
        if (file) want = "from-file";
        if (env == Env::Set) want = "from-env";
        // An empty variable counts as unset.
        if (flag) want = "from-flag";
        EXPECT_EQ(p.seen["socket"], want);

        // A value the program sets wins over every source.
        p.config().Set("socket", "from-program");
        EXPECT_EQ(p.config().GetString("socket"), "from-program");
      }
    }
  }
}

TEST(ConfigSearch, LocationsAndExtensionOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the temp dir
    std::string want;
  };
  // The directory ranks above the extension: an .ini file in the home directory beats a .json file
  // in etc. Only within one directory does the order of extensions decide, where json comes before
  // yaml and env.
  const std::vector<Case> cases = {
      {"home", {{"home/.local/vozava/vozava.yaml", "socket: home-yaml"}}, "home-yaml"},
      {"etc", {{"etc/vozava/vozava.toml", "socket = \"etc-toml\""}}, "etc-toml"},
      {"home before etc",
       {{"etc/vozava/vozava.json", R"({"socket": "etc-json"})"},
        {"home/.local/vozava/vozava.ini", "socket = home-ini"}},
       "home-ini"},
      {"extensions in list order",
       {{"etc/vozava/vozava.yaml", "socket: etc-yaml"},
        {"etc/vozava/vozava.json", R"({"socket": "etc-json"})"},
        {"etc/vozava/vozava.env", "SOCKET=etc-env"}},
       "etc-json"},
      {"other program's file", {{"etc/vozava/shimctl.yaml", "socket: shimctl"}}, "default-socket"},
      {"a directory is no file",
       {{"etc/vozava/vozava.json/x", ""}, {"etc/vozava/vozava.yml", "socket: etc-yml"}},
       "etc-yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProgram p;
    // Writing vozava.json/x turns vozava.json into a directory. The search has to pass over it and
    // go on to vozava.yml, although json ranks higher.
    for (const auto& [rel, content] : c.files) WriteFile(p.dir / rel, content);
    ASSERT_TRUE(p.Execute({}));
    EXPECT_EQ(p.seen["socket"], c.want);
    // Only an explicit file sets the key config.
    EXPECT_EQ(p.config().GetString("config"), "");
  }
}

TEST(ConfigSearch, CommonNameDefaultsToTheRootName) {
  TestProgram::Options o;
  o.use = "prog";
  // With no common name given, the root command's name, prog, serves for both the directory and
  // the file: etc/prog/prog.yaml.
  o.common_name = "";
  TestProgram p(o);
  WriteFile(p.etc() + "/prog/prog.yaml", "socket: found");
  ASSERT_TRUE(p.Execute({}));
  EXPECT_EQ(p.seen["socket"], "found");
  // The name that was settled on is also stored on the root command, not just used for the search.
  EXPECT_EQ(p.root().annotations().at("commonname"), "prog");
}

TEST(ConfigSearch, NothingFoundOrUnreadableIsOnlyADebugLine) {
  TestProgram p;
  p.logger().SetLevel(log::Level::Debug);
  // The keyvalue format fixes the shape of the lines matched below: msg="..." with inner quotes
  // escaped by a backslash.
  ASSERT_TRUE(p.Execute({"--log-level", "debug", "--log-format", "keyvalue"}));
  EXPECT_EQ(p.seen["socket"], "default-socket");
  const std::string log = p.err.Text();
  EXPECT_THAT(log, HasSubstr("msg=\"no config file loaded\""));
  // The message lists the directories in the order they were searched, home before etc.
  EXPECT_THAT(log, HasSubstr("Config File \\\"vozava\\\" Not Found in \\\"[" + p.home() +
                             "/.local/vozava " + p.etc() + "/vozava]\\\"\""));

  // A found file that does not parse is skipped the same way.
  TestProgram q;
  q.logger().SetLevel(log::Level::Debug);
  // The same damage in a file named by --config or CONFIG is fatal, as FailuresAreFatal shows; a
  // file that was merely found must not stop the command.
  WriteFile(q.etc() + "/vozava/vozava.json", "{ not json");
  ASSERT_TRUE(q.Execute({}));
  EXPECT_EQ(q.seen["socket"], "default-socket");
  EXPECT_THAT(q.err.Text(), HasSubstr("no config file loaded"));
  EXPECT_THAT(q.err.Text(), HasSubstr("vozava.json"));
}

TEST(ConfigExplicit, OptionAndVariable) {
  TestProgram p;
  WriteFile(p.dir / "a.yaml", "socket: from-a");
  WriteFile(p.dir / "b.yaml", "socket: from-b");
  WriteFile(p.home() + "/.local/vozava/vozava.yaml", "socket: from-search");
  p.env["CONFIG"] = p.dir / "b.yaml";
  // Three candidates exist at once. The option has to win over CONFIG, and neither the variable's
  // file nor the one in the search path may supply the value.
  ASSERT_TRUE(p.Execute({"-c", p.dir / "a.yaml"}));
  EXPECT_EQ(p.seen["socket"], "from-a");
  EXPECT_EQ(p.config().GetString("config"), p.dir / "a.yaml");

  TestProgram q;
  WriteFile(q.dir / "b.yaml", "socket: from-b");
  q.env["CONFIG"] = q.dir / "b.yaml";
  ASSERT_TRUE(q.Execute({}));
  EXPECT_EQ(q.seen["socket"], "from-b");
  // The key config holds the path in use whether it came from the option or, as here, from the
  // variable.
  EXPECT_EQ(q.config().GetString("config"), q.dir / "b.yaml");
}

TEST(ConfigExplicit, FailuresAreFatal) {
  struct Case {
    std::string name;
    std::string file;     // relative to the temp dir
    std::string content;  // nothing written when empty
    std::string cause;    // part of the cause's text
  };
  const std::vector<Case> cases = {
      {"missing", "missing.yaml", "", "open "},
      {"unsupported extension", "vozava.conf", "socket = x", "Unsupported Config Type \"conf\""},
      {"no extension", "vozava", "socket: x", "Unsupported Config Type \"\""},
      {"malformed yaml", "bad.yaml", "socket: [unclosed\n", "bad.yaml"},
      {"malformed json", "bad.json", "{\"socket\": ", "bad.json"},
      {"malformed toml", "bad.toml", "socket = \n", "bad.toml"},
      {"not a map", "list.json", "[1, 2]", "list.json"},
      {"a directory", "dir.yaml/inner", "x", "dir.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProgram p;
    if (!c.content.empty()) WriteFile(p.dir / c.file, c.content);
    std::string path = p.dir / c.file;
    // The case writes dir.yaml/inner only to make dir.yaml a directory; the path under test is the
    // directory itself.
    if (c.name == "a directory") path = p.dir / "dir.yaml";
    // The option has to be tried first. The variable stays in p.env once set, so in the reverse
    // order CONFIG would still be there while the option is tested.
    for (bool via_env : {false, true}) {
      std::vector<std::string> args;
      if (via_env) {
        p.env["CONFIG"] = path;
      } else {
        args = {"--config", path};
      }
      auto r = p.Execute(args);
      ASSERT_FALSE(r);
      // The file is read before the command's own code, so a failure must keep that code from
      // running at all.
      EXPECT_FALSE(p.ran);
      const FatalEntry* fe = r.error().As<FatalEntry>();
      ASSERT_NE(fe, nullptr);
      // The message is the same for every case. What went wrong is in the cause, which is why the
      // table's text is looked for there and not in the message.
      EXPECT_EQ(fe->msg, "unable to read config");
      ASSERT_TRUE(r.error().cause());
      EXPECT_THAT(r.error().cause()->text(), HasSubstr(c.cause));
    }
  }
  // A missing file keeps its errno for callers that test it.
  TestProgram p;
  auto r = p.Execute({"--config", p.dir / "nope.json"});
  ASSERT_FALSE(r);
  // The test for a missing file has to see through the fatal error wrapped around it, so each
  // layer must keep its cause.
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(ConfigExplicit, ReadErrorsNameTheFile) {
  TestProgram p;
  const std::string path = p.dir / "bad.yaml";
  WriteFile(path, "a: b\n  c: [\n");
  // Uses the registry without the frame, so the error comes back directly and its own text can be
  // checked instead of the cause of a fatal entry.
  Registry r;
  auto read = r.ReadConfigFile(path);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().text(), HasSubstr("unable to parse config file " + path + ": "));
  // The parser's position has to survive the wrapping, or the user would know the file but not the
  // place in it.
  EXPECT_THAT(read.error().text(), HasSubstr("line"));
}

TEST(RegistryKeys, NestedAtTheDelimiter) {
  // log-file-path as a flat key, fully nested, and in every mixed form.
  const std::vector<std::string> trees = {
      R"({"log-file-path": "x"})",           R"({"log": {"file": {"path": "x"}}})",
      R"({"log-file": {"path": "x"}})",      R"({"log": {"file-path": "x"}})",
      R"({"LOG": {"File": {"PATH": "x"}}})",
  };
  // Each of the two dashes can be a step between levels or part of a name, which gives the first
  // four trees. The fifth differs only in case, as does the second lookup below.
  for (const auto& t : trees) {
    SCOPED_TRACE(t);
    Registry r;
    r.SetConfigTree(Json::parse(t));
    EXPECT_EQ(r.GetString("log-file-path"), "x");
    EXPECT_EQ(r.GetString("LOG-FILE-PATH"), "x");
    EXPECT_THAT(r.AllKeys(), ElementsAre("log-file-path"));
    // The result is nested at every dash whichever shape the file had, so callers see one layout
    // and not a copy of the tree.
    EXPECT_EQ(r.AllSettings(), Json::parse(R"({"log": {"file": {"path": "x"}}})"));
  }
  // A longer prefix that does not lead to the key does not hide a shorter one that does.
  Registry r;
  // For log-file-path the lookup meets log-file first, finds no path below it, and has to go back
  // to log, then file, then path.
  r.SetConfigTree(Json::parse(R"({"log-file": {"other": 1}, "log": {"file": {"path": "y"}}})"));
  EXPECT_EQ(r.GetString("log-file-path"), "y");
  // A null value counts as absent.
  r.SetConfigTree(Json::parse(R"({"socket": null})"));
  r.SetDefault("socket", "fallback");
  EXPECT_EQ(r.GetString("socket"), "fallback");
}

TEST(RegistryKeys, AllSettingsAndKeysFromEverySource) {
  TestProgram p;
  WriteFile(p.home() + "/.local/vozava/vozava.yaml",
            "extra:\n  key: 5\nlog:\n  level: info\n  file:\n    path: /var/log/v.log\n");
  p.env["LOG_FORMAT"] = "json";
  ASSERT_TRUE(p.Execute({"--log-target", "stdout"}));
  const Json all = p.config().AllSettings();
  // One map is put together from three sources: level and file path come from the file, format
  // from LOG_FORMAT and target from the option.
  EXPECT_EQ(all["log"], Json::parse(R"({"level": "info", "format": "json", "target": "stdout",
                                        "file": {"path": "/var/log/v.log"}})"));
  // No option is called extra-key; a key that only the file knows is still listed.
  EXPECT_EQ(all["extra"]["key"], 5);
  EXPECT_EQ(all["socket"], "default-socket");
  // The file came from the search, so config is present but empty.
  EXPECT_EQ(all["config"], "");
  const auto keys = p.config().AllKeys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const char* k : {"config", "extra-key", "log-file-path", "log-format", "log-level",
                        "log-target", "socket", "version"}) {
    if (std::string(k) == "version") {
      // Local options of the root are no configuration keys.
      EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 0);
    } else {
      EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 1) << k;
    }
  }
  // The text follows the notation Go's fmt uses for maps: entries and list items are parted by
  // blanks, texts carry no quotes and null is <nil>.
  EXPECT_EQ(SettingsText(Json::parse(R"({"a": {"b": [1, "x"], "c": true}, "d": null})")),
            "map[a:map[b:[1 x] c:true] d:<nil>]");
}

TEST(RegistryKeys, EnvironmentNames) {
  RegistryOptions o;
  o.env_replacer = {{"-", "_"}, {".", "__"}};
  std::map<std::string, std::string> env = {{"LOG__FILE_PATH", "p"}, {"EMPTY", ""}};
  // Stands in for the process environment, so the test does not depend on the variables of the
  // machine. nullopt means unset and "" means set but empty, a difference that AllowEmptyEnv
  // relies on.
  o.getenv = [&env](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Registry r(o);
  // The dot becomes two underscores and the dash one, and the letters are raised to capitals.
  EXPECT_EQ(r.EnvName("log.file-path"), "LOG__FILE_PATH");
  r.SetDefault("empty", "default");
  // The environment is only read once automatic lookup is on; empty values only when allowed.
  EXPECT_EQ(r.GetString("log.file-path"), "");
  r.AutomaticEnv();
  EXPECT_EQ(r.GetString("log.file-path"), "p");
  EXPECT_EQ(r.GetString("empty"), "default");
  r.AllowEmptyEnv(true);
  EXPECT_EQ(r.GetString("empty"), "");
}

TEST(RegistryTypes, ConversionsOfWhatTheSourcesHold) {
  Registry r;
  r.SetConfigTree(Json::parse(R"({
      "d-text": "1m30s", "d-bare": "1500", "d-int": 2, "d-float": 0.5, "d-bad": "soon",
      "b-text": "true", "b-one": "1", "b-num": 1, "b-zero": 0,
      "i-text": "0x1f", "i-whole": 2.0, "i-dec": "7.0",
      "s-list": ["a", 1, true], "s-text": " a  b c ",
      "f": 1.5, "big": 1e21, "whole": 3.0})"));
  EXPECT_EQ(r.GetDuration("d-text"), 90s);
  // Bare numbers count seconds, as the options' help texts say.
  EXPECT_EQ(r.GetDuration("d-bare"), 1500s);
  EXPECT_EQ(r.GetDuration("d-int"), 2s);
  // Fractions of a second are kept: 0.5 is 500 ms, not 0 s.
  EXPECT_EQ(r.GetDuration("d-float"), 500ms);
  EXPECT_TRUE(r.GetBool("b-text"));
  EXPECT_TRUE(r.GetBool("b-one"));
  EXPECT_TRUE(r.GetBool("b-num"));
  EXPECT_FALSE(r.GetBool("b-zero"));
  // The 0x prefix selects base 16: 1 x 16 + 15 = 31.
  EXPECT_EQ(r.GetInt("i-text"), 31);
  // A number with a decimal point passes if its fraction is zero, as 2.0 and the text "7.0" do.
  // Nothing is rounded: 2.9 is among the errors below.
  EXPECT_EQ(r.GetInt("i-whole"), 2);
  EXPECT_EQ(r.GetInt("i-dec"), 7);
  EXPECT_THAT(r.GetStringSlice("s-list"), ElementsAre("a", "1", "true"));
  // A text becomes a list by splitting at runs of blanks; the blanks at either end yield no empty
  // items.
  EXPECT_THAT(r.GetStringSlice("s-text"), ElementsAre("a", "b", "c"));
  EXPECT_EQ(r.GetString("f"), "1.5");
  EXPECT_EQ(r.GetString("whole"), "3");
  EXPECT_EQ(r.GetString("b-num"), "1");
  EXPECT_EQ(r.GetString("missing"), "");
  EXPECT_FALSE(r.IsSet("missing"));
  // A key that is absent is no error. ReadBool succeeds with false, so callers that need to tell
  // absent from false have to ask IsSet.
  EXPECT_EQ(r.ReadBool("missing"), false);

  // Values that do not convert are errors naming key, value and source; the Get forms give
  // the zero value.
  struct Bad {
    std::string json;
    std::function<std::optional<Error>(const Registry&)> read;
    std::string text;
  };
  // Generic because the Read forms return results of different value types. Success gives nullopt,
  // so a bad value that was converted after all fails the ASSERT_TRUE(err) below.
  auto error_of = [](const auto& result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The limits lie close to values accepted above: a bool takes 1 and 0 but not 3 or "yes", a
  // duration takes a bare number but not true, and an integer takes 2.0 but not 2.9.
  const std::vector<Bad> bad = {
      {R"("soon")", [&](const Registry& g) { return error_of(g.ReadDuration("k")); },
       "invalid value \"soon\" for k in the config file: time: invalid duration \"soon\""},
      {"true", [&](const Registry& g) { return error_of(g.ReadDuration("k")); },
       "invalid value true for k in the config file: want a duration such as 30s or 1m30s"},
      {R"("yes")", [&](const Registry& g) { return error_of(g.ReadBool("k")); },
       "invalid value \"yes\" for k in the config file: want true or false"},
      {"3", [&](const Registry& g) { return error_of(g.ReadBool("k")); },
       "invalid value 3 for k in the config file: want true or false"},
      {R"("")", [&](const Registry& g) { return error_of(g.ReadBool("k")); },
       "invalid value \"\" for k in the config file: want true or false"},
      {"2.9", [&](const Registry& g) { return error_of(g.ReadInt("k")); },
       "invalid value 2.9 for k in the config file: want a whole number"},
      {"false", [&](const Registry& g) { return error_of(g.ReadInt("k")); },
       "invalid value false for k in the config file: want a whole number"},
      {"[1]", [&](const Registry& g) { return error_of(g.ReadInt("k")); },
       "invalid value [1] for k in the config file: want a whole number"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    Registry g;
    // The value is pasted in as JSON source, so "soon" keeps its quotes and true has none. The
    // tree comes from no file, which is why the messages say "the config file" without a path.
    g.SetConfigTree(Json::parse(R"({"k": )" + b.json + "}"));
    auto err = b.read(g);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), b.text);
  }
}

TEST(RegistryTypes, BoundOptionsKeepTheirType) {
  TestProgram p;
  // Options have to be added before Execute, which parses the arguments against them.
  p.root().PersistentFlags().Duration("timeout", "t", 30s, "Wait.");
  p.root().PersistentFlags().Bool("dry", "", false, "Dry.");
  p.root().PersistentFlags().Int("count", "", 3, "Count.");
  ASSERT_TRUE(p.Execute({"--dry"}));
  const Json all = p.config().AllSettings();
  EXPECT_EQ(all["timeout"], "30s");  // durations in their text form
  // An option given without a value is true and stays a boolean; count likewise stays a number
  // instead of turning into a text.
  EXPECT_EQ(all["dry"], true);
  EXPECT_EQ(all["count"], 3);
  EXPECT_EQ(p.config().GetDuration("timeout"), 30s);

  // From the environment a duration is read in its notation.
  TestProgram q;
  q.root().PersistentFlags().Duration("timeout", "t", 30s, "Wait.");
  q.env["TIMEOUT"] = "2m";
  ASSERT_TRUE(q.Execute({}));
  EXPECT_EQ(q.config().GetDuration("timeout"), 2min);
}

// A program with an option of every kind, as the daemon and the client have them.
class KindsProgram : public TestProgram {
 public:
  // The base class is built first, so root() is ready here. The options are persistent because the
  // cases run the subcommand config show, which has to know them too.
  KindsProgram() {
    FlagSet& f = root().PersistentFlags();
    f.Bool("strict", "", false, "Refuse unknown fields.");
    f.Int("retries", "", 3, "How often to retry.");
    f.Duration("sync-delay", "", 30s, "Wait.");
    f.StringSlice("tags", "", {}, "Labels.");
  }
};

// A value that its option cannot take ends every command, whichever source holds it, with an
// error that names the key, the value and the source. Before, a boolean that did not parse
// read as false, counted as set.
TEST(RegistryCheck, BadValuesFromEverySourceEndTheCommand) {
  enum class Source { Env, File, Flag };
  struct Case {
    std::string key;
    std::string value;  // as written in the source (YAML in the file)
    Source source;
    std::vector<std::string> parts;  // of the error text
  };
  const std::vector<Case> cases = {
      // bool
      {"strict",
       "maybe",
       Source::Env,
       {"invalid value \"maybe\" for strict in environment variable STRICT: want true or false"}},
      {"strict", "maybe", Source::File, {"invalid value \"maybe\" for strict in config file "}},
      {"strict", "yes", Source::File, {"\"yes\" for strict in config file", "want true or false"}},
      {"strict", "maybe", Source::Flag, {"invalid argument \"maybe\" for \"--strict\" flag"}},
      // integer
      {"retries",
       "many",
       Source::Env,
       {"invalid value \"many\" for retries in environment variable RETRIES: want a whole number"}},
      {"retries", "2.5", Source::File, {"invalid value 2.5 for retries in config file "}},
      {"retries", "many", Source::Flag, {"invalid argument \"many\" for \"--retries\" flag"}},
      // duration
      {"sync-delay",
       "soon",
       Source::Env,
       {"invalid value \"soon\" for sync-delay in environment variable SYNC_DELAY: time: "
        "invalid duration \"soon\""}},
      {"sync-delay",
       "soon",
       Source::File,
       {"invalid value \"soon\" for sync-delay in config file"}},
      {"sync-delay", "soon", Source::Flag, {"invalid argument \"soon\" for \"--sync-delay\" flag"}},
      // enumeration: the option's choices
      {"log-target",
       "syslog",
       Source::Env,
       {"invalid value \"syslog\" for log-target in environment variable LOG_TARGET: want one "
        "of: stdout, stderr, file"}},
      {"log-target",
       "syslog",
       Source::File,
       {"invalid value \"syslog\" for log-target in config file"}},
      {"log-target",
       "syslog",
       Source::Flag,
       {"invalid value \"syslog\" for log-target in option --log-target: want one of"}},
      // enumeration: a parser of its own
      {"log-level",
       "loud",
       Source::Env,
       {"invalid value \"loud\" for log-level in environment variable LOG_LEVEL: not a valid log "
        "level: \"loud\""}},
      {"log-level", "loud", Source::File, {"invalid value \"loud\" for log-level in config file"}},
      // The log set-up reads this option first, for every command, and says so in its words.
      {"log-level", "loud", Source::Flag, {"not a valid log level: \"loud\""}},
      {"log-format",
       "xml",
       Source::Env,
       {"invalid value \"xml\" for log-format in environment variable LOG_FORMAT: unknown log "
        "format: xml"}},
      // texts and lists given maps
      {"socket",
       "{a: 1}",
       Source::File,
       {"invalid value {\"a\":1} for socket in config file", "want a text"}},
      {"tags", "{a: 1}", Source::File, {"for tags in config file", "want a list of texts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value + " from " + std::to_string(static_cast<int>(c.source)));
    KindsProgram p;
    std::vector<std::string> args = {"config", "show", "json"};
    const std::string file = p.dir / "vozava.yaml";
    switch (c.source) {
      case Source::Env:
        // EnvName derives the variable from the key, for example SYNC_DELAY from sync-delay, so a
        // case only has to state the key.
        p.env[p.config().EnvName(c.key)] = c.value;
        break;
      case Source::File:
        // The value goes in as YAML source and is typed by the reader: 2.5 arrives as a number and
        // {a: 1} as a map, which the error then prints as {"a":1}.
        WriteFile(file, c.key + ": " + c.value + "\n");
        args.insert(args.end(), {"--config", file});
        break;
      case Source::Flag:
        // Key and value are joined in one argument, so that a bool option, which may also stand
        // alone as --dry does, is given its value.
        args.push_back("--" + c.key + "=" + c.value);
        break;
    }
    auto r = p.Execute(args);
    ASSERT_FALSE(r);
    for (const std::string& part : c.parts) EXPECT_THAT(r.error().text(), HasSubstr(part));
    // The directory is made anew for each case, so the table cannot hold the path; it is checked
    // here.
    if (c.source == Source::File) {
      EXPECT_THAT(r.error().text(), HasSubstr(file));
    }
    // config show must print nothing: the check comes before any output, so no reader of the
    // output gets half a result.
    EXPECT_EQ(p.out.Text(), "");
  }

  // Every bad value is named at once; the same values in any accepted form pass.
  KindsProgram p;
  p.env = {{"STRICT", "perhaps"}, {"RETRIES", "x"}};
  auto r = p.Execute({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("2 errors: "));
  EXPECT_FALSE(p.ran);

  KindsProgram q;
  // Each value is an accepted variant: 1 for true, 0x10 for 16, a bare 90 for 90 s, a capitalised
  // level and a blank-separated text for the list.
  WriteFile(q.etc() + "/vozava/vozava.yaml",
            "strict: 1\nretries: 0x10\nsync-delay: 90\nlog:\n  level: Debug\ntags: a b\n");
  q.env = {{"LOG_LEVEL", "WARN"}, {"LOG_FORMAT", "text"}, {"LOG_TARGET", "stdout"}};
  ASSERT_TRUE(q.Execute({})) << q.err.Text();
  EXPECT_TRUE(q.config().GetBool("strict"));
  EXPECT_EQ(q.config().GetInt("retries"), 16);
  EXPECT_EQ(q.config().GetDuration("sync-delay"), 90s);
}

// A key of the file that nothing reads (a misspelt one) is named in a warning; the command
// goes on.
TEST(RegistryCheck, UnknownFileKeysAreWarnedAbout) {
  TestProgram p;
  const std::string file = p.dir / "vozava.yaml";
  // Only sokcet and log/levle deserve a warning. An empty map holds no key, null counts as absent,
  // and config is passed over silently even though it has a value.
  WriteFile(file,
            "sokcet: /run/x\nsocket: /run/y\nlog:\n  levle: debug\n  level: info\n"
            "  formatter: json\nempty: {}\nnothing: null\nconfig: ignored\n");
  ASSERT_TRUE(p.Execute({"--config", file}));
  EXPECT_TRUE(p.ran);
  EXPECT_EQ(p.seen["socket"], "/run/y");
  // log-formatter, the older name of log-format, is read: the log is in JSON.
  std::vector<Json> warned;
  std::istringstream lines(p.err.Text());
  for (std::string line; std::getline(lines, line);) {
    Json entry = Json::parse(line);
    if (entry["msg"] == "unknown key in config file, ignored") warned.push_back(entry);
  }
  // Stops here on a wrong count, because the checks below index both entries.
  ASSERT_EQ(warned.size(), 2u) << p.err.Text();
  // The warnings come in key order, not file order: sokcet stands first in the file but second
  // here. The nested key is named in its flat form, log-levle.
  EXPECT_EQ(warned[0]["key"], "log-levle");
  EXPECT_EQ(warned[1]["key"], "sokcet");
  EXPECT_EQ(warned[0]["level"], "warning");
  EXPECT_EQ(warned[0]["path"], file);
}

}  // namespace
}  // namespace vozava::cli
