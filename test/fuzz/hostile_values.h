// Hostile field values for the fuzz harness: extreme numbers, unknown enum values, and texts aimed
// at what a CRI server does with them (IDs that become file names, names that become folder
// names, host paths that are copied, label keys that select remote objects), drawn from a
// vocabulary of the node under test and from plain randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "test/fuzz/fuzz_rng.h"

namespace vozava::testing {

// What a field's name says about how a server uses its value.
enum class FieldRole {
  kAny,
  kPodId,          // pod_sandbox_id
  kContainerId,    // container_id
  kId,             // id: a pod's or a container's
  kHostPath,       // host_path, log_directory, and other host-side paths
  kContainerPath,  // container_path: becomes a file name below the mounts directory
  kImage,          // image references
  kName,           // metadata names, namespaces, uids, label values
  kLabelKey,       // keys of labels, annotations and label selectors
};

// The role of a field, from its name (and for a map entry's key or value, its map's name).
FieldRole RoleOf(const google::protobuf::FieldDescriptor* field);

// The annotation that names, to the effective runtime, the remote object a create updates.
inline constexpr std::string_view kUpdateAnnotationKey = "cri-vozava-update";

// What the generator aims at. Owned by one worker and changed only by it.
struct Vocabulary {
  std::vector<std::string> pod_ids;        // internal pod IDs seen in answers
  std::vector<std::string> container_ids;  // internal container IDs seen in answers
  std::vector<std::string> remote_ids;     // the effective runtime's own IDs
  std::vector<std::string> host_paths;     // paths into kubelet's root, the canary, /proc ...
  std::vector<std::string> names;          // pod, namespace and container names
  std::vector<std::string> images;

  // Adds `id` to `pool` (the oldest entry gives way once the pool is full).
  static void Remember(std::vector<std::string>& pool, std::string id);
};

// Draws values. Not thread-safe: one per worker.
class HostileValues {
 public:
  HostileValues(FuzzRng& rng, const Vocabulary& vocab) : rng_(rng), vocab_(vocab) {}

  // A valid UTF-8 text (NUL and control characters included) for a field of `role`, at most
  // `budget` bytes long.
  std::string Text(FieldRole role, size_t budget);
  // A text a well-behaved kubelet could send for `role` (vocabulary and plain words only).
  std::string PlausibleText(FieldRole role);
  // Any bytes, invalid UTF-8 included.
  std::string Bytes(size_t budget);

  int64_t Int64();
  uint64_t UInt64();
  int32_t Int32() { return static_cast<int32_t>(Int64()); }
  uint32_t UInt32() { return static_cast<uint32_t>(UInt64()); }
  double Double();
  float Float() { return static_cast<float>(Double()); }
  // A number of the enum, or one it does not declare.
  int EnumNumber(const google::protobuf::EnumDescriptor* type);

  // A count for a repeated field: mostly none or a few, now and then very many (bounded by
  // `budget`, at `unit` bytes an element).
  size_t Count(size_t budget, size_t unit);

 private:
  std::string Id(FieldRole role);
  std::string Special();
  std::string RandomUtf8(size_t length);
  std::string Huge(size_t budget);

  FuzzRng& rng_;
  const Vocabulary& vocab_;
};

// `text` with bytes outside printable ASCII escaped as \xNN (at most `limit` bytes shown).
std::string Escaped(std::string_view text, size_t limit = 4096);

}  // namespace vozava::testing
