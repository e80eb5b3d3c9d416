// The soak's node and schedule: setting up the runtime, the fake API, the manifest folder and
// vozava; injecting the seeded faults; the final report.
#include "test/node/soak.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "test/node/fault_release.h"
#include "test/support/wait.h"

namespace vozava::testing {

namespace v1 = runtime::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The name has to agree in four places: the node object in the fake API, vozava's
// --kubelet-hostname, the node of API pods, and the suffix of static pods' names in their spec (m0
// is known to kubelet as m0-node-a).
constexpr const char* kNodeName = "node-a";
constexpr const char* kNamespace = "soak";
// A deleted pod stays deleted at least this long, so that its removal is watched through.
constexpr double kDeletedAtLeast = 11;
// systemd restarts vozava 2 s after it ended (Restart=always, RestartSec=2); the soak tries
// this many times in a row before the next event.
constexpr int kStartAttempts = 3;
// How soon the node converges after a fault that leaves most pods running.
constexpr double kConvergenceLimit = 10;
// How long a vozava start may take before the soak looks at its threads.
constexpr auto kSlowStart = std::chrono::seconds(20);
// The store's disk: room for every record of a run many times over.
constexpr const char* kStoreDiskOptions = "size=32m,mode=0700";

// For messages and events; an id shorter than 12 characters comes back whole. Matching and
// bookkeeping use the full id.
std::string Short(const std::string& id) {
  return id.substr(0, 12);
}

// The threads of this process's vozava child as gdb prints them; empty when there is no such
// child or no gdb.
std::string DaemonChildStacks() {
  // Compared with the parent pid below, so that a vozava started by another process on the same
  // machine is passed over.
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  // Processes come and go during the scan. The error_code overloads make a failing step end the
  // loop instead of throwing.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<comm>) <state> <ppid> ..."
    const std::string stat = ReadFile(it->path() / "stat");
    // The search runs from the end because comm may itself hold spaces or parentheses. For "123
    // (vozava) S 77 ..." the text from close + 2 is "S 77 ...", which gives state S and ppid 77.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(vozava)") == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid != self) continue;
    // Attaching halts the child until gdb is done with it, so a start that gets this far is held
    // up further by the look itself. The 60 s bound keeps a stuck gdb from blocking the soak.
    auto gdb =
        RunProgram("gdb", {.args = {"-batch", "-p", pid, "-ex", "thread apply all bt 24"}}, 60s);
    if (!gdb) return "gdb: " + gdb.error().text();
    std::string out;
    std::istringstream lines(gdb->out);
    for (std::string line; std::getline(lines, line);) {
      // Keeps thread headers and stack frames and drops what else gdb prints, such as its symbol
      // loading messages.
      if (line.starts_with("Thread ") || line.starts_with("#")) out += "    " + line + "\n";
    }
    return out;
  }
  return {};
}

// Nearest rank: p is scaled to the last index and rounded. Four values with p = 0.5 give 0.5 * 3 +
// 0.5 = 2, the third smallest; p = 1 gives the largest. The vector is taken by value, so sorting
// leaves the caller's order alone. No values give 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

}  // namespace

// The switch has no default, so a compiler that checks switches over enums can point out a kind
// added without a name. The summary pads these names to 18 columns.
const char* SoakEventName(SoakEvent kind) {
  switch (kind) {
    case SoakEvent::kContainerKill:
      return "container kill -9";
    case SoakEvent::kSandboxKill:
      return "sandbox kill -9";
    case SoakEvent::kRuntimeRestart:
      return "runtime restart";
    case SoakEvent::kRuntimeReboot:
      return "node reboot";
    case SoakEvent::kRuntimeFreeze:
      return "runtime frozen";
    case SoakEvent::kVozavaKill:
      return "vozava kill -9";
    case SoakEvent::kStoreDiskFull:
      return "store disk full";
    case SoakEvent::kKubeletRestart:
      return "kubelet restart";
    case SoakEvent::kManifestEdit:
      return "manifest edit";
    case SoakEvent::kPodDelete:
      return "pod deletion";
    case SoakEvent::kPodRecreate:
      return "pod re-creation";
    case SoakEvent::kConfigMapUpdate:
      return "ConfigMap update";
    case SoakEvent::kRetainedCycle:
      return "retained cycle";
  }
  return "?";
}

// The Soak is a temporary, so its destructor runs tearDown once more after Run did, which finds
// nothing left to end.
SoakReport RunSoak(const SoakOptions& options) {
  return Soak(options).Run();
}

// The seed is read from options_ because the parameter has been moved from, so options_ must be
// declared before rng_. The schedule's choices are drawn from this one generator in sequence: an
// added or dropped draw changes everything that follows for the same seed.
Soak::Soak(SoakOptions options) : options_(std::move(options)), rng_(options_.seed) {}

Soak::~Soak() {
  tearDown();
}

