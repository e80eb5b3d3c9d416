// The inspection client's output forms on exact inputs: the bordered table, the JSON and YAML
// texts, and the grouping of pod sandboxes and containers with the newest of each marked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/yaml_text.h"
#include "cmd/shimctl/list.h"
#include "cmd/shimctl/text_table.h"

namespace vozava::shimctl {
namespace {

namespace v1 = runtime::v1;

// Feeds fixed inputs to the functions behind shimctl's output and compares the results, mostly as
// whole texts. The TextTable tests cover layout: column widths, alignment and the recognition of
// numbers. The ListGrouping tests build sandbox and container messages with Sandbox(), Cnt() and
// Field(), group them by labels with podItems() and cntItems(), and follow the groups into cells,
// tables, JSON and YAML. No process or runtime is involved, so IDs and times are chosen by hand
// and the order of the input decides the order of the output.
TEST(TextTable, BordersCentredHeadersAndAlignment) {
  // A column is as wide as its widest cell plus a blank on each side: "containerd" has 10 letters,
  // hence 12 dashes. When a header can't be centred evenly, the extra blank goes to the right, as
  // with CRI in a column of 6. The cell 1.0 is a plain number and is set to the right; 1.7.2 is
  // not and stays left.
  EXPECT_EQ(TableText({"CRI", "name", "version"},
                      {{"vozava", "v", "1.0"}, {"remote", "containerd", "1.7.2"}}),
            "+--------+------------+---------+\n"
            "|  CRI   |    NAME    | VERSION |\n"
            "+--------+------------+---------+\n"
            "| vozava | v          |     1.0 |\n"
            "| remote | containerd | 1.7.2   |\n"
            "+--------+------------+---------+\n");
}

TEST(TextTable, MultiLineAndEmptyCells) {
  // A row is as high as its tallest cell, and shorter cells are filled with blank lines. Headers
  // are put in capitals, with the underscore shown as a blank.
  EXPECT_EQ(TableText({"unique_pod labels", "vozava", "remote"},
                      {{"web default", "a READY\nbb NOTREADY *", ""}, {"x y", "", "c READY *"}}),
            "+-------------------+---------------+-----------+\n"
            "| UNIQUE POD LABELS |    VOZAVA     |  REMOTE   |\n"
            "+-------------------+---------------+-----------+\n"
            "| web default       | a READY       |           |\n"
            "|                   | bb NOTREADY * |           |\n"
            "| x y               |               | c READY * |\n"
            "+-------------------+---------------+-----------+\n");
  // Without rows the border under the header and the closing border still both appear, so two
  // equal lines follow each other.
  EXPECT_EQ(TableText({"a", "bc"}, {}),
            "+---+----+\n"
            "| A | BC |\n"
            "+---+----+\n"
            "+---+----+\n");
}

TEST(TextTable, WidthOfNonAsciiText) {
  // Width counts terminal columns, not bytes or code points. The fourth line has 6 bytes and 2
  // characters of 2 columns each, which makes 4; a combining mark adds nothing; a byte that is not
  // UTF-8 counts as 1.
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("\xC3\xA4pfel"), 5u);              // äpfel
  EXPECT_EQ(DisplayWidth("\xE6\x97\xA5\xE6\x9C\xAC"), 4u);  // 日本
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);                 // e + combining acute
  EXPECT_EQ(DisplayWidth("\xFF"), 1u);                      // invalid byte
  // The wide character fills 2 of the 3 columns that "abc" asks for, so one blank of filling comes
  // before the usual one. Padding by bytes would shift the right border.
  EXPECT_EQ(TableText({"n"}, {{"\xE6\x97\xA5"}, {"abc"}}),
            "+-----+\n"
            "|  N  |\n"
            "+-----+\n"
            "| \xE6\x97\xA5  |\n"
            "| abc |\n"
            "+-----+\n");
}

TEST(TextTable, PlainNumbers) {
  // A minus sign, commas between groups of three digits, a fraction and blanks around the number
  // are accepted. This test decides which cells TableText sets to the right.
  for (const char* n : {"0", "-12", "1,234", "12,345,678.5", " 42 ", "3.14"}) {
    EXPECT_TRUE(IsPlainNumber(n)) << n;
  }
  // Refused are an empty cell, a second point, a comma group of two digits, a plus sign, and a
  // point or minus without digits after it.
  for (const char* n : {"", "1.7.2", "1,23", "12a", "+1", "1.", "-", "0x1f", "a1"}) {
    EXPECT_FALSE(IsPlainNumber(n)) << n;
  }
}

// An empty name or namespace leaves its label out altogether, which is how the tests get
// unlabelled sandboxes. The state is an int so that a value outside the enum can be passed.
v1::PodSandbox Sandbox(const std::string& id, const std::string& name, const std::string& ns,
                       int64_t created, int state = v1::SANDBOX_READY) {
  v1::PodSandbox s;
  s.set_id(id);
  if (!name.empty()) (*s.mutable_labels())["io.kubernetes.pod.name"] = name;
  if (!ns.empty()) (*s.mutable_labels())["io.kubernetes.pod.namespace"] = ns;
  s.set_created_at(created);
  // Proto3 enums are open, so an unknown number such as 7 survives the cast and reaches the code
  // that prints states.
  s.set_state(static_cast<v1::PodSandboxState>(state));
  return s;
}

