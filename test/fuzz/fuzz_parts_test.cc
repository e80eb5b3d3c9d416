// The fuzz harness's own parts: the methods found in the schema, the generator (a seed repeats
// a run; its values reach what they aim at; its requests fit the receive limit), and the tree
// snapshots that tell whether the daemon touched a file.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "runtime/v1/api.pb.h"
#include "test/fuzz/cri_methods.h"
#include "test/fuzz/fuzz_node.h"
#include "test/fuzz/hostile_values.h"
#include "test/fuzz/message_generator.h"
#include "test/fuzz/tree_snapshot.h"
#include "test/fuzz/wire_fields.h"
#include "test/support/process.h"

namespace vozava::testing {
namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;

// A generator with its own random source and a small vocabulary.
struct Generator {
  // `values` is built from `vocab` while its pools are still empty. The body fills them
  // afterwards, and a test below expects this pod ID in generated requests, so entries added after
  // construction have to reach the generator.
  explicit Generator(uint64_t seed) : rng(seed), values(rng, vocab), gen(rng, values) {
    vocab.pod_ids = {"aaaaaaaaaaaaaaaa"};
    vocab.container_ids = {"bbbbbbbbbbbbbbbb"};
    vocab.remote_ids = {std::string(64, 'c')};
    vocab.host_paths = {"/var/lib/kubelet/pods/u/volumes/v"};
    vocab.names = {"web", "default", "app"};
    vocab.images = {"localhost/app:1"};
  }
  // Members are initialised in the order declared here, so `rng` and `vocab` must stay above
  // `values` and `gen`, which are built from them.
  FuzzRng rng;
  Vocabulary vocab;
  HostileValues values;
  MessageGenerator gen;
};

// Everything a generator makes for each method, in one byte string.
std::string Draw(Generator& g, const std::vector<CriMethod>& methods) {
  // Each step draws from g's one random stream, so the result depends on the order of the methods
  // and on whatever was drawn before. Two generators can be compared only if both start fresh.
  std::string all;
  for (const auto& m : methods) {
    auto filled = m.NewRequest();
    g.gen.Fill(*filled, 16 << 10);
    auto plausible = m.NewRequest();
    g.gen.FillPlausible(*plausible);
    g.gen.Mutate(*plausible, 16 << 10);
    all += Encode(*filled) + Encode(*plausible);
    all += g.gen.RandomBytes(*m.descriptor->input_type(), 4096);
    all += g.gen.Corrupt(Encode(*filled), *m.descriptor->input_type(), 4096);
  }
  return all;
}

TEST(CriMethodsTest, EveryMethodOfTheFourServicesIsFound) {
  const auto methods = CriMethods();
  std::map<std::string, int> per_service;
  std::set<std::string> paths;
  for (const auto& m : methods) {
    // Counts what CriMethods() returned, to be held against the schema's own count below.
    ++per_service[m.service];
    paths.insert(m.path);
    ASSERT_NE(m.NewRequest(), nullptr) << m.path;
    ASSERT_NE(m.NewResponse(), nullptr) << m.path;
  }
  // The expected numbers come from the generated descriptors, so a method added to the schema is
  // demanded here without an edit to the test.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* service : {"runtime.v1.RuntimeService", "runtime.v1.ImageService",
                              "runtime.v1alpha2.RuntimeService", "runtime.v1alpha2.ImageService"}) {
    const auto* d = pool->FindServiceByName(service);
    ASSERT_NE(d, nullptr) << service;
    // operator[] adds a zero for a service that was not found, so such a service fails here as 0
    // against its real count.
    EXPECT_EQ(per_service[service], d->method_count()) << service;
  }
  // The loop above has put all four names in the map, so a larger size means that a method was
  // filed under a fifth service.
  EXPECT_EQ(per_service.size(), 4u);
  EXPECT_TRUE(paths.contains("/runtime.v1.RuntimeService/RunPodSandbox"));
  EXPECT_TRUE(paths.contains("/runtime.v1alpha2.RuntimeService/CreateContainer"));
  EXPECT_TRUE(paths.contains("/runtime.v1alpha2.ImageService/PullImage"));
  // One streaming and one unary method check both values of the flag by which GenericCaller::Call
  // chooses its path.
  for (const auto& m : methods) {
    if (m.path == "/runtime.v1.RuntimeService/GetContainerEvents") {
      EXPECT_TRUE(m.server_streaming);
    }
    if (m.path == "/runtime.v1.RuntimeService/Version") {
      EXPECT_FALSE(m.server_streaming);
    }
  }
}

TEST(MessageGeneratorTest, TheSameSeedMakesTheSameRequests) {
  const auto methods = CriMethods();
  Generator a(42);
  Generator b(42);
  Generator c(43);
  // The comparison is of bytes, so Encode must also be repeatable: protobuf does not promise a
  // fixed order for map entries by default.
  const std::string from_a = Draw(a, methods);
  EXPECT_EQ(from_a, Draw(b, methods));
  // Guards against a generator that ignores its seed, which would pass the check above.
  EXPECT_NE(from_a, Draw(c, methods));
}

