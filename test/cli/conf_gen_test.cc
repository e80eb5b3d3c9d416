// `config show` and the `generate config` templates on a small test program: exact env, YAML,
// TOML and JSON texts, every format read back by the registry, the temporary file (TMPDIR,
// mode, truncation, no symbolic links), failed output pieces, comment wrapping, key order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "cli/cli.h"
#include "cli/conf_gen.h"
#include "cli/conf_readers.h"
#include "cli/conf_writers.h"
#include "frame_fixture.h"

namespace vozava::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestProgram;
using testing::WriteFile;
using namespace std::chrono_literals;

// The expected kHeader is this text wrapped, its empty line turned into "# " with a trailing
// blank. The two have to be changed together.
constexpr const char* kLong =
    "vozava keeps the pods and containers of a node across kubelet's stop, remove and re-create "
    "cycles.\n\nIt retains the contents of their volumes.";
// Long enough to be wrapped in every template, and it breaks at different words depending on how
// the format counts the indentation.
constexpr const char* kSyncHelp =
    "Time to wait after a change of a retained source before its copy is brought up to date.";

// The header every template opens with: the name and the long help, wrapped to 76 characters.
constexpr const char* kHeader =
    "# vozava configuration file\n"
    "\n"
    "# vozava keeps the pods and containers of a node across kubelet's stop, remove\n"
    "# and re-create cycles.\n"
    "# \n"
    "# It retains the contents of their volumes.\n";

// Returns the bytes unchanged, line ends included. A file that cannot be opened gives an empty
// string, so a missing file shows up as a mismatch in the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tool program with one option of every type, a nested duration (sync-delay) besides the
// frame's log options, and TMPDIR pointing into its own temp dir.
class GenProgram : public TestProgram {
 public:
  // The options are persistent ones of the root, so `generate config` and `config show` accept
  // them and list them among the settings. TMPDIR is set to a directory that is created first,
  // which keeps the files of `config show` inside the test's own directory.
  GenProgram() : TestProgram(TestProgram::Tool()) {
    root().SetLong(kLong);
    FlagSet& f = root().PersistentFlags();
    f.Bool("strict", "", false, "Refuse unknown fields.");
    f.Int("retries", "", 3, "How often to retry.");
    f.Duration("sync-delay", "", 30s, kSyncHelp);
    f.StringSlice("tags", "", {"a", "b"}, "Labels to add.");
    std::filesystem::create_directories(tmp());
    env["TMPDIR"] = tmp();
  }

  std::string tmp() const { return dir / "tmp"; }
  // The path where `config show` leaves its copy: the root command's name, "-config." and the
  // extension, in TMPDIR.
  std::string shown(const std::string& ext) const { return tmp() + "/vozava-config." + ext; }
};

// A fresh registry reading a file as the configuration loading would.
Registry ReadBack(const std::string& path) {
  // The lookup finds no variable at all, so the environment of the test run cannot supply a value.
  // Whatever IsSet reports comes from the file.
  Registry r(RegistryOptions{.getenv = [](const std::string&) { return std::nullopt; }});
  auto read = r.ReadConfigFile(path);
  EXPECT_TRUE(read) << path << ": " << (read ? "" : read.error().text());
  return r;
}

// Settings the user chose are written as they are; the others commented out with their
// defaults, so that the template changes nothing when it is installed.
TEST(GenerateConfig, EnvFile) {
  GenProgram p;
  // A value from the environment counts as chosen, just like one from the command line: LOG_LEVEL
  // and RETRIES are the settings written without "# ".
  p.env["LOG_LEVEL"] = "info";
  ASSERT_TRUE(p.Execute({"generate", "config", "env", "--retries", "5"}));
  // Entries are sorted by key, and a nested key is joined with "_" in capitals, log-file-path
  // becoming LOG_FILE_PATH. CONFIG is written uncommented even though it is empty. A list is
  // joined with blanks and therefore quoted: "a b".
  EXPECT_EQ(p.out.Text(), std::string(kHeader) +
                              "\n"
                              "# Load configuration from this file. The path may be absolute or "
                              "relative.\n"
                              "# Supported extensions: json, toml, yaml, yml, properties, props, "
                              "prop, hcl,\n"
                              "# tfvars, dotenv, env, ini\n"
                              "CONFIG=\n"
                              "\n"
                              "# Path to log file. Only required if --log-target is set to file.\n"
                              "# LOG_FILE_PATH=\n"
                              "\n"
                              "# Define log format, one of: json, keyvalue, pretty.\n"
                              "# LOG_FORMAT=pretty\n"
                              "\n"
                              "# Define minimum log level, one of: panic, fatal, error, warning, "
                              "info, debug,\n"
                              "# trace.\n"
                              "LOG_LEVEL=info\n"
                              "\n"
                              "# Define log output target, one of: stdout, stderr, file.\n"
                              "# LOG_TARGET=stderr\n"
                              "\n"
                              "# How often to retry.\n"
                              "RETRIES=5\n"
                              "\n"
                              "# Where to listen.\n"
                              "# SOCKET=default-socket\n"
                              "\n"
                              "# Refuse unknown fields.\n"
                              "# STRICT=false\n"
                              "\n"
                              "# Time to wait after a change of a retained source before its "
                              "copy is brought\n"
                              "# up to date.\n"
                              "# SYNC_DELAY=30s\n"
                              "\n"
                              "# Labels to add.\n"
                              "# TAGS=\"a b\"\n");
}

