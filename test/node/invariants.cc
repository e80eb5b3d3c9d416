// The node's invariants, checked continuously by the soak: convergence, one live object per
// identity, deletions carried out (and only those), records following deaths, volume copies
// following their source, vozava's fds, threads and memory, and kubelet's lists answered while
// a fault holds the runtime or the store.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/go_duration.h"
#include "test/node/soak.h"

namespace vozava::testing {

namespace v1 = runtime::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// These labels tie an object to its identity in both lists. The checks match vozava's records with
// the runtime's objects by them and not by ID.
constexpr const char* kPodName = "io.kubernetes.pod.name";
constexpr const char* kPodNamespace = "io.kubernetes.pod.namespace";
constexpr const char* kPodUid = "io.kubernetes.pod.uid";
constexpr const char* kContainerName = "io.kubernetes.container.name";
// The name vozava gives the copy of the volume mounted at kVolumeContainerPath.
constexpr const char* kCopyName = "_etc_cfg";

// How late a record may still call a dead object alive, and how soon a copy follows.
constexpr double kRecordLag = 3;
// Applied twice in checkVolumeCopies: counted from the source's last update and from when the
// container's record was first seen live.
constexpr double kCopyLag = 1;
// How long after vozava's start copies may still be catching up.
constexpr double kCopyStartGrace = 3;
// When a queued deletion's wait cannot be read: the longest vozava waits.
constexpr double kDeletionRetryUnknown = 60;

// The identity is namespace and name, without the uid, so a pod deleted and declared again under
// its name keeps its identity and its history.
template <class T>
std::string PodOf(const T& item) {
  return PodIdentity(LabelOf(item.labels(), kPodNamespace), LabelOf(item.labels(), kPodName));
}
template <class T>
std::string ContainerOf(const T& item) {
  return ContainerIdentity(PodOf(item), LabelOf(item.labels(), kContainerName));
}

// The regular files of a copy (or of a source through its links), names starting with ".."
// left out.
std::map<std::string, std::string> FilesOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A directory that is missing or cannot be read gives an empty map, so a copy that is not there
  // compares as one without files.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_regular_file follows links, so a file reached through a link is read like a plain one.
    // Names with ".." are the volume's bookkeeping, not content.
    if (name.starts_with("..") || !fs::is_regular_file(it->path(), ec)) continue;
    out[name] = ReadFile(it->path());
  }
  return out;
}

// Gives 0 for a directory that cannot be opened, such as /proc/<pid>/fd of a process that has
// ended; sampleDaemon relies on this.
long CountEntries(const fs::path& dir) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

long RssKib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 6 characters of the key; atol passes over the blanks and stops at the unit, so
    // "VmRSS:   20480 kB" gives 20480. Without such a line the result is 0.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

// The machine's load over the last minute: the soak's bounds assume the cores are not far
// oversubscribed.
double LoadAverage() {
  // atof reads the first number and stops at the blank: "0.52 0.58 0.59 ..." gives 0.52.
  return std::atof(ReadFile("/proc/loadavg").c_str());
}

namespace {

std::string Describe(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [k, v] : files) out += fmt::format("{}={:?} ", k, v);
  return out.empty() ? "(nothing)" : out;
}

}  // namespace

void Soak::violation(const std::string& invariant, const std::string& identity,
                     const std::string& what) {
  // A pair of invariant and identity stays open until holds() removes it. A breach that lasts for
  // many rounds is thus reported once, and one that comes back after holding is reported again.
  if (!open_violations_.insert(invariant + " " + identity).second) return;
  const double now = events_.Now();
  std::string text =
      fmt::format("VIOLATION (seed {}, at {:.3f}s, load {:.1f}) of \"{}\" on {}: {}\n",
                  options_.seed, now, LoadAverage(), invariant, identity, what);
  text += fmt::format("  history of {}:\n{}", identity, events_.History(identity));
  // Two slashes mark a container: for "ns/web/app" the history of the pod "ns/web" is added, since
  // its events often explain the container's.
  const size_t slashes = std::count(identity.begin(), identity.end(), '/');
  if (slashes == 2) {
    const std::string pod = identity.substr(0, identity.rfind('/'));
    text += fmt::format("  history of {}:\n{}", pod, events_.History(pod));
  }
  if (identity != EventLog::kNode) {
    text += fmt::format("  history of the node:\n{}", events_.History(EventLog::kNode));
  }
  std::fprintf(stderr, "%s", text.c_str());
  std::fflush(stderr);
  violations_.push_back(std::move(text));
  violated_.insert(identity);
}