// The namespace is fixed to "default", so containers made here fall into different groups only by
// their own name or their pod's.
v1::Container Cnt(const std::string& id, const std::string& name, const std::string& pod,
                  int64_t created, v1::ContainerState state = v1::CONTAINER_RUNNING) {
  v1::Container c;
  c.set_id(id);
  (*c.mutable_labels())["io.kubernetes.container.name"] = name;
  (*c.mutable_labels())["io.kubernetes.pod.name"] = pod;
  (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  c.set_created_at(created);
  c.set_state(state);
  return c;
}

// Keeps the order of the items, on which both the order of groups and the choice among equal times
// depend.
template <class T>
google::protobuf::RepeatedPtrField<T> Field(std::vector<T> items) {
  return google::protobuf::RepeatedPtrField<T>(items.begin(), items.end());
}

// Puts ID, state, newest mark and time into one string, so that one comparison checks the order of
// the entries as well as their contents.
std::vector<std::string> Lines(const std::vector<listOutputPodSandboxEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.ID + " " + e.State + (e.Newest ? " *" : "") + " " +
                  std::to_string(e.CreatedAt));
  }
  return out;
}

TEST(ListGrouping, NewestIsStrictlyLatestAndFirstOnTies) {
  using ::testing::ElementsAre;
  // For web in default, a (10) leads first, b (30) overtakes it, c (30) is not strictly later and
  // d (20) is older, so b alone is marked. The sandbox with time 99 lies in another namespace and
  // must not take the mark.
  const auto sandboxes = Field<v1::PodSandbox>({
      Sandbox("a", "web", "default", 10, v1::SANDBOX_NOTREADY),
      Sandbox("other", "web", "kube-system", 99),
      Sandbox("b", "web", "default", 30),
      Sandbox("c", "web", "default", 30),  // as late as b, but after it
      Sandbox("d", "web", "default", 20, 7),
  });
  // The entries keep the order of the input and are not sorted by time. States lose their SANDBOX_
  // prefix, and a state without a name is shown as its number, 7.
  EXPECT_THAT(Lines(getMatchingPods({"web", "default"}, sandboxes)),
              ElementsAre("a NOTREADY 10", "b READY * 30", "c READY 30", "d 7 20"));
  // Missing labels count as the empty text.
  const auto unlabelled =
      Field<v1::PodSandbox>({Sandbox("e", "", "", 1), Sandbox("f", "x", "", 2)});
  // An empty name matches only e; f has a name and stays out although its namespace is missing
  // too.
  EXPECT_THAT(Lines(getMatchingPods({"", ""}, unlabelled)), ElementsAre("e READY * 1"));
  EXPECT_TRUE(getMatchingPods({"none", ""}, unlabelled).empty());
}

// A record whose declared shape differs from the live remote object's: the next create
// replaces that object. Objects without a shape (made before shapes were kept) never differ.
TEST(ListGrouping, ADeclaredShapeThatDiffersFromTheRemotesIsADisagreement) {
  // Takes the container by value, so the caller's object is unchanged. An empty shape means no
  // annotation at all, not an annotation with empty text.
  auto shaped = [](v1::Container c, const std::string& shape) {
    if (!shape.empty()) (*c.mutable_annotations())["cri-vozava-shape"] = shape;
    return c;
  };
  // c1 and c2 share the labels of group a. The newest one counts: c2 has "new" against the
  // remote's "old", while the older c1 would have agreed.
  const auto vozava = Field<v1::Container>(
      {shaped(Cnt("c1", "a", "web", 1), "old"), shaped(Cnt("c2", "a", "web", 2), "new"),
       shaped(Cnt("c3", "b", "web", 1), "same"), shaped(Cnt("c4", "c", "web", 1), "mine")});
  const auto remote = Field<v1::Container>({shaped(Cnt("r1", "a", "web", 1), "old"),
                                            shaped(Cnt("r3", "b", "web", 1), "same"),
                                            shaped(Cnt("r4", "c", "web", 1), "")});
  const auto cnts = cntItems(vozava, remote);
  ASSERT_EQ(cnts.size(), 3u);
  EXPECT_EQ(cnts[0].Disagreement, "declared shape differs from the remote container's");
  EXPECT_EQ(cnts[1].Disagreement, "");
  // The remote r4 carries no shape, so "mine" has nothing to differ from.
  EXPECT_EQ(cnts[2].Disagreement, "");
}

