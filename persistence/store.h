// The store of vozava's pod sandbox and container records: a directory per collection, one
// JSON file per record named by its internal ID, replaced atomically and durably on write.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "persistence/logger.h"

namespace google::protobuf {
class Message;
}

namespace vozava::persistence {

class Store {
 public:
  // Open uses the directory at `path` (made clean), creating it with its parents (0755) when
  // missing; failures read "Could not open database: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Write replaces the record `id` of `collection` with `json`: a temporary file is written,
  // flushed to disk and renamed onto the record file, then the directory is flushed.
  // Writes and deletions of one collection are serialised.
  [[nodiscard]] Result<void> Write(std::string_view collection, std::string_view id,
                                   std::string_view json);
  // Read returns the record's text; a missing record gives a not-found error (IsNotFound).
  [[nodiscard]] Result<std::string> Read(std::string_view collection, std::string_view id) const;
  // ReadAll returns every record text of the collection in ascending order of ID; a
  // collection never written gives a not-found error.
  [[nodiscard]] Result<std::vector<std::string>> ReadAll(std::string_view collection) const;
  // Delete removes the record; a missing one fails with
  // "Unable to find file or directory named <collection>/<id>\n".
  [[nodiscard]] Result<void> Delete(std::string_view collection, std::string_view id);

  const std::string& dir() const { return dir_; }

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::mutex& CollectionLock(std::string_view collection);

  std::string dir_;
  StoreLogger log_;
  std::mutex locks_mu_;  // guards locks_ (the table, not the collection locks themselves)
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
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

// IsNotFound tells a missing record or collection from a broken store.
bool IsNotFound(const Error& err);

// True for an ID that can name a record: a plain file name (not empty, ".", "..", and without
// "/" or NUL). Any other ID names no record.
bool IsRecordID(std::string_view id);

}  // namespace vozava::persistence
