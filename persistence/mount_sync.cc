// The mount manager's synchronisation side: one loop applies the inotify events of watched
// source directories to their targets (created entries copied, deleted entries removed, a new
// "..data" link re-copies the whole first level).
#include <stop_token>

#include "base/metrics.h"
#include "cli/log.h"
#include "persistence/file_copy.h"
#include "persistence/mount_manager.h"

namespace vozava::persistence {

void MountManager::RunInotify() {
  RunInotify(std::stop_token());
}

void MountManager::RunInotify(std::stop_token stop, metrics::Metrics* metrics) {
  metrics_ = metrics;
  auto& logger = log::StandardLogger();
  logger.NewEntry().Info("inotify successfully created");
  std::stop_callback wake(stop, [this] { inotify_->Interrupt(); });
  while (auto report = inotify_->Next()) {
    if (const Error* err = std::get_if<Error>(&*report)) {
      logger.NewEntry().WithError(*err).Error("received error");
      if (metrics_ != nullptr && err->Is(QueueOverflowError())) metrics_->InotifyOverflow();
      continue;
    }
    const Event& event = std::get<Event>(*report);
    if (logger.IsLevelEnabled(log::Level::Trace)) {
      logger.WithField("event", event.String()).Trace("received event");
    }
    if (metrics_ != nullptr) metrics_->SyncEvent();
    consumeEvent(event);
  }
  inotify_->Close();
}

void MountManager::consumeEvent(const Event& event) {
  const std::string source = DirPath(event.path);
  const std::string base = BasePath(event.path);
  log::Entry entry = log::StandardLogger()
                         .WithField("source", source)
                         .WithField("base", base)
                         .WithField("op", OpText(event.op));
  entry.Debug("consume inotify event");

  // Dated directories and temporary links of Kubernetes' atomic writer travel with "..data".
  if (base.starts_with("..") && base != "..data") return;

  std::string target;
  {
    std::lock_guard lock(mu_);
    if (auto it = mapping_.find(source); it != mapping_.end()) target = it->second;
  }
  if (target.empty()) {
    entry.Error("target not found");
    return;
  }
  entry = entry.WithField("target", target);

  if (base == "..data") {
    if (event.op != Event::kCreate) return;
    if (auto r = innerCopy(source, target); !r) {
      entry.WithError(r.error()).Error("could not sync inner files");
      if (metrics_ != nullptr) metrics_->SyncError();
    }
    return;
  }

  if (event.op == Event::kCreate) {
    auto r = atomicCopy(JoinPath(source, base), JoinPath(target, base));
    if (r) return;
    if (IsNotExist(r.error())) {
      // A visible link created before the "..data" it points into; that arrival copies it.
      entry.WithError(r.error()).Warn(
          "could not copy inner file, but expected failure, see trace for more info");
      entry.WithError(r.error()).Trace(
          "a create op of a file preceds the ..data create op. Will fail, because it is "
          "probably a symlink to a target which doesn't exist yet. If the following "
          "..data create op doesn't fail, all good here.");
      return;
    }
    entry.WithError(r.error()).Error("could not copy inner file");
    if (metrics_ != nullptr) metrics_->SyncError();
    return;
  }

  if (event.op == Event::kRemove) {
    if (auto r = atomicRemove(JoinPath(source, base), JoinPath(target, base)); !r) {
      entry.WithError(r.error()).Error("could not remove inner file");
      if (metrics_ != nullptr) metrics_->SyncError();
    }
  }
  // Write, Rename, Chmod and combinations: content changes in place are not followed.
}

Result<void> MountManager::atomicRemove(const std::string& /*source*/, const std::string& target) {
  if (dry_run_) return refuseDryRun();
  return RemoveEntry(target);
}

}  // namespace vozava::persistence