void Soak::holds(const std::string& invariant, const std::string& identity) {
  // Checks call this on every round that finds the invariant kept, so erasing a pair that is not
  // open has to be, and is, without effect.
  open_violations_.erase(invariant + " " + identity);
}

// vozava's records are listed before the runtime's objects: a record goes live only after its
// remote object did, so a record seen live with no live remote object seen after it is a record
// that outlived its object.
Soak::View Soak::look() {
  View view;
  if (daemon_ && records_) {
    v1::ListPodSandboxResponse pods;
    v1::ListContainersResponse containers;
    // The second call is skipped when the first fails, so the lists may be empty or partial while
    // the flag is false. Checks have to look at the flag before they read an absence as a fact.
    view.vozava_ok = records_->ListPodSandbox(KubeletContext(3s).get(), {}, &pods).ok() &&
                     records_->ListContainers(KubeletContext(3s).get(), {}, &containers).ok();
    view.record_sandboxes.assign(pods.items().begin(), pods.items().end());
    view.record_containers.assign(containers.containers().begin(), containers.containers().end());
  }
  v1::ListPodSandboxResponse pods;
  v1::ListContainersResponse containers;
  // The runtime is asked even when vozava is down, so the checks that need the runtime alone go
  // on. Every call has its own 3s deadline, so one look can take about 12s when all are slow.
  view.runtime_ok =
      runtime_->Direct().ListPodSandbox(KubeletContext(3s).get(), {}, &pods).ok() &&
      runtime_->Direct().ListContainers(KubeletContext(3s).get(), {}, &containers).ok();
  view.remote_sandboxes.assign(pods.items().begin(), pods.items().end());
  view.remote_containers.assign(containers.containers().begin(), containers.containers().end());
  return view;
}

bool Soak::converged(const View& view, std::vector<std::string>* not_converged) const {
  bool all = true;
  for (const auto& s : view.remote_sandboxes) {
    // Right after a kill the runtime may still list the victim as alive. Without this test that
    // stale state would pass for convergence before the death was even noticed.
    if (s.state() == v1::SANDBOX_READY && killed_.contains(s.id())) {
      all = false;
      if (not_converged != nullptr) not_converged->push_back(PodOf(s) + " (killed sandbox)");
    }
  }
  for (const auto& c : view.remote_containers) {
    if (c.state() == v1::CONTAINER_RUNNING && killed_.contains(c.id())) {
      all = false;
      if (not_converged != nullptr) not_converged->push_back(ContainerOf(c) + " (killed)");
    }
  }
  // The loop does not stop at the first pod that fails, so that the caller gets the names of all
  // of them.
  for (const auto& pod : pods_) {
    if (!pod.declared) continue;
    const std::string id = pod.spec.Identity();
    // One rule for both sides: some ready sandbox of the pod must hold every container of the
    // spec, running. Containers spread over two sandboxes do not add up to a running pod.
    auto runs = [&](const auto& sandboxes, const auto& containers, auto belongs) {
      for (const auto& s : sandboxes) {
        if (s.state() != v1::SANDBOX_READY || !belongs(s)) continue;
        const bool every = std::all_of(
            pod.spec.containers.begin(), pod.spec.containers.end(), [&](const std::string& name) {
              return std::any_of(containers.begin(), containers.end(), [&](const auto& c) {
                return c.pod_sandbox_id() == s.id() && c.metadata().name() == name &&
                       c.state() == v1::CONTAINER_RUNNING;
              });
            });
        if (every) return true;
      }
      return false;
    };
    // The runtime's sandboxes are matched by namespace and name.
    const bool remote =
        view.runtime_ok && runs(view.remote_sandboxes, view.remote_containers,
                                [&](const v1::PodSandbox& s) { return PodOf(s) == id; });
    // The records are matched by uid instead, so a ready record left from an earlier pod of the
    // same name does not count for the one declared now.
    const bool records =
        view.vozava_ok &&
        runs(view.record_sandboxes, view.record_containers,
             [&](const v1::PodSandbox& s) { return LabelOf(s.labels(), kPodUid) == pod.spec.uid; });
    if (!remote || !records) {
      all = false;
      if (not_converged != nullptr) not_converged->push_back(id);
    }
  }
  return all;
}