TEST(GenerateConfig, EnvOnlyConfigAndKeysWithoutOption) {
  GenProgram p;
  const std::string file = p.dir / "vozava.yaml";
  // One key has no option (extra), the other has one (socket), so the file covers both ways a
  // setting can enter the template.
  WriteFile(file, "extra: 1\nsocket: from-file\n");
  p.env["CONFIG"] = file;
  // Uses the aliases of both commands. With --only-config the output ends after the CONFIG entry,
  // and the keys of the loaded file are left out.
  ASSERT_TRUE(p.Execute({"gen", "conf", "env", "--only-config"}));
  EXPECT_EQ(p.out.Text(), std::string(kHeader) +
                              "\n"
                              "# Load configuration from this file. The path may be absolute or "
                              "relative.\n"
                              "# Supported extensions: json, toml, yaml, yml, properties, props, "
                              "prop, hcl,\n"
                              "# tfvars, dotenv, env, ini\n"
                              "CONFIG=" +
                              file + "\n");

  // A key only the file holds has no option: its value is written without a comment.
  GenProgram q;
  q.env["CONFIG"] = file;
  ASSERT_TRUE(q.Execute({"generate", "config", "env"}));
  EXPECT_THAT(q.out.Text(), HasSubstr("\nCONFIG=" + file + "\n\nEXTRA=1\n\n# Path to log file."));
  // A value that came from the configuration file counts as chosen and is written uncommented.
  EXPECT_THAT(q.out.Text(), HasSubstr("# Where to listen.\nSOCKET=from-file\n"));
}

TEST(GenerateConfig, YamlFile) {
  GenProgram p;
  p.env["LOG_LEVEL"] = "info";
  ASSERT_TRUE(p.Execute({"generate", "config", "yaml", "--retries", "5"}));
  // The parents `log`, `file` and `sync` stay uncommented even if everything below them is
  // commented out. The help is wrapped to 76 characters whatever the indentation: the line ending
  // in "info, debug," has 76 characters of text and still fits behind four blanks and "# ".
  const std::string want =
      std::string(kHeader) +
      "\n"
      "log:\n"
      "\n"
      "    file:\n"
      "\n"
      "        # Path to log file. Only required if --log-target is set to file.\n"
      "        # path: \"\"\n"
      "\n"
      "    # Define log format, one of: json, keyvalue, pretty.\n"
      "    # format: pretty\n"
      "\n"
      "    # Define minimum log level, one of: panic, fatal, error, warning, info, debug,\n"
      "    # trace.\n"
      "    level: info\n"
      "\n"
      "    # Define log output target, one of: stdout, stderr, file.\n"
      "    # target: stderr\n"
      "\n"
      "# How often to retry.\n"
      "retries: 5\n"
      "\n"
      "# Where to listen.\n"
      "# socket: default-socket\n"
      "\n"
      "# Refuse unknown fields.\n"
      "# strict: false\n"
      "\n"
      "sync:\n"
      "\n"
      "    # Time to wait after a change of a retained source before its copy is brought\n"
      "    # up to date.\n"
      "    # delay: 30s\n"
      "\n"
      "# Labels to add.\n"
      "# tags:\n"
      "    # - a\n"
      "    # - b\n";
  EXPECT_EQ(p.out.Text(), want);

  // The template is a configuration file the program reads back: what was chosen is set, the
  // rest is not.
  const std::string file = p.dir / "generated.yaml";
  WriteFile(file, p.out.Text());
  Registry r = ReadBack(file);
  // The nested `log: level:` is read under the joined key "log-level".
  EXPECT_EQ(r.GetString("log-level"), "info");
  EXPECT_EQ(r.GetInt("retries"), 5);
  // `file:` and `sync:` hold nothing but comments, so YAML reads them as null. That must not make
  // log-file-path or sync-delay appear set.
  for (const char* key : {"log-file-path", "log-format", "sync-delay", "tags", "strict"}) {
    EXPECT_FALSE(r.IsSet(key)) << key;
  }
}

