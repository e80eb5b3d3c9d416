// The effective runtime's container stats translated in their wire encoding: what a client
// decodes of the result is what the runtime sent, reported under vozava's records.
#include "inbound/stats_wire.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "base/labels.h"
#include "base/record_json.h"
#include "persistence/records.h"
#include "persistence/store.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using google::protobuf::util::MessageDifferencer;
using inbound::NewestRecord;
using inbound::NewestRecords;
using inbound::TranslateContainerStatsWire;

// Sends serialized container stats through TranslateContainerStatsWire and parses the bytes that
// come back, so the checks see what a client would decode. The helpers build two views of one
// container: RecordOf the stored status and RemoteStatsOf the runtime's stats, with pod, namespace
// and container name set alike through Label. IndexOf keys the records by that shared identity,
// which is how an element is matched to its record. The tests cover replaced attributes, kept
// figures, unknown fields and malformed input.
void Label(google::protobuf::Map<std::string, std::string>* labels, std::string_view pod,
           std::string_view container) {
  (*labels)[std::string(kPodName)] = std::string(pod);
  (*labels)[std::string(kPodNamespace)] = "default";
  (*labels)[std::string(kContainerName)] = std::string(container);
}

// The record of container `container` of pod `pod`, as the store holds it.
v1::ContainerStatus RecordOf(std::string_view pod, std::string_view container) {
  v1::ContainerStatus status;
  // The prefix tells the two sides apart: "internal-web-app" here, "remote-web-app" in the
  // runtime's stats.
  status.set_id(fmt::format("internal-{}-{}", pod, container));
  status.mutable_metadata()->set_name(std::string(container));
  // RemoteStatsOf sets no attempt, "kept-by" label or annotation, so these can reach a result only
  // from the record.
  status.mutable_metadata()->set_attempt(2);
  status.set_state(v1::CONTAINER_RUNNING);
  Label(status.mutable_labels(), pod, container);
  (*status.mutable_labels())["kept-by"] = "vozava";
  (*status.mutable_annotations())["io.kubernetes.container.hash"] = "abc";
  return status;
}

// The runtime's stats of the same container: its own ID and attempt, fewer labels, no
// annotations, and figures.
v1::ContainerStats RemoteStatsOf(std::string_view pod, std::string_view container, uint64_t cpu) {
  v1::ContainerStats stats;
  auto& a = *stats.mutable_attributes();
  a.set_id(fmt::format("remote-{}-{}", pod, container));
  a.mutable_metadata()->set_name(std::string(container));
  Label(a.mutable_labels(), pod, container);
  stats.mutable_cpu()->set_timestamp(42);
  // The figures follow from `cpu`, 100 giving a working set of 200, so elements whose figures were
  // swapped or lost would not compare equal.
  stats.mutable_cpu()->mutable_usage_core_nano_seconds()->set_value(cpu);
  stats.mutable_memory()->mutable_working_set_bytes()->set_value(cpu * 2);
  stats.mutable_writable_layer()->mutable_used_bytes()->set_value(7);
  return stats;
}

NewestRecords IndexOf(const std::vector<v1::ContainerStatus>& records) {
  NewestRecords index;
  for (const auto& status : records) {
    auto rec = std::make_shared<const persistence::Record>(
        EncodeRecord(status, {{"pod_sandbox_id", "internal-pod"}}),
        persistence::ListItemType(persistence::kContainers));
    // The key has to be built from the same three names that Label writes, with the namespace
    // fixed to "default" in both places. Of two records with the same identity, the later one
    // replaces the earlier.
    index[ContainerIdentity(status.labels().at(std::string(kPodName)), "default",
                            status.metadata().name())] = NewestRecord{status.id(), rec};
  }
  return index;
}