void Soak::checkUniqueLiveObjects(const View& view) {
  if (!view.runtime_ok) return;
  std::map<std::string, std::vector<std::string>> live;
  for (const auto& s : view.remote_sandboxes) {
    if (s.state() == v1::SANDBOX_READY) live[PodOf(s)].push_back(s.id().substr(0, 12));
  }
  for (const auto& c : view.remote_containers) {
    // A created container counts as live although it does not run yet, so one running and one
    // created under the same identity are two. checkRecordsFollowDeaths counts running ones alone.
    if (c.state() == v1::CONTAINER_RUNNING || c.state() == v1::CONTAINER_CREATED) {
      live[ContainerOf(c)].push_back(c.id().substr(0, 12));
    }
  }
  for (const auto& pod : pods_) {
    std::vector<std::string> ids = {pod.spec.Identity()};
    for (const auto& c : pod.spec.containers) {
      ids.push_back(ContainerIdentity(pod.spec.Identity(), c));
    }
    for (const auto& id : ids) {
      // An identity with nothing live gets an empty entry here, which passes: this check forbids
      // two objects and leaves it to converged() to ask for one.
      const auto& objects = live[id];
      if (objects.size() > 1) {
        violation(
            "2 one live remote object per identity", id,
            fmt::format("{} live remote objects: {}", objects.size(), fmt::join(objects, ", ")));
      } else {
        holds("2 one live remote object per identity", id);
      }
    }
  }
}

void Soak::checkRecordsFollowDeaths(const View& view) {
  // Both answers are needed: an unanswered list is empty, and would read as every object having
  // died at once. The since-maps then stay as they were.
  if (!view.runtime_ok || !view.vozava_ok) return;
  const double now = events_.Now();
  std::set<std::string> remote_live, record_live;
  for (const auto& s : view.remote_sandboxes) {
    if (s.state() == v1::SANDBOX_READY) remote_live.insert(PodOf(s));
  }
  for (const auto& c : view.remote_containers) {
    if (c.state() == v1::CONTAINER_RUNNING) remote_live.insert(ContainerOf(c));
  }
  for (const auto& s : view.record_sandboxes) {
    if (s.state() == v1::SANDBOX_READY) record_live.insert(PodOf(s));
  }
  for (const auto& c : view.record_containers) {
    if (c.state() == v1::CONTAINER_RUNNING) record_live.insert(ContainerOf(c));
  }
  // Deleted pods are followed too: their records must not outlive their objects either.
  for (const auto& pod : pods_) {
    std::vector<std::string> ids = {pod.spec.Identity()};
    for (const auto& c : pod.spec.containers) {
      ids.push_back(ContainerIdentity(pod.spec.Identity(), c));
    }
    for (const auto& id : ids) {
      if (remote_live.contains(id)) {
        if (remote_dead_since_.erase(id) > 0) events_.Add(id, "runtime: live again");
      } else if (remote_dead_since_.emplace(id, now).second) {
        events_.Add(id, "runtime: nothing live");
      }
      if (record_live.contains(id)) {
        // checkVolumeCopies reads this time later in the same round to learn how long a
        // container's record has been live.
        if (record_live_since_.emplace(id, now).second) events_.Add(id, "vozava: record live");
      } else if (record_live_since_.erase(id) > 0) {
        events_.Add(id, "vozava: record not live");
      }
      // A record cannot follow while the store's disk is full: the lag counts from when
      // the disk had room again.
      auto dead = remote_dead_since_.find(id);
      // The later of the two times counts: dead at 100s with room again at 110s, a record still
      // live at 112s is 2s late and passes, and at 113.5s it is a violation. For an identity that
      // is not dead the lag is 0.
      const double since =
          dead == remote_dead_since_.end() ? now : std::max(dead->second, store_room_since_);
      if (record_live.contains(id) && !store_full_ && dead != remote_dead_since_.end() &&
          now - since > kRecordLag) {
        violation(
            "4 records follow deaths", id,
            fmt::format("vozava reports it live {:.1f}s after the runtime's last live "
                        "object was seen gone{}",
                        now - dead->second,
                        since > dead->second
                            ? fmt::format(" ({:.1f}s after the store had room again)", now - since)
                            : ""));
      } else {
        holds("4 records follow deaths", id);
      }
    }
  }
}

