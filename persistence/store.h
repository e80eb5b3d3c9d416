// The store of vozava's pod sandbox and container records: a directory per collection, one
// JSON file per record named by its internal ID, replaced atomically and durably on write.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "persistence/logger.h"

namespace google::protobuf {
class Message;
}

namespace vozava::persistence {

// One record as the store holds it in memory: its text, the JSON document parsed from it and
// its decoded messages, each made once when first needed. A write replaces the whole object,
// so a Record never changes; it is safe to share between threads.
class Record {
 public:
  explicit Record(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // The parsed document, or nullptr when the text is not JSON.
  const nlohmann::json* doc() const;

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
  mutable std::once_flag parsed_;
  mutable std::optional<nlohmann::json> doc_;
  mutable std::mutex decoded_mu_;  // guards decoded_ (whose entries are never replaced)
  mutable std::map<std::string, Decoded, std::less<>> decoded_;
};
using RecordRef = std::shared_ptr<const Record>;

// The key of a record that ReadAllRecords returned: its "id", which the store checked to be
// its file name.
std::string RecordID(const Record& rec);

// The largest record file read; a larger one is a bad record.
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
  [[nodiscard]] Result<void> Write(std::string_view collection, std::string_view id,
                                   std::string_view json);
  // Replace writes `json` as the record `id` only while the record's text is still
  // `expected`, checked under the collection's write lock: a background task that derived
  // `json` from `expected` never overwrites a change made meanwhile. Returns false, writing
  // nothing, when the record changed or is gone.
  [[nodiscard]] Result<bool> Replace(std::string_view collection, std::string_view id,
                                     std::string_view expected, std::string_view json);
  // Read returns the record's text; a missing record gives a not-found error (IsNotFound), an
  // entry that holds no usable record a bad-record error (IsBadRecord).
  [[nodiscard]] Result<std::string> Read(std::string_view collection, std::string_view id) const;
  // ReadAll returns every record text of the collection in ascending order of ID; a
  // collection never written gives a not-found error. Bad records are left out and reported
  // (ReportBadRecord).
  [[nodiscard]] Result<std::vector<std::string>> ReadAll(std::string_view collection) const;
  // The same records as ReadAll, held in memory between calls: every write and deletion
  // updates them, and a change of the collection directory made by anyone else (seen in its
  // modification time) makes the next call read the files again. A time stamp is coarse, so
  // a change by others right after one of ours can keep the directory's time; the files are
  // therefore read once more when a second has passed since the time the records in memory
  // were matched to. A record file rewritten in place by someone else is not noticed: only
  // vozava writes its store. Bad records are left out and reported (ReportBadRecord). No lock
  // is held while the files are read.
  [[nodiscard]] Result<std::vector<RecordRef>> ReadAllRecords(std::string_view collection);
  // Logs an error line naming the file of a bad record that a list leaves out, once per file
  // per kBadRecordReportInterval. Callers that find a record unusable as their type (it does
  // not decode) report it here too.
  void ReportBadRecord(std::string_view collection, std::string_view id, const Error& err) const;
  static constexpr std::chrono::minutes kBadRecordReportInterval{10};
  // The bad record files reported since the store was opened (removed ones included).
  size_t BadRecordsSeen() const;
  // Delete removes the record, whatever kind of entry holds it (a bad one too); a missing one
  // fails with
  // "Unable to find file or directory named <collection>/<id>\n".
  [[nodiscard]] Result<void> Delete(std::string_view collection, std::string_view id);

  const std::string& dir() const { return dir_; }

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  // Per collection: the lock that serialises its writes and deletions, and its records in
  // memory once they have been listed.
  struct Collection {
    std::mutex write_mu;
    std::shared_mutex cache_mu;  // guards generation, loaded, dir_mtime, recheck and records
    uint64_t generation = 0;     // counts our writes and deletions
    bool loaded = false;
    timespec dir_mtime{};  // of the directory as the records in memory reflect it
    // dir_mtime was still recent when the records were matched to it: read the files again
    // once it has settled, in case others changed the directory within the same time stamp.
    bool recheck = false;
    std::map<std::string, RecordRef, std::less<>> records;
  };
  Collection& GetCollection(std::string_view collection);
  static Result<void> CheckWritable(std::string_view collection, std::string_view id);
  // Write with the collection's write lock held.
  Result<void> WriteLocked(Collection& coll, std::string_view collection, std::string_view id,
                           std::string_view json);
  // Updates the in-memory records after a write (record) or deletion (nullptr) that changed
  // the directory's modification time from `before` to `after`. When the directory had
  // changed otherwise before, the records are dropped and read again on the next listing.
  void UpdateCached(Collection& c, std::string_view id, RecordRef record,
                    std::optional<timespec> before, std::optional<timespec> after);

  std::string dir_;
  StoreLogger log_;
  std::mutex collections_mu_;  // guards the table collections_, not the collections themselves
  std::map<std::string, std::unique_ptr<Collection>, std::less<>> collections_;
  mutable std::mutex bad_mu_;  // guards bad_reported_
  // When each bad record file was last reported; entries older than the interval are dropped.
  mutable std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> bad_reported_;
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

// IsNotFound tells a missing record or collection from a broken store.
bool IsNotFound(const Error& err);

// True for an ID that can name a record: a plain file name (not empty, ".", "..", and without
// "/" or NUL). Any other ID names no record.
bool IsRecordID(std::string_view id);

}  // namespace vozava::persistence
