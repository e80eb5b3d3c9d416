// The twelve configuration file extensions, each read from a real file, and the details of
// the formats parsed here (properties, dotenv, INI): typing, quoting, comments, errors.
#include "cli/conf_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame_fixture.h"

namespace vozava::cli {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

// Pairs an extension with the text of a file. The extension alone picks the reader, because the
// tests build a file name from it and hand ReadConfigFile nothing but the path.
struct FormatCase {
  std::string ext;
  std::string content;
};

// Each file holds the same settings: socket flat, dry-run flat, log-level nested under log and
// log-file-path nested or mixed.
const std::vector<FormatCase>& FormatCases() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid for
  // every caller.
  static const std::vector<FormatCase> kCases = {
      {"json", R"({
  "socket": "unix:///run/x.sock",
  "dry-run": true,
  "log": {"level": "debug", "file": {"path": "/var/log/x.log"}}
})"},
      {"toml", R"(socket = "unix:///run/x.sock"
dry-run = true

[log]
level = "debug"

  [log-file]
  path = "/var/log/x.log"
)"},
      {"yaml", R"(socket: unix:///run/x.sock
dry-run: true
log:
  level: debug
  file:
    path: /var/log/x.log
)"},
      {"yml", R"(# mixed nesting
socket: "unix:///run/x.sock"
dry-run: true
log:
  level: debug
log-file:
  path: /var/log/x.log
)"},
      {"properties", R"(# comment
! another comment
socket = unix:///run/x.sock
dry-run=true
log-level: debug
log-file-path /var/log/x.log
)"},
      {"props",
       "socket=unix\\:///run/x.sock\ndry-run = tr\\\n    ue\nlog-level = debug\n"
       "log-file-path = /var/log/x.log\n"},
      {"prop",
       "socket unix:///run/x.sock\r\ndry-run true\r\nlog-level debug\r\n"
       "log-file-path /var/log/x.log\r\n"},
      {"hcl", R"(# comment
socket = "unix:///run/x.sock" // trailing comment
dry-run = true
/* block
   comment */
log {
  level = "debug"
  file = { path = "/var/log/x.log" }
}
)"},
      {"tfvars", R"(socket = "unix:///run/x.sock"
"dry-run" = true
log = {
  level = "debug"
  file {
    path = "/var/log/x.log"
  }
}
)"},
      {"dotenv", R"(# generated
SOCKET=unix:///run/x.sock
DRY_RUN=true # inline comment
LOG_LEVEL="debug"
export LOG_FILE_PATH='/var/log/x.log'
)"},
      {"env",
       "SOCKET = unix:///run/x.sock\nDRY_RUN=true\nLOG_LEVEL=debug\nLOG_FILE_PATH=/var/log/x.log"},
      {"ini", R"(; comment
socket = unix:///run/x.sock
dry-run = true

[log]
level = debug ; inline comment

[log-file]
path = "/var/log/x.log"
)"},
  };
  return kCases;
}

