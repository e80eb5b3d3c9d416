// The command tree and its parser bridge: which command runs with which arguments and option
// values, the parser's error texts, typed option values and the help layout.
#include "cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vozava::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class CommandTest : public ::testing::Test {
 protected:
  // Builds the tree the tests share: the root with three persistent options and the local option
  // version, `config` with its child `show`, `run` with two local options, and the hidden
  // `secret`. `config` gets no action, which is why its usage in HelpLayout has only the
  // `[command]` line.
  void SetUp() override {
    root_.SetShort("a program");
    root_.SetArgs(NoArgs());
    root_.SetRunE(Ok());
    root_.PersistentFlags().String("socket", "s", "", "Where to listen.");
    root_.PersistentFlags().Duration("timeout", "t", 30s, "How long to wait.");
    root_.PersistentFlags().Bool("dry-run", "d", false, "Change nothing.");
    root_.Flags().Bool("version", "", false, "Print version information");

    Command& config = root_.AddCommand("config");
    config.AddAlias("conf");
    config.SetShort("Manage configuration options");
    config.SetArgs(NoArgs());
    // The use text carries the argument's placeholder, but the command's name is the first word
    // alone: the tests find it with FindChild("show") and its path is "prog config show".
    Command& show = config.AddCommand("show <extension>");
    show.SetShort("Display it");
    show.SetArgs(ExactArgs(1));
    show.SetRunE(Ok());

    Command& run = root_.AddCommand("run");
    run.SetShort("Run things");
    run.SetRunE(Ok());
    run.Flags().Int("count", "n", 1, "How many.");
    run.Flags().StringSlice("tag", "", {}, "Tags.");

    Command& hidden = root_.AddCommand("secret");
    hidden.SetHidden(true);
    hidden.SetRunE(Ok());
  }

  // An action that ignores its input and succeeds. It only marks a command as runnable, which
  // gives it the `[flags]` usage line.
  static Action Ok() {
    return [](Command&, const Args&) -> Result<void> { return {}; };
  }

  // Each parse writes the option values into the options of root_, so values have to be read
  // before the next call.
  ParsedLine Parse(const std::vector<std::string>& tokens) {
    return ParseCommandLine(root_, tokens);
  }
  // The option belongs to the root, and a value given after a subcommand lands in this same
  // object, so reading it here covers every position.
  std::string Socket() { return root_.PersistentFlags().Lookup("socket")->GetString(); }

  Command root_{"prog"};
};

TEST_F(CommandTest, PersistentOptionsBeforeOrAfterSubcommands) {
  struct Case {
    std::vector<std::string> tokens;
    std::string path;
    std::vector<std::string> args;
    std::string socket;
  };
  // A shorthand takes its value from the next token (`-s b`), attached (`-sb`) or after "=", which
  // is not part of the value (`-s=x` gives x). An alias resolves to the command's own name, so
  // `conf show` reports "prog config show".
  const std::vector<Case> cases = {
      {{"--socket", "a", "config", "show", "json"}, "prog config show", {"json"}, "a"},
      {{"config", "show", "json", "-s", "b"}, "prog config show", {"json"}, "b"},
      {{"conf", "show", "-sb", "json"}, "prog config show", {"json"}, "b"},
      {{"config", "-s", "c", "show", "json"}, "prog config show", {"json"}, "c"},
      // The last occurrence wins, wherever it stands.
      {{"-s", "a", "config", "show", "json", "--socket=b"}, "prog config show", {"json"}, "b"},
      {{"-s=x", "run"}, "prog run", {}, "x"},
      {{"run", "-s="}, "prog run", {}, ""},
      // An empty value written with "=".
      {{"--socket=", "run"}, "prog run", {}, ""},
      // Everything after "--" is positional, options included.
      {{"config", "show", "--", "--socket", "x"}, "prog config show", {"--socket", "x"}, ""},
      {{"run", "a", "b"}, "prog run", {"a", "b"}, ""},
      {{}, "prog", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tokens));
    ParsedLine p = Parse(c.tokens);
    // The text after << is evaluated only if the assertion fails, so the error is dereferenced
    // only when there is one.
    ASSERT_FALSE(p.error) << p.error->text();
    EXPECT_EQ(p.cmd->CommandPath(), c.path);
    EXPECT_THAT(p.args, ElementsAreArray(c.args));
    EXPECT_EQ(Socket(), c.socket);
  }
}

