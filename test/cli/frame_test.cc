// The frame on its own Frame objects: version outputs, help, usage on errors, the run order,
// non-operational subtrees, logging set-up and its errors, service start/stop lines.
#include "cli/cli.h"

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/version.h"
#include "frame_fixture.h"

namespace vozava::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestProgram;
using testing::WriteFile;

// Builds the expected text from Build() instead of a literal, so these tests hold for whatever
// version the binary was built with.
std::string VersionLine() {
  return "vozava version " + Build().version + "\n";
}

// The three spellings must give the same single line, whether or not further words follow the
// command. The verbose form and the build record are then checked on programs of their own,
// because the captured output is compared as a whole.
TEST(FrameVersion, FlagCommandVerboseAndBuildRecord) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"version"}, {"version", "any", "args"}}) {
    TestProgram p;
    ASSERT_TRUE(p.Execute(args));
    EXPECT_EQ(p.out.Text(), VersionLine());
    EXPECT_FALSE(p.ran);
  }

  TestProgram v;
  ASSERT_TRUE(v.Execute({"version", "-v"}));
  const BuildInfo& b = Build();
  EXPECT_EQ(v.out.Text(),
            fmt::format("vozava version {}\nbuilder: {} ({})\nbuild date: {}\n"
                        "compiler: {}\n",
                        b.version, b.builder, b.builder_extra, b.build_date, b.compiler));
  // The output above was compared with the same BuildInfo it is made from, so this is the check on
  // the compiler text itself: a lower-case name, one blank and a dotted number. "gcc 13.2.0"
  // matches, "GCC 13" does not.
  EXPECT_TRUE(std::regex_match(b.compiler, std::regex("[a-z]+ [0-9]+(\\.[0-9]+)*"))) << b.compiler;
#if defined(__GNUC__) && !defined(__clang__)
  // Clang defines __GNUC__ too, which is why the condition also rules out __clang__ before it
  // demands the gcc prefix.
  EXPECT_THAT(b.compiler, StartsWith("gcc "));
#endif

  TestProgram r;
  ASSERT_TRUE(r.Execute({"version", "--buildinfo"}));
  std::map<std::string, std::string> record;
  // Each line of the record must be a key, exactly one tab and a value. The lines go into a map,
  // so the checks below do not depend on their order.
  std::istringstream lines(r.out.Text());
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    // This has to be an ASSERT: without a tab, tab + 1 would wrap round to 0, and the whole line
    // would be stored as both key and value.
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(line.find('\t', tab + 1), std::string::npos) << line;
    record[line.substr(0, tab)] = line.substr(tab + 1);
  }
  EXPECT_EQ(record["compiler"], b.compiler);
  EXPECT_EQ(record["cplusplus"], std::to_string(__cplusplus));
  for (const char* k : {"build-type", "fmt", "nlohmann-json", "tomlplusplus", "cli11"}) {
    // operator[] adds an empty text for a key that is absent, so this one check catches a missing
    // key as well as an empty value.
    EXPECT_FALSE(record[k].empty()) << k;
  }
}

TEST(FrameVersion, AnsweredBeforeTheConfigurationIsLoaded) {
  TestProgram p;
  // The named file does not exist, so success here shows that the version is answered without
  // reading the configuration.
  ASSERT_TRUE(p.Execute({"--version", "--config", p.dir / "missing.yaml"}));
  EXPECT_EQ(p.out.Text(), VersionLine());
}

