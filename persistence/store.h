// The store of vozava's pod sandbox and container records: a directory per collection, one
// JSON file per record named by its internal ID, replaced atomically and durably on write.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/unique_fd.h"
#include "persistence/logger.h"

namespace google::protobuf {
class Message;
}

namespace vozava::persistence {

// One record as the store holds it in memory: its text and, for a collection whose records are
// listed as a message type (ListItemType), that message in wire encoding with a small index of
// the fields lists select on. The parsed JSON document and other decoded message types are made
// only when asked for. A write replaces the whole object, so a Record never changes; it is safe
// to share between threads.
class Record {
 public:
  // A record with no list item; the filters look into its parsed document.
  explicit Record(std::string text) : text_(std::move(text)) {}
  // A record listed as messages of `item_type`'s type (null: none), decoded from the text now.
  // A text that does not decode as that type gets no item (item_ok() is false).
  Record(std::string text, const google::protobuf::Message* item_type);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const std::string& text() const { return text_; }
  // The format of a record that a newer build wrote (above kRecordFormat of
  // base/record_json.h), found while decoding the list item; 0 for any other record.
  int64_t newer_format() const { return newer_format_; }
  // The parsed document, or nullptr when the text is not JSON. Parsed on first use, then kept.
  const nlohmann::json* doc() const;

  // The record as its collection's list item, in wire encoding; empty unless item_ok().
  bool item_ok() const { return item_ok_; }
  std::string_view item() const { return item_; }
  // The item's "id" and "pod_sandbox_id" (empty when the type has none), state number and
  // creation time.
  std::string_view id() const { return id_; }
  std::string_view pod_sandbox_id() const { return pod_sandbox_id_; }
  int state() const { return state_; }
  int64_t created_at() const { return created_at_; }
  // The value of label `key` in the item's "labels", or nullopt when it has none.
  std::optional<std::string_view> label(std::string_view key) const;

  // The record decoded as one message type, and that message in protobuf wire encoding.
  struct Decoded {
    std::shared_ptr<const google::protobuf::Message> msg;
    std::string wire;
  };
  // Decodes the record as a message of `prototype`'s type (DecodeRecord of
  // base/record_json.h), once per type; the result lives as long as the record.
  [[nodiscard]] Result<const Decoded*> Decode(const google::protobuf::Message& prototype) const;
  // Fills `msg` from the record: a copy of the message decoded as its type.
  [[nodiscard]] Result<void> Decode(google::protobuf::Message* msg) const;