// Builds the node from the bottom up: store disk, runtime, API, declarations, vozava, and the
// kubelet model last, since it needs vozava's endpoint. False leaves what was built so far for
// tearDown, with the reason in setup_error or, when the runtime can't be used here, in skipped.
bool Soak::setUp(SoakReport& report) {
  dir_.emplace("vozava-soak");
  state_dir_ = dir_->path() / "state";
  manifests_ = dir_->path() / "manifests";
  fs::create_directories(state_dir_ / "kubelet");
  fs::create_directories(manifests_);
  fs::create_directories(dir_->path() / "runtime");
  // Comes before vozava's start, so that its store is written on the small disk and not in the
  // directory below the mount point. A failed mount doesn't stop the soak; the disk-full events
  // are then skipped.
  mountStoreDisk();

  std::string skip;
  auto runtime = EffectiveRuntime::Start(options_.runtime, dir_->path() / "runtime", &skip);
  if (!runtime) {
    report.setup_error = runtime.error().text();
    return false;
  }
  // Success without a runtime means that the run is skipped rather than failed; Start left the
  // reason in skip.
  if (!*runtime) {
    report.skipped = skip;
    return false;
  }
  runtime_ = std::move(*runtime);

  api_ = std::make_unique<FakeKubeAPI>();
  if (auto started = api_->Start(); !started) {
    report.setup_error = started.error().text();
    return false;
  }
  api_->AddNode(kNodeName);
  kubeconfig_ = WriteKubeconfig(dir_->path(), api_->URL());

  for (int i = 0; i < options_.pods; ++i) {
    Pod pod;
    pod.index = i;
    // Even indexes become static pods and odd ones API pods, so five pods are m0, a1, m2, a3 and
    // m4.
    pod.from_manifest = i % 2 == 0;
    pod.declared_name = fmt::format("{}{}", pod.from_manifest ? "m" : "a", i);
    pods_.push_back(std::move(pod));
  }
  // Pods are declared before vozava starts: its start-up keeps exactly those.
  for (auto& pod : pods_) declare(pod);
  startDaemon();
  if (!daemon_) {
    report.setup_error = "vozava did not start";
    return false;
  }
  model_ =
      std::make_unique<KubeletModel>(KubeletModelOptions{.endpoint = daemon_->endpoint()}, events_);
  for (const auto& pod : pods_) model_->Declare(pod.spec);
  model_->Start();
  return true;
}

// Takes the node down from the top. The model stops first, so that its calls don't run into a
// vozava that is ending; endLifetime needs the process alive; the log is saved before the Daemon
// object goes; the disk is unmounted before the directory above it is deleted. Members are tested
// or reset on the way, so a second call does no harm, and neither does one after a setUp that
// stopped halfway.
void Soak::tearDown() {
  if (model_) model_->Stop();
  model_.reset();
  if (daemon_) {
    endLifetime();
    daemon_->Stop();
    saveDaemonLog();
    daemon_.reset();
  }
  unmountStoreDisk();
  records_.reset();
  if (api_) api_->Stop();
  api_.reset();
  runtime_.reset();
  dir_.reset();
}

// vozava as systemd runs it: a start that fails is a violation, and it is started again.
void Soak::startDaemon() {
  // The pause comes before a retry and not before the first try, so three tries sleep 4 s in all.
  // When none succeeds daemon_ stays null: setUp gives up then, while Run calls this again before
  // its next event.
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(2s);
    if (tryStartDaemon()) return;
  }
}

bool Soak::tryStartDaemon() {
  auto args = runtime_->DaemonArgs();
  args.insert(args.end(), {"--kubelet-manifest", manifests_.string(), "--kubeconfig",
                           kubeconfig_.string(), "--kubelet-hostname", kNodeName});
  // A start that takes long has its threads shown, while it still runs.
  std::string stacks;
  // The predicate stays false, so the wait ends either by the stop request or after kSlowStart.
  // Only the second case takes the stacks.
  std::jthread slow_start([&stacks](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kSlowStart, [] { return false; });
    if (!stop.stop_requested()) stacks = DaemonChildStacks();
  });
  const double begin = events_.Now();
  auto daemon = Daemon::Start({.remote_runtime = runtime_->Endpoint(),
                               .extra_args = args,
                               .log_level = options_.log_level,
                               .state_dir = state_dir_,
                               .follow_interval = "1s",
                               .follow_events = true});
  // The join has to come before stacks is read, as the thread writes it without a lock. If gdb is
  // at work the join waits for it, and since took is measured afterwards, that time counts in it.
  slow_start.request_stop();
  slow_start.join();
  ++daemon_starts_;
  const double took = events_.Now() - begin;
  // The look at the runtime and the load average go into the message to help tell a slow or silent
  // runtime from a fault of vozava's own.
  if (!daemon) {
    const View view = look();
    violation(
        "vozava starts", EventLog::kNode,
        fmt::format("not serving after {:.1f}s; the runtime {} ({} sandboxes, {} containers); "
                    "load {}\n  its threads {:.0f}s after the start:\n{}  {}",
                    took, view.runtime_ok ? "answers" : "does not answer",
                    view.remote_sandboxes.size(), view.remote_containers.size(),
                    ReadFile("/proc/loadavg").substr(0, 14),
                    std::chrono::duration<double>(kSlowStart).count(),
                    stacks.empty() ? "    (none taken)\n" : stacks, daemon.error().text()));
    return false;
  }
  holds("vozava starts", EventLog::kNode);
  daemon_ = std::move(*daemon);
  daemon_started_at_ = events_.Now();
  start_seconds_.push_back(took);
  log_offset_ = 0;
  // The soak's own connection to vozava, apart from the kubelet model's, so calls made here don't
  // show in the model's counts of served and failed calls.
  records_ = v1::RuntimeService::NewStub(QuickReconnectChannel(daemon_->endpoint()));
  // A successful start opens a new lifetime. A failed one has counted in daemon_starts_ but gets
  // no entry here, so the two numbers can differ.
  lifetimes_.emplace_back();
  lifetimes_.back().started_at = daemon_started_at_;
  events_.Add(EventLog::kNode, fmt::format("vozava started (pid {}, serving after {:.1f}s)",
                                           daemon_->process().pid(), took));
  return true;
}