TEST(FrameHelp, FlagCommandAndCommandsWithoutAction) {
  {
    TestProgram p;
    ASSERT_TRUE(p.Execute({"--help", "--config", p.dir / "missing.yaml"}));
    EXPECT_EQ(p.out.Text(), p.root().HelpString());
    EXPECT_FALSE(p.ran);
  }
  {
    TestProgram p;
    ASSERT_TRUE(p.Execute({"help", "config", "show"}));
    Command& show = *p.frame().config_cmd().FindChild("show");
    // The words after help are followed down the command tree, so "config show" must give the help
    // of the nested command. Comparing with HelpString() alone would accept a wrong text on both
    // sides, hence the literal sentence below.
    EXPECT_EQ(p.out.Text(), show.HelpString());
    EXPECT_THAT(p.out.Text(), HasSubstr("Display the currently loaded configuration"));
  }
  {
    // No action: help, even with arguments and before the configuration is read.
    TestProgram p;
    ASSERT_TRUE(p.Execute({"config", "extra", "--config", p.dir / "missing.yaml"}));
    EXPECT_EQ(p.out.Text(), p.frame().config_cmd().HelpString());
  }
  {
    TestProgram p;
    // An unknown topic is not a failure: Execute succeeds, and the notice goes to the normal
    // output, followed by a usage text.
    ASSERT_TRUE(p.Execute({"help", "nope"}));
    EXPECT_THAT(p.out.Text(), StartsWith("Unknown help topic [`nope`]\nUsage:"));
  }
  {
    // The frame's commands as the root's help lists them: generate is hidden.
    TestProgram p;
    // The match is one unbroken block that ends in an empty line. A further command listed between
    // completion and version, or after version, would break it, and that is how the absence of
    // generate is checked.
    EXPECT_THAT(p.root().HelpString(), HasSubstr("Available Commands:\n"
                                                 "  completion  Generate a completion script\n"
                                                 "  config      Manage configuration options\n"
                                                 "  help        Help about any command\n"
                                                 "  version     Print version information\n\n"));
  }
}