void Soak::checkDeletedPodsGone(const View& view) {
  const double now = events_.Now();
  for (const auto& pod : pods_) {
    const std::string id = pod.spec.Identity();
    // Before the deadline the leftovers are not looked at. The deadline can move while the pod
    // waits, since scanDaemonLog puts it off when vozava queues a deletion again.
    if (pod.declared || now <= pod.removal_due) {
      holds("3 deleted pods are removed", id);
      continue;
    }
    std::vector<std::string> left;
    if (view.runtime_ok) {
      for (const auto& s : view.remote_sandboxes) {
        // The state does not matter here: an exited container or a stopped sandbox is still a
        // leftover, because a deletion has to remove the objects and not just end them.
        if (PodOf(s) == id) left.push_back("sandbox " + s.id().substr(0, 12));
      }
      for (const auto& c : view.remote_containers) {
        if (PodOf(c) == id) left.push_back("container " + c.id().substr(0, 12));
      }
    }
    if (daemon_) {
      for (const auto& c : pod.spec.containers) {
        // The folder is named pod, namespace, container: "web_prod_app" for container app of pod
        // web in namespace prod. checkVolumeCopies builds the same name, so the two have to change
        // together.
        const fs::path folder =
            daemon_->mounts_dir() / fmt::format("{}_{}_{}", pod.spec.name, pod.spec.ns, c);
        std::error_code ec;
        if (fs::exists(folder, ec)) left.push_back("copy folder " + folder.filename().string());
      }
    }
    if (!left.empty()) {
      violation("3 deleted pods are removed", id,
                fmt::format("{:.1f}s after the deletion still there: {}", now - pod.undeclared_at,
                            fmt::join(left, ", ")));
    } else {
      holds("3 deleted pods are removed", id);
    }
  }
}

// vozava's deletions as it logs them: a pod declared now must never be among them.
void Soak::scanDaemonLog() {
  if (!daemon_) return;
  std::ifstream in(daemon_->process().stderr_path(), std::ios::binary);
  // log_offset_ is how far earlier rounds have read, so a line is handled once and its events are
  // not added again.
  in.seekg(static_cast<std::streamoff>(log_offset_));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // vozava may be in the middle of writing a line, so reading ends at the last newline. Of 120 new
  // bytes with that newline at index 99, 100 are consumed and 20 are read again next round.
  const size_t complete = text.rfind('\n');
  if (complete == std::string::npos) return;
  text.resize(complete + 1);
  log_offset_ += text.size();
  for (const auto& line : ParseLogLines(text)) {
    const std::string msg = line.Get("msg");
    if (msg == "requeueing deletion") {
      // A deletion that failed is tried again after `wait`: the pod is due to be gone then.
      const std::string id = PodIdentity(line.Get("namespace"), line.Get("name"));
      events_.Add(id, fmt::format("vozava: deletion failed, again in {}", line.Get("wait")));
      const auto wait = gotext::ParseDuration(line.Get("wait"));
      // The wait is a Go duration: "1m30s" gives 90 seconds. A value that does not parse falls
      // back to the longest wait, so that the deadline is too late rather than too early.
      const double again =
          wait ? std::chrono::duration<double>(*wait).count() : kDeletionRetryUnknown;
      for (auto& pod : pods_) {
        if (!pod.declared && pod.spec.Identity() == id) {
          // The retry comes at now + wait and then has the usual removal limit. The maximum keeps
          // a short retry from pulling an already later deadline forward.
          pod.removal_due = std::max(pod.removal_due, events_.Now() + again + kRemovalLimit);
        }
      }
    } else if (msg == "effectively deleted pod" ||
               msg == "pod deleted successfully, which existed locally but didn't in upstream") {
      const std::string id = PodIdentity(line.Get("namespace"), line.Get("name"));
      events_.Add(id, fmt::format("vozava: deleted the pod (remote {})",
                                  line.Get("remoteid").substr(0, 12)));
      for (const auto& pod : pods_) {
        // Undeclared pods are expected in these messages; for them the deletion is just noted in
        // the history.
        if (pod.declared && pod.spec.Identity() == id) {
          violation("3 declared pods are never deleted", id,
                    fmt::format("vozava deleted it while it is declared: {}", line.raw));
        }
      }
    } else if (line.Get("level") == "error" || line.Get("level") == "fatal") {
      // Errors go to the node's history, which violation() prints with every other identity's, so
      // they appear beside whatever they may have caused. The cut to 300 characters keeps that
      // readable.
      events_.Add(EventLog::kNode,
                  fmt::format("vozava error: {} {}", msg, line.Get("error")).substr(0, 300));
    }
  }
}

