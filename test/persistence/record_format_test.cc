// Upgrades and rollbacks of vozava over one store, on real files: every way vozava rewrites a
// record keeps what a newer build added to it, and a record of a newer format is never read,
// listed, rewritten or deleted, nor taken for a bad record.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/record_json.h"
#include "persistence/records.h"
#include "persistence/store.h"
#include "test/persistence/mount_test_util.h"
#include "test/support/process.h"

namespace vozava::persistence {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

fs::path RecordPath(const fs::path& store, std::string_view collection, std::string_view id) {
  return store / collection / (std::string(id) + ".json");
}

// Makes the store directory `dir` with the record files given, and opens it.
std::unique_ptr<Store> StoreWith(
    const fs::path& dir,
    const std::vector<std::tuple<std::string_view, std::string, std::string>>& records) {
  for (const auto& [collection, id, text] : records) {
    fs::create_directories(dir / collection);
    WriteFile(RecordPath(dir, collection, id), text);
  }
  auto store = Store::Open(dir.string());
  EXPECT_TRUE(store) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

// The ways vozava rewrites a record it read: a kubelet call writes the record it decoded
// (StopPodSandbox; StartContainer, StopContainer, UpdateContainerResources), the follower
// replaces the text it listed, alone or in a batch.
enum class Rewrite { kWrite, kReplace, kReplaceMany };

// Rewrites the record `id` as vozava does; `change` marks it not ready (a pod, whose IP goes
// too) or exited (a container).
::testing::AssertionResult RewriteRecord(Store& store, std::string_view collection,
                                         const std::string& id, Rewrite how, bool change) {
  Result<void> written;
  std::string text;
  if (collection == kPods) {
    auto pod = ReadPod(store, id);
    if (!pod) return ::testing::AssertionFailure() << pod.error().text();
    if (change) {
      pod->set_state(runtime::v1::SANDBOX_NOTREADY);
      pod->mutable_network()->clear_ip();
    }
    if (how == Rewrite::kWrite) written = WritePod(store, *pod);
    text = EncodeRecord(*pod);
  } else {
    auto container = ReadContainer(store, id);
    if (!container) return ::testing::AssertionFailure() << container.error().text();
    if (change) {
      container->status.set_state(runtime::v1::CONTAINER_EXITED);
      container->status.set_exit_code(137);
    }
    if (how == Rewrite::kWrite) written = WriteContainer(store, *container);
    text = EncodeContainer(*container);
  }
  if (how == Rewrite::kWrite) {
    return written ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << written.error().text();
  }
  auto listed = store.ReadAllRecords(collection);
  if (!listed) return ::testing::AssertionFailure() << listed.error().text();
  std::string expected;
  for (const auto& rec : *listed) {
    if (RecordID(*rec) == id) expected = rec->text();
  }
  if (expected.empty()) return ::testing::AssertionFailure() << id << " is not listed";
  if (how == Rewrite::kReplace) {
    auto replaced = store.Replace(collection, id, expected, text);
    if (!replaced || !*replaced) return ::testing::AssertionFailure() << "not replaced";
    return ::testing::AssertionSuccess();
  }
  auto replaced = store.ReplaceMany(collection, {{id, expected, text}});
  if (!replaced || *replaced != std::vector<bool>{true}) {
    return ::testing::AssertionFailure() << "not replaced";
  }
  return ::testing::AssertionSuccess();
}

// A pod and a container as a newer build wrote them (in a format this build reads), with
// members this build does not know at the top, in sub-messages and in a list element; then
// as vozava rewrites them, not ready and exited.
const char kNewerPod[] = R"json({"id": "pnewer0000000001",
  "metadata": {"name": "web-0", "namespace": "shop", "uid": "u1", "generation": 7},
  "created_at": 1700000000000000000,
  "network": {"ip": "10.88.0.9", "interfaces": [{"name": "eth0"}]},
  "labels": {"io.kubernetes.pod.name": "web-0"},
  "runtime_handler": "runc",
  "sandbox_profile": {"kind": "restricted", "level": 2}})json";
