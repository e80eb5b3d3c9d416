// The mount manager's retention side: the retention rule, copies of sources into targets, meta
// files, pod clean-up and the registry of watched sources.
#include "persistence/mount_manager.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <limits.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "cli/log.h"
#include "persistence/file_copy.h"

namespace vozava::persistence {
namespace {

// A file rewritten in place is copied again once its writer closes it (IN_CLOSE_WRITE), not
// at every write.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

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

// `path` itself or a path below it.
bool AtOrBelow(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// FNV-1a, 32 bits: a stable hash for names that must stay the same across restarts.
uint32_t Fnv1a(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// `path` relative to `root` ("." for the root itself); `path` unchanged when it is not below
// `root`, so that an open beneath the root refuses it.
std::string RelativeBelow(const std::string& root, const std::string& path) {
  const std::string r = CleanPath(root);
  std::string p = CleanPath(path);  // returned as it is when not below
  if (p == r) return ".";
  if (r == "/") return p.substr(1);
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return p;
}

// The first few texts, then how many more.
std::string BoundedList(const std::vector<std::string>& items, size_t shown = 5) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < shown; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > shown) out += fmt::format(", and {} more", items.size() - shown);
  return out;
}

// True when both files (links followed) hold the same bytes.
bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::array<char, 65536> ba{}, bb{};
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    if (!fa || !fb) return !fa && !fb;
  }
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
  // An existing one is made private too, whoever created it; a link in its place is refused.
  if (auto r = MkdirAll(mount_path, 0700, 0755); !r) {
    return Fail(Error::Wrap("could not prepare mount path", r.error()));
  }
  int dfd = ::open(mount_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0 || ::fchmod(dfd, 0700) < 0) {
    Error cause = Error::FromErrno(errno, "chmod " + mount_path);
    if (dfd >= 0) ::close(dfd);
    if (!dry_run) return Fail(Error::Wrap("could not prepare mount path", cause));
    Log().WithError(cause).Warn("could not make the mounts directory private");
  } else {
    ::close(dfd);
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
  // Target name -> the container path that took it first.
  std::map<std::string, std::string> taken;
  for (const auto& m : mounts) {
    if (needsRetention(m.host_path())) {
      taken.try_emplace(SanitizeContainerPath(m.container_path()), m.container_path());
    }
  }
  for (auto& m : mounts) {
    if (!needsRetention(m.host_path())) continue;
    std::string name = SanitizeContainerPath(m.container_path());
    if (taken[name] != m.container_path()) {
      name = fmt::format("{}-{:08x}", name, Fnv1a(m.container_path()));
    }
    VZ_CHECK(retainMount(m, pod, ns, container, name));
  }
  return {};
}

Result<void> MountManager::RetainMount(runtime::v1::Mount& m, const std::string& pod,
                                       const std::string& ns, const std::string& container) {
  return retainMount(m, pod, ns, container, SanitizeContainerPath(m.container_path()));
}

Result<void> MountManager::retainMount(runtime::v1::Mount& m, const std::string& pod,
                                       const std::string& ns, const std::string& container,
                                       const std::string& name) {
  if (!needsRetention(m.host_path())) {
    return Fail(Error(fmt::format("mount {} not needed to retain", m.host_path())));
  }
  if (isMountPoint(m.host_path())) {
    Log()
        .WithField("source", m.host_path())
        .WithField("container-path", m.container_path())
        .Info("source is a mounted filesystem, passed through without a copy");
    return {};
  }

  for (auto [what, value] : {std::pair{"pod name", &pod}, std::pair{"pod namespace", &ns},
                             std::pair{"container name", &container}}) {
    if (auto r = CheckLabelName(what, *value); !r) {
      return Fail(Error::Wrap("unable to prepare mount folder for container", r.error()));
    }
  }
  std::string folder = JoinPath(mount_path_, fmt::format("{}_{}_{}", pod, ns, container));
  if (auto r = MkdirAll(folder, 0777, 0700); !r) {
    return Fail(Error::Wrap("unable to prepare mount folder for container", r.error()));
  }

  // A relative container path may sanitize to a name that is not a plain entry of the folder,
  // or to one of the manager's own ".." names.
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
    const std::string& target = m.host_path();
    auto source = ReadSmallFile(sourceMetaName(target));
    if (!source || source->empty()) {
      // One lost meta file must not take the node's runtime down: the copy stays as it is.
      log::Entry entry = Log().WithField("target", target);
      if (!source) entry = entry.WithError(source.error());
      entry.Error("retained mount has no source meta, its copy is left as it is");
      continue;
    }
    if (dry_run_) {
      compareCopy(*source, target);
      continue;
    }
    if (auto r = Ensure("", target, true); !r) {
      return Fail(Error::Wrap("unable to create mount", r.error()));
    }
  }
  return {};
}

