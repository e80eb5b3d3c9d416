// The manifest folder source: decoding a pod manifest's name and namespace, the scan at
// creation, and the inotify event loop that turns removed manifests into deletion requests.
#include "outbound/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/metrics.h"
#include "base/read_file.h"
#include "base/unique_fd.h"
#include "cli/log.h"
#include "outbound/deletion_queue.h"
#include "persistence/file_copy.h"
#include "persistence/inotify.h"

namespace vozava::outbound {
namespace {

using persistence::Event;

// The folder's entries and the folder itself; IN_ONLYDIR so that a file put in the folder's
// place is refused instead of watched.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How much of a manifest's start decides between JSON and YAML.
constexpr size_t kSniffLen = 4096;
constexpr std::string_view kSpace = " \t\n\v\f\r";

// The two metadata fields a manifest contributes.
struct PodMeta {
  std::string name;
  std::string ns;
};

// The whole content of a manifest file. Only regular files are read: a pipe or device under a
// manifest name would otherwise block the event loop or feed it without end.
Result<std::string> ReadManifest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("read {}: not a regular file (mode {})", path, FileModeText(st.st_mode)));
  }
  return ReadToEnd(fd, path);
}

// JSON when the first non-blank byte within the first kSniffLen bytes opens an object.
bool LooksLikeJSON(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  size_t first = data.find_first_not_of(kSpace);
  return first != std::string_view::npos && data[first] == '{';
}

// A text field of a JSON object; absent or null reads as empty.
Result<std::string> JSONTextField(const nlohmann::json& obj, const char* key,
                                  std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(
        Errorf("decoding pod manifest: {} is a JSON {}, not a string", where, it->type_name()));
  }
  return it->get<std::string>();
}

// The first JSON value of the text; whatever follows it is not read.
Result<PodMeta> DecodeJSON(const std::string& data) {
  nlohmann::json doc;
  try {
    std::istringstream in(data);
    in >> doc;  // parses one value, unlike json::parse which insists on the end of the input
  } catch (const std::exception& e) {
    return Fail(Errorf("decoding pod manifest as JSON: {}", e.what()));
  }
  if (!doc.is_object()) {
    return Fail(Errorf("decoding pod manifest: a JSON {}, not an object", doc.type_name()));
  }
  PodMeta meta;
  auto it = doc.find("metadata");
  if (it == doc.end() || it->is_null()) return meta;
  if (!it->is_object()) {
    return Fail(
        Errorf("decoding pod manifest: metadata is a JSON {}, not an object", it->type_name()));
  }
  meta.name = VZ_TRY(JSONTextField(*it, "name", "metadata.name"));
  meta.ns = VZ_TRY(JSONTextField(*it, "namespace", "metadata.namespace"));
  return meta;
}

std::string_view YAMLKind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Scalar:
      return "scalar";
    default:
      return "null";
  }
}

// A text field of a YAML mapping; absent or null reads as empty.
Result<std::string> YAMLTextField(const YAML::Node& map, const char* key, std::string_view where) {
  const YAML::Node value = map[key];
  if (!value.IsDefined() || value.IsNull()) return std::string();
  if (!value.IsScalar()) {
    return Fail(
        Errorf("decoding pod manifest: {} is a YAML {}, not a string", where, YAMLKind(value)));
  }
  return value.Scalar();
}

// The first YAML document of the text; later documents are not read.
Result<PodMeta> DecodeYAML(const std::string& data) {
  try {
    const YAML::Node doc = YAML::Load(data);
    if (!doc.IsMap()) {
      return Fail(Errorf("decoding pod manifest: the first YAML document is a {}, not a mapping",
                         YAMLKind(doc)));
    }
    PodMeta meta;
    const YAML::Node metadata = doc["metadata"];
    if (!metadata.IsDefined() || metadata.IsNull()) return meta;
    if (!metadata.IsMap()) {
      return Fail(Errorf("decoding pod manifest: metadata is a YAML {}, not a mapping",
                         YAMLKind(metadata)));
    }
    meta.name = VZ_TRY(YAMLTextField(metadata, "name", "metadata.name"));
    meta.ns = VZ_TRY(YAMLTextField(metadata, "namespace", "metadata.namespace"));
    return meta;
  } catch (const std::exception& e) {
    return Fail(Errorf("decoding pod manifest as YAML: {}", e.what()));
  }
}