const char kNewerPodNotReady[] = R"json({
	"id": "pnewer0000000001",
	"metadata": {
		"name": "web-0",
		"uid": "u1",
		"namespace": "shop",
		"generation": 7
	},
	"state": 1,
	"created_at": 1700000000000000000,
	"network": {
		"interfaces": [
			{
				"name": "eth0"
			}
		]
	},
	"labels": {
		"io.kubernetes.pod.name": "web-0"
	},
	"runtime_handler": "runc",
	"sandbox_profile": {
		"kind": "restricted",
		"level": 2
	}
})json";
const char kNewerContainer[] = R"json({"id": "cnewer0000000001",
  "metadata": {"name": "app", "attempt": 1, "restart_policy": "Always"},
  "state": 1,
  "image": {"image": "busybox", "digest_pinned": true},
  "mounts": [{"container_path": "/data", "host_path": "/var/data", "sub_path": "x"}],
  "pod_sandbox_id": "pnewer0000000001",
  "checkpoint": {"at": 1.5, "by": ["a", null]}})json";
const char kNewerContainerExited[] = R"json({
	"id": "cnewer0000000001",
	"metadata": {
		"name": "app",
		"attempt": 1,
		"restart_policy": "Always"
	},
	"state": 2,
	"exit_code": 137,
	"image": {
		"image": "busybox",
		"digest_pinned": true
	},
	"mounts": [
		{
			"container_path": "/data",
			"host_path": "/var/data",
			"sub_path": "x"
		}
	],
	"pod_sandbox_id": "pnewer0000000001",
	"checkpoint": {
		"at": 1.5,
		"by": [
			"a",
			null
		]
	}
})json";

TEST(RecordFormat, EveryRewriteKeepsWhatANewerBuildAddedAndTodaysRecordsStayByteIdentical) {
  const fs::path fixture = testing::SourceDir() / "test/persistence/testdata/store";
  const std::string todays_pod = ReadFile(RecordPath(fixture, kPods, "ftq3kd2bxm7wpl4a"));
  const std::string todays_container =
      ReadFile(RecordPath(fixture, kContainers, "c7hq2zr5kd3m6nwa"));
  struct Case {
    const char* name;
    std::string_view collection;
    std::string id;
    std::string before;
    bool change;
    std::string after;
  };
  const Case cases[] = {
      {"today's pod", kPods, "ftq3kd2bxm7wpl4a", todays_pod, false, todays_pod},
      {"today's container", kContainers, "c7hq2zr5kd3m6nwa", todays_container, false,
       todays_container},
      {"a newer build's pod", kPods, "pnewer0000000001", kNewerPod, true, kNewerPodNotReady},
      {"a newer build's container", kContainers, "cnewer0000000001", kNewerContainer, true,
       kNewerContainerExited},
  };
  const std::pair<Rewrite, const char*> rewrites[] = {
      {Rewrite::kWrite, "write"}, {Rewrite::kReplace, "replace"}, {Rewrite::kReplaceMany, "batch"}};
  for (const Case& c : cases) {
    for (const auto& [how, how_name] : rewrites) {
      SCOPED_TRACE(fmt::format("{} by {}", c.name, how_name));
      testing::TempDir tmp("vozava-rewrite");
      auto store = StoreWith(tmp / "store", {{c.collection, c.id, c.before}});
      ASSERT_NE(store, nullptr);
      const fs::path path = RecordPath(store->dir(), c.collection, c.id);
      ASSERT_TRUE(RewriteRecord(*store, c.collection, c.id, how, c.change));
      EXPECT_EQ(ReadFile(path), c.after);
      // Again: what was kept is kept once, and the record is listed with its new text.
      ASSERT_TRUE(RewriteRecord(*store, c.collection, c.id, how, c.change));
      EXPECT_EQ(ReadFile(path), c.after);
      auto listed = store->ReadAllRecords(c.collection);
      ASSERT_TRUE(listed) << listed.error().text();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front()->text(), c.after);
    }
  }
}

