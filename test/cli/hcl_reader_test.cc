// The HCL reader: values, blocks and labels, and errors that say where the text is malformed.
#include "cli/hcl_reader.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vozava::cli {
namespace {

using ::testing::HasSubstr;

TEST(ConfigHCL, ValuesBlocksAndLabels) {
  auto v = ParseHCLConfig(R"(
count = 3
neg = -2
ratio = 1.25
on = true
off = false
none = null
list = ["a", 2, [true], {k = "v"},]
multiline = [
  "x",
  "y"
]
esc = "tab\there \"q\" \u00e9"
service "web" "blue" {
  port = 80
}
service "web" "green" { port = 81 }
log {
  level = "info"
}
log {
  format = "json"
}
inline = { a = 1, b = "two" }
text = <<EOT
line one
  line two
EOT
)");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["count"], 3);
  EXPECT_EQ((*v)["neg"], -2);
  EXPECT_EQ((*v)["ratio"], 1.25);
  EXPECT_EQ((*v)["on"], true);
  EXPECT_EQ((*v)["off"], false);
  EXPECT_TRUE((*v)["none"].is_null());
  // Lists may mix types, nest lists and objects, and end in a comma; the trailing comma adds no
  // element.
  EXPECT_EQ((*v)["list"], Json::parse(R"(["a", 2, [true], {"k": "v"}])"));
  EXPECT_EQ((*v)["multiline"], Json::parse(R"(["x", "y"])"));
  EXPECT_EQ((*v)["esc"], "tab\there \"q\" \xC3\xA9");
  // Labels become nested keys. Both blocks share "web", so the second adds "green" beside "blue"
  // instead of replacing it.
  EXPECT_EQ((*v)["service"],
            Json::parse(R"({"web": {"blue": {"port": 80}, "green": {"port": 81}}})"));
  // Blocks of the same name merge.
  EXPECT_EQ((*v)["log"], Json::parse(R"({"level": "info", "format": "json"})"));
  EXPECT_EQ((*v)["inline"], Json::parse(R"({"a": 1, "b": "two"})"));
  // The text keeps its indentation and its last line break; the closing EOT is not part of it.
  EXPECT_EQ((*v)["text"], "line one\n  line two\n");
}

TEST(ConfigHCL, ErrorsSayWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a = \"open\n", "line 1, column 5: string literal not terminated"},
      {"a = 1\nb \"x\"\n", "line 2, column 6: expected '{' to open block \"b\", found line break"},
      {"a = 1 b = 2\n", "line 1, column 7: expected a line break after the value of \"a\""},
      {"a = [1 2]\n", "line 1, column 8: expected ',' or ']' in list, found number"},
      {"a = maybe\n", "line 1, column 5: unexpected identifier \"maybe\" as value"},
      {"log {\n  level = 1\n", "line 3, column 1: expected a key, found end of file"},
      {"/* open", "line 1, column 1: comment not terminated"},
      {"a = @\n", "line 1, column 5: unexpected character \"@\""},
      {"a = 1.2.3\n", "line 1, column 5: malformed number \"1.2.3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseHCLConfig(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vozava::cli
