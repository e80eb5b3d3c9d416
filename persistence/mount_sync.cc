// The mount manager's synchronisation side: one loop applies the inotify events of watched
// source directories to every target of each (created entries copied, files rewritten in
// place copied again, entries dropped from a live source removed, a new
// "..data" link re-copies the whole tree, lost events a full resync) and copies again, while
// it waits, the sources whose copies failed.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <stop_token>

#include <fmt/ranges.h>

#include "base/metrics.h"
#include "cli/log.h"
#include "persistence/file_copy.h"
#include "persistence/mount_manager.h"

namespace vozava::persistence {
namespace {

// What a parent directory of awaited sources is watched for: their return, and its own end.
constexpr uint32_t kReturnMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// How often a failed copy (a full disk, an exhausted quota) is tried again.
constexpr std::chrono::seconds kCopyRetryInterval{2};

// The copy of the source `root` that holds `target`, the copy of `dir` (root or a directory
// below it).
std::string RootTarget(const std::string& root, const std::string& dir, const std::string& target) {
  if (dir.size() <= root.size()) return target;
  const std::string_view below = std::string_view(dir).substr(root.size());
  if (!std::string_view(target).ends_with(below)) return target;
  return target.substr(0, target.size() - below.size());
}

// True when every member of the error is a "does not exist" failure: a key dropped between
// listing and copying, as a routine update does.
bool OnlyNotExist(const Error& e) {
  if (e.members().empty()) return IsNotExist(e);
  for (const auto& m : e.members()) {
    if (!IsNotExist(m)) return false;
  }
  return true;
}

}  // namespace

void MountManager::RunInotify() {
  RunInotify(std::stop_token());
}

void MountManager::RunInotify(std::stop_token stop, metrics::Metrics* metrics) {
  metrics_ = metrics;
  auto& logger = log::StandardLogger();
  logger.NewEntry().Info("inotify successfully created");
  std::stop_callback wake(stop, [this] { inotify_->Interrupt(); });
  for (;;) {
    if (hasFailedCopies() && !inotify_->WaitFor(kCopyRetryInterval)) {
      retryFailedCopies();
      continue;
    }
    auto report = inotify_->Next();
    if (!report) break;
    if (const Error* err = std::get_if<Error>(&*report)) {
      logger.NewEntry().WithError(*err).Error("received error");
      if (err->Is(QueueOverflowError())) {
        if (metrics_ != nullptr) metrics_->InotifyOverflow();
        resyncAll();
      }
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

  if (followReturn(event)) return;

  if (event.self) {
    // A deleted subdirectory is handled through its parent's event. A deleted source is torn
    // down: its copies keep their last content until the source comes back.
    bool root = false;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(event.path);
      root = it != watches_.end() && it->second.root == event.path;
    }
    if (root && (event.op & Event::kRemove)) {
      entry.WithField("source", event.path).Info("source is gone, its copies keep their content");
      awaitReturn(event.path);
    }
    return;
  }

  Watch watch;
  {
    std::lock_guard lock(mu_);
    if (auto it = watches_.find(source); it != watches_.end()) watch = it->second;
  }
  if (watch.targets.empty()) {
    entry.Error("target not found");
    return;
  }
  entry = entry.WithField("target", fmt::format("{}", fmt::join(watch.targets, ",")));

  // A source swapped for a link out of kubelet's root is never read again.
  if (event.op == Event::kCreate) {
    if (auto confined = checkConfined(watch.root); !confined) {
      entry.WithError(confined.error()).Error("source left kubelet's root");
      return;
    }
  }

  if (base == "..data") {
    if (event.op != Event::kCreate) return;
    // The payload is noted before it is copied: the removals of visible entries that this
    // update drops follow this event.
    std::set<std::string> payload = PayloadNames(watch.root);
    {
      std::lock_guard lock(mu_);
      if (auto it = watches_.find(source); it != watches_.end()) {
        it->second.atomic = true;
        it->second.payload = std::move(payload);
      }
    }
    for (const auto& target : watch.targets) {
      std::vector<std::optional<Error>> failures;
      copyTree(watch.root, source, target, failures, /*prune=*/true);
      if (auto combined = Error::Combine(failures)) {
        // Keys dropped while the tree was copied are routine; anything else is not.
        if (OnlyNotExist(*combined)) {
          entry.WithError(*combined).Warn("could not sync inner files");
        } else {
          entry.WithError(*combined).Error("could not sync inner files");
          if (metrics_ != nullptr) metrics_->SyncError();
          noteFailedCopy(watch.root, target);
        }
      }
    }
    return;
  }

  if (event.op == Event::kCreate) {
    const std::string path = JoinPath(source, base);
    struct stat st {};
    bool real_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    for (const auto& target : watch.targets) {
      const std::string into = JoinPath(target, base);
      if (real_dir) {
        // Watch first, so that entries created meanwhile are copied by one or the other.
        if (auto r = watchTree(watch.root, watch.atomic, path, into); !r) {
          entry.WithError(r.error()).Error("could not watch new directory");
        }
      }
      std::vector<std::optional<Error>> failures;
      auto r = copyEntry(watch.root, path, into, failures);
      if (!r) failures.emplace_back(r.error());
      auto combined = Error::Combine(failures);
      if (!combined) continue;
      if (IsNotExist(*combined)) {
        // A visible link created before the "..data" it points into; that arrival copies it.
        entry.WithError(*combined).Warn(
            "could not copy inner file, but expected failure, see trace for more info");
        entry.WithError(*combined).Trace(
            "a create op of a file preceds the ..data create op. Will fail, because it is "
            "probably a symlink to a target which doesn't exist yet. If the following "
            "..data create op doesn't fail, all good here.");
        continue;
      }
      entry.WithError(*combined).Error("could not copy inner file");
      if (metrics_ != nullptr) metrics_->SyncError();
      noteFailedCopy(watch.root, RootTarget(watch.root, source, target));
    }
    return;
  }

  if (event.op & Event::kWrite) {
    // A file rewritten in place, once its writer closed it: its copies take it again.
    const std::string path = JoinPath(source, base);
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return;
    for (const auto& target : watch.targets) {
      std::vector<std::optional<Error>> failures;
      auto r = copyEntry(watch.root, path, JoinPath(target, base), failures);
      if (!r) failures.emplace_back(r.error());
      auto combined = Error::Combine(failures);
      if (!combined) continue;
      if (OnlyNotExist(*combined)) {
        entry.WithError(*combined).Debug("file went before it was copied again");
        continue;
      }
      entry.WithError(*combined).Error("could not copy changed file");
      if (metrics_ != nullptr) metrics_->SyncError();
      noteFailedCopy(watch.root, RootTarget(watch.root, source, target));
    }
    return;
  }

  if (event.op == Event::kRemove) {
    if (!droppedFromLiveSource(watch, source, base)) {
      entry.Debug("entry left with its source, its copies keep it");
      return;
    }
    forgetDirectory(JoinPath(source, base));
    for (const auto& target : watch.targets) {
      if (auto r = atomicRemove(JoinPath(source, base), JoinPath(target, base)); !r) {
        entry.WithError(r.error()).Error("could not remove inner file");
        if (metrics_ != nullptr) metrics_->SyncError();
      }
    }
  }
  // Rename (moved out) and Chmod: the entry stays in the copies as it is (copies keep their
  // own mode).
}

bool MountManager::droppedFromLiveSource(const Watch& watch, const std::string& dir,
                                         const std::string& base) {
  struct stat st {};
  if (watch.atomic) {
    // An atomic writer drops a key by removing its visible link after "..data" moved to a
    // payload without it, and that move was seen (and its payload noted) first. A visible
    // entry that the noted payload still holds goes because the volume is torn down, however
    // far the teardown has got meanwhile: "..data" gone, dangling, or its payload emptied.
    const std::string data = JoinPath(watch.root, "..data");
    if (::stat(data.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return false;
    if (dir != watch.root) {
      auto payload = ReadDirNames(data);
      return payload && !payload->empty();
    }
    return !watch.payload.contains(base);
  }
  // A plain directory: a removal counts while the source itself is still there.
  return ::lstat(watch.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::set<std::string> MountManager::PayloadNames(const std::string& root) {
  auto names = ReadDirNames(JoinPath(root, "..data"));
  if (!names) return {};
  std::set<std::string> out;
  for (auto& n : *names) {
    if (!n.starts_with("..")) out.insert(std::move(n));
  }
  return out;
}

void MountManager::forgetDirectory(const std::string& dir) {
  std::lock_guard lock(mu_);
  for (auto it = watches_.lower_bound(dir); it != watches_.end() && it->first.starts_with(dir);) {
    if (it->first == dir || it->first[dir.size()] == '/') {
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void MountManager::awaitReturn(const std::string& root) {
  const std::string parent = DirPath(root);
  bool watch_parent = false;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(root);
    if (it == watches_.end()) return;
    std::set<std::string> targets = std::move(it->second.targets);
    // A parent that is a watched source itself already reports its entries.
    watch_parent = !watches_.contains(parent) && !awaitedParentLocked(parent);
    awaited_[root].merge(targets);
  }
  forgetDirectory(root);
  if (!watch_parent) return;
  if (auto r = inotify_->Add(parent, kReturnMask); !r) {
    // The whole pod directory is going: the copies are followed again when their container is
    // created or the daemon starts.
    std::lock_guard lock(mu_);
    awaited_.erase(root);
    log::StandardLogger()
        .WithField("source", root)
        .WithError(r.error())
        .Info("cannot wait for source to come back");
    return;
  }
  // Back before its parent was watched: no event tells of it.
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) {
    followReturn(Event{.path = root, .op = Event::kCreate, .self = false});
  }
}

bool MountManager::awaitedParentLocked(const std::string& dir) const {
  for (auto it = awaited_.lower_bound(dir); it != awaited_.end() && it->first.starts_with(dir);
       ++it) {
    if (DirPath(it->first) == dir) return true;
  }
  return false;
}

bool MountManager::followReturn(const Event& event) {
  const std::string& path = event.path;
  std::set<std::string> targets;
  bool parent_watched = false;
  {
    std::lock_guard lock(mu_);
    if (event.self) {
      // The parent itself is gone; its kernel watch went with it.
      if (!awaitedParentLocked(path)) return false;
      std::erase_if(awaited_, [&](const auto& a) { return DirPath(a.first) == path; });
      log::StandardLogger()
          .WithField("source", path)
          .Info("parent of awaited sources is gone, their copies keep their content");
      return true;
    }
    const std::string parent = DirPath(path);
    if (!awaitedParentLocked(parent)) return false;
    parent_watched = watches_.contains(parent);
    auto it = awaited_.find(path);
    if (it != awaited_.end() && (event.op & Event::kCreate) != 0) {
      targets = std::move(it->second);
      awaited_.erase(it);
    }
    if (!awaitedParentLocked(parent) && !parent_watched) {
      (void)inotify_->Remove(parent);  // a watch the kernel dropped already is no failure
    }
  }
  if (targets.empty()) return !parent_watched;

  log::Entry entry = log::StandardLogger().WithField("source", path);
  if (auto confined = checkConfined(path); !confined) {
    entry.WithError(confined.error()).Error("source left kubelet's root");
    return !parent_watched;
  }
  for (const auto& target : targets) {
    // Watch first, so that entries created meanwhile are copied by one or the other.
    if (auto r = addWatcher(path, target); !r) {
      entry.WithError(r.error()).Error("could not watch returned source");
      continue;
    }
    std::vector<std::optional<Error>> failures;
    copyTree(path, path, target, failures);
    if (auto combined = Error::Combine(failures); combined && !OnlyNotExist(*combined)) {
      entry.WithField("target", target).WithError(*combined).Error("could not sync inner files");
      if (metrics_ != nullptr) metrics_->SyncError();
      noteFailedCopy(path, target);
    }
  }
  entry.Info("source is back, its copies follow it again");
  return !parent_watched;
}

void MountManager::resyncAll() {
  std::map<std::string, Watch> roots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [dir, watch] : watches_) {
      if (dir == watch.root) roots.emplace(dir, watch);
    }
  }
  size_t failed = 0;
  for (const auto& [root, watch] : roots) {
    if (!checkConfined(root)) continue;
    for (const auto& target : watch.targets) {
      // New subdirectories whose events were lost get their watches here.
      if (auto r = watchTree(root, watch.atomic, root, target); !r) ++failed;
      std::vector<std::optional<Error>> failures;
      copyTree(root, root, target, failures);
      if (auto combined = Error::Combine(failures)) {
        ++failed;
        log::StandardLogger()
            .WithField("source", root)
            .WithField("target", target)
            .WithError(*combined)
            .Error("could not resync source after lost events");
        noteFailedCopy(root, target);
      }
    }
  }
  if (metrics_ != nullptr) metrics_->VolumeResync();
  log::StandardLogger()
      .WithField("sources", static_cast<int64_t>(roots.size()))
      .WithField("failed", static_cast<int64_t>(failed))
      .Info("copied every watched source again after lost events");
}

void MountManager::noteFailedCopy(const std::string& root, const std::string& target) {
  std::lock_guard lock(mu_);
  failed_.emplace(root, target);
}

bool MountManager::hasFailedCopies() const {
  std::lock_guard lock(mu_);
  return !failed_.empty();
}

void MountManager::retryFailedCopies() {
  std::set<std::pair<std::string, std::string>> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(failed_);
    // Only copies still followed are tried again.
    std::erase_if(failed, [&](const auto& f) {
      auto it = watches_.find(f.first);
      return it == watches_.end() || !it->second.targets.contains(f.second);
    });
  }
  for (const auto& [root, target] : failed) {
    log::Entry entry = log::StandardLogger().WithField("source", root).WithField("target", target);
    std::vector<std::optional<Error>> failures;
    if (checkConfined(root)) copyTree(root, root, target, failures);
    if (auto combined = Error::Combine(failures); combined && !OnlyNotExist(*combined)) {
      entry.WithError(*combined).Debug("copy of source failed again, tried again later");
      noteFailedCopy(root, target);
      continue;
    }
    entry.Info("source copied again after a failed copy");
  }
}

Result<void> MountManager::atomicRemove(const std::string& /*source*/, const std::string& target) {
  if (dry_run_) return refuseDryRun();
  const std::string dir = DirPath(target);
  auto dir_fd = VZ_TRY(openCopyDir(dir));
  const std::string name = BasePath(target);
  struct stat st {};
  if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    return Fail(Error::FromErrno(errno, "remove " + target));
  }
  return RemoveAllAt(dir_fd.get(), dir, name);
}

}  // namespace vozava::persistence