// The name and namespace of the first object of a manifest in YAML or JSON.
Result<PodMeta> DecodePodMeta(const std::string& data) {
  if (data.find_first_not_of(kSpace) == std::string::npos) {
    return Fail(Error("decoding pod manifest: empty file"));
  }
  return LooksLikeJSON(data) ? DecodeJSON(data) : DecodeYAML(data);
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string FileModeText(mode_t mode) {
  // Go's letters in its order "dalTLDpSugct?"; a, l, T and ? have no stat counterpart.
  const mode_t type = mode & S_IFMT;
  std::string out;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  for (size_t i = 0; i < kRwx.size(); ++i) {
    out += (mode & (mode_t{1} << (kRwx.size() - 1 - i))) ? kRwx[i] : '-';
  }
  return out;
}

Result<std::shared_ptr<ManifestSource>> NewManifestSource(const std::string& dir,
                                                          const std::string& node_name,
                                                          metrics::Metrics* metrics) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Error("manifests path is not a directory"));
  std::shared_ptr<ManifestSource> source(
      new ManifestSource(persistence::CleanPath(dir), node_name));
  source->metrics_ = metrics;
  VZ_CHECK(source->initializeCache());
  return source;
}

Result<std::vector<ObjectMeta>> ManifestSource::ListActive(const CallContext&) {
  std::lock_guard lock(cache_mu_);
  std::vector<ObjectMeta> out;
  out.reserve(cache_.size());
  for (const auto& [path, ref] : cache_) out.push_back(ref);
  return out;
}

Result<std::vector<ObjectMeta>> ManifestSource::ListInvalid(const CallContext&) {
  return std::vector<ObjectMeta>();
}

Result<void> ManifestSource::Run(DeletionQueue& queue) {
  delete_ch_.store(&queue);
  return run();
}

Result<ObjectMeta> ManifestSource::extractFromFile(const std::string& path) const {
  const std::string data = VZ_TRY(ReadManifest(path));
  const PodMeta meta = VZ_TRY(DecodePodMeta(data));
  ObjectMeta ref;
  // The name kubelet gives a static pod on this node.
  ref.Name = fmt::format("{}-{}", meta.name, AsciiLower(node_name_));
  ref.Namespace = meta.ns.empty() ? "default" : meta.ns;
  return ref;
}

Result<std::map<std::string, ObjectMeta>> ManifestSource::extractFromDir() const {
  // Every entry whose name does not start with a dot, not descending into subfolders.
  std::vector<std::string> paths;
  {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
      return Fail(Error::Wrap("glob failed", Error::FromErrno(errno, "open " + dir_)));
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && e->d_name[0] != '\0') {
        paths.push_back(persistence::JoinPath(dir_, e->d_name));
      }
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::Wrap("glob failed", Error::FromErrno(err, "read " + dir_)));
  }
  std::sort(paths.begin(), paths.end());

  auto& logger = log::StandardLogger();
  std::map<std::string, ObjectMeta> found;
  for (const auto& path : paths) {
    const log::Entry entry = logger.WithField("path", path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      entry.WithError(Error::FromErrno(errno, "stat " + path))
          .Warn("can't get metadata, ignoring this path");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      entry.Warn("not recursing into dirs, ignoring this path");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      entry.WithField("mode", FileModeText(st.st_mode))
          .Warn("not a directory or file, ignoring this path");
      continue;
    }
    auto ref = extractFromFile(path);
    if (!ref) {
      // Removed since the listing: nothing to report.
      if (IsNotExist(ref.error())) continue;
      entry.WithError(ref.error())
          .Warn("can't process file, unexpected error while loading, ignoring this path");
      continue;
    }
    found.insert_or_assign(path, std::move(*ref));
  }
  return found;
}