// Before the process ends: its CPU time and the check of its fds, threads and memory.
void Soak::endLifetime() {
  // daemon_ must be set and its process not yet ended, since the numbers come from /proc. Both
  // callers, tearDown and killDaemon, therefore call this before they end it.
  const pid_t pid = daemon_->process().pid();
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // utime and stime are the 14th and 15th fields; the 2nd (comm) ends with ')'.
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    // The vector begins with the 3rd field, the state, so the 14th and 15th are f[11] and f[12],
    // and the size test makes sure that both exist. They count clock ticks: at 100 ticks a second,
    // 150 + 50 make 2.0 s. The sum runs on over all lifetimes. An unreadable stat file adds
    // nothing.
    if (f.size() > 12) {
      cpu_seconds_ += static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
                      static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  sampleDaemon(false);
  checkLifetime();
  scanDaemonLog();
}

void Soak::saveDaemonLog() {
  // An empty keep_logs turns the saving off. Otherwise the number of the start names the file, so
  // a later vozava doesn't overwrite an earlier one's log; failed starts leave gaps in the
  // numbers.
  if (options_.keep_logs.empty() || !daemon_) return;
  fs::create_directories(options_.keep_logs);
  std::ofstream(options_.keep_logs / fmt::format("vozava-{}.log", daemon_starts_))
      << daemon_->Log();
}

// Does nothing when no vozava runs, which can happen after startDaemon used up its tries. The
// lifetime is closed before the kill, while /proc still has the process, and the log is saved
// after it, so that the last lines are included.
void Soak::killDaemon() {
  if (!daemon_) return;
  endLifetime();
  daemon_->process().Kill();
  saveDaemonLog();
  events_.Add(EventLog::kNode, "vozava killed with SIGKILL");
  daemon_.reset();
  // An API server ends the watches of a client that is gone. The fake one notices only when
  // it has an event to send, and each watch holds one of its few serving threads: without
  // this, watches of killed vozavas took all of them, and a new vozava's first request to the
  // API (its start-up's version check) waited for ever.
  api_->EndWatches();
}

// The first start and a node reboot start every pod at once. containerd alone needs about
// 0.6 s a pod for that on two busy cores (scripts/soak --baseline measures it: 50 pods 28-31 s
// after a reboot); through vozava each pod's dead sandbox and containers are also removed.
double Soak::everyPodLimit() const {
  // Twenty seconds plus one for each pod: 50 pods get 70 s. Other events have to converge within
  // kConvergenceLimit.
  return 20 + 1.0 * options_.pods;
}

void Soak::mountStoreDisk() {
  const fs::path store = state_dir_ / "store";
  fs::create_directories(store);
  if (::mount("vozava-soak-store", store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              kStoreDiskOptions) != 0) {
    // Mounting needs privileges the soak may not have. The text is kept as the reason shown when a
    // disk-full event is skipped, and store_disk_ stays empty, which is how inject and
    // unmountStoreDisk know that there is no mount.
    store_disk_missing_ = fmt::format("no tmpfs for the store: {}", std::strerror(errno));
    return;
  }
  store_disk_ = store;
  FaultRelease::SetMount(store);
}

void Soak::unmountStoreDisk() {
  if (store_disk_.empty()) return;
  FaultRelease::SetMount({});
  // A lazy unmount takes the disk out of the tree at once even if something still holds a file on
  // it, where a plain one would fail as busy. The path is cleared even after a failure, so that a
  // second tearDown doesn't try again.
  if (::umount2(store_disk_.c_str(), MNT_DETACH) != 0) {
    violation("the soak cleans up", EventLog::kNode,
              fmt::format("umount {}: {}", store_disk_.string(), std::strerror(errno)));
  }
  store_disk_.clear();
}

// A file in the store's root (vozava reads only its collection directories) takes every byte
// left, for `seconds`: vozava's record writes fail with ENOSPC meanwhile.
void Soak::fillStoreDisk(double seconds) {
  const fs::path filler = store_disk_ / "soak-filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ++skipped_[SoakEvent::kStoreDiskFull];
    events_.Add(EventLog::kNode, fmt::format("store disk full skipped: open {}: {}",
                                             filler.string(), std::strerror(errno)));
    return;
  }
  const std::vector<char> block(1 << 20, 'f');
  size_t filled = 0;
  // Large blocks fill most of the disk quickly, and the smaller sizes then use up what a larger
  // write could not. A short write counts with the bytes it wrote; the first write that fails ends
  // the loop for its size.
  for (const size_t size : {block.size(), size_t{4096}, size_t{1}}) {
    for (ssize_t n; (n = ::write(fd, block.data(), size)) > 0;) filled += static_cast<size_t>(n);
  }
  store_full_ = true;
  events_.Add(EventLog::kNode, fmt::format("fault: store disk full ({:.1f} MiB filled) for {:.1f}s",
                                           static_cast<double>(filled) / (1 << 20), seconds));
  // A container dies meanwhile: its death and kubelet's new container are records to write.
  killRemote(false);
  checkListsFor(seconds, "the store's disk is full");
  ::close(fd);
  // An unlinked file keeps its blocks while a descriptor is open, so the room comes back only
  // after both the close and this removal. store_full_ is dropped after them, when records can be
  // written again.
  fs::remove(filler);
  store_full_ = false;
  store_room_since_ = events_.Now();
  events_.Add(EventLog::kNode, "store disk has room again");
}