// Which text reaches standard error depends on the stage that fails. A wrong argument count or
// flag prints the usage, an unknown word after the root prints a one-line hint, and completion and
// failing actions print no usage. The error itself comes back in the result.
TEST(FrameErrors, UsageOnlyForParsingAndArgumentErrors) {
  {
    TestProgram p;
    auto r = p.Execute({"config", "show"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "accepts 1 arg(s), received 0");
    EXPECT_THAT(p.err.Text(), HasSubstr("Usage:\n  vozava config show <extension> [flags]\n"));
  }
  {
    TestProgram p;
    auto r = p.Execute({"--bogus"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unknown flag: --bogus");
    EXPECT_THAT(p.err.Text(), HasSubstr("Usage:\n  vozava [flags]\n"));
  }
  {
    // A word after the root names an unknown command: close names are suggested, and the
    // hint replaces the usage text, as Go programs' users know it.
    struct Case {
      std::vector<std::string> args;
      std::string error;
    };
    // "confg" lacks one letter of config, and "VER" is the start of version in another case, so
    // both get a suggestion; --help after an unknown word does not turn the error into help.
    // "hepl" gets no suggestion although it is close to help, and "bogus" resembles no command.
    const std::vector<Case> cases = {
        {{"confg"}, "unknown command \"confg\" for \"vozava\"\n\nDid you mean this?\n\tconfig\n"},
        {{"VER", "--help"},
         "unknown command \"VER\" for \"vozava\"\n\nDid you mean this?\n\tversion\n"},
        {{"bogus"}, "unknown command \"bogus\" for \"vozava\""},
        {{"hepl"}, "unknown command \"hepl\" for \"vozava\""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0]);
      TestProgram p;
      auto r = p.Execute(c.args);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // Compared for equality, so neither the error text nor a usage text may appear on standard
      // error beside the hint.
      EXPECT_EQ(p.err.Text(), "Run 'vozava --help' for usage.\n");
      EXPECT_FALSE(p.ran);
    }
  }
  {
    // completion never prints its usage.
    TestProgram p;
    auto r = p.Execute({"completion", "extra"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unknown command \"extra\" for \"vozava completion\"");
    EXPECT_THAT(p.err.Text(), Not(HasSubstr("Usage:")));
  }
  {
    // Errors of the action come after the pre-run step: no usage.
    TestProgram p;
    // The hook makes the root's action fail, which puts the error after parsing and argument
    // checks have already passed.
    p.run_hook = [] { return Result<void>(Fail(Error("boom"))); };
    auto r = p.Execute({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "boom");
    EXPECT_THAT(p.err.Text(), Not(HasSubstr("Usage:")));
  }
  {
    TestProgram p;
    // One argument satisfies the count, so "conf" gets as far as the action, which rejects it as a
    // type.
    auto r = p.Execute({"config", "show", "conf"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Unsupported Config Type \"conf\"");
  }
}

TEST(FrameRun, OrderOfActionsAndGracefulShutdown) {
  TestProgram p;
  std::vector<std::string> calls;
  // Makes an action that notes its step, the command it was called with and the arguments, such as
  // "pre:leaf:a,b". The name is copied because the action outlives this call, while calls is taken
  // by reference so that all recorders write to one list.
  auto record = [&calls](const std::string& name) {
    return [&calls, name](Command& cmd, const Args& args) -> Result<void> {
      calls.push_back(name + ":" + cmd.Name() + ":" + fmt::format("{}", fmt::join(args, ",")));
      return {};
    };
  };
  Command& group = p.root().AddCommand("group");
  // Set on the parent but run for the child. The command handed to it is the one executed, so the
  // record reads "group-persistent-post:leaf" and not "group-persistent-post:group".
  group.SetPersistentPostRunE(record("group-persistent-post"));
  Command& leaf = group.AddCommand("leaf");
  // Starts at a level that is not the one requested, so that reading Debug later proves the
  // pre-run action saw the level already applied.
  log::Level level_in_pre_run = log::Level::Panic;
  leaf.SetPreRunE([&](Command& cmd, const Args& args) -> Result<void> {
    level_in_pre_run = p.logger().GetLevel();
    return record("pre")(cmd, args);
  });
  leaf.SetRunE(record("run"));
  leaf.SetPostRunE(record("post"));

  // The flag stands between the two arguments on purpose: it and its value are taken out, and the
  // actions receive just a and b.
  ASSERT_TRUE(p.Execute({"group", "leaf", "a", "--log-level", "debug", "b"}));
  // The root pre-run step came first and applied the level.
  EXPECT_EQ(level_in_pre_run, log::Level::Debug);
  EXPECT_THAT(calls, ElementsAre("pre:leaf:a,b", "run:leaf:a,b", "post:leaf:a,b",
                                 "group-persistent-post:leaf:a,b"));
  // The service's start line belongs to the root command only.
  EXPECT_THAT(p.err.Text(), Not(HasSubstr("starting")));

  calls.clear();
  // Shutting down runs the post-run steps again, from the command outwards to its parent, with the
  // arguments of the last execution. The pre-run and run steps are not repeated.
  ASSERT_TRUE(GracefulShutdown(leaf));
  EXPECT_THAT(calls, ElementsAre("post:leaf:a,b", "group-persistent-post:leaf:a,b"));

  calls.clear();
  // Replaces the recorder by a step that fails. The error must end the sequence and come back to
  // the caller, so the group's persistent step is not reached and calls stays empty.
  leaf.SetPostRunE([](Command&, const Args&) -> Result<void> { return Fail(Error("stuck")); });
  auto stopped = GracefulShutdown(leaf);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "stuck");
  EXPECT_TRUE(calls.empty());

  // This test gives leaf no type of its own, so the answer has to come from the program it belongs
  // to.
  EXPECT_TRUE(Is(leaf, "service"));
  EXPECT_FALSE(Is(leaf, "tool"));
}

TEST(FrameRun, AnnotationsOfNew) {
  TestProgram service;
  // The whole map is compared, so a further annotation on a new root would fail here as well. The
  // non-operational mark in particular must be absent before anything has been executed.
  EXPECT_EQ(service.root().annotations(),
            (std::map<std::string, std::string>{
                {"commonname", "vozava"}, {"primary", "true"}, {"type", "service"}}));
  TestProgram tool(TestProgram::Tool());
  // A program that is not primary carries the text "false"; at() would throw if the key were
  // simply left out.
  EXPECT_EQ(tool.root().annotations().at("primary"), "false");
  EXPECT_TRUE(Is(tool.frame().version_cmd(), "tool"));
  // Only services carry the start and stop actions.
  EXPECT_TRUE(service.root().pre_run());
  EXPECT_TRUE(service.root().post_run());
  EXPECT_FALSE(tool.root().pre_run());
  EXPECT_FALSE(tool.root().post_run());
}

// Runs commands that do no real work and checks that they mark the root and leave the logger
// alone, then runs the root action as the counterpart. The list includes the short names compl,
// gen and conf, which must behave like the full ones.
TEST(FrameOperational, FourSubtreesAreNonOperational) {
  const std::vector<std::vector<std::string>> nonoperational = {
      {"version"},
      {"completion"},
      {"compl"},
      {"config", "show", "json"},
      {"generate", "config", "usage", "json"},
      {"gen", "conf", "usage", "json"},
      // Even with a format that the hook would refuse: no hook is installed.
      {"version", "--log-format", "xml", "--log-target", "nowhere"},
  };
  for (const auto& args : nonoperational) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TestProgram p;
    (void)p.Execute(args);
    // The mark is put on the root and not on the command that ran, so one look at the root answers
    // the question for the whole program.
    EXPECT_EQ(p.root().annotations().count("nonoperational"), 1u);
    EXPECT_FALSE(IsOperational(p.root()));
    // The logger stays in its initial key=value form on standard error.
    p.logger().NewEntry().Warn("probe");
    EXPECT_THAT(p.err.Text(), HasSubstr("level=warning msg=probe"));
  }

  TestProgram p;
  // The probe is logged from within the action, when logging has been set up, so its form shows
  // the formatter that was installed.
  p.run_hook = [&p]() -> Result<void> {
    p.logger().NewEntry().Warn("probe");
    return {};
  };
  ASSERT_TRUE(p.Execute({}));
  EXPECT_TRUE(IsOperational(p.root()));
  // The pretty form, without colour codes: the captured standard error is no terminal.
  EXPECT_THAT(p.err.Text(), StartsWith("WARNING["));
  // The escape character and bracket start each colour code, so looking for them finds a code of
  // whatever colour.
  EXPECT_THAT(p.err.Text(), Not(HasSubstr("\x1b[")));
  EXPECT_THAT(p.err.Text(), HasSubstr("] probe "));
  EXPECT_THAT(p.err.Text(), Not(HasSubstr("level=warning")));
}

TEST(FrameLogging, SetupErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    const Error* fixed;  // the fixed error it is or wraps
  };
  // Where the fixed error is given, both the text and the identity are checked, since a text such
  // as "unknown log format: xml" adds detail to the error it wraps. A null pointer selects the
  // looser check, which asks only that the refused level is quoted in the message.
  const std::vector<Case> cases = {
      {{"--log-format", "xml"}, "unknown log format: xml", &ErrUnknownLogFormat()},
      {{"--log-target", "file"}, "log file path required, but was: ", &ErrLogFilePathRequired()},
      {{"--log-target", "syslog"}, "unknown log target defined", &ErrUnknownLogTarget()},
      {{"--log-level", "loud"}, "", nullptr},
      // The level applies to every command, operational or not.
      {{"version", "--log-level", "loud"}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestProgram p;
    auto r = p.Execute(c.args);
    ASSERT_FALSE(r);
    EXPECT_FALSE(p.ran);
    if (c.fixed != nullptr) {
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().Is(*c.fixed));
    } else {
      EXPECT_THAT(r.error().text(), HasSubstr("\"loud\""));
    }
  }
  TestProgram p;
  // The path is given, so the check for a missing path passes and opening the file fails instead.
  // The cause must survive as a not-found error that callers can test for.
  auto r = p.Execute({"--log-target", "file", "--log-file-path", p.dir / "no/such/dir/x.log"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));

  EXPECT_EQ(ErrUnknownLogTarget().text(), "unknown log target defined");
  EXPECT_EQ(ErrUnsupportedFormat().text(), "unsupported format");
  EXPECT_TRUE(getFormatter("text"));
  EXPECT_TRUE(getFormatter("keyvalue"));
  EXPECT_TRUE(getFormatter("pretty"));
  EXPECT_TRUE(getFormatter("json"));
  // Formatter names are matched exactly, so "JSON" is refused although "json" is known. Level
  // names are more lenient and are accepted in either case.
  EXPECT_TRUE(getFormatter("JSON").error().Is(ErrUnknownLogFormat()));
}

TEST(FrameLogging, LevelsAndFormatterOverride) {
  {
    TestProgram p;
    // Covers two liberties at once: upper case and the short form of warning.
    ASSERT_TRUE(p.Execute({"--log-level", "WARN"}));
    EXPECT_EQ(p.logger().GetLevel(), log::Level::Warning);
  }
  {
    // An empty variable counts as unset: the configuration file's level applies.
    TestProgram p;
    // The file asks for debug, which differs from the warning level a logger starts with, so
    // finding Debug below shows that the file was read.
    WriteFile(p.home() + "/.local/vozava/vozava.yaml", "log-level: debug\n");
    p.env["LOG_LEVEL"] = "";
    ASSERT_TRUE(p.Execute({}));
    EXPECT_EQ(p.logger().GetLevel(), log::Level::Debug);
  }
  {
    // LOG_FORMATTER wins even over the option log-format.
    TestProgram p;
    p.env["LOG_FORMATTER"] = "json";
    p.run_hook = [&p]() -> Result<void> {
      p.logger().NewEntry().Warn("probe");
      return {};
    };
    ASSERT_TRUE(p.Execute({"--log-format", "keyvalue"}));
    // The override changes the stored setting too, so whoever reads log-format from the
    // configuration sees json, in agreement with the lines written.
    EXPECT_EQ(p.config().GetString("log-format"), "json");
    EXPECT_THAT(p.err.Text(), HasSubstr("{\"level\":\"warning\",\"msg\":\"probe\",\"time\":"));
  }
  {
    // The older key from a configuration file.
    TestProgram p;
    // The table and its key together form log.formatter. It wins over the json given on the
    // command line, just as the environment variable does above.
    WriteFile(p.home() + "/.local/vozava/vozava.toml", "[log]\nformatter = \"keyvalue\"\n");
    p.run_hook = [&p]() -> Result<void> {
      p.logger().NewEntry().Warn("probe");
      return {};
    };
    ASSERT_TRUE(p.Execute({"--log-format", "json"}));
    EXPECT_THAT(p.err.Text(), HasSubstr("level=warning msg=probe"));
  }
}

TEST(FrameLogging, FileTargetAppendsAndHooksOnce) {
  TestProgram p;
  const std::string existing = p.dir / "existing.log";
  WriteFile(existing, "old line\n");
  // At the default level the error entry is written and the info entry is filtered out. Together
  // with the start and stop lines this gives three new lines after the old one.
  p.run_hook = [&p]() -> Result<void> {
    p.logger().WithField("k", "v").Error("probe");
    p.logger().NewEntry().Info("dropped");
    return {};
  };
  ASSERT_TRUE(
      p.Execute({"--log-target", "file", "--log-file-path", existing, "--log-format", "keyvalue"}));
  std::ifstream in(existing);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The old line comes first and the first new entry follows it directly, so the file was neither
  // truncated nor overwritten.
  EXPECT_THAT(content, StartsWith("old line\ntime="));
  EXPECT_THAT(content, HasSubstr(" level=error msg=probe k=v\n"));
  EXPECT_THAT(content, Not(HasSubstr("dropped")));
  // old line, starting, probe, stopping
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4);
  // With a file as target, the entries must not be written to standard error as well.
  EXPECT_THAT(p.err.Text(), Not(HasSubstr("probe")));

  TestProgram q;
  const std::string fresh = q.dir / "fresh.log";
  ASSERT_TRUE(q.Execute({"--log-target=file", "--log-file-path=" + fresh}));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file is created with 0660 less the mask of the process. With a mask of 022 the group loses
  // its write bit, which gives 0640.
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);

  TestProgram o;
  o.run_hook = [&o]() -> Result<void> {
    o.logger().NewEntry().Warn("probe");
    return {};
  };
  ASSERT_TRUE(o.Execute({"--log-target", "stdout", "--log-format", "keyvalue"}));
  EXPECT_THAT(o.out.Text(), HasSubstr("level=warning msg=probe"));
  EXPECT_THAT(o.err.Text(), Not(HasSubstr("probe")));
}