Result<void> ManifestSource::initializeCache() {
  auto found = extractFromDir();
  if (!found) return Fail(Error::Wrap("unable to initialize cache", found.error()));
  std::lock_guard lock(cache_mu_);
  for (auto& [path, ref] : *found) cache_.insert_or_assign(path, std::move(ref));
  return {};
}

Result<void> ManifestSource::run() {
  auto created = persistence::Inotify::New();
  if (!created) return Fail(Error::Wrap("unable to create inotify", created.error()));
  const std::unique_ptr<persistence::Inotify> inotify = std::move(*created);
  // Closes the kernel watcher on every return below.
  struct CloseOnExit {
    persistence::Inotify& w;
    ~CloseOnExit() { w.Close(); }
  } close_on_exit{*inotify};

  if (auto added = inotify->Add(dir_, kWatchMask); !added) {
    return Fail(Error::Wrap("unable to create inotify for path", added.error()));
  }
  DeletionQueue& queue = *delete_ch_.load();
  // Closing the queue is how the daemon's shutdown and tests end the loop.
  std::stop_callback wake(queue.ClosedToken(), [&inotify] { inotify->Interrupt(); });

  auto& logger = log::StandardLogger();
  // What changed before the watch existed (since the scan the start-up's clean-up used, or
  // while an earlier run was down) shows only in the folder itself; later changes come as
  // events. The line below marks the loop as following the folder from here on.
  VZ_CHECK(resync());
  logger.NewEntry().Info("inotify successfully created");
  while (auto report = inotify->Next()) {
    if (const Error* err = std::get_if<Error>(&*report)) {
      return Fail(Error::Wrap("error while watching", *err));
    }
    const Event& event = std::get<Event>(*report);
    if (logger.IsLevelEnabled(log::Level::Trace)) {
      logger.WithField("event", event.String()).Trace("received event");
    }
    if (metrics_ != nullptr) metrics_->WatcherEvent(Type());
    VZ_CHECK(handleEvent(event));
  }
  // Next ends only when interrupted, which only the queue's closing does.
  return Fail(Error("deletion queue closed"));
}

Result<void> ManifestSource::handleEvent(const Event& event) {
  const uint32_t op = event.op;
  if ((op == Event::kRemove || op == Event::kRename) && event.path == dir_) {
    return Fail(Error("manifest folder got removed"));
  }
  // The form the scan records: folder path joined with the name, cleaned.
  const std::string path = persistence::CleanPath(event.path);
  const std::string name = persistence::BasePath(path);
  if (name.starts_with('.')) return {};
  if (!name.ends_with(".yaml") && !name.ends_with(".yml")) return {};

  const log::Entry entry =
      log::StandardLogger().WithField("path", path).WithField("op", persistence::OpText(op));
  switch (op) {
    case Event::kCreate:
    case Event::kWrite:
    case Event::kChmod: {
      auto ref = extractFromFile(path);
      if (!ref) {
        entry.WithError(ref.error()).Warn("unable to load file, ignoring this event");
        return {};
      }
      {
        std::lock_guard lock(cache_mu_);
        cache_.insert_or_assign(path, *ref);
      }
      entry.WithField("name", ref->Name)
          .WithField("namespace", ref->Namespace)
          .Debug("pod stored in cache");
      return {};
    }
    case Event::kRemove:
    case Event::kRename: {
      std::optional<ObjectMeta> removed;
      {
        std::lock_guard lock(cache_mu_);
        if (auto it = cache_.find(path); it != cache_.end()) {
          removed = std::move(it->second);
          cache_.erase(it);
        }
      }
      if (!removed) {
        entry.Warn("not existing in cache, ignoring this event");
        return {};
      }
      entry.WithField("name", removed->Name)
          .WithField("namespace", removed->Namespace)
          .Debug("pod removed from cache");
      if (auto by = declaredElsewhere(*removed, path)) {
        entry.WithField("name", removed->Name)
            .WithField("namespace", removed->Namespace)
            .WithField("by", *by)
            .Info("pod still declared by another manifest, not deleting");
        return {};
      }
      // Waits until the deletion service takes it; events meanwhile wait in the kernel queue.
      if (!delete_ch_.load()->Put(std::move(*removed))) {
        return Fail(Error("deletion queue closed"));
      }
      return {};
    }
    default:
      // A combination of kinds, or none.
      return {};
  }
}