TEST(MessageGeneratorTest, FilledRequestsParseBackAndStayWithinTheirBudget) {
  Generator g(7);
  for (const auto& m : CriMethods()) {
    for (int i = 0; i < 20; ++i) {
      auto msg = m.NewRequest();
      g.gen.Fill(*msg, 16 << 10);
      const std::string bytes = msg->SerializeAsString();
      // Strings stay UTF-8 (a parse checks it) and the size near the budget (a field may cross
      // it by its last element).
      auto back = m.NewRequest();
      EXPECT_TRUE(back->ParseFromString(bytes)) << m.path;
      // The bound is four times the budget given to Fill, 65536 bytes against 16384, which leaves
      // room for the overshoot of a last element.
      EXPECT_LT(bytes.size(), size_t{64} << 10) << m.path;
    }
  }
}

TEST(MessageGeneratorTest, HostileRequestsCarryTheValuesTheyAimWith) {
  Generator g(11);
  bool nul = false;
  bool traversal = false;
  bool unknown_state = false;
  bool negative = false;
  bool many_labels = false;
  bool update_annotation = false;
  bool vocabulary_id = false;
  // Each flag needs to turn true in just one of the requests. The values are rare, hence the many
  // rounds, and the fixed seed makes the outcome the same on every run.
  for (int i = 0; i < 1000; ++i) {
    v1::CreateContainerRequest req;
    // The budget is large for the sake of `many_labels`: HostileValues::Count caps a list at
    // budget / unit, so at 32 bytes an entry, for example, 16 KiB would allow only 512.
    g.gen.Fill(req, 256 << 10);
    const auto& c = req.config();
    nul |= req.pod_sandbox_id().find('\0') != std::string::npos;
    vocabulary_id |= req.pod_sandbox_id() == "aaaaaaaaaaaaaaaa";
    for (const auto& m : c.mounts()) traversal |= m.host_path().find("../") != std::string::npos;
    negative |= c.linux().resources().cpu_shares() < 0;
    many_labels |= c.labels_size() > 1000;
    update_annotation |= c.annotations().contains(std::string(kUpdateAnnotationKey));
    v1::ListContainersRequest list;
    g.gen.Fill(list, 16 << 10);
    // Proto3 enums are open, so a number the schema does not declare survives in the field and can
    // be seen here.
    const int state = list.filter().state().state();
    unknown_state |= !v1::ContainerState_IsValid(state) && list.filter().has_state();
  }
  EXPECT_TRUE(nul);
  EXPECT_TRUE(traversal);
  EXPECT_TRUE(unknown_state);
  EXPECT_TRUE(negative);
  EXPECT_TRUE(many_labels);
  EXPECT_TRUE(update_annotation);
  EXPECT_TRUE(vocabulary_id);
}

// Damaged encodings must reach the handlers now and then (a parse that still succeeds), not
// only gRPC's refusal to parse.
TEST(MessageGeneratorTest, CorruptEncodingsAreSometimesRefusedAndSometimesParsed) {
  // Starts from a small valid encoding with a nested message, so damage can hit a tag, a length or
  // the content at either level.
  Generator g(5);
  v1::CreateContainerRequest valid;
  valid.set_pod_sandbox_id("aaaaaaaaaaaaaaaa");
  valid.mutable_config()->mutable_metadata()->set_name("app");
  const std::string encoding = valid.SerializeAsString();
  int unparsable = 0;
  int parsable = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string bad =
        g.gen.Corrupt(encoding, *v1::CreateContainerRequest::descriptor(), 4096);
    v1::CreateContainerRequest back;
    // The partial parse does not check for required fields, so a failure here is due to the
    // encoding alone.
    if (back.ParsePartialFromString(bad)) {
      ++parsable;
    } else {
      ++unparsable;
    }
  }
  EXPECT_GT(unparsable, 0);
  EXPECT_GT(parsable, 0);
}

TEST(HostileValuesTest, TextsAreCutWithoutSplittingACharacter) {
  Generator g(3);
  for (int i = 0; i < 5000; ++i) {
    // The budget runs from 0, where only an empty text fits, to 36, far below the 200 bytes and
    // more that Text makes in its longer cases, so cuts are frequent.
    const std::string s = g.values.Text(FieldRole::kAny, static_cast<size_t>(i % 37));
    EXPECT_LE(s.size(), static_cast<size_t>(i % 37));
    v1::VersionRequest req;
    req.set_version(s);
    v1::VersionRequest back;
    // A character cut in half would leave invalid UTF-8, which the parser refuses in a proto3
    // string field, so the round trip is the check.
    EXPECT_TRUE(back.ParseFromString(req.SerializeAsString())) << Escaped(s);
  }
}

