// Manual pages, markdown references and completion scripts generated from a small fixture
// tree and from a frame's tree; the bash script is sourced and run in a real bash.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/compl.h"
#include "cli/doc_gen.h"
#include "test/cli/frame_fixture.h"

namespace vozava::cli {
namespace {

using testing::TempDir;
using testing::TestProgram;

// Reports success and does nothing else. Passing it to SetRunE gives a command an action, which
// the fixture withholds from config, empty and topic.
Result<void> Ok(Command&, const Args&) {
  return {};
}

// prog (persistent -c/--config, no generation note)
//   config (alias conf, no action)  -> show <extension> (args json, yaml; -o/--out)
//   empty (no action, only a hidden child)
//   help [command]                  (left out of documents through DocOptions::skip)
//   secret (hidden) -> inner
//   topic (help topic: no action, no children)
//   version (persistent -v/--verbose, example)
struct Fixture {
  // help and opts.skip hold the address of a command reached through root, so they are usable only
  // as long as this fixture's root. A copy of the fixture would still point at the first one's
  // command.
  Fixture() {
    root.SetShort("a fixture program");
    // Three cases in one text: a line that begins with a dot, a backslash in running text, and a
    // blank line that splits paragraphs. The man page test expects the first two escaped and the
    // third turned into a .PP request.
    root.SetLong(".dot starts this line\nand a back\\slash\n\nSecond paragraph.");
    root.SetRunE(Ok);
    // Set on the root alone. The pages of the subcommands still carry the generation note, and the
    // tests check both sides.
    root.SetDisableAutoGenTag(true);
    // Being persistent, the option also shows up on the page of `config show` as an inherited one,
    // and the bash script has to step over its value when it looks for the command.
    root.PersistentFlags().String("config", "c", "", "Load configuration from this file");

    Command& config = root.AddCommand("config");
    config.AddAlias("conf");
    config.SetShort("Manage configuration options");
    Command& show = config.AddCommand("show <extension>");
    show.SetShort("Show the configuration");
    show.SetValidArgs({"json", "yaml"});
    show.SetRunE(Ok);
    // The default x is not one of the choices. Pages print x as the default, while the completion
    // scripts offer only the three choices.
    show.Flags()
        .String("out", "o", "x", "Where to write")
        .set_choices({"stdout", "stderr", "file"});

    Command& empty = root.AddCommand("empty");
    empty.SetShort("nothing visible below");
    // With its only child hidden, empty has nothing to run or show: the tests expect neither a
    // page for it nor its name among the completions.
    Command& empty_child = empty.AddCommand("below");
    empty_child.SetHidden(true);
    empty_child.SetRunE(Ok);

    // The address is kept for opts.skip below. Skipping affects the documents only, since the
    // completion generators take no DocOptions and still offer help.
    help = &root.AddCommand("help [command]");
    help->SetShort("Help about any command");
    help->SetRunE(Ok);

    Command& secret = root.AddCommand("secret");
    secret.SetShort("hidden command");
    secret.SetHidden(true);
    secret.SetRunE(Ok);
    // Not hidden itself, but it gets no page because its parent is hidden. Bash completion still
    // offers it once `prog secret ` has been typed in full.
    Command& inner = secret.AddCommand("inner");
    inner.SetShort("below a hidden command");
    inner.SetRunE(Ok);

    Command& topic = root.AddCommand("topic");
    topic.SetShort("a help topic");
    topic.SetLong("Only text.");

    Command& version = root.AddCommand("version");
    version.SetShort("Print version information");
    version.SetExample("  prog version -v");
    version.SetRunE(Ok);
    version.PersistentFlags().Bool("verbose", "v", false, "Print verbose version info");

    opts.skip = {help};
    // Dereferenced without a check because the text is fixed and in the accepted format. The
    // Markdown note is dated from this value, giving 30-Jun-2026.
    opts.now = *ParseRFC2822Z("Tue, 30 Jun 2026 19:51:52 +0000");
    header.title = "PROG";
    header.section = "1";
    // The title line of a man page is dated from here, as month and year only: Jun 2026.
    header.date = opts.now;
    header.source = "Copyright (c) 2021-2026 The Fixture";
    header.manual = "System Manager's Manual";
  }