Result<void> ManifestSource::resync() {
  auto found = extractFromDir();
  if (!found) return Fail(Error::Wrap("unable to scan the manifest folder", found.error()));
  std::vector<std::pair<std::string, ObjectMeta>> gone;
  {
    std::lock_guard lock(cache_mu_);
    for (auto it = cache_.begin(); it != cache_.end();) {
      struct stat st {};
      // A file that is there but does not decode at the moment keeps its entry.
      if (found->contains(it->first) || ::stat(it->first.c_str(), &st) == 0 || errno != ENOENT) {
        ++it;
        continue;
      }
      gone.emplace_back(it->first, std::move(it->second));
      it = cache_.erase(it);
    }
    for (auto& [path, ref] : *found) cache_.insert_or_assign(path, std::move(ref));
  }
  for (auto& [path, ref] : gone) {
    const log::Entry entry = log::StandardLogger()
                                 .WithField("path", path)
                                 .WithField("name", ref.Name)
                                 .WithField("namespace", ref.Namespace);
    if (auto by = declaredElsewhere(ref, path)) {
      entry.WithField("by", *by).Info("pod still declared by another manifest, not deleting");
      continue;
    }
    entry.Info("manifest removed while not watched");
    if (!delete_ch_.load()->Put(std::move(ref))) return Fail(Error("deletion queue closed"));
  }
  return {};
}

std::optional<std::string> ManifestSource::declaredElsewhere(const ObjectMeta& ref,
                                                             const std::string& removed) {
  auto same_pod = [&ref](const ObjectMeta& other) {
    return other.Name == ref.Name && other.Namespace == ref.Namespace;
  };
  std::vector<std::string> cached;
  {
    std::lock_guard lock(cache_mu_);
    for (const auto& [path, other] : cache_) {
      if (path != removed && same_pod(other)) cached.push_back(path);
    }
  }
  // Files are read without the lock: the event loop is the only writer of the cache.
  for (const auto& path : cached) {
    auto now = extractFromFile(path);
    if (!now && !IsNotExist(now.error())) return path;
    std::lock_guard lock(cache_mu_);
    if (!now) {
      cache_.erase(path);
      continue;
    }
    const bool declares = same_pod(*now);
    cache_.insert_or_assign(path, std::move(*now));
    if (declares) return path;
  }

  std::vector<std::string> uncached;
  if (DIR* d = ::opendir(dir_.c_str()); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.starts_with('.') || !(name.ends_with(".yaml") || name.ends_with(".yml"))) continue;
      // The removed name itself counts too when a new file took its place meanwhile.
      std::string path = persistence::JoinPath(dir_, e->d_name);
      std::lock_guard lock(cache_mu_);
      if (!cache_.contains(path)) uncached.push_back(std::move(path));
    }
    ::closedir(d);
  }
  std::sort(uncached.begin(), uncached.end());
  for (const auto& path : uncached) {
    auto now = extractFromFile(path);
    if (!now || !same_pod(*now)) continue;
    // Its create event stores it again when it comes.
    std::lock_guard lock(cache_mu_);
    cache_.insert_or_assign(path, std::move(*now));
    return path;
  }
  return std::nullopt;
}

Result<void> SetUpstreamKubeManifests(WatcherRegistry& watchers, const std::string& dir,
                                      const std::string& node_name, metrics::Metrics* metrics) {
  watchers.Add(VZ_TRY(NewManifestSource(dir, node_name, metrics)));
  return {};
}

}  // namespace vozava::outbound