TEST(ListGrouping, ItemsInOrderFirstSeenVozavaFirst) {
  const auto vozava =
      Field<v1::PodSandbox>({Sandbox("v1", "web", "default", 1), Sandbox("v2", "db", "default", 2),
                             Sandbox("v3", "web", "default", 3)});
  const auto remote = Field<v1::PodSandbox>(
      {Sandbox("r1", "only-remote", "default", 1), Sandbox("r2", "web", "default", 1)});
  const auto pods = podItems(vozava, remote);
  // Web and db come from vozava's list in order of first sight. The second web entry, v3, joins
  // the existing group, and only-remote follows because the remote list is read after vozava's.
  ASSERT_EQ(pods.size(), 3u);
  EXPECT_EQ(pods[0].Labels, (listOutputPodSandboxLabels{"web", "default"}));
  EXPECT_EQ(pods[1].Labels, (listOutputPodSandboxLabels{"db", "default"}));
  EXPECT_EQ(pods[2].Labels, (listOutputPodSandboxLabels{"only-remote", "default"}));
  EXPECT_EQ(podCell(pods[0].Vozava), "v1 READY\nv3 READY *");
  EXPECT_EQ(podCell(pods[0].Remote), "r2 READY *");
  EXPECT_EQ(podCell(pods[2].Vozava), "");

  // The remote list names b before a, but the groups follow vozava's order, so ra must land in the
  // first group and rb in the second.
  const auto cnts =
      cntItems(Field<v1::Container>({Cnt("ca", "a", "web", 5), Cnt("cb", "b", "web", 6)}),
               Field<v1::Container>(
                   {Cnt("rb", "b", "web", 1, v1::CONTAINER_EXITED), Cnt("ra", "a", "web", 2)}));
  ASSERT_EQ(cnts.size(), 2u);
  // The fields are name, namespace and pod name, in that order, while the table cell shows the pod
  // name before the namespace: "a web default".
  EXPECT_EQ(cnts[0].Labels, (listOutputContainerLabels{"a", "default", "web"}));
  EXPECT_EQ(cntCell(cnts[0].Vozava), "ca RUNNING *");
  EXPECT_EQ(cntCell(cnts[0].Remote), "ra RUNNING *");
  EXPECT_EQ(cntCell(cnts[1].Remote), "rb EXITED *");

  // What vozava reports alive without a live remote object is marked in its cell.
  EXPECT_EQ(pods[0].Disagreement, "");
  // Sandbox v2 is ready and nothing on the remote side has its labels. The opposite case, a pod
  // held by the remote alone, is no disagreement.
  EXPECT_EQ(pods[1].Disagreement, "no remote pod sandbox");
  EXPECT_EQ(pods[2].Disagreement, "");
  EXPECT_EQ(cnts[0].Disagreement, "");
  // A remote container exists here but has exited, which gives a different text from a missing
  // one.
  EXPECT_EQ(cnts[1].Disagreement, "remote container is not running");
  // A disagreement becomes one more line in the vozava cell, starting with "! ". It counts for the
  // width too: the longest one has 33 characters, so the border there has 35 dashes.
  EXPECT_EQ(listTable(pods, cnts),
            "+---------------------+-------------------------+------------+\n"
            "|  UNIQUE POD LABELS  |         VOZAVA          |   REMOTE   |\n"
            "+---------------------+-------------------------+------------+\n"
            "| web default         | v1 READY                | r2 READY * |\n"
            "|                     | v3 READY *              |            |\n"
            "| db default          | v2 READY *              |            |\n"
            "|                     | ! no remote pod sandbox |            |\n"
            "| only-remote default |                         | r1 READY * |\n"
            "+---------------------+-------------------------+------------+\n"
            "\n"
            "+-------------------------+-----------------------------------+--------------+\n"
            "| UNIQUE CONTAINER LABELS |              VOZAVA               |    REMOTE    |\n"
            "+-------------------------+-----------------------------------+--------------+\n"
            "| a web default           | ca RUNNING *                      | ra RUNNING * |\n"
            "| b web default           | cb RUNNING *                      | rb EXITED *  |\n"
            "|                         | ! remote container is not running |              |\n"
            "+-------------------------+-----------------------------------+--------------+\n");
}

TEST(ListGrouping, RecordForJsonAndYaml) {
  listOutput out;
  // The time is in nanoseconds, so 1500000000 is 1.5 seconds after the start of 1970. The remote
  // side is empty on purpose, to bring out a disagreement.
  out.Pods = podItems(Field<v1::PodSandbox>({Sandbox("p", "web", "default", 1500000000)}), {});
  const OutNode record = listRecord(out);
  const std::string json = JSONText(record);
  // Containers was never filled and prints as null in JSON, whereas the Remote list of a group
  // that exists prints as []. YAML, below, writes [] for the unfilled list as well.
  EXPECT_THAT(json, ::testing::HasSubstr("\"Containers\": null"));
  EXPECT_THAT(json, ::testing::HasSubstr("\"Remote\": []"));
  EXPECT_THAT(json, ::testing::HasSubstr("\"State\": \"READY\""));
  EXPECT_THAT(json, ::testing::HasSubstr("\"Disagreement\": \"no remote pod sandbox\""));
  // The key style turns CreatedAt into createdat, without any separator between the words.
  const std::string yaml = YAMLText(record, YAMLKeys::LowerCase);
  EXPECT_THAT(yaml, ::testing::HasSubstr("containers: []\n"));
  EXPECT_THAT(yaml,
              ::testing::HasSubstr("          state: READY\n          createdat: 1970-01-01T"));
}

}  // namespace
}  // namespace vozava::shimctl