TEST(GenerateConfig, TomlFile) {
  GenProgram p;
  p.env["LOG_LEVEL"] = "info";
  ASSERT_TRUE(p.Execute({"generate", "config", "toml", "--retries", "5"}));
  // Plain keys come before all tables, because in TOML a key after a table header belongs to that
  // table. Here the indentation counts towards the width: behind "  # " only 74 of 78 characters
  // are left, so the 76 characters up to "debug," no longer fit and the line breaks after "info,".
  // The nested table is named [log-file], with the key's own separator instead of a dot.
  const std::string want =
      std::string(kHeader) +
      "\n"
      "# How often to retry.\n"
      "retries = 5\n"
      "\n"
      "# Where to listen.\n"
      "# socket = \"default-socket\"\n"
      "\n"
      "# Refuse unknown fields.\n"
      "# strict = false\n"
      "\n"
      "# Labels to add.\n"
      "# tags = [\"a\",\"b\"]\n"
      "\n"
      "[log]\n"
      "\n"
      "  # Define log format, one of: json, keyvalue, pretty.\n"
      "  # format = \"pretty\"\n"
      "\n"
      "  # Define minimum log level, one of: panic, fatal, error, warning, info,\n"
      "  # debug, trace.\n"
      "  level = \"info\"\n"
      "\n"
      "  # Define log output target, one of: stdout, stderr, file.\n"
      "  # target = \"stderr\"\n"
      "\n"
      "  [log-file]\n"
      "\n"
      "    # Path to log file. Only required if --log-target is set to file.\n"
      "    # path = \"\"\n"
      "\n"
      "[sync]\n"
      "\n"
      "  # Time to wait after a change of a retained source before its copy is\n"
      "  # brought up to date.\n"
      "  # delay = \"30s\"\n"
      "\n";
  EXPECT_EQ(p.out.Text(), want);

  // Read back: the table log holds log-level; the empty tables hold nothing.
  const std::string file = p.dir / "generated.toml";
  WriteFile(file, p.out.Text());
  Registry r = ReadBack(file);
  EXPECT_EQ(r.GetString("log-level"), "info");
  EXPECT_EQ(r.GetInt("retries"), 5);
  // Comparing the whole key list is stricter than asking for single keys: it also shows that
  // [log-file] and [sync], whose entries are all commented out, add no key of their own.
  EXPECT_THAT(r.AllKeys(), ElementsAre("log-level", "retries"));
}

// Every key's value, read as its option's type, and whether the user chose it.
std::map<std::string, std::pair<std::string, bool>> Effective(TestProgram& p) {
  // Reads the registry as the last Execute left it, so the program must have run before.
  std::map<std::string, std::pair<std::string, bool>> out;
  const Registry& r = p.config();
  for (const auto& o : p.root().PersistentFlags().options()) {
    const std::string& k = o->name();
    // The path of the configuration file differs between the two programs compared, so it would
    // never be equal.
    if (k == "config") continue;
    std::string v;
    // The typed getters matter, because formats store the same value differently. A list is the
    // text "a b" in an env file and an array in TOML; only after conversion are the two
    // comparable.
    switch (o->type()) {
      case OptionType::Bool:
        v = r.GetBool(k) ? "true" : "false";
        break;
      case OptionType::Int:
        v = std::to_string(r.GetInt(k));
        break;
      case OptionType::Duration:
        v = std::to_string(r.GetDuration(k).count());
        break;
      case OptionType::StringSlice:
        // Printing the list keeps the borders of its elements: {"a b"} and {"a", "b"} give
        // different texts.
        v = ::testing::PrintToString(r.GetStringSlice(k));
        break;
      case OptionType::String:
        v = r.GetString(k);
        break;
    }
    // The flag is part of the comparison. A default written out as a chosen value would leave the
    // text equal but turn false into true.
    out[k] = {v, r.IsExplicit(k)};
  }
  return out;
}

