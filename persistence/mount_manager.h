// The mount manager: copies the volumes kubelet hands to containers into vozava's own mounts
// directory, records where each copy came from, and keeps directory copies in step with their
// source through one inotify event loop (RunInotify, in mount_sync.cc).
#pragma once

#include <sys/stat.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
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
//   <mounts>/                                   0700, made so at every start
//     <pod>_<namespace>_<container>/            container folder, 0777
//       <target name>                           target: copy of the source (dir 0777, file 0777)
//       ..<target name>.vozava.source           the source path, no line end (0644)
//       ..<target name>.vozava.temp             a file target being copied; renamed onto it
//       <target dir>/<entry>[/<entry>...]       copy of the source's tree, links resolved
//       <target dir>/.../..<entry>.vozava.temp  entry being copied; renamed onto <entry>
//
// The target name is the sanitized container path. When two container paths of one container
// sanitize alike, the first in the mount list keeps that name and each later one gets
// "<sanitized>-<8 hex digits of the FNV-1a hash of its container path>".
//
// Names beginning with ".." are the manager's own (or, in a source, Kubernetes' atomic writer's)
// and are never copied.
//
// A source maps to every target copied from it; each follows the source. When a source, or an
// entry of it, disappears because kubelet tears the volume down, the copies keep their last
// content; only entries dropped from a live source are removed from its copies.
//
// Thread safety: every method may be called from any thread. `mu_` guards `watches_` only and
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
  // '/' or NUL) are refused; the mount is unchanged on failure. The source must resolve below
  // kubelet's root. A source that is the root of another mounted filesystem (a PVC or CSI
  // volume) is passed through unchanged: a copy would take the container's writes away from it.
  [[nodiscard]] Result<void> RetainMount(runtime::v1::Mount& m, const std::string& pod,
                                         const std::string& ns, const std::string& container);

  // Re-establishes the retained mounts (host_path below the mounts directory): each directory
  // source named by its meta file is copied again and watched; a gone source is left alone.
  // A missing or empty meta file is logged at error level for its mount and skipped. In
  // dry-run mode nothing is copied: each copy is compared with its source and the differences
  // are logged at warning level.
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

  // The targets that a watched source directory (or a subdirectory of one) is copied into.
  std::set<std::string> WatchedTargets(const std::string& source) const;
  // The first of WatchedTargets in name order, if the source is watched.
  std::optional<std::string> WatchedTarget(const std::string& source) const;

  const std::string& kubelet_root_path() const { return kubelet_root_path_; }
  const std::string& mount_path() const { return mount_path_; }

 private:
  MountManager(std::string kubelet_root, std::string mount_path, bool dry_run,
               std::unique_ptr<Inotify> inotify);

  // One watched directory: the source directory it belongs to (its copies are confined to
  // it), whether that source is an atomic-writer volume ("..data"), and its copies.
  struct Watch {
    std::string root;
    bool atomic = false;
    std::set<std::string> targets;
    // For the source directory of an atomic-writer volume: the names in "..data" when it was
    // last copied. A visible entry that goes while it is still among them is torn down with
    // the volume; one the payload had already dropped goes with an update.
    std::set<std::string> payload;
  };

  // RetainMount with the target name chosen by RetainPod.
  [[nodiscard]] Result<void> retainMount(runtime::v1::Mount& m, const std::string& pod,
                                         const std::string& ns, const std::string& container,
                                         const std::string& name);
  // Fails unless `source` is written without ".." and resolves below kubelet's root.
  [[nodiscard]] Result<void> checkConfined(const std::string& source) const;
  // True when `path` is a directory on another filesystem than its parent.
  static bool isMountPoint(const std::string& path);
  // Dry-run start-up: logs how the target differs from its source.
  void compareCopy(const std::string& source, const std::string& target);

  // The retention rule: host_path begins with kubelet's root and not with the mounts directory
  // (plain text prefixes).
  bool needsRetention(const std::string& host_path) const;
  // Logs the dry-run error at warning level and returns it.
  std::unexpected<Error> refuseDryRun() const;

  // Creates a missing target; with `refresh` a file target whose size differs from its
  // source's is copied again.
  [[nodiscard]] Result<void> ensureTarget(const std::string& source, const std::string& target,
                                          bool refresh);
  // Copies the tree of `source_dir` into `target_dir` (links resolved, confined to the source).
  [[nodiscard]] Result<void> innerCopy(const std::string& source_dir,
                                       const std::string& target_dir);
  // Copies the tree below `source_dir` into `target_dir`; links are resolved beneath `root`.
  // With `prune`, entries below the first level that the source no longer has are removed
  // from the copy (an atomic writer's payload is whole; the first level follows its events).
  void copyTree(const std::string& root, const std::string& source_dir,
                const std::string& target_dir, std::vector<std::optional<Error>>& failures,
                bool prune = false);
  // copyTree on open directories: `root` is open at `root_fd`, the source directory `rel`
  // (relative to `root`, "." for itself) at `source_fd`, its copy `target_dir` at `target_fd`.
  void copyTreeAt(int root_fd, const std::string& root, int source_fd, const std::string& rel,
                  int target_fd, const std::string& target_dir,
                  std::vector<std::optional<Error>>& failures, bool prune);
  // Copies one entry (file, or directory tree) beneath `root` to `target`.
  [[nodiscard]] Result<void> copyEntry(const std::string& root, const std::string& source,
                                       const std::string& target,
                                       std::vector<std::optional<Error>>& failures,
                                       bool prune = false);
  // copyEntry of `rel` below `root` (open at `root_fd`) to the entry `name` of the directory
  // `target_dir`, open at `target_dir_fd`.
  [[nodiscard]] Result<void> copyEntryAt(int root_fd, const std::string& root,
                                         const std::string& rel, int target_dir_fd,
                                         const std::string& target_dir, const std::string& name,
                                         std::vector<std::optional<Error>>& failures, bool prune);
  // Copies the file `source`, opened beneath kubelet's root, to `target` (see copyFileAt).
  [[nodiscard]] Result<void> atomicCopy(const std::string& source, const std::string& target,
                                        bool flush);
  // Copies the regular file open at `in` to the entry `name` of the directory open at `dir_fd`
  // through a temporary name that is renamed onto it; with `flush` the content is on disk
  // before the rename.
  [[nodiscard]] Result<void> copyFileAt(int in, const struct stat& st, const std::string& source,
                                        int dir_fd, const std::string& dir, const std::string& name,
                                        bool flush);
  // Opens the source directory `dir` beneath kubelet's root in one step: a link on the way that
  // leads outside the root (planted, or swapped in after a check) fails with EXDEV.
  [[nodiscard]] Result<UniqueFd> openSourceDir(const std::string& dir) const;
  // Opens the directory `dir` of a copy, which must lie at or below the mounts directory,
  // following no link below the mounts directory; a link on the way is refused (ELOOP) with a
  // warning naming it. Every write or removal inside a copy goes through such a descriptor.
  [[nodiscard]] Result<UniqueFd> openCopyDir(const std::string& dir) const;
  // Logs that the link `path`, an entry of the directory open at `dir_fd`, gives way to a copy.
  static void warnLinkReplaced(int dir_fd, const std::string& path);
  [[nodiscard]] Result<void> ioCopy(const std::string& source, const std::string& target);
  static std::string sourceMetaName(const std::string& target);

  // Watches `source` and its real subdirectories for `target` (and its subdirectories).
  [[nodiscard]] Result<void> addWatcher(const std::string& source, const std::string& target);
  [[nodiscard]] Result<void> watchTree(const std::string& root, bool atomic, const std::string& dir,
                                       const std::string& target);
  // Stops following `source` into `target`; the inotify watches go with their last target.
  [[nodiscard]] Result<void> removeWatcher(const std::string& source, const std::string& target);
  // Reads the target's meta file and stops watching the source named there; returns it ("" when
  // there is no meta file).
  [[nodiscard]] Result<std::string> findAndRemoveWatcher(const std::string& target);

  // Event handling (mount_sync.cc).
  void consumeEvent(const Event& event);
  [[nodiscard]] Result<void> atomicRemove(const std::string& source, const std::string& target);
  // True when `base` was dropped from the live source directory `dir`, not torn down with it.
  static bool droppedFromLiveSource(const Watch& watch, const std::string& dir,
                                    const std::string& base);
  // The names in the "..data" directory of an atomic-writer volume `root` (none when it is
  // gone).
  static std::set<std::string> PayloadNames(const std::string& root);
  // Stops tracking a deleted source directory and everything below it.
  void forgetDirectory(const std::string& dir);
  // A watched source directory `root` is gone: its copies keep their content and wait, through
  // a watch on its parent directory, for it to come back.
  void awaitReturn(const std::string& root);
  // An event in the parent of an awaited source: a source that is back is watched and copied
  // in full again, a parent that is gone ends the wait. False when `event` is no such event.
  bool followReturn(const Event& event);
  // Whether `dir` is the parent of an awaited source. Caller holds mu_.
  bool awaitedParentLocked(const std::string& dir) const;
  // After lost events: copies every watched source again in full.
  void resyncAll();
  // Notes that a copy of the watched source `root` into `target` failed (a full disk, say):
  // the loop copies it again every kCopyRetryInterval until it succeeds or goes.
  void noteFailedCopy(const std::string& root, const std::string& target);
  bool hasFailedCopies() const;
  // Copies each source of a failed copy again in full; forgets those copied whole and those no
  // longer watched.
  void retryFailedCopies();

  const std::string kubelet_root_path_;
  const std::string mount_path_;
  const bool dry_run_;
  const std::unique_ptr<Inotify> inotify_;

  mutable std::mutex mu_;                 // guards watches_, awaited_ and failed_
  std::map<std::string, Watch> watches_;  // watched source directory -> its copies
  // Deleted source directories -> the copies that wait for them to come back.
  std::map<std::string, std::set<std::string>> awaited_;
  // (source root, target) pairs whose last copy failed, copied again by the event loop.
  std::set<std::pair<std::string, std::string>> failed_;

  std::array<std::mutex, 16> copy_mu_;  // by hash of the target entry, see atomicCopy

  metrics::Metrics* metrics_ = nullptr;  // set and used by the event loop's thread only
};

}  // namespace vozava::persistence
