// Request messages for the fuzz harness, made through protobuf reflection so that every field of
// every request type (and of any type added later) is reached: filled with hostile values,
// filled as a kubelet would, mutated, or replaced by bytes that are no valid encoding at all.
#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "test/fuzz/fuzz_rng.h"
#include "test/fuzz/hostile_values.h"

namespace vozava::testing {

// The encoding of `msg` with map entries in key order: the same message always gives the same
// bytes (plain serialization follows the maps' hash order, which differs between objects).
std::string Encode(const google::protobuf::Message& msg);

// Not thread-safe: one per worker, over that worker's random source and values.
class MessageGenerator {
 public:
  MessageGenerator(FuzzRng& rng, HostileValues& values) : rng_(rng), values_(values) {}

  // Sets fields of `msg` (at any depth) to hostile values, within about `budget` bytes of
  // encoding.
  void Fill(google::protobuf::Message& msg, size_t budget);
  // Sets fields of `msg` to values a kubelet could send: known IDs, the node's names and
  // paths, known enum values, few elements.
  void FillPlausible(google::protobuf::Message& msg);
  // Makes one to four hostile changes anywhere in `msg`, within about `budget` more bytes.
  void Mutate(google::protobuf::Message& msg, size_t budget);

  // Bytes for a call taking `type`: random bytes, or fields of `type` with wrong wire types,
  // bad lengths and deep group nesting.
  std::string RandomBytes(const google::protobuf::Descriptor& type, size_t budget);
  // `encoding` (of a `type`) damaged: bytes flipped, cut, repeated or inserted, fields
  // appended that carry invalid UTF-8 in a string field, or lengths past the end.
  std::string Corrupt(std::string encoding, const google::protobuf::Descriptor& type,
                      size_t budget);

 private:
  struct Budget {
    size_t left;
    // Takes `n` bytes; false (and nothing left) when there were not enough.
    bool Spend(size_t n) {
      if (n > left) {
        left = 0;
        return false;
      }
      left -= n;
      return true;
    }
  };

  void FillMessage(google::protobuf::Message& msg, int depth, Budget& budget, bool plausible);
  void AddElements(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                   size_t n, int depth, Budget& budget, bool plausible);
  void FillMapEntry(google::protobuf::Message& entry, int depth, Budget& budget, bool plausible);
  void SetSingle(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                 int depth, Budget& budget, bool plausible);
  void AddElement(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                  int depth, Budget& budget, bool plausible);
  void MutateField(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                   int depth, Budget& budget);
  std::string Text(const google::protobuf::FieldDescriptor* f, Budget& budget, bool plausible);
  std::string WireSoup(const google::protobuf::Descriptor& type, size_t budget);
  std::string InvalidUtf8Field(const google::protobuf::Descriptor& type);

  FuzzRng& rng_;
  HostileValues& values_;
  // Set while very many elements are added to one field: each is then short and distinct, so
  // that a map really grows (hostile keys would mostly repeat) and the budget lasts.
  bool bulk_ = false;
  uint64_t bulk_serial_ = 0;
};

}  // namespace vozava::testing