// Writes the whole text to a dot file in the same folder and renames it over the target, so a
// reader finds either the old manifest or the new one, not half of one. The edit label carries
// manifest_edits, which makes the content differ after an edit. The two container names must match
// those in declare.
void Soak::writeManifest(Pod& pod, const std::string& file) {
  const std::string text = fmt::format(
      "apiVersion: v1\nkind: Pod\nmetadata:\n  name: {}\n  namespace: {}\n  labels:\n    "
      "edit: \"{}\"\nspec:\n  containers:\n  - name: app\n    image: {}\n  - name: side\n    "
      "image: {}\n",
      pod.declared_name, kNamespace, pod.manifest_edits, runtime_->AppImage(),
      runtime_->AppImage());
  const fs::path temp = manifests_ / ("." + file + ".tmp");
  // The temporary stream is flushed and closed at the end of this statement, before the rename
  // makes the file visible under its real name.
  std::ofstream(temp) << text;
  fs::rename(temp, manifests_ / file);
}

// Replaces the pod's keys with a new version and random data. The key "extra" comes with versions
// divisible by 3 and goes with the next: version 3 adds its link in the volume and version 4
// removes it. The pod must have a volume, so callers other than declare pass declared pods.
void Soak::updateVolume(Pod& pod) {
  ++pod.content_version;
  pod.content = {{"version", std::to_string(pod.content_version)},
                 {"data", fmt::format("{:016x}", rng_())}};
  if (pod.content_version % 3 == 0) pod.content["extra"] = "only now and then";
  pod.volume->Write(pod.content);
  pod.volume_updated_at = events_.Now();
}

// Makes a new incarnation of the pod: the name stays and the generation gives a new uid, so m0 at
// generation 2 has uid-m0-2. The volume is written before the manifest or API object appears, so
// whoever learns of the pod finds its files there. Telling the kubelet model is left to the
// caller.
void Soak::declare(Pod& pod) {
  ++pod.generation;
  pod.spec = PodSpec{
      .name = pod.from_manifest ? fmt::format("{}-{}", pod.declared_name, kNodeName)
                                : pod.declared_name,
      .ns = kNamespace,
      .uid = fmt::format("uid-{}-{}", pod.declared_name, pod.generation),
      .containers = {"app", "side"},
      .volume = {},
      .image = runtime_->AppImage(),
      .log_directory = runtime_->LogDirectory() / pod.declared_name,
  };
  // Follows kubelet's own layout below its root. The uid in the path keeps the volume of a
  // re-created pod apart from the old one's, and lets undeclare delete everything of one
  // incarnation by its uid directory.
  pod.spec.volume =
      state_dir_ / "kubelet/pods" / pod.spec.uid / "volumes/kubernetes.io~configmap/cfg";
  pod.volume = std::make_unique<KubeletVolume>(pod.spec.volume);
  updateVolume(pod);
  if (pod.from_manifest) {
    pod.manifest_file = pod.declared_name + ".yaml";
    writeManifest(pod, pod.manifest_file);
  } else {
    api_->Put("pods", FakeKubeAPI::Pod(pod.declared_name, kNamespace, kNodeName));
  }
  pod.declared = true;
  pod.declared_at = events_.Now();
  events_.Add(
      pod.spec.Identity(),
      fmt::format("declared ({}, uid {})", pod.from_manifest ? "manifest" : "API", pod.spec.uid));
}

// Ends the pod in the model first, while it is still declared, and then takes the declaration
// away. A termination that fails is recorded as a violation, but the deletion goes on, so the
// pod's state here stays consistent.
void Soak::undeclare(Pod& pod) {
  const std::string id = pod.spec.Identity();
  if (!model_->Terminate(id, 30s)) {
    violation("kubelet's termination completes", id, "the pod's stop and remove calls failed");
  }
  scanDaemonLog();
  // Half of the API deletions are never seen by a watch: only the next list shows them.
  const bool unseen = !pod.from_manifest && rng_() % 2 == 0;
  if (pod.from_manifest) {
    fs::remove(manifests_ / pod.manifest_file);
  } else if (unseen) {
    api_->DeleteUnseen("pods", kNamespace, pod.declared_name);
  } else {
    api_->Delete("pods", kNamespace, pod.declared_name);
  }
  pod.declared = false;
  pod.undeclared_at = events_.Now();
  // From here the removal has kRemovalLimit seconds. nextEvent and the re-creation wait for this
  // time to pass, and the end of Run does as well.
  pod.removal_due = pod.undeclared_at + kRemovalLimit;
  pod.events_undeclared = 0;
  events_.Add(id, fmt::format("deleted ({})", pod.from_manifest ? "manifest removed"
                                              : unseen          ? "API object deleted unseen"
                                                                : "API object deleted"));
  // kubelet tears the volume down once the pod is gone.
  std::error_code ec;
  fs::remove_all(state_dir_ / "kubelet/pods" / pod.spec.uid, ec);
  // An undeclared pod has no volume, so updateVolume must not be called on it until declare has
  // made a new one.
  pod.volume.reset();
}

