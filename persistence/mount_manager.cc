// The mount manager's retention side: the retention rule, copies of sources into targets, meta
// files, pod clean-up and the registry of watched sources.
#include "persistence/mount_manager.h"

#include <fnmatch.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <functional>

#include "cli/log.h"
#include "persistence/file_copy.h"

namespace vozava::persistence {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MODIFY |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool IsWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '\\';
}

// Names from labels become one path element of the mounts directory; refuse those that could
// reach outside it. The empty text is a valid (missing) label.
Result<void> CheckLabelName(std::string_view what, const std::string& name) {
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(Error(fmt::format(
        "invalid {} {:?}: it must not be \".\" or \"..\" nor contain '/' or NUL", what, name)));
  }
  return {};
}

// Escapes the wildcard characters of fnmatch(3) so that a name matches only itself.
std::string EscapePattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

log::Entry Log() {
  return log::StandardLogger().NewEntry();
}

}  // namespace

std::string SanitizeContainerPath(std::string_view container_path) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : container_path) {
    if (IsWordChar(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

Result<std::unique_ptr<MountManager>> MountManager::NewMountManager(std::string kubelet_root,
                                                                    std::string mount_path,
                                                                    bool dry_run) {
  ::umask(0);
  // The mounts directory holds copies of secrets: only its own entries are open to everyone.
  if (auto r = MkdirAll(mount_path, 0700, 0755); !r) {
    return Fail(Error::Wrap("could not prepare mount path", r.error()));
  }
  auto inotify = Inotify::New();
  if (!inotify) return Fail(Error::Wrap("unable to create inotify", inotify.error()));
  std::unique_ptr<MountManager> m(new MountManager(std::move(kubelet_root), std::move(mount_path),
                                                   dry_run, std::move(*inotify)));
  if (dry_run) Log().Warn("loaded dried MountManager");
  return m;
}

MountManager::MountManager(std::string kubelet_root, std::string mount_path, bool dry_run,
                           std::unique_ptr<Inotify> inotify)
    : kubelet_root_path_(std::move(kubelet_root)),
      mount_path_(std::move(mount_path)),
      dry_run_(dry_run),
      inotify_(std::move(inotify)) {}

bool MountManager::needsRetention(const std::string& host_path) const {
  return StartsWith(host_path, kubelet_root_path_) && !StartsWith(host_path, mount_path_);
}

std::unexpected<Error> MountManager::refuseDryRun() const {
  Log().Warn(DryRunError().text());
  return Fail(DryRunError());
}

Result<void> MountManager::RetainPod(google::protobuf::RepeatedPtrField<runtime::v1::Mount>& mounts,
                                     const std::string& pod, const std::string& ns,
                                     const std::string& container) {
  for (auto& m : mounts) {
    if (!needsRetention(m.host_path())) continue;
    VZ_CHECK(RetainMount(m, pod, ns, container));
  }
  return {};
}

Result<void> MountManager::RetainMount(runtime::v1::Mount& m, const std::string& pod,
                                       const std::string& ns, const std::string& container) {
  if (!needsRetention(m.host_path())) {
    return Fail(Error(fmt::format("mount {} not needed to retain", m.host_path())));
  }

  for (auto [what, name] : {std::pair{"pod name", &pod}, std::pair{"pod namespace", &ns},
                            std::pair{"container name", &container}}) {
    if (auto r = CheckLabelName(what, *name); !r) {
      return Fail(Error::Wrap("unable to prepare mount folder for container", r.error()));
    }
  }
  std::string folder = JoinPath(mount_path_, fmt::format("{}_{}_{}", pod, ns, container));
  if (auto r = MkdirAll(folder, 0777, 0700); !r) {
    return Fail(Error::Wrap("unable to prepare mount folder for container", r.error()));
  }

  // A relative container path may sanitize to a name that is not a plain entry of the folder,
  // or to one of the manager's own ".." names.
  std::string name = SanitizeContainerPath(m.container_path());
  if (name.empty() || StartsWith(name, "..") || name == ".") {
    return Fail(Error::Wrap(
        "unable to create mount",
        Error(fmt::format("invalid container path {:?}: its target name {:?} is reserved",
                          m.container_path(), name))));
  }
  std::string target = JoinPath(folder, name);
  if (auto r = Ensure(m.host_path(), target, false); !r) {
    return Fail(Error::Wrap("unable to create mount", r.error()));
  }
  m.set_host_path(target);
  return {};
}

Result<void> MountManager::EnsurePod(
    const google::protobuf::RepeatedPtrField<runtime::v1::Mount>& mounts) {
  for (const auto& m : mounts) {
    if (!StartsWith(m.host_path(), mount_path_)) continue;
    if (auto r = Ensure("", m.host_path(), true); !r) {
      return Fail(Error::Wrap("unable to create mount", r.error()));
    }
  }
  return {};
}

Result<void> MountManager::Ensure(const std::string& source, const std::string& target,
                                  bool ignore_missing) {
  std::string old_source = VZ_TRY(findAndRemoveWatcher(target));
  Log()
      .WithField("oldSource", old_source)
      .WithField("source", source)
      .WithField("target", target)
      .Debug("Ensure");

  if (!(source.empty() && !old_source.empty())) {
    if (source.empty()) return Fail(Error("unable to find source as none provided or existed"));
    if (dry_run_) return refuseDryRun();
    if (auto r = WriteSmallFile(sourceMetaName(target), source, 0644); !r) {
      return Fail(Error::Wrap("unable to place source meta", r.error()));
    }
  }
  const std::string& effective = source.empty() ? old_source : source;

  struct stat st {};
  if (::stat(effective.c_str(), &st) < 0) {
    Error cause = Error::FromErrno(errno, "stat " + effective);
    if (ignore_missing && IsNotExist(cause)) return {};
    return Fail(Error::Wrap("unable to stat source", cause));
  }
  VZ_CHECK(ensureTarget(effective, target));
  if (S_ISDIR(st.st_mode)) {
    VZ_CHECK(innerCopy(effective, target));
    VZ_CHECK(addWatcher(effective, target));
  }
  return {};
}

Result<void> MountManager::ensureTarget(const std::string& source, const std::string& target) {
  struct stat src {};
  if (::stat(source.c_str(), &src) < 0) {
    return Fail(Error::Wrap("unable to stat source", Error::FromErrno(errno, "stat " + source)));
  }
  struct stat tgt {};
  if (::stat(target.c_str(), &tgt) == 0) return {};  // never replaced here
  if (errno != ENOENT) {
    return Fail(
        Error::Wrap("unable to stat target file", Error::FromErrno(errno, "stat " + target)));
  }
  if (dry_run_) return refuseDryRun();

  if (S_ISDIR(src.st_mode)) {
    if (auto r = MkdirAll(target, 0777, 0777); !r) {
      return Fail(Error::Wrap("unable to create target dir", r.error()));
    }
  } else if (S_ISREG(src.st_mode)) {
    VZ_CHECK(ioCopy(source, target));
  }
  // Sockets, devices and pipes: nothing to copy.
  return {};
}

Result<void> MountManager::innerCopy(const std::string& source_dir, const std::string& target_dir) {
  auto names = ReadDirNames(source_dir);
  if (!names) return Fail(Error::Wrap("unable to list files in source dir", names.error()));
  std::vector<std::optional<Error>> failures;
  for (const auto& name : *names) {
    if (StartsWith(name, "..")) continue;
    if (auto r = atomicCopy(JoinPath(source_dir, name), JoinPath(target_dir, name)); !r) {
      failures.emplace_back(Error::Wrap("unable to create inner file of target dir", r.error()));
    }
  }
  if (auto combined = Error::Combine(failures)) return Fail(*combined);
  return {};
}

Result<void> MountManager::atomicCopy(const std::string& source, const std::string& target) {
  if (dry_run_) return refuseDryRun();
  std::string temp = JoinPath(DirPath(target), fmt::format("..{}.vozava.temp", BasePath(target)));
  // Two copies of one entry (the event loop and a request re-copying the same target) would
  // write the same temporary file; one at a time keeps every renamed entry whole.
  std::lock_guard lock(copy_mu_[std::hash<std::string>{}(target) % copy_mu_.size()]);
  // A source directory may be written by a container: no link may lead the copy outside it.
  // The target directory may be too (a writable mount of the copy): a leftover or planted
  // temporary name is removed, and the new one is created without following links.
  if (auto r = RemoveEntry(temp); !r && !IsNotExist(r.error())) return r;
  if (auto r = CopyFile(source, temp, {.confine_to_parent = true, .fresh_destination = true}); !r) {
    (void)RemoveEntry(temp);  // leave no partial temporary file behind
    return r;
  }
  if (::rename(temp.c_str(), target.c_str()) < 0) {
    Error err = Error::FromErrno(errno, fmt::format("rename {} {}", temp, target));
    (void)RemoveEntry(temp);
    return Fail(err);
  }
  return {};
}

Result<void> MountManager::ioCopy(const std::string& source, const std::string& target) {
  return CopyFile(source, target);
}

std::string MountManager::sourceMetaName(const std::string& target) {
  return JoinPath(DirPath(target), fmt::format("..{}.vozava.source", BasePath(target)));
}

Result<void> MountManager::CleanPod(const std::string& pod, const std::string& ns) {
  VZ_CHECK(CheckLabelName("pod name", pod));
  VZ_CHECK(CheckLabelName("pod namespace", ns));
  std::string pattern = fmt::format("{}_{}_*", EscapePattern(pod), EscapePattern(ns));
  Log().WithField("glob", JoinPath(mount_path_, pattern)).Trace("clean for pod");

  auto names = ReadDirNames(mount_path_);
  if (!names) {
    if (IsNotExist(names.error())) return {};
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    std::string folder = JoinPath(mount_path_, name);
    Log().WithField("dir", folder).Trace("clean dir");
    auto entries = VZ_TRY(ReadDirNames(folder));
    for (const auto& entry : entries) {
      if (StartsWith(entry, "..")) continue;
      Log().WithField("file", entry).Trace("clean file");
      VZ_CHECK(findAndRemoveWatcher(JoinPath(folder, entry)));
    }
    if (dry_run_) return refuseDryRun();
    VZ_CHECK(RemoveAll(folder));
  }
  return {};
}

bool MountManager::CheckContainerMountRetained(const runtime::v1::Mount& m) {
  const std::string& path = m.host_path();
  if (needsRetention(path)) return false;
  if (path.find("/kubelet") != std::string::npos && path.find("/vozava") == std::string::npos) {
    Log().Warn(
        fmt::format("path {} contains '/kubelet', make sure if this should be retained", path));
  }
  return true;
}

Result<void> MountManager::CheckContainerMountsRetained(
    const google::protobuf::RepeatedPtrField<runtime::v1::Mount>& mounts,
    const std::string& remote_id) {
  std::vector<std::optional<Error>> failures;
  for (const auto& m : mounts) {
    if (CheckContainerMountRetained(m)) continue;
    Log()
        .WithField("remoteid", remote_id)
        .WithField("path", m.host_path())
        .Error("path not retained");
    failures.emplace_back(Error(
        fmt::format("container {} with host path {} is not retained", remote_id, m.host_path())));
  }
  if (auto combined = Error::Combine(failures)) return Fail(*combined);
  return {};
}

std::optional<std::string> MountManager::WatchedTarget(const std::string& source) const {
  std::lock_guard lock(mu_);
  auto it = mapping_.find(CleanPath(source));
  if (it == mapping_.end()) return std::nullopt;
  return it->second;
}

Result<void> MountManager::addWatcher(const std::string& source, const std::string& target) {
  // Events name the directory in its clean form; the mapping is keyed the same way.
  std::string key = CleanPath(source);
  VZ_CHECK(inotify_->Add(key, kWatchMask));
  {
    std::lock_guard lock(mu_);
    mapping_[key] = target;
  }
  Log().WithField("source", source).Debug("added watcher");
  return {};
}

Result<void> MountManager::removeWatcher(const std::string& source) {
  if (source.empty()) return {};
  std::string key = CleanPath(source);
  {
    std::lock_guard lock(mu_);
    auto it = mapping_.find(key);
    if (it == mapping_.end()) return {};
    mapping_.erase(it);
  }
  auto r = inotify_->Remove(key);
  if (r) {
    Log().WithField("source", source).Debug("removed watcher");
    return {};
  }
  if (r.error().Is(NoWatchError())) return {};
  if (r.error().sys_errno() == EINVAL) {
    Log().WithField("source", source).WithError(r.error()).Warn("ignore inotify remove error");
    return {};
  }
  return Fail(
      Error::Wrap(fmt::format("unable to remove existent inotify watch '{}'", source), r.error()));
}

Result<std::string> MountManager::findAndRemoveWatcher(const std::string& target) {
  std::string old_source;
  if (auto content = ReadSmallFile(sourceMetaName(target)); content) {
    old_source = std::move(*content);
  } else if (!IsNotExist(content.error())) {
    return Fail(Error::Wrap("unable to read source meta", content.error()));
  }
  VZ_CHECK(removeWatcher(old_source));
  return old_source;
}

}  // namespace vozava::persistence
