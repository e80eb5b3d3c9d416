// The mount manager: copies the volumes kubelet hands to containers into vozava's own mounts
// directory, records where each copy came from, and keeps directory copies in step with their
// source through one inotify event loop (RunInotify, in mount_sync.cc).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "persistence/inotify.h"
#include "runtime/v1/api.pb.h"

namespace vozava::metrics {
class Metrics;
}

namespace vozava::persistence {

// Turns a container path into one file name: every maximal run of characters other than ASCII
// letters, digits, '-', '.' and '\' becomes one '_' ("/etc/config" -> "_etc_config").
std::string SanitizeContainerPath(std::string_view container_path);

// On-disk layout below the mounts directory (a format other programs and later runs rely on):
//
//   <mounts>/                                   0700 when created here
//     <pod>_<namespace>_<container>/            container folder, 0777
//       <sanitized container path>              target: copy of the source (dir 0777, file 0777)
//       ..<sanitized container path>.vozava.source   the source path, no line end (0644)
//       <target dir>/<entry>                    copy of one first-level entry of the source
//       <target dir>/..<entry>.vozava.temp      entry being copied; renamed onto <entry>
//
// Names beginning with ".." are the manager's own (or, in a source, Kubernetes' atomic writer's)
// and are never copied.
//
// Thread safety: every method may be called from any thread. `mu_` guards `mapping_` only and
// is never held across file or inotify calls; copies of one target entry are serialised by
// `copy_mu_` because they share the entry's temporary name.
class MountManager {
 public:
  // Clears the process's file-creation mask, creates the mounts directory (0700, missing
  // parents 0755) and the inotify watcher. In dry-run mode every change below the mounts
  // directory other than creating folders is refused with DryRunError().
  [[nodiscard]] static Result<std::unique_ptr<MountManager>> NewMountManager(
      std::string kubelet_root, std::string mount_path, bool dry_run);

  MountManager(const MountManager&) = delete;
  MountManager& operator=(const MountManager&) = delete;

  // Retains every mount that needs it (below kubelet's root, not below the mounts directory),
  // in order, rewriting its host_path; stops at the first failure, earlier mounts stay retained.
  [[nodiscard]] Result<void> RetainPod(
      google::protobuf::RepeatedPtrField<runtime::v1::Mount>& mounts, const std::string& pod,
      const std::string& ns, const std::string& container);

  // Copies one mount's source into <mounts>/<pod>_<ns>_<container>/<sanitized container path>
  // and points host_path at the copy. Names that would leave the mounts directory ("." "..", a
  // '/' or NUL) are refused; the mount is unchanged on failure.
  [[nodiscard]] Result<void> RetainMount(runtime::v1::Mount& m, const std::string& pod,
                                         const std::string& ns, const std::string& container);

  // Re-establishes the retained mounts (host_path below the mounts directory): each directory
  // source named by its meta file is copied again and watched; a gone source is left alone.
  [[nodiscard]] Result<void> EnsurePod(
      const google::protobuf::RepeatedPtrField<runtime::v1::Mount>& mounts);

  // Makes `target` a current copy of `source` (empty: the source in the target's meta file)
  // and watches a directory source. With `ignore_missing` a source that does not exist is
  // success with nothing done.
  [[nodiscard]] Result<void> Ensure(const std::string& source, const std::string& target,
                                    bool ignore_missing);

  // Removes the container folders of a pod and stops watching their sources. Idempotent.
  [[nodiscard]] Result<void> CleanPod(const std::string& pod, const std::string& ns);

  // True when the mount needs no retention or is retained.
  bool CheckContainerMountRetained(const runtime::v1::Mount& m);

  // The combined error of every mount of the container that is not retained, or success.
  [[nodiscard]] Result<void> CheckContainerMountsRetained(
      const google::protobuf::RepeatedPtrField<runtime::v1::Mount>& mounts,
      const std::string& remote_id);

  // The event loop: applies filesystem events of watched sources to their targets until a stop
  // is requested on `stop` (never, for the overload without one), then closes the watcher.
  // Runs in the calling thread; run it once per manager, and stop and join it before the
  // manager is destroyed. Events, failed syncs and lost events are recorded in `metrics`
  // unless it is null.
  void RunInotify();
  void RunInotify(std::stop_token stop, metrics::Metrics* metrics = nullptr);

  // The target that a watched source is copied into, if the source is watched.
  std::optional<std::string> WatchedTarget(const std::string& source) const;

  const std::string& kubelet_root_path() const { return kubelet_root_path_; }
  const std::string& mount_path() const { return mount_path_; }

 private:
  MountManager(std::string kubelet_root, std::string mount_path, bool dry_run,
               std::unique_ptr<Inotify> inotify);

  // The retention rule: host_path begins with kubelet's root and not with the mounts directory
  // (plain text prefixes).
  bool needsRetention(const std::string& host_path) const;
  // Logs the dry-run error at warning level and returns it.
  std::unexpected<Error> refuseDryRun() const;

  [[nodiscard]] Result<void> ensureTarget(const std::string& source, const std::string& target);
  [[nodiscard]] Result<void> innerCopy(const std::string& source_dir,
                                       const std::string& target_dir);
  [[nodiscard]] Result<void> atomicCopy(const std::string& source, const std::string& target);
  [[nodiscard]] Result<void> ioCopy(const std::string& source, const std::string& target);
  static std::string sourceMetaName(const std::string& target);

  [[nodiscard]] Result<void> addWatcher(const std::string& source, const std::string& target);
  [[nodiscard]] Result<void> removeWatcher(const std::string& source);
  // Reads the target's meta file and stops watching the source named there; returns it ("" when
  // there is no meta file).
  [[nodiscard]] Result<std::string> findAndRemoveWatcher(const std::string& target);

  // Event handling (mount_sync.cc).
  void consumeEvent(const Event& event);
  [[nodiscard]] Result<void> atomicRemove(const std::string& source, const std::string& target);

  const std::string kubelet_root_path_;
  const std::string mount_path_;
  const bool dry_run_;
  const std::unique_ptr<Inotify> inotify_;

  mutable std::mutex mu_;                       // guards mapping_
  std::map<std::string, std::string> mapping_;  // watched source dir -> target dir

  std::array<std::mutex, 16> copy_mu_;  // by hash of the target entry, see atomicCopy

  metrics::Metrics* metrics_ = nullptr;  // set and used by the event loop's thread only
};

}  // namespace vozava::persistence