// Starts at a random pod and goes round once until one fits, so a single draw is used whatever the
// outcome. pods_ must not be empty, because its size is the divisor. Null means that no pod fits.
Soak::Pod* Soak::pickPod(bool declared, bool manifest_only) {
  const size_t start = rng_() % pods_.size();
  for (size_t i = 0; i < pods_.size(); ++i) {
    Pod& pod = pods_[(start + i) % pods_.size()];
    if (pod.declared == declared && (!manifest_only || pod.from_manifest)) return &pod;
  }
  return nullptr;
}

SoakEvent Soak::nextEvent() {
  for (auto& pod : pods_) {
    // A deleted pod comes back once two later events have passed over the node without it and its
    // removal is due. This goes before the first round and the random choice, so that pods don't
    // stay deleted for the rest of the run.
    if (!pod.declared && pod.events_undeclared >= 2 && events_.Now() > pod.removal_due) {
      return SoakEvent::kPodRecreate;
    }
  }
  // Until this list is empty, kinds come from it, so a long enough run has had each of them once
  // before chance decides.
  if (!first_round_.empty()) {
    const SoakEvent kind = first_round_.back();
    first_round_.pop_back();
    return kind;
  }
  // Weights of the kinds in SoakEvent order.
  static constexpr int kWeights[kSoakEventKinds] = {5, 1, 1, 1, 1, 2, 1, 1, 1, 1, 0, 3, 2};
  // The weights add up to 20, so the first kind is drawn 5 times in 20. Re-creation has weight 0
  // because it needs a deleted pod: it comes from the check above or from inject turning a
  // deletion into one.
  std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
  return static_cast<SoakEvent>(pick(rng_));
}