TEST(ConfigFormats, NestedKeysFromEveryExtension) {
  // Ties the table to the list of supported extensions: adding an extension without a case here
  // fails before any file is read.
  ASSERT_EQ(FormatCases().size(), SupportedExts().size());
  for (const FormatCase& c : FormatCases()) {
    SCOPED_TRACE(c.ext);
    // Directory and registry are new for each format, so a value left by the previous one cannot
    // hide a reader that delivered nothing.
    TempDir dir;
    const std::string path = dir / ("vozava." + c.ext);
    WriteFile(path, c.content);
    Registry r;
    auto read = r.ReadConfigFile(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(r.ConfigFileUsed(), path);
    EXPECT_EQ(r.GetString("socket"), "unix:///run/x.sock");
    // The readers deliver different types: YAML gives a boolean for true, INI gives a text.
    // GetBool has to accept both.
    EXPECT_TRUE(r.GetBool("dry-run"));
    EXPECT_EQ(r.GetString("log-level"), "debug");
    EXPECT_EQ(r.GetString("log-file-path"), "/var/log/x.log");
    const auto keys = r.AllKeys();
    // The list is exact. log/file/path, log-file/path and the flat log-file-path all have to end
    // as one flat key, without entries for the levels between, such as log or log-file.
    EXPECT_EQ(keys, (std::vector<std::string>{"dry-run", "log-file-path", "log-level", "socket"}));
  }
}

TEST(ConfigFormats, MalformedFilesNameTheFile) {
  const std::vector<FormatCase> cases = {
      {"json", "{\"socket\": }"},
      {"toml", "[log\nlevel = 1"},
      {"yaml", "socket: [unclosed\n"},
      {"properties", "key = \\u12G4"},
      {"hcl", "log {\n  level \"debug\"\n"},
      {"dotenv", "JUST_A_NAME\n"},
      {"ini", "[log\nlevel = 1\n"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.ext);
    TempDir dir;
    const std::string path = dir / ("bad." + c.ext);
    WriteFile(path, c.content);
    Registry r;
    auto read = r.ReadConfigFile(path);
    ASSERT_FALSE(read);
    // Only the part up to the colon is compared, since what follows is the parser's own wording
    // and differs by format.
    EXPECT_THAT(read.error().text(), HasSubstr("unable to parse config file " + path + ": "));
  }
}

TEST(ConfigYAML, PlainScalarsAreTypedQuotedOnesAreTexts) {
  // A plain scalar is typed only if all of it fits a type: 2001-12-14 and 1.2.3 begin like numbers
  // but stay texts, and so does the word on. Quotes turn typing off, so "42" is a text.
  auto v = ParseYAMLConfig(
      "int: 42\nhex: 0x10\nneg: -7\nfloat: 1.5\nexp: 2e3\nt: true\nF: False\n"
      "quoted: 'true'\ndq: \"42\"\nword: on\nnull1: ~\nnull2:\nlist: [a, 1]\n"
      "stamp: 2001-12-14\nversion: 1.2.3\n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["int"], 42);
  EXPECT_EQ((*v)["hex"], 16);
  EXPECT_EQ((*v)["neg"], -7);
  EXPECT_EQ((*v)["float"], 1.5);
  // nlohmann compares integers and floats by value, so this checks the amount, 2 x 1000, and not
  // which number type the parser chose.
  EXPECT_EQ((*v)["exp"], 2000.0);
  EXPECT_EQ((*v)["t"], true);
  EXPECT_EQ((*v)["F"], false);
  EXPECT_EQ((*v)["quoted"], "true");
  EXPECT_EQ((*v)["dq"], "42");
  EXPECT_EQ((*v)["word"], "on");
  EXPECT_TRUE((*v)["null1"].is_null());
  EXPECT_TRUE((*v)["null2"].is_null());
  EXPECT_EQ((*v)["list"], Json::parse(R"(["a", 1])"));
  EXPECT_EQ((*v)["stamp"], "2001-12-14");
  EXPECT_EQ((*v)["version"], "1.2.3");

  // An empty document is a success without settings, not an error.
  EXPECT_TRUE(ParseYAMLConfig("")->empty());
  // A list at the top, and below it a list used as a key, are refused: the registry finds settings
  // by textual keys, and neither has one.
  EXPECT_FALSE(ParseYAMLConfig("- a\n- b\n"));
  EXPECT_FALSE(ParseYAMLConfig("? [a, b]\n: c\n"));
}

TEST(ConfigTOML, TypesAndTables) {
  auto v = ParseTOMLConfig(
      "n = 3\nf = 0.5\nb = false\nl = [\"a\", \"b\"]\nd = 1979-05-27\n[a.b]\nc = \"x\"\n");
  ASSERT_TRUE(v) << v.error().text();
  // JSON has no date type, so the TOML date is expected as its text.
  EXPECT_EQ(*v, Json::parse(R"({"n": 3, "f": 0.5, "b": false, "l": ["a", "b"],
                                "d": "1979-05-27", "a": {"b": {"c": "x"}}})"));
  auto bad = ParseTOMLConfig("a = 1\na = 2\n");
  ASSERT_FALSE(bad);
  // TOML forbids defining a key twice; the error points at the second definition, not the first.
  EXPECT_THAT(bad.error().text(), HasSubstr("line 2"));
}

TEST(ConfigProperties, EscapesContinuationsAndSeparators) {
  auto v = ParsePropertiesConfig(
      "  # indented comment\n"
      "tab = a\\tb\n"
      "uni = \\u0041\\u00e9\n"
      "key\\ with\\ blanks = v\n"
      "colon\\:key = w\n"
      "multi = one, \\\n"
      "        two, \\\n"
      "        three\n"
      "empty\n"
      "trailing = keep  \n"
      "double\\\\ = literal backslash\n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["tab"], "a\tb");
  // U+00E9 comes out as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ((*v)["uni"], "A\xC3\xA9");
  EXPECT_EQ((*v)["key with blanks"], "v");
  EXPECT_EQ((*v)["colon:key"], "w");
  // Joining drops the line break and the next line's indent but keeps the blank before the
  // backslash, hence one blank after each comma.
  EXPECT_EQ((*v)["multi"], "one, two, three");
  EXPECT_EQ((*v)["empty"], "");
  // Trailing blanks belong to the value here, unlike in an unquoted dotenv value.
  EXPECT_EQ((*v)["trailing"], "keep  ");
  EXPECT_EQ((*v)["double\\"], "literal backslash");
}

TEST(ConfigDotenv, QuotesCommentsAndNames) {
  ReaderOptions o;
  auto v = ParseDotenvConfig(
      "export REMOTE_RUNTIME=unix:///run/c.sock\n"
      "DQ=\"a \\\"b\\\" #not-a-comment\\nline\" # comment\n"
      "SQ='literal \\n #'\n"
      "MULTI=\"first\n"
      "second\"\n"
      "HASH=a#b\n"
      "SPACED = value with blanks   # comment\n"
      "EMPTY=\n"
      "   \n",
      o);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["remote-runtime"], "unix:///run/c.sock");
  // Double quotes resolve \" and \n and protect the #; a comment may still follow the closing
  // quote. Single quotes, in the next check, leave \n as two characters.
  EXPECT_EQ((*v)["dq"], "a \"b\" #not-a-comment\nline");
  EXPECT_EQ((*v)["sq"], "literal \\n #");
  EXPECT_EQ((*v)["multi"], "first\nsecond");
  // A # directly after a character belongs to the value. In SPACED, blanks come before it, and
  // both they and the comment are cut.
  EXPECT_EQ((*v)["hash"], "a#b");
  EXPECT_EQ((*v)["spaced"], "value with blanks");
  EXPECT_EQ((*v)["empty"], "");

  // Names are mapped back through the registry's replacer.
  o.env_replacer = {{".", "__"}, {"-", "_"}};
  // The double underscore has to be recognised before the single one: LOG__FILE_PATH is
  // log.file-path, while replacing each underscore alone would give log--file-path.
  auto w = ParseDotenvConfig("LOG__FILE_PATH=p\n", o);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["log.file-path"], "p");

  for (const char* bad : {"NO_VALUE\n", "BAD NAME=1\n", "Q=\"open\n", "Q=\"x\" junk\n"}) {
    SCOPED_TRACE(bad);
    auto r = ParseDotenvConfig(bad, ReaderOptions{});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("line 1"));
  }
}

TEST(ConfigINI, SectionsQuotesAndComments) {
  auto v = ParseINIConfig(
      "top = 1\n"
      "[DEFAULT]\n"
      "also-top: 2\n"
      "[ log ]\n"
      "level = debug # comment\n"
      "quoted = \"a ; b\"\n"
      "single = 'x # y'\n"
      "url = http://host/a;b\n"
      "[log-file]\n"
      "path=/p\n");
  ASSERT_TRUE(v) << v.error().text();
  // Values stay texts, so 1 is "1". Keys under [DEFAULT] land at the top level, [ log ] loses its
  // blanks, and the semicolon in the address stays because no blank precedes it. [log-file]
  // remains one key; splitting at the dash is left to the registry.
  EXPECT_EQ(*v, Json::parse(R"({"top": "1", "also-top": "2",
      "log": {"level": "debug", "quoted": "a ; b", "single": "x # y", "url": "http://host/a;b"},
      "log-file": {"path": "/p"}})"));
  for (const char* bad : {"just words\n", "[unclosed\n", "[]\n", " = value\n"}) {
    SCOPED_TRACE(bad);
    auto r = ParseINIConfig(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("line 1"));
  }
}

}  // namespace
}  // namespace vozava::cli