 private:
  std::string text_;
  std::string item_;
  // Views into item_, which never changes once built.
  std::string_view id_;
  std::string_view pod_sandbox_id_;
  int state_ = 0;
  int64_t created_at_ = 0;
  int64_t newer_format_ = 0;
  int labels_field_ = 0;  // the field number of the item's labels, 0 when it has none
  bool item_ok_ = false;
  mutable std::once_flag parsed_;
  mutable std::optional<nlohmann::json> doc_;
  mutable std::mutex decoded_mu_;  // guards decoded_ (whose entries are never replaced)
  mutable std::map<std::string, Decoded, std::less<>> decoded_;
};
using RecordRef = std::shared_ptr<const Record>;

// The message type that lists send for the records of `collection` (runtime::v1::Container for
// "containers", PodSandbox for "pods"), or nullptr for a collection that is not listed.
const google::protobuf::Message* ListItemType(std::string_view collection);

// The message type of the records of `collection` and the keys of the members beside its
// fields (StorePod: PodSandboxStatus; StoreContainer: ContainerStatus and "pod_sandbox_id"), or
// nullptr for a collection of other texts. A rewrite of such a record keeps the members this
// build does not know (KeepUnknownMembers of base/record_json.h).
struct RecordSchema {
  const google::protobuf::Message* type;
  std::vector<std::string> extra_keys;
};
const RecordSchema* RecordSchemaOf(std::string_view collection);

// A record's attributes, from the index of its list item, else from its JSON document; a
// member that is missing or of another type counts as empty (0). RecordID is the key of a
// record that ReadAllRecords returned: its "id", which the store checked to be its file name.
std::string RecordID(const Record& rec);
// The "state" number; nullopt when the record is neither listed nor a JSON object.
std::optional<int> RecordState(const Record& rec);
// The value of `key` in the "labels".
std::string RecordLabel(const Record& rec, std::string_view key);
// The "created_at" time.
int64_t RecordCreatedAt(const Record& rec);

// The largest record file read or written; a larger file is a bad record, a larger write fails.
inline constexpr size_t kMaxRecordSize = 1 << 20;

// The payload of a bad record's error: an entry of the store that holds no usable record (not
// a regular file, a link, over kMaxRecordSize, not a JSON object, or its "id" is not its
// file name). Lists leave it out; reading it by its key fails with this error; Delete
// removes it.
struct BadRecord {
  std::string path;
};
// "bad record <path>: <cause>", carrying BadRecord.
Error BadRecordError(const std::string& path, const Error& cause);
bool IsBadRecord(const Error& err);

// The payload of the error for a record that a newer vozava wrote in a format this build does
// not read (base/record_json.h): after a rollback, the newer build's records stay as they are
// for its return. Such a record is not a bad record: lists leave it out without counting it as
// bad; reading it, writing over it (Write, Replace, ReplaceMany) and Delete fail with this
// error and leave its file as it is.
struct NewerRecord {
  std::string path;
  int64_t format;
};
// "record <path> is of format <n>; this vozava reads formats up to <kRecordFormat> and leaves
// it as it is", carrying NewerRecord.
Error NewerRecordError(const std::string& path, int64_t format);
bool IsNewerRecord(const Error& err);

class Store {
 public:
  // Open uses the directory at `path` (made clean), creating it with its parents when
  // missing; failures read "Could not open database: <cause>". The store is made private
  // (directories 0700, records 0600, existing ones too) and leftover temporary files are
  // removed.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Write replaces the record `id` of `collection` with `json`: a temporary file is written,
  // flushed to disk and renamed onto the record file, then the directory is flushed.
  // Writes and deletions of one collection are serialised.
  //
  // Every write over a record (Write, Replace, ReplaceMany) is a rewrite: a record of a newer
  // format is refused (IsNewerRecord) and left as it is, and in a collection with a
  // RecordSchema the members of the replaced text that this build does not know are kept in
  // the new one (a text of the schema's type). `json` is written as it is when there are none.
  [[nodiscard]] Result<void> Write(std::string_view collection, std::string_view id,
                                   std::string_view json);
  // Replace writes `json` as the record `id` only while the record's text is still
  // `expected`, checked under the collection's write lock: a background task that derived
  // `json` from `expected` never overwrites a change made meanwhile. Returns false, writing
  // nothing, when the record changed or is gone.
  [[nodiscard]] Result<bool> Replace(std::string_view collection, std::string_view id,
                                     std::string_view expected, std::string_view json);
  // Replace of many records of one collection, made durable together: every temporary file is
  // written (in parallel), the file system is flushed once, each is renamed onto its record
  // and the directory is flushed once. A crash leaves each record whole, old or new. For
  // each entry, whether it was replaced (false: it changed or is gone); the first failure
  // fails the batch, records renamed before it stay replaced.
  struct Replacement {
    std::string id;
    std::string expected;
    std::string json;
  };
  [[nodiscard]] Result<std::vector<bool>> ReplaceMany(std::string_view collection,
                                                      const std::vector<Replacement>& batch);
  // Read returns the record's text; a missing record gives a not-found error (IsNotFound), an
  // entry that holds no usable record a bad-record error (IsBadRecord), a record of a newer
  // format IsNewerRecord.
  [[nodiscard]] Result<std::string> Read(std::string_view collection, std::string_view id) const;
  // ReadAll returns every record text of the collection in ascending order of ID; a
  // collection never written gives a not-found error. Bad records and records of a newer format
  // are left out and reported.
  [[nodiscard]] Result<std::vector<std::string>> ReadAll(std::string_view collection) const;
  // The same records as ReadAll, held in memory between calls, in ascending order of ID. The
  // store's own writes and deletions update them as they happen. Changes by anyone else are
  // learnt from inotify on the collection directory: the next call reads again only the files
  // named in its events (all of them when the events overflowed, or the directory was replaced
  // or moved). Without inotify every call reads the files. Bad records and records of a newer
  // format are left out and reported. The returned list is shared and never changes.
  using Records = std::shared_ptr<const std::vector<RecordRef>>;
  [[nodiscard]] Result<Records> List(std::string_view collection);
  // A copy of List's records.
  [[nodiscard]] Result<std::vector<RecordRef>> ReadAllRecords(std::string_view collection);
  // Reads the records of every collection that exists into memory, so that the first lists
  // are served from there.
  void Warm();
  // Logs an error line naming the file of a bad record that a list leaves out, once per file
  // per kBadRecordReportInterval. Callers that find a record unusable as their type (it does
  // not decode) report it here too.
  void ReportBadRecord(std::string_view collection, std::string_view id, const Error& err) const;
  static constexpr std::chrono::minutes kBadRecordReportInterval{10};
  // The bad record files reported since the store was opened (removed ones included); records
  // of a newer format are not bad.
  size_t BadRecordsSeen() const;
  // Delete removes the record, whatever kind of entry holds it (a bad one too), except a record
  // of a newer format (IsNewerRecord); a missing one fails with
  // "Unable to find file or directory named <collection>/<id>\n".
  [[nodiscard]] Result<void> Delete(std::string_view collection, std::string_view id);