void Soak::inject(SoakEvent kind) {
  const std::string name = SoakEventName(kind);
  auto skip = [&](const std::string& identity, const std::string& why) {
    ++skipped_[kind];
    events_.Add(identity, fmt::format("{} skipped: {}", name, why));
  };
  const int undeclared = static_cast<int>(
      std::count_if(pods_.begin(), pods_.end(), [](const Pod& p) { return !p.declared; }));
  // Keeps at most a quarter of the pods deleted, but allows one in a small set: with 10 pods the
  // limit is 2, and a third deletion becomes a re-creation. The opposite swap below makes sure
  // that a re-creation has a deleted pod to work on.
  if (kind == SoakEvent::kPodDelete && undeclared >= std::max(1, options_.pods / 4)) {
    kind = SoakEvent::kPodRecreate;
  }
  if (kind == SoakEvent::kPodRecreate && undeclared == 0) kind = SoakEvent::kPodDelete;
  // Counts before the event is carried out, so a pod deleted by this very event starts at 0, as
  // undeclare resets it.
  for (auto& pod : pods_) {
    if (!pod.declared) ++pod.events_undeclared;
  }
  // Counted after the swaps, so the summary shows the kind that was carried out. A skipped event
  // counts here too and once more under skipped.
  ++injected_[kind];

  switch (kind) {
    case SoakEvent::kContainerKill:
    case SoakEvent::kSandboxKill:
      if (!killRemote(kind == SoakEvent::kSandboxKill)) ++skipped_[kind];
      break;
    case SoakEvent::kRuntimeRestart:
    case SoakEvent::kRuntimeReboot: {
      events_.Add(EventLog::kNode, fmt::format("fault: {} of {}", name, runtime_->Name()));
      auto done = kind == SoakEvent::kRuntimeRestart ? runtime_->Restart() : runtime_->Reboot();
      if (!done) violation("the runtime restarts", EventLog::kNode, done.error().text());
      events_.Add(EventLog::kNode, fmt::format("{} answers again", runtime_->Name()));
      break;
    }
    case SoakEvent::kRuntimeFreeze: {
      // A container dies just before: its death, and kubelet's answer to it, wait for the thaw.
      killRemote(false);
      // Between 2 s and just under 6 s: a draw of 1500 gives 3.5 s.
      const double seconds = 2 + static_cast<double>(rng_() % 4000) / 1000.0;
      if (auto frozen =
              runtime_->Freeze(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
          !frozen) {
        return skip(EventLog::kNode, frozen.error().text());
      }
      const double begin = events_.Now();
      events_.Add(EventLog::kNode,
                  fmt::format("fault: {} frozen for {:.1f}s", runtime_->Name(), seconds));
      checkListsFor(seconds, fmt::format("{} is frozen", runtime_->Name()));
      runtime_->Thaw();
      events_.Add(EventLog::kNode,
                  fmt::format("{} goes on after {:.1f}s", runtime_->Name(), events_.Now() - begin));
      break;
    }
    case SoakEvent::kVozavaKill:
      killDaemon();
      startDaemon();
      break;
    case SoakEvent::kStoreDiskFull:
      if (store_disk_.empty()) return skip(EventLog::kNode, store_disk_missing_);
      fillStoreDisk(2 + static_cast<double>(rng_() % 4000) / 1000.0);
      break;
    case SoakEvent::kKubeletRestart:
      model_->Restart();
      break;
    case SoakEvent::kManifestEdit: {
      Pod* pod = pickPod(true, true);
      // Drawn before the null test, so finding no static pod uses as many draws as finding one.
      const bool move = rng_() % 2 == 0;
      if (pod == nullptr) return skip(EventLog::kNode, "no declared static pod");
      scanDaemonLog();
      ++pod->manifest_edits;
      if (move) {
        // A copy under another name first: the pod stays declared throughout.
        const std::string file = fmt::format("{}-{}.yaml", pod->declared_name, pod->manifest_edits);
        // The raised edit count makes the new name differ from the current one, for example
        // m0-1.yaml after m0.yaml, so the removal that follows can't hit the file just written.
        writeManifest(*pod, file);
        fs::remove(manifests_ / pod->manifest_file);
        pod->manifest_file = file;
      } else {
        writeManifest(*pod, pod->manifest_file);
      }
      events_.Add(
          pod->spec.Identity(),
          fmt::format("fault: manifest {} ({})", move ? "moved" : "rewritten", pod->manifest_file));
      break;
    }
    case SoakEvent::kPodDelete: {
      Pod* pod = pickPod(true);
      if (pod == nullptr) return skip(EventLog::kNode, "no declared pod");
      undeclare(*pod);
      break;
    }
    case SoakEvent::kPodRecreate: {
      Pod* pod = nullptr;
      // Takes the pod whose removal fell due first; the swap above guarantees that there is one.
      // The wait after it is the longer of two: a pod deleted 4 s ago still lacks 7 s of
      // kDeletedAtLeast, and with its removal due in 3 s the other wait is 4 s, so 7 s are spent
      // checking.
      for (auto& p : pods_) {
        if (!p.declared && (pod == nullptr || p.removal_due < pod->removal_due)) pod = &p;
      }
      // The deletion is watched through before the pod comes back.
      checkFor(std::max({0.0, kDeletedAtLeast - (events_.Now() - pod->undeclared_at),
                         pod->removal_due + 1 - events_.Now()}));
      scanDaemonLog();
      declare(*pod);
      // The model hears of the pod last, because its worker starts at once and uses the spec and
      // the volume that declare has just made.
      model_->Declare(pod->spec);
      break;
    }
    case SoakEvent::kConfigMapUpdate: {
      Pod* pod = pickPod(true);
      if (pod == nullptr) return skip(EventLog::kNode, "no declared pod");
      updateVolume(*pod);
      events_.Add(pod->spec.Identity(),
                  fmt::format("ConfigMap update to version {}", pod->content_version));
      break;
    }
    case SoakEvent::kRetainedCycle: {
      Pod* pod = pickPod(true);
      if (pod == nullptr) return skip(EventLog::kNode, "no declared pod");
      retainedCycle(*pod);
      break;
    }
  }
  // These two kinds are meant to leave the running processes alone, so they don't move the time of
  // the last fault. A case that returned through skip doesn't get here either.
  if (kind != SoakEvent::kRetainedCycle && kind != SoakEvent::kConfigMapUpdate) {
    last_fault_at_ = events_.Now();
  }
}

// A live container (or sandbox) of a declared pod dies as from kill -9. False when nothing
// was killed (the reason is in the events).
bool Soak::killRemote(bool sandbox) {
  const std::string name =
      SoakEventName(sandbox ? SoakEvent::kSandboxKill : SoakEvent::kContainerKill);
  // The pod and the container name are both drawn before any test, and also when a sandbox is to
  // be killed, so a call takes two draws whatever it finds.
  Pod* pod = pickPod(true);
  const std::string container = rng_() % 2 == 0 ? "app" : "side";
  if (pod == nullptr) {
    events_.Add(EventLog::kNode, name + " skipped: no declared pod");
    return false;
  }
  const std::string id = pod->spec.Identity();
  const View view = look();
  std::string remote;
  if (!sandbox) {
    for (const auto& c : view.remote_containers) {
      // Only a running container of that pod and name will do, since a dead one of an earlier
      // attempt can still be listed. If several match, the last one listed is taken.
      if (c.state() == v1::CONTAINER_RUNNING &&
          LabelOf(c.labels(), "io.kubernetes.pod.name") == pod->spec.name &&
          c.metadata().name() == container) {
        remote = c.id();
      }
    }
  } else {
    for (const auto& s : view.remote_sandboxes) {
      if (s.state() == v1::SANDBOX_READY && s.metadata().name() == pod->spec.name) {
        remote = s.id();
      }
    }
  }
  const std::string target = sandbox ? id : ContainerIdentity(id, container);
  if (remote.empty()) {
    events_.Add(target, name + " skipped: nothing live to kill");
    return false;
  }
  auto killed = sandbox ? runtime_->KillSandbox(remote) : runtime_->KillContainer(remote);
  if (!killed) {
    events_.Add(target, fmt::format("{} skipped: {}", name, killed.error().text()));
    return false;
  }
  events_.Add(target, fmt::format("fault: {} {}", name, Short(remote)));
  killed_.insert(remote);
  return true;
}

// kubelet's stop, remove, run, create and start of a running pod with the same spec: the
// runtime's containers and their processes run on throughout.
void Soak::retainedCycle(Pod& pod) {
  const std::string id = pod.spec.Identity();
  // Maps each running container's name to its id in the runtime and its process, so the states
  // before and after the cycle can be compared by name.
  auto processes = [&]() {
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> out;
    const View view = look();
    for (const auto& c : view.remote_containers) {
      if (c.state() == v1::CONTAINER_RUNNING &&
          LabelOf(c.labels(), "io.kubernetes.pod.name") == pod.spec.name) {
        out[c.metadata().name()] = {c.id(), runtime_->ProcessOf(c.id())};
      }
    }
    return out;
  };
  const auto before = processes();
  // With a container down, its start during the cycle would be a real one with a new process, and
  // the comparison would blame the cycle for it.
  if (before.size() != pod.spec.containers.size()) {
    ++skipped_[SoakEvent::kRetainedCycle];
    events_.Add(id, "retained cycle skipped: not every container runs");
    return;
  }
  if (auto not_done = model_->CycleRunningPod(id)) {
    ++skipped_[SoakEvent::kRetainedCycle];
    events_.Add(id, "retained cycle skipped: " + *not_done);
    return;
  }
  const auto after = processes();
  for (const auto& [name, was] : before) {
    const std::string cid = ContainerIdentity(id, name);
    auto now = after.find(name);
    const std::string was_text =
        fmt::format("{} process {}", Short(was.first), was.second.value_or("?"));
    const std::string now_text = now == after.end()
                                     ? "none running"
                                     : fmt::format("{} process {}", Short(now->second.first),
                                                   now->second.second.value_or("?"));
    events_.Add(cid, fmt::format("retained cycle: before {}, after {}", was_text, now_text));
    // The last test is needed because two unknown processes compare equal: without it, a container
    // whose process could not be found before or after would pass as kept.
    if (now == after.end() || now->second != was || !was.second) {
      violation("6 retained cycle keeps the process", cid,
                fmt::format("before the cycle {}, after it {}", was_text, now_text));
    }
  }
}

// Sets the node up, waits for the first start of all pods, then injects one event after another,
// waiting for convergence and checking between them, until the time is up. Violations don't stop
// the run; they are collected for the report.
SoakReport Soak::Run() {
  SoakReport report;
  std::printf("soak: seed %llu, runtime %s, %d pods, %llds (repeat with VOZAVA_SOAK_SEED=%llu)\n",
              static_cast<unsigned long long>(options_.seed), options_.runtime.c_str(),
              options_.pods, static_cast<long long>(options_.duration.count()),
              static_cast<unsigned long long>(options_.seed));
  std::fflush(stdout);
  if (!setUp(report)) {
    tearDown();
    return report;
  }
  for (int k = 0; k < kSoakEventKinds; ++k) {
    // A re-creation needs a pod that was deleted before, so it has no place in the shuffled first
    // round; nextEvent brings it in when one is due.
    if (static_cast<SoakEvent>(k) != SoakEvent::kPodRecreate) {
      first_round_.push_back(static_cast<SoakEvent>(k));
    }
  }
  std::shuffle(first_round_.begin(), first_round_.end(), rng_);

  // The first start of every pod.
  const double setup_limit = everyPodLimit();
  if (auto took = waitForConvergence(setup_limit)) {
    std::printf("soak: %d pods running after %.1fs\n", options_.pods, *took);
  } else {
    // Converging is judged by a fresh look after the limit, so pods that got there in the meantime
    // are not in late. If all did, no violation is recorded.
    std::vector<std::string> late;
    converged(look(), &late);
    for (const auto& id : late) {
      violation("1 declared pods converge", id,
                fmt::format("not running {}s after the start", setup_limit));
    }
  }
  // The duration starts after the first convergence, so set-up time is not taken from it. An event
  // begun before the end is still finished, which makes the run somewhat longer.
  const double end = events_.Now() + static_cast<double>(options_.duration.count());
  while (events_.Now() < end) {
    if (!daemon_) startDaemon();
    const SoakEvent kind = nextEvent();
    events_.Add(EventLog::kNode, fmt::format("next: {}", SoakEventName(kind)));
    inject(kind);
    // A reboot stops every pod, so it gets the larger limit: with 10 pods that is 30 s instead of
    // 10 s.
    const double limit = kind == SoakEvent::kRuntimeReboot ? everyPodLimit() : kConvergenceLimit;
    if (auto took = waitForConvergence(limit)) {
      // Only waits that succeeded enter the percentiles; one that ran out shows up as violations
      // instead.
      convergence_[kind].push_back(*took);
    } else {
      std::vector<std::string> late;
      converged(look(), &late);
      for (const auto& id : late) {
        violation("1 declared pods converge", id,
                  fmt::format("not converged {:.0f}s after {}", limit, SoakEventName(kind)));
      }
      // Let it settle before the next fault, so that one fault is reported once.
      waitForConvergence(30);
    }
    // Between 0.5 s and just under 2.5 s of checking, so that faults don't follow each other at a
    // fixed pace.
    checkFor(0.5 + static_cast<double>(rng_() % 2000) / 1000.0);
  }
  // The end: every deleted pod's removal watched through, a last look.
  double longest = 0;
  // One second past the latest removal that is still due, so a pod deleted by the last event has
  // its limit checked as well. Removals already past give negative values, which the start value
  // of 0 absorbs.
  for (const auto& pod : pods_) {
    if (!pod.declared) longest = std::max(longest, pod.removal_due + 1 - events_.Now());
  }
  checkFor(std::max(2.0, longest));
  if (!waitForConvergence(kConvergenceLimit))
    violation("1 declared pods converge", EventLog::kNode, "at the end");

  // These are read before tearDown, which destroys the model along with its counters.
  const uint64_t calls = model_->CallsServed();
  const uint64_t failed = model_->CallsFailed();
  const auto failures = model_->Failures();
  const double rss_first = lifetimes_.empty() || lifetimes_.front().quiet.empty()
                               ? 0
                               : static_cast<double>(lifetimes_.front().quiet.front().rss_kib);
  // The summary is built after this, because ending the last vozava adds its CPU time and may
  // still add violations.
  tearDown();

  std::string s;
  s += fmt::format("soak summary: runtime {}, seed {}, {} pods, {}s\n", options_.runtime,
                   options_.seed, options_.pods, options_.duration.count());
  s += fmt::format("  CRI calls served to the kubelet model: {} ({} failed)\n", calls, failed);
  for (const auto& [call, count] : failures) s += fmt::format("    failed: {} x{}\n", call, count);
  s += "  events (injected, skipped; convergence after it p50 / p99 / max):\n";
  // Kinds that were not injected have no row. The lookups by kind create empty entries where there
  // are none, which print as zeros.
  for (const auto& [kind, count] : injected_) {
    const auto& times = convergence_[kind];
    s += fmt::format("    {:<18} {:4} {:3}   {:5.2f}s / {:5.2f}s / {:5.2f}s\n", SoakEventName(kind),
                     count, skipped_[kind], Percentile(times, 0.5), Percentile(times, 0.99),
                     times.empty() ? 0 : *std::max_element(times.begin(), times.end()));
  }
  long max_rss = 0, last_rss = 0;
  for (const auto& l : lifetimes_) {
    max_rss = std::max(max_rss, l.max_rss_kib);
    // Ends up as the last calm sample of the latest lifetime that has one, as a vozava killed
    // early may have none.
    if (!l.quiet.empty()) last_rss = l.quiet.back().rss_kib;
  }
  s += fmt::format(
      "  vozava: {} starts (serving after p50 {:.1f}s, max {:.1f}s), {:.2f} CPU seconds, RSS "
      "first calm {:.1f} MiB, last calm {:.1f} MiB, max {:.1f} MiB\n",
      daemon_starts_, Percentile(start_seconds_, 0.5),
      start_seconds_.empty() ? 0 : *std::max_element(start_seconds_.begin(), start_seconds_.end()),
      cpu_seconds_, rss_first / 1024, last_rss / 1024.0, max_rss / 1024.0);
  for (size_t i = 0; i < lifetimes_.size(); ++i) {
    const auto& q = lifetimes_[i].quiet;
    // Growth needs a first and a last calm sample. The number printed counts successful starts, so
    // it can be lower than the one in a saved log's name.
    if (q.size() < 2) continue;
    s += fmt::format("    life {} from {:.0f}s: fds {} -> {}, threads {} -> {}, RSS {} -> {} KiB\n",
                     i + 1, lifetimes_[i].started_at, q.front().fds, q.back().fds,
                     q.front().threads, q.back().threads, q.front().rss_kib, q.back().rss_kib);
  }
  s += fmt::format(
      "  machine load (1 min average, every 10 s): p50 {:.1f}, p99 {:.1f}, max {:.1f}\n",
      Percentile(loads_, 0.5), Percentile(loads_, 0.99), Percentile(loads_, 1));
  s += fmt::format("  invariant violations: {}\n", violations_.size());
  // What happened after each violation, for its diagnosis.
  for (const auto& id : violated_) {
    // The node's history is left for last, after those of the pods and containers. Histories go to
    // stderr, and the summary goes to stdout.
    if (id == EventLog::kNode) continue;
    std::fprintf(stderr, "history of %s at the end:\n%s", id.c_str(), events_.History(id).c_str());
  }
  if (violated_.contains(EventLog::kNode)) {
    std::fprintf(stderr, "history of the node at the end:\n%s",
                 events_.History(EventLog::kNode).c_str());
  }
  report.summary = s;
  report.violations = violations_;
  std::printf("%s", s.c_str());
  std::fflush(stdout);
  return report;
}

}  // namespace vozava::testing