void Soak::checkVolumeCopies(const View& view) {
  const double now = events_.Now();
  if (!daemon_ || !view.vozava_ok || now - daemon_started_at_ < kCopyStartGrace) return;
  for (const auto& pod : pods_) {
    // Within the lag the copy may hold the old or the new version, so the pod is passed over:
    // nothing is reported, and a violation already open stays open.
    if (!pod.declared || now - pod.volume_updated_at < kCopyLag) continue;
    for (const auto& c : pod.spec.containers) {
      const std::string cid = ContainerIdentity(pod.spec.Identity(), c);
      auto live = record_live_since_.find(cid);
      // A container without a live record is owed no copy, and one whose record just went live
      // gets the same lag to receive it.
      if (live == record_live_since_.end() || now - live->second < kCopyLag) {
        holds("5 volume copies follow their source", cid);
        continue;
      }
      const fs::path folder =
          daemon_->mounts_dir() / fmt::format("{}_{}_{}", pod.spec.name, pod.spec.ns, c);
      const auto copy = FilesOf(folder / kCopyName);
      const std::string source = ReadFile(folder / fmt::format("..{}.vozava.source", kCopyName));
      // The whole maps are compared, so a file left over from an older version fails just as a
      // missing or changed one does. The recorded source has to be the volume's path, character
      // for character.
      if (copy != pod.content || source != pod.spec.volume.string()) {
        violation(
            "5 volume copies follow their source", cid,
            fmt::format("{:.1f}s after the source's update (version {}) the copy holds {} "
                        "and names the source {:?}",
                        now - pod.volume_updated_at, pod.content_version, Describe(copy), source));
      } else {
        holds("5 volume copies follow their source", cid);
      }
    }
  }
}

void Soak::sampleDaemon(bool quiet) {
  if (!daemon_ || lifetimes_.empty()) return;
  const pid_t pid = daemon_->process().pid();
  Lifetime::Sample sample{
      .at = events_.Now(),
      .fds = CountEntries(fmt::format("/proc/{}/fd", pid)),
      .threads = CountEntries(fmt::format("/proc/{}/task", pid)),
      .rss_kib = RssKib(pid),
  };
  Lifetime& life = lifetimes_.back();
  // The peak takes in every sample, also those under load or in a fault; the leak check looks at
  // the quiet ones alone.
  life.max_rss_kib = std::max(life.max_rss_kib, sample.rss_kib);
  // No fds means that /proc had nothing to show for the process. Such a sample would make a later
  // one look like a leak, or hide one.
  if (quiet && sample.fds > 0) life.quiet.push_back(sample);
}