  const std::string& dir() const { return dir_; }

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  // Per collection: the lock that serialises its writes and deletions, and its records in
  // memory once they have been listed.
  struct Collection {
    std::mutex write_mu;
    std::mutex mu;                                         // guards everything below
    const google::protobuf::Message* item_type = nullptr;  // ListItemType of the collection
    const RecordSchema* schema = nullptr;                  // RecordSchemaOf the collection
    bool loaded = false;
    // The directory the records in memory came from, watched through `watch` (an inotify
    // instance of its own; invalid when inotify is not available).
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
    UniqueFd watch;
    bool unwatched_reported = false;  // the lack of a watch was logged
    // Records written or deleted by us whose files are read again by the next listing: a text
    // of ours that is no usable record is reported there, as any bad file is.
    std::vector<std::string> pending;
    std::map<std::string, RecordRef, std::less<>> records;
    Records listed;  // the records in order; null when they changed since it was made
  };
  // Brings `c` up to date with its directory; c.mu is held.
  Result<void> Refresh(Collection& c, std::string_view collection);
  // Reads every record file of `c` again, re-using the records whose text is unchanged.
  Result<void> Load(Collection& c, std::string_view collection, const std::string& coll_dir);
  // Reads the record files `ids` of `c` again after changes by others.
  Result<void> Reread(Collection& c, std::string_view collection, const std::string& coll_dir,
                      std::vector<std::string> ids);
  Collection& GetCollection(std::string_view collection);
  // The names must make a record file name, and `json` must not exceed kMaxRecordSize.
  static Result<void> CheckWritable(std::string_view collection, std::string_view id,
                                    std::string_view json);
  // The text that replaces the record file `path`, whose text is `current`, with `json` (see
  // Write); fails for a record of a newer format.
  static Result<std::string> Rewrite(const Collection& coll, const std::string& path,
                                     std::string_view current, std::string_view json);
  // Write with the collection's write lock held.
  Result<void> WriteLocked(Collection& coll, std::string_view collection, std::string_view id,
                           std::string_view json);
  // Reports a record that a list leaves out: a bad one (ReportBadRecord), or one of a newer
  // format, logged as a warning once per file per kBadRecordReportInterval.
  void ReportLeftOut(std::string_view collection, std::string_view id, const Error& err) const;
  // Updates the in-memory records after a write (record) or deletion (nullptr) of ours.
  void UpdateCached(Collection& c, std::string_view id, RecordRef record);

  std::string dir_;
  std::mutex collections_mu_;  // guards the table collections_, not the collections themselves
  std::map<std::string, std::unique_ptr<Collection>, std::less<>> collections_;
  mutable std::mutex bad_mu_;  // guards bad_reported_ and newer_reported_
  // When each bad record file, and each of a newer format, was last reported; entries older
  // than the interval are dropped.
  using Reported = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;
  mutable Reported bad_reported_;
  mutable Reported newer_reported_;
};

// Encodes a record and writes it (EncodeRecord of base/record_json.h).
[[nodiscard]] Result<void> WriteRecord(Store& store, std::string_view collection,
                                       std::string_view id, const google::protobuf::Message& msg,
                                       std::string_view pod_sandbox_id = {});
// Reads a record and decodes it into `msg` (any message whose fields the record holds).
[[nodiscard]] Result<void> ReadRecord(const Store& store, std::string_view collection,
                                      std::string_view id, google::protobuf::Message* msg);

// One condition of Filter: the value at a "->" path ("labels->io.kubernetes.pod.name",
// "[n]" for list elements) must equal `expected` (a string, a number or null).
struct Condition {
  std::string path;
  nlohmann::json expected;
};

// Filter selects the documents for which every condition holds, in input order. Values of
// different JSON types are never equal; a missing key is null. A document that is not JSON
// is kept, so that decoding it reports the broken record.
std::vector<std::string> Filter(const std::vector<std::string>& docs,
                                const std::vector<Condition>& conditions);
// The same over records held in memory (no parsing per call).
std::vector<RecordRef> Filter(const std::vector<RecordRef>& records,
                              const std::vector<Condition>& conditions);
// Whether every condition holds for one record: conditions on "id", "pod_sandbox_id", "state"
// and "labels->..." are answered from a listed record's index, others from its document.
// `trace` logs each comparison as Filter does (from the document).
bool Selects(const Record& record, const std::vector<Condition>& conditions, bool trace = false);

// IsNotFound tells a missing record or collection from a broken store.
bool IsNotFound(const Error& err);

// True for an ID that can name a record: a plain file name (not empty, ".", "..", and without
// "/" or NUL). Any other ID names no record.
bool IsRecordID(std::string_view id);

}  // namespace vozava::persistence