TEST(FrameService, StartStopAndTraceLines) {
  TestProgram p;
  p.run_hook = [&p]() -> Result<void> {
    p.logger().NewEntry().Warn("in action");
    return {};
  };
  ASSERT_TRUE(p.Execute({"--log-level", "trace", "--log-format", "keyvalue"}));
  const std::string log = p.err.Text();
  const std::string v = Build().version;
  // The expected order of a service's run: settings and annotations first, then the start line
  // with its version details, the action's own entry, and the stop line with the same details
  // again. Only fragments are listed, as times and build data vary.
  const std::vector<std::string> in_order = {
      // One log line, split over three literals.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "msg=\"settings: map[config: debug:map[address:localhost:10001 autostart:false] "
      "log:map[file:map[path:] format:keyvalue level:trace target:stderr] "
      "socket:default-socket]\"\n",
      "msg=\"annotations: map[commonname:vozava primary:true type:service]\"\n",
      "level=warning msg=\"starting vozava...\" version=" + v + "\n",
      "level=trace msg=\"verbose version info\" builddate=",
      "level=warning msg=\"in action\"\n",
      "level=warning msg=\"stopping vozava...\" version=" + v + "\n",
      "level=trace msg=\"verbose version info\" builddate=",
  };
  size_t pos = 0;
  for (const auto& part : in_order) {
    // Each search begins behind the previous match, so the parts must appear in this order. That
    // matters for the version details, which occur twice: the last part can only be met by the
    // pair that follows the stop line.
    const size_t at = log.find(part, pos);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << part << "\nlog:\n" << log;
    pos = at + part.size();
  }
  EXPECT_THAT(log, HasSubstr(fmt::format("builder={} builderextra=", Build().builder)));
  // The compiler text holds a blank, so the key=value form puts it in quotes; the version after it
  // ends the line.
  EXPECT_THAT(log, HasSubstr(" compiler=\"" + Build().compiler + "\" version=" + v + "\n"));

  // A tool logs its annotations at trace level like a service, but has no start action and hence
  // no start line.
  TestProgram tool(TestProgram::Tool());
  ASSERT_TRUE(tool.Execute({"--log-level", "trace", "--log-format", "keyvalue"}));
  EXPECT_THAT(tool.err.Text(), Not(HasSubstr("starting")));
  EXPECT_THAT(tool.err.Text(), HasSubstr("annotations: map[commonname:vozava primary:false "
                                         "type:tool]"));
}

