// Tests of the record store on real directories: the on-disk JSON form against hand-written
// records, not-found errors, IDs that are not file names, Filter, and atomic replacement.
#include "persistence/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "persistence/records.h"
#include "test/persistence/mount_test_util.h"
#include "test/support/process.h"

namespace vozava::persistence {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::Mode;
using test::ReadFile;
using test::WriteFile;

// The listing tests rely on how these IDs sort: 'f' comes before 'm', so kFullPod is element 0 of
// a listing of the fixture's pods and kReadyPod is element 1.
constexpr const char* kFullPod = "ftq3kd2bxm7wpl4a";   // NOTREADY, every field set
constexpr const char* kReadyPod = "mno2345pqrstuvwx";  // READY: no "state" key
constexpr const char* kContainer = "c7hq2zr5kd3m6nwa";

// The fixture store lies in the source tree, so the tests take records from it and send their own
// writes to a store in a temporary directory.
fs::path FixtureDir() {
  return testing::SourceDir() / "test/persistence/testdata/store";
}

// A function that returns a value cannot use ASSERT_*, so a failed open is recorded as a non-fatal
// failure and comes back as null. Callers check for null before they use the store.
std::unique_ptr<Store> OpenStore(const fs::path& dir) {
  auto store = Store::Open(dir.string());
  EXPECT_TRUE(store) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

// Every regular file below `dir` with its content, keyed by relative path.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator without an error_code throws when a directory cannot be read, so a snapshot is
  // either whole or fails the test. It cannot come back short and still compare equal.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

// Reduces records to their texts in list order, so that one comparison checks both the content and
// the order of a listing.
std::vector<std::string> Texts(const std::vector<RecordRef>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r->text());
  return out;
}

// Builds records from the text alone, without the item type given for listed records. The Filter
// tests use both kinds and expect the same selection from each.
std::vector<RecordRef> Records(const std::vector<std::string>& texts) {
  std::vector<RecordRef> out;
  for (const auto& t : texts) out.push_back(std::make_shared<const Record>(t));
  return out;
}

// Brings results of different value types to one type, so that a single table can hold the outcome
// of Write, Read and ReadAll. A success becomes nullopt.
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

class StoreTest : public ::testing::Test {
 protected:
  // With the umask cleared, a file created with mode 0666 stays 0666 instead of becoming 0644, so
  // the mode checks see what the store itself asked for. The umask belongs to the whole process
  // and is not put back, so a test that depends on another value must set its own, as the
  // StoreOpen tests do.
  void SetUp() override {
    ::umask(0);
    store_ = OpenStore(tmp_ / "store");
    // A fatal failure in SetUp keeps the test body from running, so the bodies use store_ without
    // checking it for null.
    ASSERT_NE(store_, nullptr);
  }
  fs::path dir() const { return store_->dir(); }