// A template or a shown configuration, installed as the configuration file, gives every
// setting the value it had, and leaves unset what was unset: nothing the program decides for
// unset settings changes.
TEST(GenerateConfig, LoadedBackChangesNoSetting) {
  struct Case {
    std::vector<std::string> command;
    std::string ext;
  };
  std::vector<Case> cases = {{{"generate", "config", "env"}, "env"},
                             {{"generate", "config", "yaml"}, "yaml"},
                             {{"generate", "config", "toml"}, "toml"}};
  // The three templates are joined by `config show` for each supported extension. ext is also the
  // extension of the installed file, from which the reader takes the format.
  for (const std::string& ext : SupportedExts()) cases.push_back({{"config", "show", ext}, ext});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    GenProgram p;
    // The settings come from three sources: tags and log-format from this file, log-level from the
    // environment, strict and sync-delay from the command line. The others keep their defaults.
    WriteFile(p.dir / "mine.yaml", "tags: [x]\nlog:\n  format: json\n");
    p.env["CONFIG"] = p.dir / "mine.yaml";
    p.env["LOG_LEVEL"] = "debug";
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"--strict", "--sync-delay", "1m"});
    ASSERT_TRUE(p.Execute(args));
    const auto before = Effective(p);
    // Makes sure that the comparison below covers both an unset and a chosen setting.
    EXPECT_FALSE(before.at("retries").second);
    EXPECT_TRUE(before.at("strict").second);

    // The second program gets nothing but CONFIG. What the first one took from its environment and
    // command line can reach it only through the installed file.
    GenProgram q;
    const std::string file = q.dir / ("installed." + c.ext);
    WriteFile(file, p.out.Text());
    q.env["CONFIG"] = file;
    // Without arguments the root itself runs, which loads the configuration.
    ASSERT_TRUE(q.Execute({}));
    EXPECT_EQ(Effective(q), before) << p.out.Text();
    EXPECT_THAT(q.err.Text(), Not(HasSubstr("unknown key"))) << p.out.Text();
  }
}

TEST(GenerateConfig, EveryTemplateLoadsBackAnyValue) {
  const std::vector<std::string> values = {
      "say \"hi\" # not a comment = 'single' \\back\\slash\\",
      "two\nlines\r\n\ttabbed $HOME ${X} `cmd`",
      "  padded  ",
      "Ã¼nÃ¯ cÃ¸dÃ© â = # \\u0041",
      "#",
      "=",
      "\\",
      "\"",
      "'",
      "true",
      "42",
  };
  for (const std::string format : {"env", "yaml", "toml"}) {
    for (const std::string& value : values) {
      SCOPED_TRACE(format + ": " + value);
      GenProgram p;
      // The value goes into a top-level key and a nested one, since YAML and TOML write the two in
      // different places.
      ASSERT_TRUE(
          p.Execute({"--socket", value, "--log-file-path", value, "generate", "config", format}));
      const std::string file = p.dir / ("generated." + format);
      WriteFile(file, p.out.Text());
      Registry r = ReadBack(file);
      EXPECT_EQ(r.GetString("socket"), value) << p.out.Text();
      EXPECT_EQ(r.GetString("log-file-path"), value) << p.out.Text();
      EXPECT_FALSE(r.IsSet("sync-delay"));
    }
  }
}

TEST(GenerateConfig, FailedPiecesAreReportedAndSkipped) {
  for (const std::string format : {"env", "yaml", "toml"}) {
    SCOPED_TRACE(format);
    GenProgram p;
    // Every write to the command's output fails (ENOSPC).
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // Replaces the descriptor underneath p.out, so the program writes as usual and it is the
    // kernel that refuses the data.
    ASSERT_GE(::dup2(full, p.out.fd()), 0);
    ::close(full);
    ::testing::internal::CaptureStdout();
    auto r = p.Execute({"generate", "config", format});
    // Taken before the first check on the result, because gtest prints its failure messages to the
    // same standard output and they would end up in the captured text.
    const std::string reported = ::testing::internal::GetCapturedStdout();
    // A failed write is reported but is no error of the command.
    EXPECT_TRUE(r) << r.error().text();
    ASSERT_FALSE(reported.empty());
    std::istringstream lines(reported);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_EQ(line, "unable to output print");
    }
    EXPECT_GT(count, 10);  // one per piece, and the generator went on to the end
  }
}

TEST(ConfigShow, JsonTextAndTheFileLeftBehind) {
  GenProgram p;
  // The option stands after the command's argument, is still recognised, and is the one setting
  // besides config that is not null.
  ASSERT_TRUE(p.Execute({"config", "show", "json", "--strict"}));
  // JSON has no comments: a setting left at its default is null, which reads back as unset.
  const std::string want =
      "{\n"
      "  \"config\": \"\",\n"
      "  \"log\": {\n"
      "    \"file\": {\n"
      "      \"path\": null\n"
      "    },\n"
      "    \"format\": null,\n"
      "    \"level\": null,\n"
      "    \"target\": null\n"
      "  },\n"
      "  \"retries\": null,\n"
      "  \"socket\": null,\n"
      "  \"strict\": true,\n"
      "  \"sync\": {\n"
      "    \"delay\": null\n"
      "  },\n"
      "  \"tags\": null\n"
      "}\n";
  EXPECT_EQ(p.out.Text(), want);
  EXPECT_EQ(ReadFile(p.shown("json")), want);

  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(p.shown("json").c_str(), &st), 0);
  // The file is created with mode 0644 less the umask: 022 leaves 0644, 077 leaves 0600. The mask
  // 07777 strips the file type from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
}