TEST(StatsWireTest, ElementsAreReportedUnderTheirRecordsWithTheirFiguresKept) {
  const v1::ContainerStatus app = RecordOf("web", "app");
  const v1::ContainerStatus sql = RecordOf("db", "sql");
  const NewestRecords index = IndexOf({app, sql});

  v1::ListContainerStatsResponse remote;
  *remote.add_stats() = RemoteStatsOf("web", "app", 100);
  *remote.add_stats() = RemoteStatsOf("stranger", "x", 200);  // no record: left out
  *remote.add_stats() = RemoteStatsOf("db", "sql", 300);
  remote.add_stats();  // no attributes at all: no record either

  auto translated = TranslateContainerStatsWire(remote.SerializeAsString(), index);
  ASSERT_TRUE(translated) << translated.error().text();
  v1::ListContainerStatsResponse got;
  ASSERT_TRUE(got.ParseFromString(*translated));

  // The expected answer starts from the runtime's own stats and takes over just the ID, metadata,
  // labels and annotations of the record, so all the figures must come through unchanged.
  v1::ListContainerStatsResponse want;
  // The order is that of the runtime's answer, with the two elements that have no record dropped.
  for (const auto& [record, cpu] : {std::pair{app, 100}, std::pair{sql, 300}}) {
    v1::ContainerStats& s = *want.add_stats();
    s = RemoteStatsOf(record.labels().at(std::string(kPodName)), record.metadata().name(), cpu);
    s.mutable_attributes()->set_id(record.id());
    *s.mutable_attributes()->mutable_metadata() = record.metadata();
    *s.mutable_attributes()->mutable_labels() = record.labels();
    *s.mutable_attributes()->mutable_annotations() = record.annotations();
  }
  EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
}

TEST(StatsWireTest, FieldsThisVersionDoesNotKnowAreKept) {
  const NewestRecords index = IndexOf({RecordOf("web", "app")});
  v1::ListContainerStatsResponse remote;
  v1::ContainerStats& stats = *remote.add_stats();
  stats = RemoteStatsOf("web", "app", 100);
  // A newer runtime's fields: of the answer, of an element and of its attributes.
  remote.GetReflection()->MutableUnknownFields(&remote)->AddVarint(90, 1);
  // Each level gets its own field number and wire type: varint in the answer, length-delimited in
  // the element, fixed32 in the attributes. A mix-up of levels or encodings would show in the
  // checks below.
  stats.GetReflection()->MutableUnknownFields(&stats)->AddLengthDelimited(91, "psi");
  auto* attributes = stats.mutable_attributes();
  attributes->GetReflection()->MutableUnknownFields(attributes)->AddFixed32(92, 5);

  auto translated = TranslateContainerStatsWire(remote.SerializeAsString(), index);
  ASSERT_TRUE(translated) << translated.error().text();
  v1::ListContainerStatsResponse got;
  ASSERT_TRUE(got.ParseFromString(*translated));
  ASSERT_EQ(got.stats_size(), 1);
  // Shows that the element really was translated; bytes passed through untouched would keep the
  // unknown fields too.
  EXPECT_EQ(got.stats(0).attributes().id(), "internal-web-app");
  // Parsing puts field numbers missing from the schema into the unknown field set, so the extra
  // fields are read from there. The count of one also rules out duplicates.
  const auto& top = got.GetReflection()->GetUnknownFields(got);
  ASSERT_EQ(top.field_count(), 1);
  EXPECT_EQ(top.field(0).number(), 90);
  const auto& element = got.stats(0).GetReflection()->GetUnknownFields(got.stats(0));
  ASSERT_EQ(element.field_count(), 1);
  EXPECT_EQ(element.field(0).length_delimited(), "psi");
  const auto& attrs = got.stats(0).attributes();
  // The attributes are where the translation replaces fields, so this level shows that it does so
  // without dropping what it does not recognise.
  const auto& in_attributes = attrs.GetReflection()->GetUnknownFields(attrs);
  ASSERT_EQ(in_attributes.field_count(), 1);
  EXPECT_EQ(in_attributes.field(0).fixed32(), 5U);
}

TEST(StatsWireTest, BytesThatAreNoAnswerFail) {
  const NewestRecords index = IndexOf({RecordOf("web", "app")});
  v1::ListContainerStatsResponse remote;
  *remote.add_stats() = RemoteStatsOf("web", "app", 100);
  const std::string good = remote.SerializeAsString();
  // Empty input is a valid encoding of a message with no fields set, so it must succeed.
  EXPECT_TRUE(TranslateContainerStatsWire("", index));  // an empty answer
  // The first input is a real answer cut short by three bytes. The literal of the second is split
  // because the hex escape would otherwise take in the letters "a" and "b" as further digits.
  for (const std::string& bad : {good.substr(0, good.size() - 3),
                                 std::string("\x0a\x05"
                                             "ab",
                                             4),
                                 std::string("\x0f", 1)}) {
    // PrintToString escapes unprintable bytes, which keeps a failure message readable.
    EXPECT_FALSE(TranslateContainerStatsWire(bad, index)) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace vozava::testing