void MountManager::compareCopy(const std::string& source, const std::string& target) {
  log::Entry entry = Log().WithField("source", source).WithField("target", target);
  struct stat st {};
  if (::stat(source.c_str(), &st) < 0) {
    entry.Info("source of retained mount is gone, its copy is kept");
    return;
  }
  if (!checkConfined(source)) {
    entry.Warn("source of retained mount lies outside kubelet's root");
    return;
  }
  std::vector<std::string> differences;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& src,
                                                                         const std::string& tgt) {
    struct stat s {
    }, t{};
    if (::stat(src.c_str(), &s) < 0) return;
    if (::lstat(tgt.c_str(), &t) < 0) {
      differences.push_back(tgt + " missing");
      return;
    }
    if (S_ISDIR(s.st_mode)) {
      auto names = ReadDirNames(src);
      if (!names) return;
      for (const auto& n : *names) {
        if (!StartsWith(n, "..")) walk(JoinPath(src, n), JoinPath(tgt, n));
      }
    } else if (S_ISREG(s.st_mode) &&
               (!S_ISREG(t.st_mode) || s.st_size != t.st_size || !SameContent(src, tgt))) {
      differences.push_back(tgt + " differs");
    }
  };
  walk(source, target);
  if (differences.empty()) {
    entry.Debug("retained copy matches its source");
    return;
  }
  entry.WithField("differences", BoundedList(differences))
      .Warn("retained copy differs from its source, dry run leaves it as it is");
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
    // Refused before anything is written; a missing source fails below as before.
    if (auto confined = checkConfined(source); !confined && !IsNotExist(confined.error())) {
      return confined;
    }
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
  VZ_CHECK(checkConfined(effective));
  VZ_CHECK(ensureTarget(effective, target, !source.empty()));
  if (S_ISDIR(st.st_mode)) {
    VZ_CHECK(innerCopy(effective, target));
    VZ_CHECK(addWatcher(effective, target));
  }
  return {};
}

Result<void> MountManager::checkConfined(const std::string& source) const {
  bool dotdot = false;
  for (size_t i = 0; i <= source.size();) {
    size_t j = source.find('/', i);
    if (j == std::string::npos) j = source.size();
    if (std::string_view(source).substr(i, j - i) == "..") dotdot = true;
    i = j + 1;
  }
  std::string what =
      fmt::format("source {} is not confined to kubelet root {}", source, kubelet_root_path_);
  if (dotdot) return Fail(Error(what + ": it contains \"..\""));
  auto below = ResolvesBelow(kubelet_root_path_, source);
  if (!below) return Fail(Error::Wrap(what, below.error()));
  if (!*below) return Fail(Error(what + ": it resolves outside"));
  return {};
}