TEST(RecordFormat, ARecordOfANewerFormatIsLeftAsItIsAndIsNoBadRecord) {
  const std::string newer = std::to_string(kRecordFormat + 1);
  // The newer format may move a record's key or change a member's type: neither is read as
  // this build's record, nor taken for a broken one.
  struct Newer {
    std::string_view collection;
    std::string id;
    std::string text;
  };
  const Newer records[] = {
      {kPods, "pnewer",
       fmt::format(R"({{"format": {}, "id": "pnewer", "state": "ready"}})", newer)},
      {kContainers, "cnewer",
       fmt::format(R"({{"format": {}, "id": "cnewer", "pod_sandbox_id": "pnewer"}})", newer)},
      {"things", "tnewer", fmt::format(R"({{"format": {}, "key": "tnewer"}})", newer)},
  };
  testing::TempDir tmp("vozava-newer");
  std::vector<std::tuple<std::string_view, std::string, std::string>> files;
  for (const Newer& r : records) {
    files.emplace_back(r.collection, r.id, r.text);
    files.emplace_back(r.collection, "good", R"({"id": "good"})");
  }
  auto store = StoreWith(tmp / "store", files);
  ASSERT_NE(store, nullptr);

  for (const Newer& r : records) {
    SCOPED_TRACE(r.id);
    const fs::path path = RecordPath(store->dir(), r.collection, r.id);
    auto expect_refused = [&](const char* what, const std::optional<Error>& err) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(IsNewerRecord(*err)) << err->text();
      EXPECT_FALSE(IsBadRecord(*err));
      EXPECT_FALSE(IsNotFound(*err));
      EXPECT_EQ(err->text(), fmt::format("record {} is of format {}; this vozava reads formats "
                                         "up to {} and leaves it as it is",
                                         path.string(), newer, kRecordFormat));
      EXPECT_EQ(ReadFile(path), r.text);
    };
    auto error_of = [](const auto& result) -> std::optional<Error> {
      if (result) return std::nullopt;
      return result.error();
    };

    expect_refused("read", error_of(store->Read(r.collection, r.id)));
    if (r.collection == kPods) expect_refused("read pod", error_of(ReadPod(*store, r.id)));
    if (r.collection == kContainers) {
      expect_refused("read container", error_of(ReadContainer(*store, r.id)));
    }
    auto listed = store->ReadAllRecords(r.collection);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(RecordID(*listed->front()), "good");
    EXPECT_EQ(store->ReadAll(r.collection).value_or(std::vector<std::string>{}),
              std::vector<std::string>{R"({"id": "good"})"});

    const std::string ours = fmt::format(R"({{"id": "{}"}})", r.id);
    const std::pair<const char*, std::function<std::optional<Error>()>> writes[] = {
        {"write", [&] { return error_of(store->Write(r.collection, r.id, ours)); }},
        {"write record",
         [&]() -> std::optional<Error> {
           if (r.collection == kPods) {
             StorePod pod;
             pod.set_id(r.id);
             return error_of(WritePod(*store, pod));
           }
           StoreContainer container;
           container.status.set_id(r.id);
           return error_of(WriteContainer(*store, container));
         }},
        {"replace", [&] { return error_of(store->Replace(r.collection, r.id, r.text, ours)); }},
        {"replace in a batch",
         [&] {
           return error_of(store->ReplaceMany(r.collection, {{r.id, r.text, ours}}));
         }},
        {"delete", [&] { return error_of(store->Delete(r.collection, r.id)); }},
    };
    for (const auto& [what, write] : writes) {
      if (std::string_view(what) == "write record" && r.collection == "things") continue;
      expect_refused(what, write());
    }
  }
  EXPECT_EQ(store->BadRecordsSeen(), 0u);

  // A newer build's record that appears while the collection is watched is left out too.
  const std::string late = fmt::format(R"({{"format": {}, "id": "plate"}})", newer);
  WriteFile(RecordPath(store->dir(), kPods, "plate"), late);
  auto listed = store->ReadAllRecords(kPods);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(RecordID(*listed->front()), "good");
  EXPECT_EQ(store->BadRecordsSeen(), 0u);

  // A marker that is no format number is a bad record, removed as bad records are.
  WriteFile(RecordPath(store->dir(), kPods, "pbad"), R"({"format": "2", "id": "pbad"})");
  ASSERT_TRUE(store->ReadAllRecords(kPods));
  EXPECT_EQ(store->BadRecordsSeen(), 1u);
  auto bad = store->Read(kPods, "pbad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsBadRecord(bad.error())) << bad.error().text();
  EXPECT_FALSE(IsNewerRecord(bad.error()));
  EXPECT_TRUE(store->Delete(kPods, "pbad"));
}

}  // namespace
}  // namespace vozava::persistence