  // Declared before store_ and therefore destroyed after it: the store is closed while its
  // temporary directory object still exists.
  testing::TempDir tmp_{"vozava-store"};
  std::unique_ptr<Store> store_;
};

// ---- The JSON form ----

TEST_F(StoreTest, HandWrittenRecordsReadBackAndRewriteByteIdentical) {
  // Each record is read from the fixture as a message and written to the fresh store, then the two
  // files are compared as bytes. A changed key order, escape or indentation therefore fails here
  // even when both texts mean the same JSON.
  auto fixture = OpenStore(FixtureDir());
  ASSERT_NE(fixture, nullptr);
  struct Case {
    std::string_view collection;
    const char* id;
  };
  for (const Case& c :
       {Case{kPods, kFullPod}, Case{kPods, kReadyPod}, Case{kContainers, kContainer}}) {
    SCOPED_TRACE(c.id);
    if (c.collection == kPods) {
      auto pod = ReadPod(*fixture, c.id);
      ASSERT_TRUE(pod) << pod.error().text();
      ASSERT_TRUE(WritePod(*store_, *pod));
    } else {
      auto ctr = ReadContainer(*fixture, c.id);
      ASSERT_TRUE(ctr) << ctr.error().text();
      ASSERT_TRUE(WriteContainer(*store_, *ctr));
    }
    const fs::path rel = fs::path(c.collection) / (std::string(c.id) + ".json");
    EXPECT_EQ(ReadFile(dir() / rel), ReadFile(FixtureDir() / rel));
    EXPECT_EQ(Mode(dir() / rel), 0600u);
    EXPECT_EQ(Mode(dir() / c.collection), 0700u);
    // A write goes through a ".tmp" file beside the record. Once the write has succeeded, that
    // name must be gone.
    EXPECT_FALSE(fs::exists(dir() / (rel.string() + ".tmp")));
  }

  // What the escapes, the 64-bit time and the nested messages decode to.
  auto pod = ReadPod(*fixture, kFullPod);
  ASSERT_TRUE(pod);
  // The listed record decodes to the same, also the second time (from memory).
  auto listed = fixture->ReadAllRecords(kPods);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // Element 0 is kFullPod, the pod that was read singly above, because the listing is in ID order.
  for (int i = 0; i < 2; ++i) {
    StorePod decoded;
    ASSERT_TRUE((*listed)[0]->Decode(&decoded));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, *pod));
  }
  // The decoded message and its wire encoding are made once and kept with the record.
  auto once = (*listed)[0]->Decode(StorePod::default_instance());
  ASSERT_TRUE(once);
  // What Decode returns here is a pointer, so this compares identity and not content: the second
  // call must hand out the same object as the first.
  EXPECT_EQ(*once, *(*listed)[0]->Decode(StorePod::default_instance()));
  StorePod from_wire;
  ASSERT_TRUE(from_wire.ParseFromString((*once)->wire));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(from_wire, *pod));
  EXPECT_EQ(pod->state(), runtime::v1::SANDBOX_NOTREADY);
  // This value lies above 2^53. Doubles of this size are 256 apart, so a parser that took the
  // number through a double would lose its last digits.
  EXPECT_EQ(pod->created_at(), 1700000000123456789);
  EXPECT_EQ(pod->metadata().attempt(), 2u);
  EXPECT_EQ(pod->labels().at("app.kubernetes.io/name"), "a<b&c");
  EXPECT_EQ(pod->labels().at("tier"), "front\tend");
  EXPECT_EQ(pod->annotations().at("note"), "x > y\u2028z \u2029 \"q\" \\ caf\u00e9");
  ASSERT_EQ(pod->network().additional_ips_size(), 1);
  EXPECT_EQ(pod->network().additional_ips(0).ip(), "fd00::7");
  EXPECT_EQ(pod->linux().namespaces().options().network(), runtime::v1::NODE);
  EXPECT_EQ(pod->linux().namespaces().options().pid(), runtime::v1::CONTAINER);
  EXPECT_EQ(pod->linux().namespaces().options().target_id(), "3c1b0a");
  EXPECT_EQ(pod->runtime_handler(), "runc");

  auto ctr = ReadContainer(*fixture, kContainer);
  ASSERT_TRUE(ctr);
  // The pod's ID is a member beside the status message, although the record file keeps it in the
  // same JSON object as the status fields.
  EXPECT_EQ(ctr->PodSandboxID, kFullPod);
  EXPECT_EQ(ctr->status.state(), runtime::v1::CONTAINER_EXITED);
  EXPECT_EQ(ctr->status.exit_code(), 137);
  EXPECT_EQ(ctr->status.message(), "killed & gone");
  ASSERT_EQ(ctr->status.mounts_size(), 2);
  EXPECT_TRUE(ctr->status.mounts(0).readonly());
  EXPECT_EQ(ctr->status.mounts(0).propagation(), runtime::v1::PROPAGATION_BIDIRECTIONAL);
  EXPECT_TRUE(ctr->status.mounts(1).selinux_relabel());
  EXPECT_EQ(ctr->status.image().annotations().at("k"), "v");
}

TEST_F(StoreTest, ReadAllListsRecordsInIdOrderAndSkipsTemporaryFiles) {
  // The copy is made without the store, which has neither written nor listed this collection yet.
  // It also creates the "pods" directory.
  fs::copy(FixtureDir() / "pods", dir() / "pods");
  // A write interrupted before its rename, and a file that is no record.
  WriteFile(dir() / "pods" / "aaaaaaaaaaaaaaaa.json.tmp", "{\"id\": \"aaaa");
  WriteFile(dir() / "pods" / "README", "not a record");

  auto all = store_->ReadAll(kPods);
  ASSERT_TRUE(all) << all.error().text();
  // Four files are in the directory now. "README" and "aaaa..." both sort before the two pods, so
  // listing either of them would change the size and also shift the elements checked below.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], ReadFile(FixtureDir() / "pods" / (std::string(kFullPod) + ".json")));
  EXPECT_EQ((*all)[1], ReadFile(FixtureDir() / "pods" / (std::string(kReadyPod) + ".json")));
  auto records = store_->ReadAllRecords(kPods);
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_EQ(Texts(*records), *all);
}