// Every extension: the file holds what was printed, and the registry reads the same values
// back from it.
TEST(ConfigShow, EveryFormatReadsBack) {
  // Gathers characters with a meaning in at least one format: both quotes, "#" and ";" for
  // comments, "=" and ":" as separators, the backslash, "$", and a letter outside ASCII.
  const std::string socket = "/run/a \"b\" #c = d: e\\f 'g' $h ;i é";
  for (const std::string& ext : SupportedExts()) {
    SCOPED_TRACE(ext);
    GenProgram p;
    p.env["LOG_LEVEL"] = "debug";
    // "-7" starts with a dash but is taken as the value of --retries, not as a shorthand.
    ASSERT_TRUE(p.Execute({"config", "show", ext, "--socket", socket, "--strict", "--retries", "-7",
                           "--sync-delay", "1m30s", "--tags", "x,y", "--log-file-path",
                           "/var/log/vozava.log"}));
    const std::string file = p.shown(ext);
    // The copy on disk and the printed text have to be identical byte for byte, so reading the
    // file back also checks the output.
    EXPECT_EQ(ReadFile(file), p.out.Text());

    Registry r = ReadBack(file);
    EXPECT_EQ(r.GetString("socket"), socket);
    EXPECT_TRUE(r.GetBool("strict"));
    EXPECT_EQ(r.GetInt("retries"), -7);
    EXPECT_EQ(r.GetDuration("sync-delay"), 90s);
    EXPECT_THAT(r.GetStringSlice("tags"), ElementsAre("x", "y"));
    EXPECT_EQ(r.GetString("log-level"), "debug");
    EXPECT_EQ(r.GetString("log-file-path"), "/var/log/vozava.log");
    // Left at its default, written commented out (in JSON: null): unset when read back.
    EXPECT_FALSE(r.IsSet("log-format")) << p.out.Text();
    EXPECT_TRUE(r.IsSet("config"));
    // config is written even when it is empty, so it reads back as set, with an empty value.
    EXPECT_EQ(r.GetString("config"), "");
  }
}

TEST(ConfigShow, FlatFormatsText) {
  GenProgram p;
  ASSERT_TRUE(p.Execute({"config", "show", "env", "--socket", "/run/s"}));
  // Unlike the `generate config` template, this text has no header, no help and no empty lines,
  // but it comments out defaults in the same way.
  EXPECT_EQ(p.out.Text(),
            "CONFIG=\n"
            "# LOG_FILE_PATH=\n"
            "# LOG_FORMAT=pretty\n"
            "# LOG_LEVEL=warning\n"
            "# LOG_TARGET=stderr\n"
            "# RETRIES=3\n"
            "SOCKET=/run/s\n"
            "# STRICT=false\n"
            "# SYNC_DELAY=30s\n"
            "# TAGS=\"a b\"\n");
  GenProgram q;
  ASSERT_TRUE(q.Execute({"config", "show", "ini", "--log-level", "info"}));
  // Keys outside any section have to come first, because an ini section lasts until the next
  // header. A header is written even if all its entries are commented out. The list is not quoted
  // here, in contrast to the env format.
  EXPECT_EQ(q.out.Text(),
            "config = \n"
            "# retries = 3\n"
            "# socket = default-socket\n"
            "# strict = false\n"
            "# tags = a b\n"
            "\n"
            "[log]\n"
            "# format = pretty\n"
            "level = info\n"
            "# target = stderr\n"
            "\n"
            "[log-file]\n"
            "# path = \n"
            "\n"
            "[sync]\n"
            "# delay = 30s\n");
}

