// The JSON and YAML writers of output trees: layout, escapes, quoting of YAML scalars.
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/out_node.h"
#include "base/yaml_text.h"

namespace vozava {
namespace {

// Renders one nested tree as JSON and as YAML and compares the whole text, so indentation, key
// order and quoting are all covered. The tree mixes maps, lists, a boolean, a time, digits held as
// text, an empty list and an empty nilable list, because the writers treat these differently. A
// separate table covers the quoting of single YAML scalars.
OutNode Fixture() {
  return OutNode::Map({
      {"Pods", OutNode::List({OutNode::Map({
                   {"Labels", OutNode::Map({{"Name", OutNode::Text("a<b>&c")}})},
                   {"Vozava", OutNode::List({OutNode::Map({
                                  {"Newest", OutNode::Bool(true)},
                                  {"ID", OutNode::Text("123")},
                                  {"CreatedAt", OutNode::Time("2024-05-06T07:08:09.5+02:00")},
                              })})},
                   {"Remote", OutNode::List()},
               })})},
      {"Containers", OutNode::NilableList({})},
  });
}

TEST(JsonText, IndentedWithHtmlEscapesAndNullForAbsentLists) {
  // Members keep the order they were given in. The empty List prints as [] but the empty
  // NilableList as null, and no newline follows the last brace.
  EXPECT_EQ(JSONText(Fixture()),
            "{\n"
            "  \"Pods\": [\n"
            "    {\n"
            "      \"Labels\": {\n"
            "        \"Name\": \"a\\u003cb\\u003e\\u0026c\"\n"
            "      },\n"
            "      \"Vozava\": [\n"
            "        {\n"
            "          \"Newest\": true,\n"
            "          \"ID\": \"123\",\n"
            "          \"CreatedAt\": \"2024-05-06T07:08:09.5+02:00\"\n"
            "        }\n"
            "      ],\n"
            "      \"Remote\": []\n"
            "    }\n"
            "  ],\n"
            "  \"Containers\": null\n"
            "}");
  EXPECT_EQ(JSONText(OutNode::List()), "[]");
  EXPECT_EQ(JSONText(OutNode::Map()), "{}");
}

TEST(YamlText, FourBlankBlocksLowerCaseKeysAndQuoting) {
  EXPECT_EQ(YAMLText(OutNode::Map({{"Mixed", OutNode::Number("1.5")}})), "Mixed: 1.5\n");
  // The same tree comes out differently here: keys are lower-cased but values are not, < and &
  // stay as they are, and the empty nilable list is [] instead of null. The text "123" is quoted
  // so that it does not read back as a number, while the Time node is left bare. A map inside a
  // list continues two columns after its dash.
  EXPECT_EQ(YAMLText(Fixture(), YAMLKeys::LowerCase),
            "pods:\n"
            "    - labels:\n"
            "        name: a<b>&c\n"
            "      vozava:\n"
            "        - newest: true\n"
            "          id: \"123\"\n"
            "          createdat: 2024-05-06T07:08:09.5+02:00\n"
            "      remote: []\n"
            "containers: []\n");
  // A list at the top, as `mounts` writes it.
  EXPECT_EQ(YAMLText(OutNode::List({OutNode::Map({{"ContainerID", OutNode::Text("c1")},
                                                  {"IsRetained", OutNode::Bool(false)}}),
                                    OutNode::Map({{"ContainerID", OutNode::Text("c2")}})}),
                     YAMLKeys::LowerCase),
            "- containerid: c1\n"
            "  isretained: false\n"
            "- containerid: c2\n");
  EXPECT_EQ(YAMLText(OutNode::List()), "[]\n");
}

TEST(YamlText, Scalars) {
  // Double quotes go to text that would read as another type, to the empty string and to text
  // needing an escape, such as a tab. Single quotes go to text that YAML syntax would misread,
  // with inner apostrophes doubled. "1.7.2" has two dots and is no number, so it stays bare.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"containerd", "containerd"},
      {"1.7.2", "1.7.2"},
      {"/var/lib/kubelet/pods/x", "/var/lib/kubelet/pods/x"},
      {"kube-system", "kube-system"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"no", "\"no\""},
      {"null", "\"null\""},
      {"1.26", "\"1.26\""},
      {"0x1F", "\"0x1F\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"a: b", "'a: b'"},
      {"- x", "'- x'"},
      {"it's", "it's"},
      {"it's #1", "'it''s #1'"},
      {"x #y", "'x #y'"},
      {"*ref", "'*ref'"},
      {" lead", "' lead'"},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(YAMLScalar(in), want) << in;
}

}  // namespace
}  // namespace vozava