// The listed records held in memory follow the store's own writes and deletions, and changes
// that others make in the collection directory.
TEST_F(StoreTest, ListedRecordsFollowWritesDeletionsAndOutsideChanges) {
  // No write has made the collection yet, so the listing fails. The writes that follow must still
  // show up, which means this failure may not be remembered as the collection's state.
  auto never = store_->ReadAllRecords(kPods);
  ASSERT_FALSE(never);
  EXPECT_TRUE(IsNotFound(never.error())) << never.error().text();

  // A failed listing yields "<failed>" and not an empty vector, so it can never pass for a
  // collection without records.
  auto listed = [&] {
    auto records = store_->ReadAllRecords(kPods);
    EXPECT_TRUE(records) << records.error().text();
    return records ? Texts(*records) : std::vector<std::string>{"<failed>"};
  };
  const std::string p1 = R"({"id": "p1"})", p2 = R"({"id": "p2"})", p3 = R"({"id": "p3"})";
  // Written in the order p2, p1 and expected as p1, p2: the listing follows the IDs, not the order
  // of the writes.
  ASSERT_TRUE(store_->Write(kPods, "p2", p2));
  ASSERT_TRUE(store_->Write(kPods, "p1", p1));
  EXPECT_EQ(listed(), (std::vector<std::string>{p1, p2}));
  // The listing above has already brought the collection into memory, so the replacement and the
  // deletion must both reach what is held there.
  ASSERT_TRUE(store_->Write(kPods, "p1", R"({"id": "p1", "state": 1})"));
  ASSERT_TRUE(store_->Delete(kPods, "p2"));
  EXPECT_EQ(listed(), (std::vector<std::string>{R"({"id": "p1", "state": 1})"}));

  // Others change the directory (older kernels advance its time once per clock tick).
  auto outside = [&](const std::function<void()>& change) {
    // 20 ms spans two ticks of a kernel clock running at 100 Hz, so the directory gets a later
    // time than it had after the previous step.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    change();
  };
  outside([&] { WriteFile(dir() / "pods" / "p3.json", p3); });
  EXPECT_EQ(listed(), (std::vector<std::string>{R"({"id": "p1", "state": 1})", p3}));
  outside([&] { fs::remove(dir() / "pods" / "p1.json"); });
  EXPECT_EQ(listed(), (std::vector<std::string>{p3}));
  // An outside change followed by a write of our own.
  outside([&] { WriteFile(dir() / "pods" / "p2.json", p2); });
  // Our own write also changes the directory. If the store then took its memory as up to date, p2,
  // which came from outside just before, would be missed.
  ASSERT_TRUE(store_->Write(kPods, "p1", p1));
  EXPECT_EQ(listed(), (std::vector<std::string>{p1, p2, p3}));
  // Records read again keep nothing of an earlier text (p3 rewritten in place, with p4 added).
  const std::string p3b = R"({"id": "p3", "state": 1})", p4 = R"({"id": "p4"})";
  // Rewriting p3.json in place leaves the directory's modification time alone, while adding
  // p4.json advances it. The listing has to pick up the new text of p3 as well as the new name.
  outside([&] {
    WriteFile(dir() / "pods" / "p3.json", p3b);
    WriteFile(dir() / "pods" / "p4.json", p4);
  });
  EXPECT_EQ(listed(), (std::vector<std::string>{p1, p2, p3b, p4}));
  // With the directory gone the listing must turn into not-found. Neither the remembered records
  // nor an empty list would be right.
  outside([&] { fs::remove_all(dir() / "pods"); });
  auto gone = store_->ReadAllRecords(kPods);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().text();
}

// Changes that others make to the record files are seen by the next listing, also right after
// a write of ours and with the time stamps of the directory and of its files put back as they
// were before the change, so that no time stamp tells of it.
TEST_F(StoreTest, OutsideChangesAreSeenByTheNextListingWhateverTheTimeStamps) {
  const std::string p1 = R"({"id": "p1", "state": 1})", p2 = R"({"id": "p2"})";
  const std::string p3 = R"({"id": "p3"})";
  const std::string p1b = R"({"id": "p1", "state": 0})";  // as long as p1
  const std::string p2b = R"({"id": "p2", "state": 1})";
  struct Case {
    const char* what;
    std::function<void(const fs::path& coll)> change;
    std::vector<std::string> want;
  };
  // Lies outside the store but in the same temporary directory, because a rename works only within
  // one file system.
  const fs::path away = tmp_ / "away";
  fs::create_directories(away);
  const std::vector<Case> cases = {
      {"new record file", [&](const fs::path& c) { WriteFile(c / "p3.json", p3); }, {p1, p2, p3}},
      {"record rewritten in place, same length",
       [&](const fs::path& c) { WriteFile(c / "p1.json", p1b); },
       {p1b, p2}},
      {"record removed", [&](const fs::path& c) { fs::remove(c / "p2.json"); }, {p1}},
      {"temporary file renamed onto a record",
       [&](const fs::path& c) {
         WriteFile(c / "p2.json.tmp", p2b);
         fs::rename(c / "p2.json.tmp", c / "p2.json");
       },
       {p1, p2b}},
      {"record moved out of the directory",
       [&](const fs::path& c) { fs::rename(c / "p1.json", away / "p1.json"); },
       {p2}},
      // p1.json now holds p2's record: a bad record, left out.
      {"record renamed onto another",
       [&](const fs::path& c) { fs::rename(c / "p2.json", c / "p1.json"); },
       {}},
  };
  int n = 0;
  // Each case gets a store of its own ("store0", "store1" and so on), so one case's change cannot
  // affect the next one's expected list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = OpenStore(tmp_ / fmt::format("store{}", n++));
    ASSERT_NE(store, nullptr);
    const fs::path coll = fs::path(store->dir()) / "pods";
    ASSERT_TRUE(store->Write(kPods, "p1", p1));
    ASSERT_TRUE(store->Write(kPods, "p2", p2));
    // The listing fills the store's memory, and the write after it makes the outside change come
    // right behind one of our own. A store that trusted its memory after its own write would
    // return the old list.
    ASSERT_TRUE(store->ReadAllRecords(kPods));
    ASSERT_TRUE(store->Write(kPods, "p1", p1));

    std::map<fs::path, std::array<timespec, 2>> times;
    for (const fs::path& p : {coll, coll / "p1.json", coll / "p2.json"}) {
      struct stat st {};
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      // The order is the one utimensat expects: access time first, modification time second.
      times[p] = {st.st_atim, st.st_mtim};
    }
    c.change(coll);
    // Paths that the change removed or moved away are skipped. Setting a file's times does not
    // alter the directory's modification time, so it does not matter that the directory comes
    // first in the map.
    for (const auto& [p, t] : times) {
      if (fs::exists(p)) {
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t.data(), 0), 0);
      }
    }

    auto records = store->ReadAllRecords(kPods);
    ASSERT_TRUE(records) << records.error().text();
    EXPECT_EQ(Texts(*records), c.want);
  }
}