TEST(ConfigShow, UnsupportedExtensionAndArgumentCount) {
  GenProgram p;
  auto r = p.Execute({"config", "show", "conf"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unsupported Config Type \"conf\"");
  // The extension is checked before anything is created or printed.
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
  EXPECT_EQ(p.out.Text(), "");

  GenProgram q;
  r = q.Execute({"config", "show"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "accepts 1 arg(s), received 0");
}

TEST(ConfigShow, TemporaryDirectoryFromTMPDIRElseTmp) {
  // TMPDIR unset or empty: /tmp, under a root name no other test uses.
  std::random_device rd;
  // /tmp is shared with other processes, so a random name keeps parallel runs from meeting in one
  // file.
  const std::string name = fmt::format("vozava-conf-gen-test-{:x}", rd());
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    GenProgram p;
    // The file's name follows the root command's name, so renaming the root moves the file.
    p.root().SetUse(name);
    // The constructor of GenProgram has set TMPDIR. It is removed for the unset case and then set
    // to "" for the empty one.
    p.env.erase("TMPDIR");
    if (empty) p.env["TMPDIR"] = "";
    ASSERT_TRUE(p.Execute({"config", "show", "yml"}));
    const std::string file = "/tmp/" + name + "-config.yml";
    EXPECT_EQ(ReadFile(file), p.out.Text());
    EXPECT_THAT(p.out.Text(), HasSubstr("# socket: default-socket\n"));
    // The file lies outside the program's own directory and has to be removed here. That also lets
    // the second round start without it.
    std::filesystem::remove(file);
  }
}

TEST(ConfigShow, ExistingFileIsTruncated) {
  GenProgram p;
  // Much longer than the new text, so that any rest of the old content would show in the
  // comparison.
  WriteFile(p.shown("props"), std::string(10000, 'x') + "\n");
  ASSERT_TRUE(p.Execute({"config", "show", "props"}));
  EXPECT_EQ(ReadFile(p.shown("props")), p.out.Text());
  EXPECT_THAT(p.out.Text(), HasSubstr("# log-level = warning\n"));
}

TEST(ConfigShow, NeverWritesThroughASymbolicLinkOrIntoSpecialFiles) {
  GenProgram p;
  const std::string victim = p.dir / "victim";
  WriteFile(victim, "keep\n");
  // The link stands exactly where the command is going to write its copy.
  std::filesystem::create_symlink(victim, p.shown("yaml"));
  auto r = p.Execute({"config", "show", "yaml"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("symbolic link"));
  // ELOOP is the error open(2) gives for a symbolic link when told not to follow it.
  EXPECT_TRUE(r.error().HasErrno(ELOOP));
  EXPECT_EQ(ReadFile(victim), "keep\n");
  // Nothing is printed either: the refusal comes before the output.
  EXPECT_EQ(p.out.Text(), "");

  // A dangling link is not followed to create its target either.
  GenProgram q;
  const std::string target = q.dir / "created-through-link";
  std::filesystem::create_symlink(target, q.shown("toml"));
  ASSERT_FALSE(q.Execute({"config", "show", "toml"}));
  // The target itself is tested, as exists() on the link would follow it and say the same for a
  // dangling one.
  EXPECT_FALSE(std::filesystem::exists(target));

  // A FIFO is refused at once instead of blocking the command.
  GenProgram f;
  // Opening a FIFO for writing normally waits for a reader, and there is none in this test.
  ASSERT_EQ(::mkfifo(f.shown("hcl").c_str(), 0600), 0);
  r = f.Execute({"config", "show", "hcl"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("not a regular file"));
}

TEST(WrapAndPfx, Cases) {
  struct Case {
    std::string text;
    int width;
    std::string prefix;
    std::string want;
  };
  // Worked through: width 11 less the two characters of "# " leaves 9, just enough for "aaaa
  // bbbb"; width 10 leaves 8, so each word gets its own line. In the last case 16 less 6 leaves
  // 10, which "three four" fills exactly. "ééé ééé" is 7 runes but 13 bytes, so a limit of 9
  // counted in bytes would break it.
  const std::vector<Case> cases = {
      {"", 78, "# ", "# "},
      {"one two three", 78, "# ", "# one two three"},
      // The limit is width minus the prefix; a line may fill it exactly.
      {"aaaa bbbb cccc", 11, "# ", "# aaaa bbbb\n# cccc"},
      {"aaaa bbbb cccc", 10, "# ", "# aaaa\n# bbbb\n# cccc"},
      // Blanks at a break are dropped, blanks between words on a line stay.
      {"aa   bb      cc", 9, "> ", "> aa   bb\n> cc"},
      // Existing line breaks stay; an empty line becomes the bare prefix.
      {"first\n\nsecond line", 78, "# ", "# first\n# \n# second line"},
      {"trailing blanks   \nnext", 78, "# ", "# trailing blanks\n# next"},
      // A word longer than the limit is not split and stands on its own line.
      {"a https://example.com/a/very/long/path b", 12, "# ",
       "# a\n# https://example.com/a/very/long/path\n# b"},
      // Lengths count runes, not bytes.
      {"ééé ééé ééé", 9, "", "ééé ééé\nééé"},
      // Indented prefixes as the TOML template uses them.
      {"one two three four", 16, "    # ", "    # one two\n    # three four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrapAndPfx(c.text, c.width, c.prefix), c.want);
  }
}

TEST(YamlWriter, KeyOrderAndQuoting) {
  // Runs of digits compare as numbers: a2 comes before a10, and x9y before x10, where a comparison
  // by characters would turn them round. At the first difference a letter precedes "-" and "_",
  // "_" precedes a digit, and a capital precedes a small letter.
  const std::vector<std::pair<std::string, std::string>> ordered = {
      {"a", "b"},     {"a", "ab"},   {"ab", "a-b"}, {"ab", "a_b"}, {"a2", "a10"},
      {"a1b", "a10"}, {"a_b", "a1"}, {"B", "a"},    {"x9y", "x10"}};
  for (const auto& [a, b] : ordered) {
    EXPECT_TRUE(YAMLKeyLess(a, b)) << a << " < " << b;
    // Checked both ways round, since a sort needs a strict order: two keys must not each be less
    // than the other.
    EXPECT_FALSE(YAMLKeyLess(b, a)) << b << " < " << a;
  }

  Json v = Json::object();
  for (const char* s : {"true", "", "42", "30s", "yes", "null", "a: b", "x #y", "- x", "#x",
                        "unix:///run/x.sock", "-1s", "1.5", "tab\there"}) {
    // Every text serves as key and as value, so the quoting of both is covered.
    v[s] = s;
  }
  // Double quotes go round texts that would otherwise read as another type (true, null, 42, 1.5,
  // and yes, a boolean in YAML 1.1), the empty text, and the tab, which needs an escape. Single
  // quotes suffice where only the syntax is in the way, as in "a: b" or "#x". A colon without a
  // blank after it, as in the unix address, needs none.
  EXPECT_EQ(FormatYAMLConfig(v),
            "\"\": \"\"\n"
            "'a: b': 'a: b'\n"
            "\"null\": \"null\"\n"
            "\"tab\\there\": \"tab\\there\"\n"
            "\"true\": \"true\"\n"
            "unix:///run/x.sock: unix:///run/x.sock\n"
            "'x #y': 'x #y'\n"
            "\"yes\": \"yes\"\n"
            "'#x': '#x'\n"
            "'- x': '- x'\n"
            "-1s: -1s\n"
            "\"1.5\": \"1.5\"\n"
            "30s: 30s\n"
            "\"42\": \"42\"\n");
  // Letters sort before other characters; every text reads back as itself.
  auto back = ParseConfigText("yaml", FormatYAMLConfig(v));
  ASSERT_TRUE(back);
  // The comparison includes the types: "42" coming back as a number would fail.
  EXPECT_EQ(*back, v);

  // An empty mapping is written as {}, because an empty text would not read back as a mapping.
  EXPECT_EQ(FormatYAMLConfig(Json::object()), "{}\n");
  EXPECT_EQ(FormatYAMLConfig(Json{{"e", Json::array()}, {"m", Json::object()}, {"u", nullptr}}),
            "e: []\nm: {}\nu: null\n");
  // The first key of a mapping inside a list stands on the dash's line, and the others are aligned
  // below it. The keys are sorted, so a comes before b.
  EXPECT_EQ(FormatYAMLConfig(Json{{"l", Json::array({Json{{"b", 1}, {"a", true}}, "s"})}}),
            "l:\n    - a: true\n      b: 1\n    - s\n");
}

// Every writer writes the defaulted entries commented out (JSON: null), and reading the text
// back leaves exactly them unset.
TEST(ConfigWriters, DefaultedEntriesAreCommentedOut) {
  // The long list is there for writers that spread an array over several lines; the short one in m
  // checks a nested entry that stays on one line.
  const Json settings = Json::parse(R"({"a": 1, "m": {"b": "x", "c": ["p", "q"]}, "z": true,
      "long": ["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
               "cccccccccccccccccccccccccccccccccccc", "ddddddddddddddddddddddddddddddddd"]})");
  WriterOptions options;
  // Entries are named by their full key with "-" between the levels, so "m-c" means c inside m.
  options.defaulted = {"m-c", "z", "long"};
  // Every element line needs its own "# ": a list element left uncommented below a commented key
  // would break the document.
  const std::string yaml =
      "a: 1\n"
      "# long:\n"
      "    # - aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
      "    # - bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
      "    # - cccccccccccccccccccccccccccccccccccc\n"
      "    # - ddddddddddddddddddddddddddddddddd\n"
      "m:\n"
      "    b: x\n"
      "    # c:\n"
      "        # - p\n"
      "        # - q\n"
      "# z: true\n";
  const std::string hcl =
      "a = 1\n"
      "# long = [\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\", "
      "\"cccccccccccccccccccccccccccccccccccc\", \"ddddddddddddddddddddddddddddddddd\"]\n"
      "m = {\n"
      "  b = \"x\"\n"
      "  # c = [\"p\", \"q\"]\n"
      "}\n"
      "# z = true\n";
  // The flat formats have no arrays and join the elements with blanks.
  const std::string flat_long =
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb "
      "cccccccccccccccccccccccccccccccccccc ddddddddddddddddddddddddddddddddd";
  const std::string properties = "a = 1\n# long = " + flat_long +
                                 "\n"
                                 "m-b = x\n"
                                 "# m-c = p q\n"
                                 "# z = true\n";
  // The dotenv text quotes the joined lists because of their blanks, while the properties text
  // leaves them bare.
  const std::string dotenv = "A=1\n# LONG=\"" + flat_long +
                             "\"\n"
                             "M_B=x\n"
                             "# M_C=\"p q\"\n"
                             "# Z=true\n";
  // Looked up with at(), which throws for an absent key, so a newly supported extension needs its
  // text added here.
  const std::map<std::string, std::string> want = {
      {"json",
       "{\n"
       "  \"a\": 1,\n"
       "  \"long\": null,\n"
       "  \"m\": {\n"
       "    \"b\": \"x\",\n"
       "    \"c\": null\n"
       "  },\n"
       "  \"z\": null\n"
       "}\n"},
      // A value over several lines is commented out to its end.
      {"toml",
       "a = 1\n"
       "# long = [\n"
       "# 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',\n"
       "# 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb',\n"
       "# 'cccccccccccccccccccccccccccccccccccc',\n"
       "# 'ddddddddddddddddddddddddddddddddd'\n"
       "# ]\n"
       "# z = true\n"
       "\n"
       "[m]\n"
       "b = 'x'\n"
       "# c = [ 'p', 'q' ]\n"},
      {"yaml", yaml},
      {"yml", yaml},
      {"properties", properties},
      {"props", properties},
      {"prop", properties},
      {"hcl", hcl},
      {"tfvars", hcl},
      {"dotenv", dotenv},
      {"env", dotenv},
      {"ini",
       "a = 1\n"
       "# long = " +
           flat_long +
           "\n"
           "# z = true\n"
           "\n"
           "[m]\n"
           "b = x\n"
           "# c = p q\n"},
  };
  for (const std::string& ext : SupportedExts()) {
    SCOPED_TRACE(ext);
    auto text = FormatConfigText(ext, settings, options);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, want.at(ext));
    auto back = ParseConfigText(ext, *text);
    ASSERT_TRUE(back) << back.error().text();
    Registry r;
    // Puts the parsed tree into an empty registry, which joins nested keys again. The nested
    // forms, "m-b" and M_B all come out as the same key.
    r.SetConfigTree(*back);
    // Exactly the two entries that are not defaulted. For JSON this means that null counts as
    // unset.
    EXPECT_THAT(r.AllKeys(), ElementsAre("a", "m-b"));
  }
}

TEST(YamlFindKeyNodes, FullKeysAndPositions) {
  // The expected positions below depend on this exact layout, so lines and blanks must not be
  // changed on their own.
  const YAML::Node doc = YAML::Load(
      "log:\n"
      "    file:\n"
      "        path: x\n"
      "    level: info\n"
      "list:\n"
      "    - name: a\n"
      "      deep:\n"
      "          k: 1\n"
      "top: 1\n");
  std::vector<std::tuple<std::string, size_t, size_t>> got;
  for (const YamlKeyNode& k : yamlFindKeyNodes(doc, "-")) got.emplace_back(k.key, k.line, k.column);
  // Lines and columns count from 0, and the keys come in document order with a parent before its
  // children. A list adds no part for the index: `name` in the first element is "list-name", at
  // column 6 behind four blanks and "- ".
  EXPECT_THAT(got, ElementsAre(std::tuple{"log", 0, 0}, std::tuple{"log-file", 1, 4},
                               std::tuple{"log-file-path", 2, 8}, std::tuple{"log-level", 3, 4},
                               std::tuple{"list", 4, 0}, std::tuple{"list-name", 5, 6},
                               std::tuple{"list-deep", 6, 6}, std::tuple{"list-deep-k", 7, 10},
                               std::tuple{"top", 8, 0}));
  std::vector<std::string> dotted;
  for (const YamlKeyNode& k : yamlFindKeyNodes(doc, ".")) dotted.push_back(k.key);
  // The separator only changes how the levels are joined: index 2 is the node listed above as
  // "log-file-path".
  EXPECT_EQ(dotted[2], "log.file.path");
}

}  // namespace
}  // namespace vozava::cli