TEST(WireFieldsTest, ReadWhatAParserReads) {
  v1::RunPodSandboxRequest first;
  first.mutable_config()->mutable_metadata()->set_name("web");
  first.mutable_config()->mutable_metadata()->set_namespace_("default");
  (*first.mutable_config()->mutable_labels())["io.kubernetes.pod.name"] = "web";
  (*first.mutable_config()->mutable_labels())["k"] = "one";
  // The second message has no name, so a reader that took only the last occurrence of the config
  // would lose "web".
  v1::RunPodSandboxRequest second;
  second.mutable_config()->mutable_metadata()->set_namespace_("other");
  (*second.mutable_config()->mutable_labels())["k"] = "two";
  // Two occurrences of a message merge: strings and map entries of the later one win.
  const std::string bytes = Encode(first) + Encode(second);
  v1::RunPodSandboxRequest parsed;
  // Protobuf's own parser supplies the expected values for the wire readers below.
  ASSERT_TRUE(parsed.ParseFromString(bytes));

  const auto config = WireMessage(bytes, 1);
  ASSERT_TRUE(config);
  const auto metadata = WireMessage(*config, 1);
  ASSERT_TRUE(metadata);
  // The name comes from the first message ("web") and the namespace from the second ("other").
  EXPECT_EQ(WireString(*metadata, 1), parsed.config().metadata().name());
  EXPECT_EQ(WireString(*metadata, 3), parsed.config().metadata().namespace_());
  const auto labels = WireMap(*config, 6);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->size(), parsed.config().labels().size());
  for (const auto& [k, v] : parsed.config().labels()) EXPECT_EQ(labels->at(k), v) << k;

  // 0x0a is field 1 with a length, 2 is that length, and the two bytes after it are not valid
  // UTF-8: WireString must return them unchanged.
  EXPECT_EQ(WireString(std::string("\x0a\x02\xc0\x80", 4), 1), std::string("\xc0\x80"));
  EXPECT_FALSE(WireMessage(bytes.substr(0, bytes.size() - 1), 1));  // cut inside a field
  EXPECT_FALSE(WireMessage(std::string("\x0b", 1), 1));             // a group never closed
}

TEST(TreeSnapshotTest, SeesWhatAppearedChangedOrVanishedButNotTheExcluded) {
  TempDir dir("vozava-fuzz-snapshot");
  fs::create_directories(dir / "a" / "b");
  fs::create_directories(dir / "own" / "deep");
  std::ofstream(dir / "a" / "b" / "f") << "one";
  std::ofstream(dir / "a" / "g") << "two";
  std::ofstream(dir / "a" / "h") << "three";
  fs::create_symlink("f", dir / "a" / "b" / "l");
  const auto before = SnapshotTree(dir.path(), {"own"});
  // Taking a snapshot must not itself show up as a change.
  EXPECT_TRUE(CompareSnapshots(before, SnapshotTree(dir.path(), {"own"})).empty());

  std::ofstream(dir / "own" / "deep" / "x") << "the excluded tree may change";
  // Each temporary stream closes at the end of its statement, so the file has grown from 3 to 7
  // bytes on disk before the next snapshot.
  std::ofstream(dir / "a" / "b" / "f", std::ios::app) << "more";  // size
  ::chmod((dir / "a" / "g").c_str(), 0600);                       // mode
  fs::remove(dir / "a" / "h");                                    // vanished
  std::ofstream(dir / "a" / "new") << "";                         // appeared
  const auto diffs = CompareSnapshots(before, SnapshotTree(dir.path(), {"own"}));
  std::string all;
  for (const auto& d : diffs) all += d + "\n";
  EXPECT_NE(all.find("changed: a/b/f"), std::string::npos) << all;
  EXPECT_NE(all.find("changed: a/g"), std::string::npos) << all;
  EXPECT_NE(all.find("vanished: a/h"), std::string::npos) << all;
  EXPECT_NE(all.find("appeared: a/new"), std::string::npos) << all;
  // This looks for a bare substring, so no other path in this test may contain "own".
  EXPECT_EQ(all.find("own"), std::string::npos) << all;
}

TEST(TreeSnapshotTest, SeesAChangedModificationTimeOfAnUnchangedSize) {
  TempDir dir("vozava-fuzz-snapshot");
  std::ofstream(dir / "f") << "same";
  const auto before = SnapshotTree(dir.path());
  const auto t = fs::last_write_time(dir / "f");
  // Set explicitly, since rewriting the file could fall within the same tick of the file system's
  // clock.
  fs::last_write_time(dir / "f", t + std::chrono::seconds(1));
  // Exactly one, because setting a file's time leaves its directory's time alone.
  EXPECT_EQ(CompareSnapshots(before, SnapshotTree(dir.path())).size(), 1u);
}

TEST(TreeSnapshotTest, FindsAMarkerAcrossTheBoundaryOfTwoReadBlocks) {
  TempDir dir("vozava-fuzz-snapshot");
  const std::string marker(kCanaryMarker);
  // The marker straddles the 64 KiB block the search reads at a time.
  std::string content((64 << 10) - 5, 'x');
  content += marker + "tail";
  std::ofstream(dir / "big", std::ios::binary) << content;
  std::ofstream(dir / "clean") << "nothing here";
  fs::create_symlink(dir / "big", dir / "link");
  const auto found = FilesHolding(dir.path(), marker);
  // The link leads to the same content but must not be reported as a second file.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::path(found[0]).filename(), "big");
}

}  // namespace
}  // namespace vozava::testing