// ---- Errors ----

TEST_F(StoreTest, ReplaceWritesOnlyOverTheExpectedText) {
  // Replace is a compare-and-swap on the record's text, with the three outcomes shown in turn:
  // another text is there, no record is there, and the expected text is there.
  ASSERT_TRUE(store_->Write("pods", "a", R"({"id":"a"})"));
  auto stale = store_->Replace("pods", "a", R"({"id":"old"})", R"({"id":"a","state":1})");
  // The result and the value in it say different things. A lost race is a successful call that
  // answers false, so the caller can tell it from a failed write.
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(*store_->Read("pods", "a"), R"({"id":"a"})");

  auto gone = store_->Replace("pods", "b", R"({"id":"b"})", R"({"id":"b","state":1})");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Replace must not create a record that is missing. Otherwise a late update could bring back a
  // record deleted in the meantime.
  EXPECT_FALSE(store_->Read("pods", "b"));

  auto current = store_->Replace("pods", "a", R"({"id":"a"})", R"({"id":"a","state":1})");
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  EXPECT_EQ(*store_->Read("pods", "a"), R"({"id":"a","state":1})");
  auto listed = store_->ReadAllRecords("pods");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front()->text(), R"({"id":"a","state":1})");
}

TEST_F(StoreTest, MissingRecordsAndCollectionsAreNotFound) {
  // Makes the "pods" collection exist, so that an absent record in an existing collection is
  // tested apart from a collection that is missing altogether.
  ASSERT_TRUE(store_->Write(kPods, "present", "{}"));

  auto read = store_->Read(kPods, "absent");
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsNotFound(read.error())) << read.error().text();

  auto read_coll = store_->Read(kContainers, "absent");
  ASSERT_FALSE(read_coll);
  EXPECT_TRUE(IsNotFound(read_coll.error())) << read_coll.error().text();

  // "containers" was never written: listing it is not-found, not an empty list.
  auto all = store_->ReadAll(kContainers);
  ASSERT_FALSE(all);
  EXPECT_TRUE(IsNotFound(all.error())) << all.error().text();

  auto del = store_->Delete(kPods, "absent");
  ASSERT_FALSE(del);
  // The text is pinned to the last character, trailing newline included, because not-found can be
  // recognised from the text alone.
  EXPECT_EQ(del.error().text(), "Unable to find file or directory named pods/absent\n");
  EXPECT_TRUE(IsNotFound(del.error()));
  // The text alone is recognised, as for an error that crossed a boundary as text.
  EXPECT_TRUE(IsNotFound(Error(del.error().text())));

  EXPECT_FALSE(IsNotFound(Error("could not decode")));
  // A permission error must not count as not-found, or a caller would treat a record that it
  // cannot read as one that does not exist.
  EXPECT_FALSE(IsNotFound(Error::FromErrno(EACCES, "open pods/x.json")));
}