// At the end of one life of vozava: fds and threads back where they were when the node was
// last calm before, memory roughly flat.
void Soak::checkLifetime() {
  if (lifetimes_.empty()) return;
  const auto& quiet = lifetimes_.back().quiet;
  // Two quiet samples less than 20s apart say too little about growth, so a short life is not
  // judged.
  if (quiet.size() < 2 || quiet.back().at - quiet.front().at < 20) return;
  const auto& first = quiet.front();
  const auto& last = quiet.back();
  const std::string span = fmt::format("from {:.0f}s to {:.0f}s", first.at, last.at);
  // The margin leaves room for connections that come and go: starting from 40 fds, 56 pass and 57
  // do not.
  if (last.fds > first.fds + 16) {
    violation("7 no leaked fds", EventLog::kNode,
              fmt::format("fds {} -> {} {}", first.fds, last.fds, span));
  }
  if (last.threads > first.threads + 8) {
    violation("7 no leaked threads", EventLog::kNode,
              fmt::format("threads {} -> {} {}", first.threads, last.threads, span));
  }
  // Half as much again plus 32 MiB: from 40960 KiB the bound is 61440 + 32768 = 94208 KiB. The
  // fixed part keeps a small first value from making the bound too tight.
  if (static_cast<double>(last.rss_kib) > 1.5 * static_cast<double>(first.rss_kib) + 32768) {
    violation("7 RSS stays flat", EventLog::kNode,
              fmt::format("RSS {} -> {} KiB {}", first.rss_kib, last.rss_kib, span));
  }
}

Soak::View Soak::check() {
  // All checks of a round judge this one view, so they cannot disagree about what was listed.
  View view = look();
  checkUniqueLiveObjects(view);
  // Has to come before checkVolumeCopies, which uses the live times it updates.
  checkRecordsFollowDeaths(view);
  // The log first: a deletion vozava queued again is due later.
  scanDaemonLog();
  checkDeletedPodsGone(view);
  checkVolumeCopies(view);
  // Read afresh, since the lists and the checks above may have taken seconds.
  const double now = events_.Now();
  // Calm: converged, and a moment after the last fault and vozava's start.
  const bool calm =
      now - last_fault_at_ >= 1.5 && now - daemon_started_at_ >= 3 && converged(view, nullptr);
  if (now - last_load_at_ >= 10) {
    last_load_at_ = now;
    loads_.push_back(LoadAverage());
  }
  // Calm moments are sampled every 3s and others after 10s. With the last sample at 100s, a calm
  // round at 103s is sampled; if no calm comes, the sample at 110s counts for the peak alone.
  if (now - last_sample_at_ >= 3 && (calm || now - last_sample_at_ >= 10)) {
    last_sample_at_ = now;
    sampleDaemon(calm);
  }
  return view;
}

std::optional<double> Soak::waitForConvergence(double limit) {
  const double start = events_.Now();
  while (true) {
    const View view = check();
    const double took = events_.Now() - start;
    // Tested before the limit, so at least one round is made and a convergence seen in a round
    // that ran past the limit still counts.
    if (converged(view, nullptr)) {
      // None of the killed objects is listed alive any more, so they are forgotten and the next
      // fault starts with an empty set. After a timeout they are kept.
      killed_.clear();
      return took;
    }
    if (took > limit) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// While a fault holds the runtime or the store, vozava still answers kubelet's lists (from its
// records, kept in memory).
void Soak::checkListsFor(double seconds, const std::string& during) {
  const double end = events_.Now() + seconds;
  do {
    // A full round and not just the two lists, so the other invariants are watched during the
    // fault as well.
    const View view = check();
    if (daemon_ && !view.vozava_ok) {
      violation("8 lists are answered during faults", EventLog::kNode,
                fmt::format("vozava's ListPodSandbox or ListContainers failed while {}", during));
    } else {
      holds("8 lists are answered during faults", EventLog::kNode);
    }
    // The loop tests its end after the round, so even 0 seconds makes one check.
    std::this_thread::sleep_for(200ms);
  } while (events_.Now() < end);
}

void Soak::checkFor(double seconds) {
  const double end = events_.Now() + seconds;
  do {
    // The view is dropped: unlike checkListsFor, this does not demand that vozava answers, so it
    // also fits times when the daemon may be down.
    check();
    std::this_thread::sleep_for(200ms);
  } while (events_.Now() < end);
}

}  // namespace vozava::testing