TEST(FrameGenerate, UsageDescription) {
  TestProgram p;
  p.root().SetLong("a <long> & text");
  ASSERT_TRUE(p.Execute({"generate", "config", "usage", "json"}));
  EXPECT_EQ(p.out.Text(),
            "{\n"
            "  \"long\": \"a \\u003clong\\u003e \\u0026 text\",\n"
            "  \"name\": \"vozava\",\n"
            "  \"primary\": true,\n"
            "  \"short\": \"a test program\",\n"
            "  \"type\": \"service\",\n"
            "  \"use\": \"vozava\"\n"
            "}\n");

  TestProgram q;
  auto r = q.Execute({"generate", "config", "usage", "yaml"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported format yaml");
  // The message names the refused format, yet the error must still be recognisable as the fixed
  // one it wraps.
  EXPECT_TRUE(r.error().Is(ErrUnsupportedFormat()));
  EXPECT_EQ(q.Execute({"gen", "conf", "usage"}).error().text(), "accepts 1 arg(s), received 0");
}

TEST(FrameSetup, DelimiterAndReplacerPairs) {
  TestProgram::Options o;
  // With "." as delimiter the flags are named log.file.path and so on, and the help text must
  // follow suit with --log.target. The replacer pair turns the key log.level into log__level,
  // which in upper case is the variable LOG__LEVEL set below.
  o.key_delimiter = ".";
  o.replacer_pairs = {".", "__"};
  TestProgram p(o);
  const auto path = p.root().PersistentFlags().Lookup("log.file.path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->help(), "Path to log file. Only required if --log.target is set to file.");
  p.env["LOG__LEVEL"] = "debug";
  ASSERT_TRUE(p.Execute({}));
  EXPECT_EQ(p.logger().GetLevel(), log::Level::Debug);

  // An odd list of replacer texts stops the program during set-up.
  FrameOptions odd;
  odd.type = "tool";
  odd.replacer_pairs = {"-"};
  // The constructor ends the process, so it runs in a child process, and the text is looked for in
  // that child's standard error.
  EXPECT_DEATH(Frame{odd}, "pairs");
}

}  // namespace
}  // namespace vozava::cli