TEST_F(StoreTest, EmptyNamesFailWithTheStoreMessages) {
  struct Case {
    const char* what;
    std::optional<Error> err;
    const char* text;
  };
  // The five calls run while this array is built; the loop below looks only at the errors they
  // left. Read shares the wording of Write, "save" included, while listing has a message of its
  // own for the missing collection.
  const Case cases[] = {
      {"write no collection", ErrorOf(store_->Write("", "id", "{}")),
       "Missing collection - no place to save record!"},
      {"write no id", ErrorOf(store_->Write(kPods, "", "{}")),
       "Missing resource - unable to save record (no name)!"},
      {"read no collection", ErrorOf(store_->Read("", "id")),
       "Missing collection - no place to save record!"},
      {"read no id", ErrorOf(store_->Read(kPods, "")),
       "Missing resource - unable to save record (no name)!"},
      {"list no collection", ErrorOf(store_->ReadAll("")),
       "Missing collection - unable to record location!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err->text(), c.text);
    EXPECT_FALSE(IsNotFound(*c.err));
  }
  // The write without an ID named a valid collection, yet it must fail before the collection's
  // directory is made.
  EXPECT_FALSE(fs::exists(dir() / "pods"));
}

TEST_F(StoreTest, IdsThatAreNotFileNamesNeverReachOutsideTheCollection) {
  ASSERT_TRUE(store_->Write(kPods, "keep", R"({"id": "keep"})"));
  // Records where the bad IDs would resolve if they were used as paths.
  WriteFile(dir() / "x.json", R"({"id": "x"})");
  fs::create_directories(dir() / "pods" / "a");
  WriteFile(dir() / "pods" / "a" / "b.json", R"({"id": "b"})");
  // The snapshot covers the whole temporary directory and not just the store, so a file changed or
  // created outside the store would show too.
  const auto before = Tree(tmp_.path());

  // Used as a path, "../x" would reach the x.json above the collection, "a/b" the nested b.json,
  // and "../pods/keep" a real record by a detour. The explicit length 3 keeps the NUL byte in
  // "x\0y"; a C string would end there and name "x".
  for (const std::string& id :
       std::vector<std::string>{"../x", "a/b", "..", ".", std::string("x\0y", 3), "../pods/keep"}) {
    SCOPED_TRACE(id);
    auto read = store_->Read(kPods, id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(IsNotFound(read.error())) << read.error().text();

    auto del = store_->Delete(kPods, id);
    ASSERT_FALSE(del);
    EXPECT_TRUE(IsNotFound(del.error())) << del.error().text();

    EXPECT_FALSE(store_->Write(kPods, id, R"({"id": "changed"})"));
    EXPECT_EQ(Tree(tmp_.path()), before);
  }
  // Tree records regular files and not directories, so the collection directory is checked
  // separately. Delete also removes a directory found under a record's name, and for "." that
  // would be the collection itself.
  EXPECT_TRUE(fs::is_directory(dir() / "pods"));
}

TEST(StoreOpen, MakesAnExistingStorePrivateAndRemovesLeftoverTemporaryFiles) {
  ::umask(0);
  testing::TempDir tmp("vozava-store-private");
  const fs::path store_dir = tmp / "store";
  fs::create_directories(store_dir / "pods");
  // fs::permissions sets the modes exactly, whatever the umask, so the store starts out open to
  // others and Open has something to tighten.
  fs::permissions(store_dir, fs::perms(0755));
  fs::permissions(store_dir / "pods", fs::perms(0755));
  WriteFile(store_dir / "pods" / "p.json", R"({"id": "p"})");
  fs::permissions(store_dir / "pods" / "p.json", fs::perms(0644));
  WriteFile(store_dir / "pods" / "q.json.tmp", R"({"id": "q", "torn)");
  // A link is never followed: its target keeps its mode.
  WriteFile(tmp / "outside", "x");
  fs::permissions(tmp / "outside", fs::perms(0644));
  fs::create_symlink(tmp / "outside", store_dir / "pods" / "l.json");

  auto store = OpenStore(store_dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Mode(store_dir), 0700u);
  EXPECT_EQ(Mode(store_dir / "pods"), 0700u);
  EXPECT_EQ(Mode(store_dir / "pods" / "p.json"), 0600u);
  // chmod follows links. Applied to l.json it would have turned this file's 0644 into 0600.
  EXPECT_EQ(Mode(tmp / "outside"), 0644u);
  // The leftover q.json.tmp has been removed, while the link stays in place as an entry.
  EXPECT_EQ(test::Names(store_dir / "pods"), (std::set<std::string>{"l.json", "p.json"}));

  // New collections and records are private as well.
  ASSERT_TRUE(store->Write(kContainers, "c", R"({"id": "c"})"));
  EXPECT_EQ(Mode(store_dir / "containers"), 0700u);
  EXPECT_EQ(Mode(store_dir / "containers" / "c.json"), 0600u);
}

TEST_F(StoreTest, BadEntriesAreLeftOutOfListsAndReadAsBadRecords) {
  ASSERT_TRUE(store_->Write(kPods, "good", R"({"id": "good"})"));
  const fs::path pods = dir() / "pods";
  // Valid JSON, but its ID is not the one the file name gives. Listing it would show "good" twice.
  WriteFile(pods / "other.json", R"({"id": "good"})");
  WriteFile(pods / "nojson.json", R"({"id": "noj)");
  WriteFile(pods / "array.json", R"(["id"])");
  // The padding alone is as long as the limit, so the rest of the text takes the record over it.
  WriteFile(pods / "big.json",
            R"({"id": "big", "pad": ")" + std::string(kMaxRecordSize, 'x') + R"("})");
  fs::create_directory(pods / "dir.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so a store that opened this
  // entry like a plain file would hang the test here.
  ASSERT_EQ(mkfifo((pods / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(pods / "good.json", pods / "link.json");

  auto listed = store_->ReadAllRecords(kPods);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(Texts(*listed), std::vector<std::string>{R"({"id": "good"})"});
  auto texts = store_->ReadAll(kPods);
  ASSERT_TRUE(texts) << texts.error().text();
  EXPECT_EQ(*texts, std::vector<std::string>{R"({"id": "good"})"});

  // Something does exist under each of these names, so reading reports a bad record and not a
  // missing one, with the path in the text so that the entry can be found. Delete must still work
  // on them, since that is how they are cleared away.
  for (const char* id : {"other", "nojson", "array", "big", "dir", "fifo", "link"}) {
    SCOPED_TRACE(id);
    auto read = store_->Read(kPods, id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(IsBadRecord(read.error())) << read.error().text();
    EXPECT_FALSE(IsNotFound(read.error()));
    EXPECT_NE(read.error().text().find((pods / (std::string(id) + ".json")).string()),
              std::string::npos)
        << read.error().text();
    ASSERT_TRUE(store_->Delete(kPods, id));
  }
  // Deleting "link" removed the link and not its target, so good.json is still there and readable.
  EXPECT_EQ(test::Names(pods), std::set<std::string>{"good.json"});
  EXPECT_EQ(store_->Read(kPods, "good").value_or("<failed>"), R"({"id": "good"})");
}

TEST_F(StoreTest, IdsTooLongForATemporaryFileNameNameNoRecord) {
  // File names are commonly limited to 255 bytes, and ".json.tmp" takes 9 of them, which leaves
  // 246 for the ID.
  const std::string longest(246, 'a');
  EXPECT_TRUE(IsRecordID(longest));
  ASSERT_TRUE(store_->Write(kPods, longest, fmt::format(R"({{"id": "{}"}})", longest)));
  // With 247 the temporary name is one byte too long (247 + 9 = 256), and with 251 the record's
  // own name is too (251 + 5 = 256). 255 would fit only without a suffix, and 300 not at all.
  // These IDs must give not-found and not a file system error.
  for (size_t n : {247u, 251u, 255u, 300u}) {
    SCOPED_TRACE(n);
    const std::string id(n, 'a');
    EXPECT_FALSE(IsRecordID(id));
    auto read = store_->Read(kPods, id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(IsNotFound(read.error())) << read.error().text();
    auto del = store_->Delete(kPods, id);
    ASSERT_FALSE(del);
    EXPECT_TRUE(IsNotFound(del.error())) << del.error().text();
  }
}

// Every way of writing refuses a text that reading would refuse as too large, and leaves the
// record it would have replaced as it was.
TEST_F(StoreTest, ARecordTooLargeToReadBackIsNeverWritten) {
  const std::string old_text = R"({"id": "p"})";
  ASSERT_TRUE(store_->Write(kPods, "p", old_text));
  // Returns a valid record of exactly n bytes. The head takes 20 bytes and the tail 2, so n = 100
  // gives 78 bytes of padding. n must be at least 22, or the unsigned subtraction wraps around.
  auto sized = [](size_t n) {
    const std::string head = R"({"id": "p", "pad": ")", tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  const std::string largest = sized(kMaxRecordSize), over = sized(kMaxRecordSize + 1);

  auto written = store_->Write(kPods, "p", over);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("over the limit"), std::string::npos)
      << written.error().text();
  // The expected text is the current one, so the size is what these two calls are refused for.
  // They must return an error here, not a successful "not replaced".
  EXPECT_FALSE(store_->Replace(kPods, "p", old_text, over));
  EXPECT_FALSE(store_->ReplaceMany(kPods, {{"p", old_text, over}}));
  EXPECT_EQ(store_->Read(kPods, "p").value_or("<failed>"), old_text);
  EXPECT_EQ(test::Names(dir() / "pods"), std::set<std::string>{"p.json"});

  // The limit itself is allowed: a record of exactly kMaxRecordSize bytes is written and reads
  // back whole.
  ASSERT_TRUE(store_->Write(kPods, "p", largest));
  EXPECT_EQ(store_->Read(kPods, "p").value_or("<failed>"), largest);
}

// ---- Filter ----

TEST(StoreFilter, SelectsDocumentsWhereEveryConditionHolds) {
  const std::vector<std::string> docs = {
      R"({"id": "a", "state": 1, "labels": {"app.kubernetes.io/name": "web", "tier": "front"},
          "ips": [{"ip": "10.0.0.1"}]})",
      R"({"id": "b", "labels": {"app.kubernetes.io/name": "web", "tier": "back"}})",
      R"({"id": "c", "state": "1", "labels": {"tier": "front"}})",
  };
  using J = nlohmann::json;
  const auto records = Records(docs);
  // As the store lists them: the conditions it can are answered from the records' index ("c"
  // does not decode as a pod sandbox, so its document answers).
  std::vector<RecordRef> listed;
  for (const auto& t : docs) {
    listed.push_back(std::make_shared<const Record>(t, ListItemType(kPods)));
  }
  // Guards the setup: one record has to decode and another must not, or the comparison below would
  // not cover both ways of answering a condition.
  ASSERT_TRUE(listed[0]->item_ok());
  ASSERT_FALSE(listed[2]->item_ok());
  struct Case {
    const char* what;
    std::vector<Condition> conditions;
    std::vector<size_t> selected;
  };
  // "selected" holds indexes into docs. In a path "->" separates the steps, so dots and slashes
  // belong to the key, and "[0]" picks a list element. A step that leads nowhere gives null:
  // "ips->[1]->ip" is null for "a", which has one address, and for "b" and "c", which have none,
  // so all three match nullptr.
  const std::vector<Case> cases = {
      {"no conditions", {}, {0, 1, 2}},
      {"two labels", {{"labels->app.kubernetes.io/name", "web"}, {"labels->tier", "front"}}, {0}},
      {"one label with dots and slashes", {{"labels->app.kubernetes.io/name", "web"}}, {0, 1}},
      {"same condition twice keeps once",
       {{"labels->tier", "front"}, {"labels->tier", "front"}},
       {0, 2}},
      {"null selects the missing state", {{"state", nullptr}}, {1}},
      {"number is not the text", {{"state", 1}}, {0}},
      {"text is not the number", {{"state", "1"}}, {2}},
      {"numbers compare by value", {{"state", 1.0}}, {0}},
      {"list element", {{"ips->[0]->ip", "10.0.0.1"}}, {0}},
      {"missing index is null", {{"ips->[1]->ip", nullptr}}, {0, 1, 2}},
      {"missing label is null", {{"labels->app", nullptr}, {"id", "c"}}, {2}},
      {"object is no text", {{"labels", "web"}}, {}},
      {"unknown id", {{"id", "z"}}, {}},
      {"null is not an empty text", {{"labels->app", J("")}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> want;
    for (size_t i : c.selected) want.push_back(docs[i]);
    // The same conditions go over plain texts, over records without an item type and over records
    // as listed, and the three must agree.
    EXPECT_EQ(Filter(docs, c.conditions), want);
    EXPECT_EQ(Texts(Filter(records, c.conditions)), want);
    EXPECT_EQ(Texts(Filter(listed, c.conditions)), want);
  }

  // A document that is not JSON is kept, so that decoding it reports the broken record.
  const std::vector<std::string> broken = {R"({"id": "a"})", "{\"id\": \"b"};
  // No document has the ID "z", so the readable one is dropped and the broken one remains only
  // because it could not be parsed.
  EXPECT_EQ(Filter(broken, {{"id", "z"}}), std::vector<std::string>{broken[1]});
  auto kept = Filter(Records(broken), {{"id", "z"}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->doc(), nullptr);
  runtime::v1::PodSandbox item;
  EXPECT_FALSE(kept[0]->Decode(&item));
}

TEST(StoreFilter, LogsEachComparisonAtTraceLevel) {
  auto capture = LogCapture::Install();
  const std::vector<std::string> docs = {R"({"labels": {"tier": "front"}})"};
  EXPECT_TRUE(Filter(docs, {{"state", 1}, {"labels->tier", "front"}}).empty());
  EXPECT_EQ(Filter(docs, {{"labels->tier", "front"}, {"state", nullptr}}), docs);
  // Uninstalled before the first ASSERT, which could otherwise leave the test with the capture
  // still in place.
  LogCapture::Uninstall();

  auto lines = capture->With("Filter comparison");
  // The first document stops at its failed first comparison.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, log::Level::Trace);
  // The value found comes first and the wanted one second; "<nil>" stands for a missing member as
  // well as for a null in the condition.
  EXPECT_EQ(lines[0].fields["comparison"], "state => <nil> == 1");
  EXPECT_EQ(lines[0].fields["matches"], "false");
  EXPECT_EQ(lines[1].fields["comparison"], "labels->tier => front == front");
  EXPECT_EQ(lines[1].fields["matches"], "true");
  EXPECT_EQ(lines[2].fields["comparison"], "state => <nil> == <nil>");
}

// A value nested deeper than any record of ours, as a broken or hostile record file may hold,
// is named in the trace line without being printed whole.
TEST(StoreFilter, TracesADeeplyNestedValueWithoutPrintingIt) {
  auto capture = LogCapture::Install();
  // Code that handled the value recursively would need a stack frame for each of the 500,000
  // levels and could exhaust the stack.
  const size_t depth = 500'000;
  const std::vector<std::string> docs = {R"({"labels": {"tier": )" + std::string(depth, '[') +
                                         std::string(depth, ']') + "}}"};
  EXPECT_TRUE(Filter(docs, {{"labels->tier", "front"}}).empty());
  EXPECT_TRUE(Filter(Records(docs), {{"labels->tier", "front"}}).empty());
  LogCapture::Uninstall();
  auto lines = capture->With("Filter comparison");
  // One line from each of the two Filter calls, the one over texts and the one over records.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].fields["comparison"], "labels->tier => <array nested too deeply> == front");
}

// ---- Life cycle ----

TEST(StoreOpen, CreatesACleanDirectoryAndReportsFailures) {
  ::umask(0);
  testing::TempDir tmp("vozava-store-open");
  // The path has a doubled slash, a "." step and a trailing slash, and its parents do not exist.
  // The store creates them and reports the cleaned path.
  auto store = OpenStore(tmp.str() + "/a//b/./c/");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->dir(), (tmp / "a/b/c").string());
  EXPECT_EQ(Mode(tmp / "a/b/c"), 0700u);

  // An existing directory is used.
  ASSERT_TRUE(store->Write(kPods, "p", R"({"id": "p"})"));
  auto again = OpenStore(tmp / "a/b/c");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Read(kPods, "p").value_or("<failed>"), R"({"id": "p"})");

  WriteFile(tmp / "file", "");
  // "file" is a regular file, so no directory can be made below it. Just the start of the message
  // is compared, since the rest carries the cause.
  auto broken = Store::Open((tmp / "file" / "store").string());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Could not open database: "))
      << broken.error().text();
}

// An operator's store moved elsewhere and linked: the link's target keeps its mode, with a
// warning when others may enter it, and holds the records.
TEST(StoreOpen, LeavesTheModeOfALinkedStoreToTheOperator) {
  ::umask(022);
  testing::TempDir tmp("vozava-store-link");
  fs::create_directory(tmp / "elsewhere");
  fs::permissions(tmp / "elsewhere", fs::perms(0755));
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "store");
  auto capture = LogCapture::Install();
  auto store = OpenStore(tmp / "store");
  LogCapture::Uninstall();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Mode(tmp / "elsewhere"), 0755u);
  EXPECT_TRUE(capture->Has(fmt::format(
      "The database {} is a link to a directory others may enter (mode 0755); its mode is left "
      "as it is, make it 0700",
      (tmp / "store").string())));
  ASSERT_TRUE(store->Write(kPods, "p", R"({"id": "p"})"));
  // The store leaves the linked directory's mode alone, but what it creates inside is still
  // private.
  EXPECT_EQ(Mode(tmp / "elsewhere" / "pods" / "p.json"), 0600u);
}

TEST_F(StoreTest, WriteReplacesAndDeleteRemovesRecordsAndRecordDirectories) {
  ASSERT_TRUE(store_->Write(kPods, "p1", R"({"id": "p1", "v": "old"})"));
  ASSERT_TRUE(store_->Write(kPods, "p1", R"({"id": "p1", "v": "new"})"));
  EXPECT_EQ(store_->Read(kPods, "p1").value_or("<failed>"), R"({"id": "p1", "v": "new"})");
  EXPECT_EQ(test::Names(dir() / "pods"), std::set<std::string>{"p1.json"});

  ASSERT_TRUE(store_->Delete(kPods, "p1"));
  EXPECT_TRUE(test::Names(dir() / "pods").empty());

  // A directory under a record's name is removed with its contents.
  fs::create_directories(dir() / "pods" / "p2" / "sub");
  WriteFile(dir() / "pods" / "p2" / "sub" / "f", "x");
  // The entry is "p2", without ".json", and there is no p2.json. Delete still succeeds, because
  // removing either form counts.
  ASSERT_TRUE(store_->Delete(kPods, "p2"));
  EXPECT_TRUE(test::Names(dir() / "pods").empty());
}

TEST_F(StoreTest, ReadersNeverSeeAPartialRecordWhileWritersReplaceIt) {
  // Records of very different sizes, so a torn or truncated file would show.
  const std::string small = R"({"id": "r", "n": 1})";
  const std::string large =
      R"({"id": "r", "pad": ")" + std::string(size_t{256} * 1024, 'x') + R"("})";
  ASSERT_TRUE(store_->Write(kPods, "r", small));

  // The threads count their failures in "bad" rather than asserting, and the main thread checks
  // the sum once they have ended.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        // Writers with an even and an odd w are out of step: at i = 0, writers 0 and 2 write the
        // small text and writer 1 the large one. The record thus keeps switching between the two
        // sizes.
        if (!store_->Write(kPods, "r", (i + w) % 2 ? large : small)) ++bad;
        // A second record for each writer keeps temporary files and renames going on in the
        // directory while the reader lists it.
        if (!store_->Write(kPods, fmt::format("w{}", w), fmt::format(R"({{"id": "w{}"}})", w))) {
          ++bad;
        }
      }
    });
  }
  std::jthread reader([&] {
    while (!stop) {
      auto text = store_->Read(kPods, "r");
      if (!text || (*text != small && *text != large)) ++bad;
      auto all = store_->ReadAll(kPods);
      if (!all) ++bad;
    }
  });
  // Destroying a jthread joins it, so this waits until the writers have finished all their rounds.
  // Only then is the reader told to stop; the other way round it could end before the writes did.
  writers.clear();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(test::Names(dir() / "pods"),
            (std::set<std::string>{"r.json", "w0.json", "w1.json", "w2.json"}));
}

}  // namespace
}  // namespace vozava::persistence