  Command root{"prog"};
  Command* help = nullptr;
  DocOptions opts;
  ManHeader header;
};

// Binary mode keeps the bytes as written, so line ends can be compared exactly. A file that cannot
// be opened gives an empty string rather than an error.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no fixed order; the set sorts the names so that a whole listing can be
// compared at once. Subdirectories are listed by name but not entered, and a missing directory
// throws.
std::set<std::string> FileNames(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// The year in the local time zone. tm_year counts from 1900, so 126 stands for 2026.
int ThisYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

TEST(DocDateTest, ParsesOnlyRFC2822WithNumericZone) {
  // The offset -0130 is one hour and thirty minutes west, so -(60 + 30) = -90. The hour stays 19:
  // the parsed fields keep the local time as written and are not shifted to UTC.
  auto d = ParseRFC2822Z("Tue, 30 Jun 2026 19:51:52 -0130");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->year, 2026);
  EXPECT_EQ(d->month, 6u);
  EXPECT_EQ(d->day, 30u);
  EXPECT_EQ(d->hour, 19);
  EXPECT_EQ(d->offset_minutes, -90);
  EXPECT_EQ(MonthYear(*d), "Jun 2026");

  // Each entry departs from the accepted form, among them a day June does not have, hour 24, a
  // zone given by name, a one-digit day, a trailing blank, an unknown weekday and missing seconds.
  // The parser must take the whole string and check ranges too.
  for (const char* bad : {"", "2026-06-30T19:51:52Z", "Tue, 31 Jun 2026 19:51:52 +0000",
                          "Tue, 30 Jun 2026 24:00:00 +0000", "Tue, 30 Jun 2026 19:51:52 UTC",
                          "Tue, 3 Jun 2026 19:51:52 +0000", "Tue, 30 Jun 2026 19:51:52 +0000 ",
                          "Xyz, 30 Jun 2026 19:51:52 +0000", "Tue, 30 Jun 2026 19:51 +0000"}) {
    EXPECT_FALSE(ParseRFC2822Z(bad)) << bad;
  }
  // Equal years collapse to a single number instead of 2026-2026.
  EXPECT_EQ(YearText(2026, 2026), "2026");
  EXPECT_EQ(YearText(2021, 2026), "2021-2026");
}

TEST(ManPageTest, WritesOnePagePerAvailableCommandWithHeader) {
  Fixture f;
  TempDir dir;
  ASSERT_TRUE(GenManTree(f.root, f.header, dir.path().string(), f.opts));
  // The comparison covers the full listing, so an extra page fails as well. Absent are help
  // (skipped), empty, secret and inner (hidden, or with nothing visible), and topic (no action and
  // no children).
  EXPECT_EQ(FileNames(dir.path()), (std::set<std::string>{"prog.1", "prog-config.1",
                                                          "prog-config-show.1", "prog-version.1"}));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "prog.1").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process; left at 0, it would loosen the mode of files created later. With a mask of
  // 022 the page must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  const std::string root = ReadAll(dir / "prog.1");
  EXPECT_NE(root.find(".TH \"PROG\" \"1\" \"Jun 2026\" \"Copyright (c) 2021-2026 The Fixture\" "
                      "\"System Manager's Manual\"\n"),
            std::string::npos)
      << root;
  // Text that roff would read as a request or an escape is guarded.
  EXPECT_NE(root.find(".PP\n\\&.dot starts this line\nand a back\\eslash\n.PP\nSecond paragraph."),
            std::string::npos)
      << root;
  // Only children that have a page of their own are referenced, so help, empty, secret and topic
  // do not appear here.
  EXPECT_NE(root.find(".SH SEE ALSO\n.PP\n\\fBprog-config(1)\\fP, \\fBprog-version(1)\\fP\n"),
            std::string::npos)
      << root;
  EXPECT_EQ(root.find("HISTORY"), std::string::npos) << "root carries no generation note";
  // The root page says where the configuration comes from; without keys there is no page of
  // the file to refer to.
  EXPECT_NE(root.find(".SH ENVIRONMENT\n.TP\n.B CONFIG\n"), std::string::npos) << root;
  // The root has no commonname annotation here, so the directory is named after the program
  // itself. The test with the annotation expects suite in its place.
  EXPECT_NE(root.find(".SH FILES\n.TP\n.I $HOME/.local/prog/prog.<ext>\n"), std::string::npos)
      << root;
  EXPECT_NE(root.find(".I /etc/prog/prog.<ext>\n"), std::string::npos) << root;
  // The persistent option config names the configuration file and is not a key in it. It is the
  // root's only persistent option, which leaves this program without keys.
  EXPECT_EQ(root.find("prog.yaml"), std::string::npos) << root;
  EXPECT_EQ(root.find("NOTIFY_SOCKET"), std::string::npos) << "not a service";