TEST_F(CommandTest, ParserErrors) {
  struct Case {
    std::vector<std::string> tokens;
    std::string error;
    std::string reached;  // the command whose usage is shown
  };
  // The command is settled before the options are judged. That is why `--version config show json`
  // fails, although the root has that option, and why `-t soon run` is reported for "prog run"
  // with the bad value standing before the subcommand. In `foo config` the error names the root,
  // which got the stray word, while the command reached is still "prog config".
  const std::vector<Case> cases = {
      {{"--nope"}, "unknown flag: --nope", "prog"},
      {{"run", "--nope=1"}, "unknown flag: --nope", "prog run"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", "prog"},
      // A local option of the root is no option of its subcommands, on either side.
      {{"config", "show", "--version"}, "unknown flag: --version", "prog config show"},
      {{"--version", "config", "show", "json"}, "unknown flag: --version", "prog config show"},
      // Local options of a subcommand are not accepted by its parent.
      {{"--count", "3"}, "unknown flag: --count", "prog"},
      {{"-t", "soon", "run"},
       "invalid argument \"soon\" for \"-t, --timeout\" flag: time: invalid duration \"soon\"",
       "prog run"},
      {{"--dry-run=maybe"},
       "invalid argument \"maybe\" for \"-d, --dry-run\" flag: strconv.ParseBool: parsing "
       "\"maybe\": "
       "invalid syntax",
       "prog"},
      {{"run", "-n", "many"},
       "invalid argument \"many\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"many\": "
       "invalid syntax",
       "prog run"},
      {{"run", "--socket"}, "flag needs an argument: --socket", "prog run"},
      {{"foo", "config"}, "unknown command \"foo\" for \"prog\"", "prog config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tokens));
    ParsedLine p = Parse(c.tokens);
    // This has to stop the test, since the next line dereferences the error.
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->text(), c.error);
    // cmd is set on a failed parse too, so that the usage of the right command can be shown.
    EXPECT_EQ(p.cmd->CommandPath(), c.reached);
  }
}

TEST_F(CommandTest, ArgumentValidation) {
  Command& show = *root_.FindChild("config")->FindChild("show");
  EXPECT_EQ(show.ValidateArgs({}).error().text(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(show.ValidateArgs({"a", "b"}).error().text(), "accepts 1 arg(s), received 2");
  EXPECT_TRUE(show.ValidateArgs({"a"}));
  // NoArgs words a surplus argument as an unknown command and names the path of the command that
  // refused it, unlike ExactArgs, which reports the counts.
  EXPECT_EQ(root_.ValidateArgs({"bogus"}).error().text(), "unknown command \"bogus\" for \"prog\"");
  EXPECT_EQ(root_.FindChild("conf")->ValidateArgs({"x"}).error().text(),
            "unknown command \"x\" for \"prog config\"");
  // Without a validator a subcommand takes any arguments.
  EXPECT_TRUE(root_.FindChild("run")->ValidateArgs({"a", "b", "c"}));
}

TEST_F(CommandTest, TypedValuesAndReset) {
  ParsedLine p =
      Parse({"run", "-t", "1m30s", "-n", "0x10", "--tag", "a,b", "--tag=c", "--dry-run"});
  ASSERT_FALSE(p.error) << p.error->text();
  // Kept across the parses below. They update the option in place, so this same handle shows 90s
  // now and the default 30s at the end.
  const auto timeout = root_.PersistentFlags().Lookup("timeout");
  EXPECT_EQ(timeout->GetDuration(), 90s);
  EXPECT_EQ(timeout->ValueText(), "1m30s");
  EXPECT_TRUE(timeout->changed());
  const Command& run = *root_.FindChild("run");
  // The integer's base follows its prefix: 0x10 is 16.
  EXPECT_EQ(run.Flag("count")->GetInt(), 16);
  // A value is split at commas and a repeated option appends to it: "a,b" and then "c" give three
  // elements.
  EXPECT_THAT(run.Flag("tag")->GetStringSlice(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(run.Flag("tag")->ValueText(), "[a,b,c]");
  // Flag finds the options inherited from the root as well as the command's own.
  EXPECT_TRUE(run.Flag("dry-run")->GetBool());

  // A Bool needs no value, so an explicit one is joined with "=", after the shorthand as well as
  // after the long name.
  p = Parse({"run", "-d=false"});
  ASSERT_FALSE(p.error) << p.error->text();
  EXPECT_FALSE(run.Flag("dry-run")->GetBool());
  p = Parse({"run", "-d=true", "-n=7"});
  ASSERT_FALSE(p.error) << p.error->text();
  EXPECT_TRUE(run.Flag("dry-run")->GetBool());
  EXPECT_EQ(run.Flag("count")->GetInt(), 7);

  p = Parse({"run", "--dry-run=false"});
  ASSERT_FALSE(p.error);
  EXPECT_FALSE(run.Flag("dry-run")->GetBool());
  // changed() tells that the option was written on the line, not that its value differs: false is
  // also the default here.
  EXPECT_TRUE(run.Flag("dry-run")->changed());
  // A later parse starts from the defaults again.
  EXPECT_EQ(timeout->GetDuration(), 30s);
  EXPECT_FALSE(timeout->changed());
  EXPECT_EQ(run.Flag("count")->GetInt(), 1);
  EXPECT_TRUE(run.Flag("tag")->GetStringSlice().empty());
}

TEST_F(CommandTest, HelpFlagAnywhereInTheLine) {
  for (const auto& tokens : std::vector<std::vector<std::string>>{
           {"config", "show", "-h"}, {"--help", "config", "show"}, {"conf", "--help", "show"}}) {
    // `show` requires one argument and gets none, yet the parse reports no error, so help can be
    // asked for without a complete line. It applies to the command finally reached, even if the
    // flag stands before the subcommand.
    ParsedLine p = Parse(tokens);
    ASSERT_FALSE(p.error);
    EXPECT_TRUE(p.help);
    EXPECT_EQ(p.cmd->CommandPath(), "prog config show");
  }
  EXPECT_FALSE(Parse({"run"}).help);
}

TEST_F(CommandTest, HelpLayout) {
  // HelpString puts the short text in front of the usage, while UsageString starts at "Usage:".
  // The help option is listed although SetUp never defines it.
  EXPECT_EQ(root_.FindChild("config")->HelpString(),
            "Manage configuration options\n"
            "\n"
            "Usage:\n"
            "  prog config [command]\n"
            "\n"
            "Aliases:\n"
            "  config, conf\n"
            "\n"
            "Available Commands:\n"
            "  show        Display it\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for config\n"
            "\n"
            "Global Flags:\n"
            "  -d, --dry-run            Change nothing.\n"
            "  -s, --socket string      Where to listen.\n"
            "  -t, --timeout duration   How long to wait. (default 30s)\n"
            "\n"
            "Use \"prog config [command] --help\" for more information about a command.\n");

  Command& run = *root_.FindChild("run");
  run.SetExample("prog run -n 3");
  // Options are sorted by long name and aligned within each section, and one without a shorthand
  // is indented to the same column. A default is printed only if it is not the type's empty value:
  // count shows 1 and timeout 30s, but dry-run, socket and tag show none.
  EXPECT_EQ(run.UsageString(),
            "Usage:\n"
            "  prog run [flags]\n"
            "\n"
            "Examples:\n"
            "prog run -n 3\n"
            "\n"
            "Flags:\n"
            "  -n, --count int     How many. (default 1)\n"
            "  -h, --help          help for run\n"
            "      --tag strings   Tags.\n"
            "\n"
            "Global Flags:\n"
            "  -d, --dry-run            Change nothing.\n"
            "  -s, --socket string      Where to listen.\n"
            "  -t, --timeout duration   How long to wait. (default 30s)\n");

  // Hidden commands are not listed; a root's own persistent options are its local ones.
  const std::string root_help = root_.HelpString();
  // The root has an action and subcommands, so it gets both usage lines.
  EXPECT_THAT(root_help, HasSubstr("  prog [flags]\n  prog [command]\n"));
  EXPECT_THAT(root_help, HasSubstr("Available Commands:\n"
                                   "  config      Manage configuration options\n"
                                   "  run         Run things\n\n"));
  EXPECT_THAT(root_help, HasSubstr("      --version            Print version information\n"));
  EXPECT_THAT(root_help, ::testing::Not(HasSubstr("Global Flags")));
  EXPECT_THAT(root_help, ::testing::Not(HasSubstr("secret")));
}

TEST_F(CommandTest, StringDefaultsAreQuotedInHelp) {
  Command& c = root_.AddCommand("x");
  c.Flags().String("level", "", "warning", "Level.");
  c.SetRunE(Ok());
  // The quotes are for strings only: a duration's default is printed bare, as in "(default 30s)".
  EXPECT_THAT(c.UsageString(), HasSubstr("      --level string   Level. (default \"warning\")\n"));
}

}  // namespace
}  // namespace vozava::cli
