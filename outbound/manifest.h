// The static pod manifest folder as an upstream source: which static pods kubelet runs from
// the folder on this node, and a deletion request whenever a manifest file goes away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "outbound/watcher.h"
#include "outbound/watcher_registry.h"

namespace vozava::persistence {
struct Event;
}

namespace vozava::metrics {
class Metrics;
}

namespace vozava::outbound {

class ManifestSource;

// Creates the source of the manifest folder `dir` on node `node_name`: reads the folder's
// metadata (a failure is returned unchanged, errno kept), refuses a path that is not a directory
// ("manifests path is not a directory") and fills the cache from the manifest files found there
// ("unable to initialize cache: ..." when the folder cannot be listed). The node name may be in
// any case; pod names use it in lower case. The event loop records each event in `metrics`
// unless it is null.
[[nodiscard]] Result<std::shared_ptr<ManifestSource>> NewManifestSource(
    const std::string& dir, const std::string& node_name, metrics::Metrics* metrics = nullptr);

// SetUpstreamKubeManifests registers in `watchers` a ManifestSource over the static manifest
// folder `dir`; a creation failure is returned unchanged and nothing registered.
[[nodiscard]] Result<void> SetUpstreamKubeManifests(WatcherRegistry& watchers,
                                                    const std::string& dir,
                                                    const std::string& node_name,
                                                    metrics::Metrics* metrics = nullptr);

// Watches one manifest folder (not its subfolders). The cache maps a manifest file's path
// (folder path joined with the file name) to the pod it declares; it is filled by the scan at
// creation and afterwards changed only by the event loop. Several files may declare the same
// pod (a copy, a link to another manifest): a removed file's pod is deleted only when no
// remaining file declares it. ListActive and ListInvalid may be
// called from any thread, also while Run is active; Run is called by one thread at a time.
class ManifestSource final : public Watcher {
 public:
  // Watcher:
  std::string_view Type() const override { return "ManifestSource"; }
  // Every reference in the cache; never fails.
  [[nodiscard]] Result<std::vector<ObjectMeta>> ListActive(const CallContext& ctx) override;
  // Manifests carry no node assignment of their own: always empty.
  [[nodiscard]] Result<std::vector<ObjectMeta>> ListInvalid(const CallContext& ctx) override;
  // Watches the folder and puts the reference of every removed or renamed ".yaml"/".yml" file
  // found in the cache, and declared by no other file, into `queue`, waiting until it is taken.
  // Returns with "manifest folder got removed" when the folder goes, the inotify failures wrapped,
  // or "deletion queue closed" once `queue` is closed. Each run first compares the folder with the
  // cache, so that changes while no run was active (or since the scan at creation) are not lost.
  [[nodiscard]] Result<void> Run(DeletionQueue& queue) override;

 private:
  ManifestSource(std::string dir, std::string node_name)
      : dir_(std::move(dir)), node_name_(std::move(node_name)) {}

  // The pod one manifest file declares. Failures to open or read keep their errno.
  [[nodiscard]] Result<ObjectMeta> extractFromFile(const std::string& path) const;
  // The references of the manifest files in the folder, by path; unusable entries are logged
  // and skipped.
  [[nodiscard]] Result<std::map<std::string, ObjectMeta>> extractFromDir() const;
  [[nodiscard]] Result<void> initializeCache();
  // The event loop of Run.
  [[nodiscard]] Result<void> run();
  [[nodiscard]] Result<void> handleEvent(const persistence::Event& event);
  // Brings the cache to what the folder holds now, at the start of every run: files gone since
  // the cache was last changed request their pod's deletion (unless another file declares it),
  // new and changed files are recorded.
  [[nodiscard]] Result<void> resync();
  // The path of a manifest file that declares `ref` now, `removed` having gone from the cache;
  // nullopt when none does. The cached files that declared it are read again (a link whose target
  // went away no longer counts, a file rewritten to another pod is recorded so), then the watched
  // names of the folder not yet cached (the new name of a rename, or a new file under the
  // removed name, whose event is still to come). A cached file that cannot be decoded at the moment
  // counts as declaring it: the pod is kept rather than lost.
  std::optional<std::string> declaredElsewhere(const ObjectMeta& ref, const std::string& removed);

  friend Result<std::shared_ptr<ManifestSource>> NewManifestSource(const std::string& dir,
                                                                   const std::string& node_name,
                                                                   metrics::Metrics* metrics);
  friend struct ManifestSourcePeer;  // tests

  const std::string dir_;  // cleaned: the watch path and the prefix of every cache key
  const std::string node_name_;
  std::atomic<DeletionQueue*> delete_ch_ = nullptr;  // set by Run, used by its event loop
  metrics::Metrics* metrics_ = nullptr;              // set at creation

  std::mutex cache_mu_;  // guards cache_
  std::map<std::string, ObjectMeta> cache_;
};

// A stat mode as Go's FileMode prints it: type and flag letters (from "dalTLDpSugct?", "-" when
// none) followed by the nine permission bits, e.g. "prw-r--r--", "Dcrw-rw-rw-", "drwxr-xr-x".
std::string FileModeText(mode_t mode);

}  // namespace vozava::outbound
