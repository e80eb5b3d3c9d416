// Upstream declarations of pods: the sources that say which pods belong on this node (the
// static manifest folder, a Kubernetes API resource kind) and the reference to a pod they
// hand to the deletion service when a declaration disappears.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"

namespace vozava::outbound {

class DeletionQueue;

// A pod as its declaration names it (Kubernetes object metadata). The clean-up and the
// deletion service read only Name and Namespace.
struct ObjectMeta {
  std::string Name;
  std::string Namespace;
  std::string UID;

  bool operator==(const ObjectMeta&) const = default;
};

// A list of references as the log field "objs" holds it: "namespace/name" for each.
std::vector<std::string> ObjectsField(const std::vector<ObjectMeta>& objs);

class Watcher {
 public:
  virtual ~Watcher() = default;

  // The name of the implementation, for the log field "type" ("ManifestSource").
  virtual std::string_view Type() const = 0;
  // The declarations that say the pod belongs on this node.
  [[nodiscard]] virtual Result<std::vector<ObjectMeta>> ListActive(const CallContext& ctx) = 0;
  // The declarations whose node assignment is missing or empty.
  [[nodiscard]] virtual Result<std::vector<ObjectMeta>> ListInvalid(const CallContext& ctx) = 0;
  // Watches for declarations that disappear and puts one reference per disappeared
  // declaration into `queue`. Returns only when it fails, or once the queue is closed.
  [[nodiscard]] virtual Result<void> Run(DeletionQueue& queue) = 0;
};

}  // namespace vozava::outbound
