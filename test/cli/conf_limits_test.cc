// Configuration files written to harm the daemon, which reads them as root at start-up: deep
// nesting in every format, YAML aliases that stand for billions of values, and paths that are
// no regular file or too large. Each is refused with an error naming the file and the bound.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/conf.h"
#include "cli/conf_text.h"
#include "frame_fixture.h"

namespace vozava::cli {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestProgram;
using testing::WriteFile;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Reads the file into a fresh registry as the configuration loading does.
Result<void> ReadAsConfig(const std::string& path) {
  Registry r;
  return r.ReadConfigFile(path);
}

// Each maker writes a file of its format whose values nest `levels` deep, the file's own map
// counting as the first level.
TEST(ConfigLimits, DeepNestingInEveryFormat) {
  struct Format {
    std::string name;
    std::string ext;
    std::function<std::string(int levels)> text;
    int far = 100000;  // levels far past the bound that still fit in the size bound
  };
  const std::vector<Format> formats = {
      {"json maps", "json",
       [](int n) { return Repeat(R"({"a":)", n - 1) + "{\"a\": 1" + Repeat("}", n); }},
      {"json lists", "json",
       [](int n) { return "{\"a\": " + Repeat("[", n - 1) + "1" + Repeat("]", n - 1) + "}"; }},
      {"yaml flow maps", "yaml",
       [](int n) { return "a: " + Repeat("{a: ", n - 1) + "1" + Repeat("}", n - 1) + "\n"; }},
      {"yaml block maps", "yaml",
       [](int n) {
         std::string out;
         for (int i = 0; i < n; ++i) out += std::string(static_cast<size_t>(i), ' ') + "a:\n";
         return out;
       },
       1000},
      {"toml dotted key", "toml", [](int n) { return "a" + Repeat(".a", n - 1) + " = 1\n"; }},
      {"toml table name", "toml", [](int n) { return "[a" + Repeat(".a", n - 2) + "]\nk = 1\n"; }},
      {"toml inline tables", "toml",
       [](int n) { return "a = " + Repeat("{a = ", n - 1) + "1" + Repeat("}", n - 1) + "\n"; }},
      {"toml arrays", "toml",
       [](int n) { return "a = " + Repeat("[", n - 1) + "1" + Repeat("]", n - 1) + "\n"; }},
      {"hcl blocks", "hcl", [](int n) { return Repeat("a {\n", n - 1) + Repeat("}\n", n - 1); }},
      {"hcl block labels", "hcl", [](int n) { return "a" + Repeat(" \"l\"", n - 2) + " {}\n"; }},
      {"hcl objects", "hcl",
       [](int n) { return "a = " + Repeat("{a = ", n - 1) + "1" + Repeat("}", n - 1) + "\n"; }},
      {"hcl lists", "tfvars",
       [](int n) { return "a = " + Repeat("[", n - 1) + "1" + Repeat("]", n - 1) + "\n"; }},
  };
  TempDir dir;
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / ("deep." + f.ext);
    WriteFile(path, f.text(kMaxConfigDepth));
    auto at_limit = ReadAsConfig(path);
    EXPECT_TRUE(at_limit) << at_limit.error().text();
    // One level more, and far more: the readers used to recurse until the stack ran out.
    for (const int levels : {kMaxConfigDepth + 1, f.far}) {
      WriteFile(path, f.text(levels));
      auto r = ReadAsConfig(path);
      ASSERT_FALSE(r) << levels;
      EXPECT_THAT(r.error().text(), HasSubstr("unable to parse config file " + path + ": "));
      EXPECT_THAT(r.error().text(), HasSubstr("nesting deeper than 64 levels"));
    }
  }
}

TEST(ConfigLimits, YamlAliasesExpandWithinBounds) {
  TempDir dir;
  const std::string path = dir / "aliases.yaml";
  // 342 bytes standing for 9^9 texts.
  std::string bomb =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += fmt::format("{0}: &{0} [{1}]\n", c,
                        fmt::join(std::vector<std::string>(9, fmt::format("*{}", prev)), ","));
  }
  WriteFile(path, bomb);
  auto r = ReadAsConfig(path);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr(path));
  EXPECT_THAT(r.error().text(), HasSubstr("more than 100000 values (aliases expanded)"));

  // An alias inside its own anchor stands for an endless tree.
  WriteFile(path, "a: &a\n  b: *a\n");
  r = ReadAsConfig(path);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("nesting deeper than 64 levels"));

  // Aliases within the bounds are expanded.
  WriteFile(path, "base: &b {level: info}\nlog: *b\n");
  Registry ok;
  ASSERT_TRUE(ok.ReadConfigFile(path));
  EXPECT_EQ(ok.GetString("log-level"), "info");
}

// Only a regular file (a link to one is followed) of at most kMaxConfigBytes is read. A FIFO
// used to block the start-up for ever, a link to /dev/zero to fill the memory.
TEST(ConfigLimits, OnlyRegularFilesWithinTheSize) {
  TempDir dir;
  const std::string fifo = dir / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero.yaml";
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string directory = dir / "dir.yaml";
  std::filesystem::create_directory(directory);
  const std::string big = dir / "big.yaml";
  WriteFile(big, "socket: x\n#" + std::string(kMaxConfigBytes - 12, 'x') + "\n");
  ASSERT_EQ(std::filesystem::file_size(big), kMaxConfigBytes);
  const std::string link = dir / "link.yaml";
  std::filesystem::create_symlink(big, link);
  const std::string bigger = dir / "bigger.yaml";
  WriteFile(bigger, "socket: x\n#" + std::string(kMaxConfigBytes - 11, 'x') + "\n");

  struct Case {
    std::string path;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {fifo, "read " + fifo + ": is a FIFO, not a regular file"},
      {zero, "read " + zero + ": is a character device, not a regular file"},
      {directory, "read " + directory + ": is a directory, not a regular file"},
      {bigger, "read " + bigger + ": larger than the limit of 1048576 bytes"},
      {big, ""},
      {link, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Registry r;
    auto read = r.ReadConfigFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(r.GetString("socket"), "x");
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().text(), HasSubstr(c.error));
    }
  }

  // A FIFO found by the search is passed over like any unreadable file.
  TestProgram p;
  p.logger().SetLevel(log::Level::Debug);
  std::filesystem::create_directories(p.etc() + "/vozava");
  ASSERT_EQ(::mkfifo((p.etc() + "/vozava/vozava.yaml").c_str(), 0600), 0);
  ASSERT_TRUE(p.Execute({"--log-level", "debug"}));
  EXPECT_EQ(p.seen["socket"], "default-socket");
  EXPECT_THAT(p.err.Text(), HasSubstr("is a FIFO, not a regular file"));
}

}  // namespace
}  // namespace vozava::cli