  const std::string show = ReadAll(dir / "prog-config-show.1");
  // Hyphens are escaped in the NAME section and in option names, but not in the page names listed
  // under SEE ALSO.
  EXPECT_NE(show.find(".SH NAME\nprog\\-config\\-show \\- Show the configuration\n"),
            std::string::npos)
      << show;
  EXPECT_NE(show.find(".SH SYNOPSIS\n\\fBprog config show <extension> [flags]\\fP\n"),
            std::string::npos);
  EXPECT_NE(show.find(".SH OPTIONS\n"), std::string::npos);
  // String defaults are printed in quotes, so an empty one stays visible as ="" in the inherited
  // section checked next.
  EXPECT_NE(show.find("\\fB\\-o\\fP, \\fB\\-\\-out\\fP=\"x\"\n.RS 4\nWhere to write\n.RE\n"),
            std::string::npos)
      << show;
  EXPECT_NE(show.find(".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.PP\n"
                      "\\fB\\-c\\fP, \\fB\\-\\-config\\fP=\"\"\n"),
            std::string::npos)
      << show;
  EXPECT_NE(show.find(".SH HISTORY\n.PP\n30-Jun-2026 Auto generated by prog\n"), std::string::npos);
  EXPECT_EQ(show.find(".SH FILES"), std::string::npos) << "only the root page has FILES";
  EXPECT_EQ(show.find(".SH ENVIRONMENT"), std::string::npos);