bool MountManager::isMountPoint(const std::string& path) {
  struct stat st {
  }, parent{};
  if (::stat(path.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return false;
  if (::stat(JoinPath(path, "..").c_str(), &parent) < 0) return false;
  return st.st_dev != parent.st_dev;
}

Result<void> MountManager::ensureTarget(const std::string& source, const std::string& target,
                                        bool refresh) {
  struct stat src {};
  if (::stat(source.c_str(), &src) < 0) {
    return Fail(Error::Wrap("unable to stat source", Error::FromErrno(errno, "stat " + source)));
  }
  struct stat tgt {};
  if (::lstat(target.c_str(), &tgt) == 0) {
    // An existing target is kept, except a file copy that a crash or a full disk cut short.
    // A link in a target's place is never the manager's: it is replaced, not followed.
    bool cut_short = refresh && S_ISREG(tgt.st_mode) && src.st_size != tgt.st_size;
    if (S_ISREG(src.st_mode) && (S_ISLNK(tgt.st_mode) || cut_short)) {
      if (dry_run_) return refuseDryRun();
      return atomicCopy(source, target, true);
    }
    return {};
  }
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
    // Temporary name, flushed, renamed: a cut-short copy never looks whole.
    VZ_CHECK(atomicCopy(source, target, true));
  }
  // Sockets, devices and pipes: nothing to copy.
  return {};
}

Result<void> MountManager::innerCopy(const std::string& source_dir, const std::string& target_dir) {
  std::vector<std::optional<Error>> failures;
  copyTree(source_dir, source_dir, target_dir, failures);
  // An entry gone between listing and copying, or a link into a "..data" that kubelet's atomic
  // writer is swapping at this moment, is no reason to fail the container: the next event
  // copies what the source holds then.
  std::vector<std::optional<Error>> missing;
  std::erase_if(failures, [&](const std::optional<Error>& f) {
    if (!f || !IsNotExist(*f)) return false;
    missing.push_back(f);
    return true;
  });
  if (auto gone = Error::Combine(missing)) {
    Log()
        .WithField("source", source_dir)
        .WithField("target", target_dir)
        .WithError(*gone)
        .Warn("entries of the source vanished while it was copied, left out");
  }
  if (auto combined = Error::Combine(failures)) return Fail(*combined);
  return {};
}

void MountManager::copyTree(const std::string& root, const std::string& source_dir,
                            const std::string& target_dir,
                            std::vector<std::optional<Error>>& failures, bool prune) {
  auto root_fd = openSourceDir(root);
  if (!root_fd) {
    failures.emplace_back(Error::Wrap("unable to list files in source dir", root_fd.error()));
    return;
  }
  const std::string rel = RelativeBelow(root, source_dir);
  auto dir = OpenBeneathAt(root_fd->get(), root, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) {
    failures.emplace_back(Error::Wrap("unable to list files in source dir", dir.error()));
    return;
  }
  auto target_fd = openCopyDir(target_dir);
  if (!target_fd) {
    failures.emplace_back(
        Error::Wrap("unable to create inner file of target dir", target_fd.error()));
    return;
  }
  copyTreeAt(root_fd->get(), root, dir->get(), rel, target_fd->get(), CleanPath(target_dir),
             failures, prune);
}

void MountManager::copyTreeAt(int root_fd, const std::string& root, int source_fd,
                              const std::string& rel, int target_fd, const std::string& target_dir,
                              std::vector<std::optional<Error>>& failures, bool prune) {
  auto names = ReadDirNamesAt(source_fd, JoinPath(root, rel));
  if (!names) {
    failures.emplace_back(Error::Wrap("unable to list files in source dir", names.error()));
    return;
  }
  for (const auto& name : *names) {
    if (StartsWith(name, "..")) continue;
    if (auto r = copyEntryAt(root_fd, root, rel == "." ? name : rel + "/" + name, target_fd,
                             target_dir, name, failures, prune);
        !r) {
      failures.emplace_back(Error::Wrap("unable to create inner file of target dir", r.error()));
    }
  }
  if (!prune || rel == "." || dry_run_) return;
  auto copied = ReadDirNamesAt(target_fd, target_dir);
  if (!copied) return;
  for (const auto& name : *copied) {
    if (StartsWith(name, "..") || std::binary_search(names->begin(), names->end(), name)) continue;
    if (auto r = RemoveAllAt(target_fd, target_dir, name); !r) failures.emplace_back(r.error());
  }
}

Result<void> MountManager::copyEntry(const std::string& root, const std::string& source,
                                     const std::string& target,
                                     std::vector<std::optional<Error>>& failures, bool prune) {
  auto root_fd = openSourceDir(root);
  if (!root_fd) return Fail(Error::Wrap("unable to open source file", root_fd.error()));
  const std::string dir = DirPath(target);
  auto dir_fd = openCopyDir(dir);
  if (!dir_fd) return Fail(Error::Wrap("unable to open target file", dir_fd.error()));
  return copyEntryAt(root_fd->get(), root, RelativeBelow(root, source), dir_fd->get(), dir,
                     BasePath(target), failures, prune);
}

Result<void> MountManager::copyEntryAt(int root_fd, const std::string& root, const std::string& rel,
                                       int target_dir_fd, const std::string& target_dir,
                                       const std::string& name,
                                       std::vector<std::optional<Error>>& failures, bool prune) {
  // Links are resolved beneath the source, so a nested item ("tls" -> "..data/tls") is a
  // directory here and a link leading out of the source is refused.
  const std::string source = JoinPath(root, rel);
  struct stat st {};
  auto in = OpenCopySourceAt(root_fd, root, rel, &st);
  if (!in) return Fail(Error::Wrap("unable to open source file", in.error()));
  if (!in->valid()) {
    // A device, pipe or socket (one container's socket in a shared volume) has no content to
    // copy, and opening it could block or act on a device: it is left out of the copy.
    Log()
        .WithField("source", source)
        .WithField("type", FileTypeText(st.st_mode))
        .Warn("special file in a volume is not copied");
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    return copyFileAt(in->get(), st, source, target_dir_fd, target_dir, name, false);
  }

  if (dry_run_) return refuseDryRun();
  const std::string target = JoinPath(target_dir, name);
  struct stat tgt {};
  if (::fstatat(target_dir_fd, name.c_str(), &tgt, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(tgt.st_mode)) {
    // A file, or a link planted by the container, where a directory now is.
    if (S_ISLNK(tgt.st_mode)) warnLinkReplaced(target_dir_fd, target);
    if (::unlinkat(target_dir_fd, name.c_str(), 0) < 0) {
      return Fail(Error::FromErrno(errno, "remove " + target));
    }
  }
  if (::mkdirat(target_dir_fd, name.c_str(), 0777) < 0 && errno != EEXIST) {
    return Fail(
        Error::Wrap("unable to create target dir", Error::FromErrno(errno, "mkdir " + target)));
  }
  UniqueFd sub(
      ::openat(target_dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) {
    return Fail(
        Error::Wrap("unable to create target dir", Error::FromErrno(errno, "open " + target)));
  }
  copyTreeAt(root_fd, root, in->get(), rel, sub.get(), target, failures, prune);
  return {};
}

Result<void> MountManager::atomicCopy(const std::string& source, const std::string& target,
                                      bool flush) {
  if (dry_run_) return refuseDryRun();
  // The source is opened beneath kubelet's root: no link on the way may lead out of it.
  UniqueFd root_fd(::open(kubelet_root_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) {
    return Fail(Error::Wrap("unable to open source file",
                            Error::FromErrno(errno, "open " + kubelet_root_path_)));
  }
  struct stat st {};
  auto in = OpenCopySourceAt(root_fd.get(), kubelet_root_path_,
                             RelativeBelow(kubelet_root_path_, source), &st);
  if (!in) return Fail(Error::Wrap("unable to open source file", in.error()));
  // Anything but a regular file is refused below, never opened.
  const std::string dir = DirPath(target);
  auto dir_fd = openCopyDir(dir);
  if (!dir_fd) return Fail(Error::Wrap("unable to open target file", dir_fd.error()));
  return copyFileAt(in->get(), st, source, dir_fd->get(), dir, BasePath(target), flush);
}

Result<void> MountManager::copyFileAt(int in, const struct stat& st, const std::string& source,
                                      int dir_fd, const std::string& dir, const std::string& name,
                                      bool flush) {
  if (dry_run_) return refuseDryRun();
  // Only regular content is copied, checked before the target is touched: a failed entry
  // leaves no file behind, and a pipe would block the copy for ever.
  VZ_CHECK(CheckCopyable(st, source));
  // Two copies of one entry (the event loop and a request re-copying the same target) would
  // write the same temporary file; one at a time keeps every renamed entry whole.
  const std::string target = JoinPath(dir, name);
  std::lock_guard lock(copy_mu_[std::hash<std::string>{}(target) % copy_mu_.size()]);
  // The target directory may be written by a container (a writable mount of the copy): the
  // temporary name is created fresh, never through a link, and renamed onto the entry.
  return CopyIntoDir(in, st, source, dir_fd, dir, fmt::format("..{}.vozava.temp", name), name,
                     flush);
}

Result<UniqueFd> MountManager::openSourceDir(const std::string& dir) const {
  UniqueFd root(::open(kubelet_root_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Fail(Error::FromErrno(errno, "open " + kubelet_root_path_));
  return OpenBeneathAt(root.get(), kubelet_root_path_, RelativeBelow(kubelet_root_path_, dir),
                       O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Result<UniqueFd> MountManager::openCopyDir(const std::string& dir) const {
  const std::string clean = CleanPath(dir);
  if (!AtOrBelow(clean, CleanPath(mount_path_))) {
    return Fail(Error::WithErrno(
        EXDEV, fmt::format("open {}: not below the mounts directory {}", dir, mount_path_)));
  }
  UniqueFd mounts(::open(mount_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mounts.valid()) return Fail(Error::FromErrno(errno, "open " + mount_path_));
  auto fd = OpenDirNoLinks(mounts.get(), mount_path_, RelativeBelow(mount_path_, clean));
  if (!fd && fd.error().sys_errno() == ELOOP) {
    // Only a container writes links into its copy: following one would let it steer the
    // daemon's writes and removals anywhere on the host.
    Log()
        .WithField("path", dir)
        .WithError(fd.error())
        .Warn("a retained copy holds a symbolic link, it is not followed");
  }
  return fd;
}

void MountManager::warnLinkReplaced(int dir_fd, const std::string& path) {
  std::array<char, PATH_MAX> buf{};
  const std::string name = BasePath(path);
  ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size() - 1);
  Log()
      .WithField("path", path)
      .WithField("link", n >= 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "?")
      .Warn("a retained copy holds a symbolic link, it is replaced by the copy");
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
    auto mounts = VZ_TRY(openCopyDir(mount_path_));
    VZ_CHECK(RemoveAllAt(mounts.get(), mount_path_, name));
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
    if (CheckContainerMountRetained(m) || isMountPoint(m.host_path())) continue;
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

std::set<std::string> MountManager::WatchedTargets(const std::string& source) const {
  std::lock_guard lock(mu_);
  auto it = watches_.find(CleanPath(source));
  if (it == watches_.end()) return {};
  return it->second.targets;
}

std::optional<std::string> MountManager::WatchedTarget(const std::string& source) const {
  auto targets = WatchedTargets(source);
  if (targets.empty()) return std::nullopt;
  return *targets.begin();
}

Result<void> MountManager::addWatcher(const std::string& source, const std::string& target) {
  // Events name the directory in its clean form; the watches are keyed the same way.
  std::string root = CleanPath(source);
  struct stat st {};
  bool atomic = ::lstat(JoinPath(root, "..data").c_str(), &st) == 0;
  VZ_CHECK(watchTree(root, atomic, root, CleanPath(target)));
  Log().WithField("source", source).Debug("added watcher");
  return {};
}

Result<void> MountManager::watchTree(const std::string& root, bool atomic, const std::string& dir,
                                     const std::string& target) {
  VZ_CHECK(inotify_->Add(dir, kWatchMask));
  std::set<std::string> payload;
  if (atomic && dir == root) payload = PayloadNames(root);
  {
    std::lock_guard lock(mu_);
    Watch& w = watches_[dir];
    w.root = root;
    w.atomic = w.atomic || atomic;
    w.targets.insert(target);
    if (atomic && dir == root) w.payload = std::move(payload);
  }
  // Real subdirectories are watched too; links to directories (nested items of an atomic
  // writer) live in the dated directory and follow "..data".
  auto names = ReadDirNames(dir);
  if (!names) return {};  // gone meanwhile: its removal events follow
  for (const auto& name : *names) {
    if (StartsWith(name, "..")) continue;
    std::string sub = JoinPath(dir, name);
    struct stat st {};
    if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      VZ_CHECK(watchTree(root, atomic, sub, JoinPath(target, name)));
    }
  }
  return {};
}

Result<void> MountManager::removeWatcher(const std::string& source, const std::string& target) {
  if (source.empty()) return {};
  std::string root = CleanPath(source);
  std::string tgt = CleanPath(target);
  std::vector<std::string> unwatched;
  {
    std::lock_guard lock(mu_);
    for (auto it = watches_.lower_bound(root);
         it != watches_.end() && StartsWith(it->first, root);) {
      if (!AtOrBelow(it->first, root)) {
        ++it;
        continue;
      }
      std::erase_if(it->second.targets, [&](const std::string& t) { return AtOrBelow(t, tgt); });
      if (it->second.targets.empty()) {
        unwatched.push_back(it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    // A copy that waits for its deleted source waits no more.
    if (auto it = awaited_.find(root); it != awaited_.end()) {
      std::erase_if(it->second, [&](const std::string& t) { return AtOrBelow(t, tgt); });
      if (it->second.empty()) {
        awaited_.erase(it);
        const std::string parent = DirPath(root);
        if (!awaitedParentLocked(parent) && !watches_.contains(parent)) unwatched.push_back(parent);
      }
    }
  }
  for (const auto& dir : unwatched) {
    auto r = inotify_->Remove(dir);
    if (r) {
      Log().WithField("source", dir).Debug("removed watcher");
      continue;
    }
    if (r.error().Is(NoWatchError())) continue;
    if (r.error().sys_errno() == EINVAL) {
      Log().WithField("source", dir).WithError(r.error()).Warn("ignore inotify remove error");
      continue;
    }
    return Fail(
        Error::Wrap(fmt::format("unable to remove existent inotify watch '{}'", dir), r.error()));
  }
  return {};
}

Result<std::string> MountManager::findAndRemoveWatcher(const std::string& target) {
  std::string old_source;
  if (auto content = ReadSmallFile(sourceMetaName(target)); content) {
    old_source = std::move(*content);
  } else if (!IsNotExist(content.error())) {
    return Fail(Error::Wrap("unable to read source meta", content.error()));
  }
  VZ_CHECK(removeWatcher(old_source, target));
  return old_source;
}

}  // namespace vozava::persistence