  const std::string version = ReadAll(dir / "prog-version.1");
  // A Bool option may stand without a value, which the brackets around =false express; the string
  // options above have none.
  EXPECT_NE(version.find("\\fB\\-v\\fP, \\fB\\-\\-verbose\\fP[=false]"), std::string::npos);
  // Between .nf and .fi roff does not refill lines, so the example keeps its two leading blanks.
  EXPECT_NE(version.find(".SH EXAMPLE\n.PP\n.RS\n.nf\n  prog version -v\n.fi"), std::string::npos)
      << version;
}

TEST(ManPageTest, MissingDirectoryFails) {
  Fixture f;
  TempDir dir;
  // The generator does not create the target directory; the caller must have made it, and the
  // error has to stay recognisable as "does not exist".
  auto r = GenManTree(f.root, f.header, dir / "missing", f.opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().text();
}

// A service whose root has configuration keys: the root page lists their variables and the
// ones systemd sets, and the configuration file gets a page of its own.
TEST(ManPageTest, RootWithKeysGetsAConfigurationFilePage) {
  Command root("prog");
  root.SetShort("a fixture service");
  root.SetRunE(Ok);
  // The two annotations steer the root page: type brings in the variables systemd sets, and
  // commonname replaces the program name as the directory below $HOME/.local and /etc. The file
  // name itself stays prog.
  root.annotations()["type"] = "service";
  root.annotations()["commonname"] = "suite";
  root.PersistentFlags().String("config", "c", "", "Load configuration from this file");
  root.PersistentFlags().String("socket", "s", "/run/x.sock", "Where to listen.");
  // Covers two conversions: the hyphen in the name becomes an underscore in REMOTE_TIMEOUT, and
  // the default of 30 seconds is printed as 30s.
  root.PersistentFlags().Duration("remote-timeout", "t", std::chrono::seconds(30),
                                  "How long a call may take.");
  root.PersistentFlags().Bool("dry-run", "", false, "Change nothing.");
  // Visible persistent options become keys. This one is persistent but hidden, and version below
  // is visible but local, so neither may be listed as a variable.
  root.PersistentFlags().String("secret-knob", "", "", "Not for users.").set_hidden(true);
  root.Flags().Bool("version", "", false, "Print version information");
  Command& sub = root.AddCommand("sub");
  sub.SetShort("a subcommand");
  sub.SetRunE(Ok);
  ManHeader header;
  header.title = "PROG";
  header.section = "1";
  header.date = *ParseRFC2822Z("Tue, 30 Jun 2026 19:51:52 +0000");
  header.source = "Copyright (c) 2026 The Fixture";
  header.manual = "System Manager's Manual";

  TempDir dir;
  ASSERT_TRUE(GenManTree(root, header, dir.path().string(), DocOptions{}));
  // The third name is the extra page in section 5, written because this root has keys.
  EXPECT_EQ(FileNames(dir.path()), (std::set<std::string>{"prog.1", "prog-sub.1", "prog.yaml.5"}));

  const std::string page = ReadAll(dir / "prog.1");
  EXPECT_NE(page.find(".TP\n.B REMOTE_TIMEOUT\nSets \\fB\\-\\-remote\\-timeout\\fP.\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(".TP\n.B SOCKET\n"), std::string::npos);
  EXPECT_NE(page.find(".TP\n.B DRY_RUN\n"), std::string::npos);
  EXPECT_EQ(page.find("SECRET_KNOB"), std::string::npos) << "hidden options are no keys";
  EXPECT_EQ(page.find(".B VERSION\n"), std::string::npos) << "local options are no keys";
  EXPECT_NE(page.find(".B NOTIFY_SOCKET\n"), std::string::npos);
  EXPECT_NE(page.find(".B LISTEN_FDS, LISTEN_PID\n"), std::string::npos);
  EXPECT_NE(page.find(".I $HOME/.local/suite/prog.<ext>\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".I /etc/suite/prog.<ext>\n"), std::string::npos);
  EXPECT_NE(page.find("Its keys are described in \\fBprog.yaml\\fP(5)."), std::string::npos);
  EXPECT_LT(page.find(".SH ENVIRONMENT"), page.find(".SH FILES"));
  // The configuration page is referenced after the commands, and its section number is 5 while
  // theirs is 1.
  EXPECT_NE(page.find(".SH SEE ALSO\n.PP\n\\fBprog-sub(1)\\fP, \\fBprog.yaml(5)\\fP\n"),
            std::string::npos)
      << page;

  const std::string conf = ReadAll(dir / "prog.yaml.5");
  // Date and source are carried over from the header passed in, whereas title, section and manual
  // name are replaced for the file's page.
  EXPECT_TRUE(
      conf.starts_with(".TH \"PROG.YAML\" \"5\" \"Jun 2026\" \"Copyright (c) 2026 The "
                       "Fixture\" \"File Formats Manual\"\n"))
      << conf;
  EXPECT_NE(conf.find(".SH NAME\nprog.yaml \\- configuration file of prog\n"), std::string::npos);
  EXPECT_NE(conf.find(".SH SYNOPSIS\n.I $HOME/.local/suite/prog.yaml\n.br\n.I "
                      "/etc/suite/prog.yaml\n"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("tried in the order json, toml, yaml,"), std::string::npos);
  EXPECT_NE(conf.find("a duration is written as"), std::string::npos);
  // Keys in name order, each with type, default and variable.
  const size_t dry = conf.find(
      ".TP\n\\fBdry\\-run\\fP (bool, default false; variable DRY_RUN)\nChange nothing.\n");
  const size_t timeout = conf.find(
      ".TP\n\\fBremote\\-timeout\\fP (duration, default 30s; variable REMOTE_TIMEOUT)\nHow long a "
      "call may take.\n");
  const size_t socket = conf.find(
      ".TP\n\\fBsocket\\fP (string, default \"/run/x.sock\"; variable SOCKET)\nWhere to listen.\n");
  // These must come before the order checks. A text that is not found gives npos, the largest
  // size_t, so a missing socket entry would otherwise satisfy timeout < socket.
  ASSERT_NE(dry, std::string::npos) << conf;
  ASSERT_NE(timeout, std::string::npos) << conf;
  ASSERT_NE(socket, std::string::npos) << conf;
  EXPECT_LT(dry, timeout);
  EXPECT_LT(timeout, socket);
  EXPECT_EQ(conf.find("\\fBconfig\\fP ("), std::string::npos) << "the file names no other file";
  EXPECT_EQ(conf.find("secret"), std::string::npos);
  EXPECT_NE(conf.find(".SH SEE ALSO\n.PP\n\\fBprog(1)\\fP\n"), std::string::npos);
}

TEST(MarkdownTest, WritesOnePagePerAvailableCommand) {
  Fixture f;
  TempDir dir;
  ASSERT_TRUE(GenMarkdownTree(f.root, dir.path().string(), f.opts));
  // Words of the command path are joined by underscores here, by hyphens in the man pages. The set
  // of documented commands is the same for both.
  EXPECT_EQ(FileNames(dir.path()),
            (std::set<std::string>{"prog.md", "prog_config.md", "prog_config_show.md",
                                   "prog_version.md"}));

  const std::string root = ReadAll(dir / "prog.md");
  // The leading dot has no special meaning in Markdown and must come through without the guard the
  // man page adds.
  EXPECT_TRUE(root.starts_with("## prog\n\na fixture program\n\n### Synopsis\n\n.dot")) << root;
  EXPECT_NE(root.find("### SEE ALSO\n\n* [prog config](prog_config.md)\t - Manage configuration "
                      "options\n* [prog version](prog_version.md)\t - Print version information\n"),
            std::string::npos)
      << root;
  EXPECT_EQ(root.find("Auto generated"), std::string::npos);

  const std::string show = ReadAll(dir / "prog_config_show.md");
  // Compared as a whole, so blank lines, tabs and column widths count. The -h, --help line comes
  // from the library, as the fixture never defines it, and each option block is aligned on its own
  // longest entry.
  EXPECT_EQ(show,
            "## prog config show\n\nShow the configuration\n\n"
            "```\nprog config show <extension> [flags]\n```\n\n"
            "### Options\n\n```\n  -h, --help         help for show\n"
            "  -o, --out string   Where to write (default \"x\")\n```\n\n"
            "### Options inherited from parent commands\n\n```\n"
            "  -c, --config string   Load configuration from this file\n```\n\n"
            "### SEE ALSO\n\n* [prog config](prog_config.md)\t - Manage configuration options\n\n"
            "###### Auto generated by prog on 30-Jun-2026\n");
}

// Runs bash on the script and asks it to complete each line of `cases` (words separated by
// blanks; a trailing blank completes an empty word). Prints "<line>|<candidates>".
std::string RunBashCompletion(const TempDir& dir, const std::string& script,
                              const std::vector<std::string>& cases) {
  testing::WriteFile(dir / "prog.bash", script);
  // Doubled braces are fmt's escape for single ones. `set -u` turns use of an unset variable into
  // an error, and `complete -p` prints the registration, the first line of the result. In t,
  // `read` drops a trailing blank, so an empty word is appended for it: "prog conf " becomes prog,
  // conf and '' with COMP_CWORD 2, the word being completed.
  std::string driver = fmt::format(
      "set -u\nsource {}\ncomplete -p prog\n"
      "t() {{ read -r -a COMP_WORDS <<<\"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
      "COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)); COMPREPLY=(); __prog_complete; "
      "echo \"$1|${{COMPREPLY[*]}}\"; }}\n",
      dir / "prog.bash");
  // Each case is put between single quotes to keep its trailing blank, so a case must not contain
  // a single quote itself.
  for (const auto& c : cases) driver += fmt::format("t '{}'\n", c);
  testing::WriteFile(dir / "driver.sh", driver);
  // Without the user's startup files the result does not depend on the machine's settings.
  // Standard error is merged in, so a complaint from bash shows up in the compared text.
  const std::string cmd = fmt::format("bash --norc --noprofile {} 2>&1", dir / "driver.sh");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  // Reads until fread returns 0, so the pipe is drained before pclose waits for bash. The exit
  // status is not looked at; callers judge by the text alone.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(CompletionTest, BashScriptCompletesTheTree) {
  Fixture f;
  TempDir dir;
  // The cases cover an alias, an option whose value is a separate word or attached with =, a value
  // still to be typed, and words after --. In "prog -c file config " the word file must be
  // consumed as the value of -c, or config would not be recognised as the command.
  const std::string out = RunBashCompletion(dir, GenBashCompletion(f.root),
                                            {
                                                "prog ",
                                                "prog con",
                                                "prog conf ",
                                                "prog config show ",
                                                "prog -c file config ",
                                                "prog -c ",
                                                "prog --config=x ver",
                                                "prog config show --",
                                                "prog config show -o x -",
                                                "prog config show --out ",
                                                "prog config show -o std",
                                                "prog secret ",
                                                "prog se",
                                                "prog -- ",
                                            });
  // A lone - offers long and short options, -- only the long ones. Option values are filtered by
  // prefix, so std drops file. Hidden commands are not suggested for se, yet typing secret in full
  // leads to inner. Where the list is empty, as after -c, `-o default` lets bash fall back to its
  // own file name completion.
  EXPECT_EQ(out,
            "complete -o default -F __prog_complete prog\n"
            "prog |config help version\n"
            "prog con|config\n"
            "prog conf |show\n"
            "prog config show |json yaml\n"
            "prog -c file config |show\n"
            "prog -c |\n"
            "prog --config=x ver|version\n"
            "prog config show --|--config --help --out\n"
            "prog config show -o x -|--config -c --help -h --out -o\n"
            "prog config show --out |stdout stderr file\n"
            "prog config show -o std|stdout stderr\n"
            "prog secret |inner\n"
            "prog se|\n"
            "prog -- |\n");
}

TEST(CompletionTest, ZshAndPowerShellScriptsCarryTheTree) {
  Fixture f;
  const std::string zsh = GenZshCompletion(f.root);
  EXPECT_TRUE(zsh.starts_with("#compdef prog\n"));
  EXPECT_NE(zsh.find("cmds=('config:Manage configuration options' 'help:Help about any command' "
                     "'version:Print version information')"),
            std::string::npos)
      << zsh;
  // An alias path is mapped to the identifier of the real command, so both spellings share one set
  // of candidates.
  EXPECT_NE(zsh.find("'prog conf') REPLY='prog_config' ;;"), std::string::npos);
  EXPECT_NE(zsh.find("args=('json' 'yaml')"), std::string::npos);
  EXPECT_NE(zsh.find("'-o:Where to write'"), std::string::npos);
  EXPECT_NE(zsh.find("compdef _prog prog"), std::string::npos);
  EXPECT_NE(zsh.find("'--out') vals='stdout stderr file' ;;"), std::string::npos) << zsh;
  EXPECT_EQ(zsh.find("'secret:"), std::string::npos) << "hidden commands are not offered";

  const std::string ps = GenPowerShellCompletion(f.root);
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'prog' -ScriptBlock {"),
            std::string::npos);
  // vflags holds the options that take a value. --help and -h are in flags but not there, because
  // the word after them is not a value to be skipped.
  EXPECT_NE(ps.find("'prog_config_show' = @{ cmds = @(); flags = @('--config', '-c', '--help', "
                    "'-h', '--out', '-o'); vflags = @('--config', '-c', '--out', '-o'); args = "
                    "@('json', 'yaml') }"),
            std::string::npos)
      << ps;
  EXPECT_NE(ps.find("'prog conf' = 'prog_config'"), std::string::npos);
  EXPECT_NE(ps.find("'-o' = @('stdout', 'stderr', 'file')"), std::string::npos) << ps;
  // Descriptions are left out: the completion text is the tooltip.
  EXPECT_EQ(ps.find("Manage configuration options"), std::string::npos);
}

TEST(CompletionTest, FrameCommandsWriteScriptsForTheWholeProgram) {
  // Each run gets its own TestProgram because Capture keeps everything written to it, and the
  // checks on how a script starts need an empty one.
  TestProgram p;
  ASSERT_TRUE(p.Execute({"completion", "bash"}));
  const std::string bash = p.out.Text();
  EXPECT_NE(bash.find("complete -o default -F __vozava_complete vozava"), std::string::npos);
  EXPECT_NE(bash.find("'vozava_config show') REPLY='vozava_config_show' ;;"), std::string::npos);
  EXPECT_NE(bash.find("--debug-address"), std::string::npos);

  TestProgram z;
  // compl is accepted as another name for completion.
  ASSERT_TRUE(z.Execute({"compl", "zsh"}));
  EXPECT_TRUE(z.out.Text().starts_with("#compdef vozava\n"));
  EXPECT_EQ(z.out.Text().find("'generate:"), std::string::npos);

  TestProgram ps;
  // The surplus argument is tolerated and must not turn into an error.
  ASSERT_TRUE(ps.Execute({"completion", "powershell", "ignored"}));
  EXPECT_NE(ps.out.Text().find("-CommandName 'vozava'"), std::string::npos);
}

TEST(GenDocCommandTest, ManpageHeaderYearsAndSelection) {
  const int year = ThisYear();
  struct Case {
    int year;
    std::string source;
  };
  // A start year equal to the current one gives a single year, an earlier one gives a range. The
  // trailing blank in the expected text matters: without it, a start like 2026 would also match
  // 2026-2026. The range is expected to end in the clock's year, while the month in the title line
  // follows --current-date.
  for (const Case& c : {Case{year, fmt::format("Copyright (c) {} ", year)},
                        Case{2021, fmt::format("Copyright (c) 2021-{} ", year)}}) {
    TestProgram p;
    // Affects the root page only: HISTORY is expected to be absent there and present on the
    // version page.
    p.root().SetDisableAutoGenTag(true);
    TempDir out;
    ASSERT_TRUE(
        p.Execute({"generate", "doc", "man", out.path().string(), "--year", std::to_string(c.year),
                   "--current-date", "Tue, 30 Jun 2026 19:51:52 +0000"}));
    const std::set<std::string> files = FileNames(out.path());
    // Neither generate nor help has a page, although generate is the very command being run.
    EXPECT_EQ(files,
              (std::set<std::string>{"vozava.1", "vozava-completion.1", "vozava-completion-bash.1",
                                     "vozava-completion-zsh.1", "vozava-completion-powershell.1",
                                     "vozava-config.1", "vozava-config-show.1", "vozava-version.1",
                                     "vozava.yaml.5"}));
    const std::string page = ReadAll(out.path() / "vozava.1");
    EXPECT_NE(page.find(fmt::format(".TH \"VOZAVA\" \"1\" \"Jun 2026\" \"{}", c.source)),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("HISTORY"), std::string::npos);
    EXPECT_NE(ReadAll(out.path() / "vozava-version.1").find(".SH HISTORY"), std::string::npos);
    EXPECT_NE(ReadAll(out.path() / "vozava-version.1").find("\\-\\-debug\\-address"),
              std::string::npos);
  }
}

// Every variable the pages name is the one the configuration registry reads for that key.
TEST(GenDocCommandTest, DocumentedVariablesAreTheRegistrysOwn) {
  TestProgram p;
  TempDir out;
  ASSERT_TRUE(p.Execute({"generate", "doc", "man", out.path().string()}));
  const std::string conf = ReadAll(out.path() / "vozava.yaml.5");
  const std::string page = ReadAll(out.path() / "vozava.1");
  // Matches the heading of one key on the file's page. Group 1 is the key with its hyphens still
  // escaped, hence the backslash in the character class; group 2 is the variable. The default may
  // be any text up to the semicolon.
  const std::regex entry(
      R"(\.TP\n\\fB([a-z\\-]+)\\fP \([a-z]+, default [^;]*; variable ([A-Z_]+)\))");
  size_t keys = 0;
  for (auto it = std::sregex_iterator(conf.begin(), conf.end(), entry);
       it != std::sregex_iterator(); ++it, ++keys) {
    std::string key = (*it)[1];
    // Undoes the roff escaping, so debug\-address becomes debug-address, the form the registry and
    // the flag set know. The loop ends because the replacement contains no backslash.
    for (size_t pos; (pos = key.find("\\-")) != std::string::npos;) key.replace(pos, 2, "-");
    const std::string variable = (*it)[2];
    EXPECT_EQ(variable, p.config().EnvName(key)) << key;
    EXPECT_NE(page.find(".B " + variable + "\n"), std::string::npos) << variable;
    EXPECT_TRUE(p.root().PersistentFlags().Lookup(key)) << key;
  }
  // socket, the frame's logging and profiling keys.
  EXPECT_GE(keys, 7u) << conf;
  EXPECT_NE(conf.find("variable LOG_LEVEL)"), std::string::npos);
  EXPECT_NE(conf.find("variable DEBUG_ADDRESS)"), std::string::npos);
}

TEST(GenDocCommandTest, FailuresWriteNothing) {
  TestProgram p;
  TempDir out;
  // The date has to be parsed before the first page is written, which the empty directory proves.
  // The message must quote the rejected text so the user can see what was read.
  auto bad_date = p.Execute(
      {"generate", "doc", "manpage", out.path().string(), "--current-date", "30 Jun 2026"});
  ASSERT_FALSE(bad_date);
  EXPECT_NE(bad_date.error().text().find("\"30 Jun 2026\""), std::string::npos);
  EXPECT_TRUE(FileNames(out.path()).empty());

  TestProgram q;
  auto missing = q.Execute({"generate", "doc", "manpage", out / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().text();

  TestProgram m;
  auto md_missing = m.Execute({"generate", "doc", "markdown", out / "missing"});
  ASSERT_FALSE(md_missing);
  EXPECT_TRUE(IsNotExist(md_missing.error()));

  TestProgram count;
  // Without a directory the command fails on the argument count instead of falling back to the
  // current one.
  auto no_dir = count.Execute({"generate", "doc", "md"});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "accepts 1 arg(s), received 0");
}

TEST(GenDocCommandTest, MarkdownRelativeDirectory) {
  TestProgram p;
  TempDir out;
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the first ASSERT. An assertion that returned early would otherwise leave later tests inside a
  // directory that TempDir is about to remove.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(out.path());
  auto r = p.Execute({"generate", "doc", "markdown", "."});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error().text();
  const std::set<std::string> files = FileNames(out.path());
  EXPECT_TRUE(files.contains("vozava.md"));
  EXPECT_TRUE(files.contains("vozava_config_show.md"));
  EXPECT_FALSE(files.contains("vozava_help.md"));
  EXPECT_FALSE(files.contains("vozava_generate.md"));
}

}  // namespace
}  // namespace vozava::cli
