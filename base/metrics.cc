// The metrics registry: prometheus-cpp families, per-method handles found once and kept, the
// liveness times the health checks read, and the process families read from /proc.
#include "base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/read_file.h"

namespace vozava::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// From a status answer in well under a millisecond to an image pull of minutes.
const Histogram::BucketBoundaries& CallBuckets() {
  // Upper bounds in seconds, in ascending order as the histogram requires; a call of 3 ms is first
  // counted under 0.005. Values above 120 fall into the implicit +Inf bucket.
  static const Histogram::BucketBoundaries kBuckets = {0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                       0.025,   0.05,   0.1,   0.25,   0.5,   1,
                                                       2.5,     5,      10,    30,     60,    120};
  return kBuckets;
}

// Turns a steady time into a plain integer so that it can be stored in an atomic. The steady clock
// does not jump when the wall clock is set, but its values mean something only against other
// steady times.
int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point FromNs(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Wall clock time, for exported timestamps that Prometheus compares with its own Unix time. The
// liveness times use the steady clock instead.
double UnixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The is_transparent mark, together with std::equal_to<> in the map, lets find() take a
// string_view without building a std::string for every call.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The call metrics of one side: a method's counter and histogram are created on its first
// call and found again under a shared lock.
class CallFamilies {
 public:
  // The fixed labels are put on each metric and not on the family. Two instances with the same
  // prefix therefore register equal families, and the registry hands both the same one.
  CallFamilies(prometheus::Registry& registry, const std::string& prefix, const std::string& what,
               prometheus::Labels fixed)
      : fixed_(std::move(fixed)),
        calls_(BuildCounter()
                   .Name(prefix + "_calls_total")
                   .Help(what + " calls, by method")
                   .Register(registry)),
        errors_(BuildCounter()
                    .Name(prefix + "_call_errors_total")
                    .Help(what + " calls that failed, by method and gRPC code")
                    .Register(registry)),
        duration_(BuildHistogram()
                      .Name(prefix + "_call_duration_seconds")
                      .Help(what + " call latency, by method")
                      .Register(registry)) {}

  // Counts and times every call, failed ones included; a failure adds one more count in the errors
  // family. The error rate is thus errors divided by calls, not by their sum.
  void Record(std::string_view method, Code code, std::chrono::nanoseconds took) {
    const Handles& h = handles(method);
    h.calls->Increment();
    // Prometheus durations are in seconds: 250 ms is observed as 0.25.
    h.duration->Observe(std::chrono::duration<double>(took).count());
    if (code != Code::OK) {
      // The error series is looked up on each failure and not cached, since it also depends on the
      // code. Add() returns the existing counter when the label set is already known, so
      // successful calls never pay for this lookup.
      prometheus::Labels labels = Labels(method);
      labels.emplace("code", CodeName(code));
      errors_.Add(labels).Increment();
    }
  }

 private:
  // Pointers into the families, which own the metrics. They stay valid because nothing here
  // removes a metric from its family.
  struct Handles {
    Counter* calls;
    Histogram* duration;
  };

  // Starts from a copy of the fixed labels; emplace would not replace a fixed label that was
  // itself called "method".
  prometheus::Labels Labels(std::string_view method) const {
    prometheus::Labels labels = fixed_;
    labels.emplace("method", std::string(method));
    return labels;
  }

  // Returns a reference that is used after the lock is gone. That holds because entries are never
  // erased and an unordered_map keeps its elements in place when it rehashes.
  const Handles& handles(std::string_view method) {
    {
      std::shared_lock lock(mu_);
      if (auto it = by_method_.find(method); it != by_method_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    // Another thread may have added the method between the two locks. try_emplace then leaves that
    // entry alone and added is false, so the metrics are created once.
    auto [it, added] = by_method_.try_emplace(std::string(method));
    if (added) {
      const prometheus::Labels labels = Labels(method);
      // Filled while the exclusive lock is still held, so no reader finds the entry with its
      // pointers unset.
      it->second = {&calls_.Add(labels), &duration_.Add(labels, CallBuckets())};
    }
    return it->second;
  }

  const prometheus::Labels fixed_;
  // The families belong to the registry, which must outlive this object.
  Family<Counter>& calls_;
  Family<Counter>& errors_;
  Family<Histogram>& duration_;
  std::shared_mutex mu_;  // guards by_method_ (its entries never change once added)
  std::unordered_map<std::string, Handles, StringHash, std::equal_to<>> by_method_;
};

// The fields of /proc/self/stat after the command name (which may hold blanks and
// parentheses): element 0 is field 3 of proc(5), the state.
std::optional<std::vector<std::string_view>> StatFields(std::string_view stat) {
  // Searches from the end because the name itself may contain a parenthesis: in "42 (a) b) S 1"
  // the last one closes the name, and the fields are "S" and "1".
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // The views point into the buffer behind stat, so the caller has to keep that text alive while
  // it uses them.
  std::vector<std::string_view> fields;
  size_t at = close + 1;
  while (at < stat.size()) {
    const size_t start = stat.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    // A last field without a blank after it gives npos, which min turns into the end of the text.
    const size_t end = std::min(stat.find_first_of(" \n", start), stat.size());
    fields.push_back(stat.substr(start, end - start));
    at = end;
  }
  return fields;
}

// Accepts decimal digits only and needs the whole text to be used up: empty text, a minus sign,
// trailing characters or a value beyond 64 bits give nullopt.
std::optional<double> Number(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(n);
}

// The boot time of the machine in Unix seconds ("btime" of /proc/stat).
std::optional<double> BootTime() {
  auto stat = ReadWholeFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::string_view rest = *stat;
  for (size_t at = 0; at < rest.size();) {
    // A last line without a line break ends at the end of the text; at then moves past the size
    // and the loop stops.
    const size_t end = std::min(rest.find('\n', at), rest.size());
    const std::string_view line = rest.substr(at, end - at);
    // Skips the six characters of "btime ", so "btime 1700000000" gives 1700000000. The first such
    // line decides, even if its number does not parse.
    if (line.starts_with("btime ")) return Number(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Leaves out "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// Builds a family with one unlabelled value. Types other than Counter are stored in the gauge
// part, so this suits counters and gauges only.
prometheus::MetricFamily OneValue(std::string name, std::string help, prometheus::MetricType type,
                                  double value) {
  prometheus::ClientMetric m;
  (type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value) = value;
  return {std::move(name), std::move(help), type, {m}};
}

// The process families as the Prometheus client libraries name and describe them, so that
// the usual dashboards and alerts find them.
std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  // A family whose source cannot be read is left out, so a scrape shows a gap and not a false
  // zero.
  std::vector<prometheus::MetricFamily> out;
  // sysconf returns -1 on failure, which is why ticks and page are tested for being positive
  // before use.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto stat = ReadWholeFile("/proc/self/stat");
  // The fields are views into *stat, so stat has to stay in scope as long as field() is called.
  auto fields = stat ? StatFields(*stat) : std::nullopt;
  // Takes the field number of proc(5). Element 0 is field 3, so field 14 is element 11; a line
  // with too few fields gives nullopt.
  auto field = [&](size_t n) -> std::optional<double> {
    if (!fields || n - 3 >= fields->size()) return std::nullopt;
    return Number((*fields)[n - 3]);
  };
  // The units differ: utime and stime are clock ticks, start is ticks since boot, vsize is bytes
  // and rss is pages.
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  if (utime && stime && ticks > 0) {
    // With 100 ticks a second, 250 user and 50 system ticks give 3 seconds.
    out.push_back(OneValue("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           (*utime + *stime) / ticks));
  }
  if (const auto open = OpenFds()) {
    out.push_back(
        OneValue("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  // Reports the soft limit, the one the kernel enforces when a descriptor is opened.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(OneValue("process_max_fds", "Maximum number of open file descriptors.",
                           MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  if (vsize) {
    out.push_back(OneValue("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, *vsize));
  }
  // Converts pages to bytes: 1000 pages of 4096 bytes are 4096000.
  if (rss && page > 0) {
    out.push_back(OneValue("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, *rss * page));
  }
  const auto boot = BootTime();
  // The kernel gives the start relative to boot, so the boot time is added: 1700000000 plus 5000
  // ticks at 100 a second gives 1700000050.
  if (start && boot && ticks > 0) {
    out.push_back(OneValue("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, *boot + *start / ticks));
  }
  return out;
}

}  // namespace

// Registers the families once and keeps references to them. Series whose labels are known
// beforehand are created here too, so they are exported as 0 before their first event; those
// labelled by state, type or method appear on first use.
struct Metrics::Impl {
  // Must stay the first member: the initialisers below register with it, and it has to be
  // destroyed after everything that refers to its families.
  prometheus::Registry registry;

  // The runtime's families are shared by both origins of its calls.
  CallFamilies served{registry, "vozava_cri", "CRI (served to kubelet)", {}};
  // Uses the same prefix as own, so both write to the same families and are told apart by the
  // origin label. Each still keeps its own map of handles.
  CallFamilies forwarded{registry, "vozava_runtime", "Effective runtime", {{"origin", "kubelet"}}};
  CallFamilies own{registry, "vozava_runtime", "Effective runtime", {{"origin", "vozava"}}};

  // Kept as a family because the states are known only when a scrape brings them.
  Family<Gauge>& records =
      BuildGauge()
          .Name("vozava_records")
          .Help("Retained pod sandbox and container records, by kind and state")
          .Register(registry);
  Family<Gauge>& bad_records =
      BuildGauge()
          .Name("vozava_store_bad_records")
          .Help("Store entries that hold no usable record, found by listings since start")
          .Register(registry);
  Family<Gauge>& volume_copies = BuildGauge()
                                     .Name("vozava_volume_copies")
                                     .Help("Retained volume copies of live container records")
                                     .Register(registry);
  Family<Gauge>& runtime_up =
      BuildGauge()
          .Name("vozava_runtime_answering")
          .Help("1 when the effective runtime answered the most recent call, else 0")
          .Register(registry);

  Family<Counter>& deaths = BuildCounter()
                                .Name("vozava_follower_deaths_total")
                                .Help("Deaths written to records by the runtime follower, by kind")
                                .Register(registry);
  Family<Counter>& polls = BuildCounter()
                               .Name("vozava_follower_polls_total")
                               .Help("Polls of the runtime follower, by result")
                               .Register(registry);
  Family<Gauge>& last_poll = BuildGauge()
                                 .Name("vozava_follower_last_success_timestamp_seconds")
                                 .Help("Unix time of the runtime follower's last successful poll")
                                 .Register(registry);
  Counter& pod_deaths = deaths.Add({{"kind", "pod"}});
  Counter& container_deaths = deaths.Add({{"kind", "container"}});
  Counter& polls_ok = polls.Add({{"result", "success"}});
  Counter& polls_failed = polls.Add({{"result", "failure"}});
  Gauge& last_poll_time = last_poll.Add({});

  Family<Counter>& replaced =
      BuildCounter()
          .Name("vozava_replaced_total")
          .Help("Live remote objects replaced because their declared shape changed, by kind")
          .Register(registry);
  Counter& pods_replaced = replaced.Add({{"kind", "pod"}});
  Counter& containers_replaced = replaced.Add({{"kind", "container"}});

  // Add({}) creates the single series without labels, so the counter itself can be kept and
  // incremented without a lookup.
  Counter& sync_events = BuildCounter()
                             .Name("vozava_volume_sync_events_total")
                             .Help("Filesystem events of volume sources handled")
                             .Register(registry)
                             .Add({});
  Counter& sync_errors = BuildCounter()
                             .Name("vozava_volume_sync_errors_total")
                             .Help("Volume copy updates that failed")
                             .Register(registry)
                             .Add({});
  Counter& overflows = BuildCounter()
                           .Name("vozava_inotify_overflows_total")
                           .Help("Kernel inotify queue overflows (events lost)")
                           .Register(registry)
                           .Add({});
  Counter& resyncs = BuildCounter()
                         .Name("vozava_volume_resyncs_total")
                         .Help("Full resynchronisations of volume copies after lost events")
                         .Register(registry)
                         .Add({});

  Gauge& deletions_pending = BuildGauge()
                                 .Name("vozava_deletions_pending")
                                 .Help("Failed pod deletions waiting for their retry")
                                 .Register(registry)
                                 .Add({});
  Gauge& deletion_queue_depth =
      BuildGauge()
          .Name("vozava_deletion_queue_depth")
          .Help("Pod deletions waiting to be taken by the deletion service")
          .Register(registry)
          .Add({});
  Family<Counter>& deletions = BuildCounter()
                                   .Name("vozava_deletions_total")
                                   .Help("Pod deletions run, by result")
                                   .Register(registry);
  Counter& deletions_done = deletions.Add({{"result", "success"}});
  Counter& deletions_failed = deletions.Add({{"result", "failure"}});
  Counter& deletion_retries = BuildCounter()
                                  .Name("vozava_deletion_retries_total")
                                  .Help("Failed pod deletions queued again")
                                  .Register(registry)
                                  .Add({});

  Family<Gauge>& watcher_connected =
      BuildGauge()
          .Name("vozava_watcher_connected")
          .Help("1 while the upstream source is followed, else 0; by type")
          .Register(registry);
  Family<Gauge>& watcher_event = BuildGauge()
                                     .Name("vozava_watcher_last_event_timestamp_seconds")
                                     .Help("Unix time of the upstream source's last event, by type")
                                     .Register(registry);
  Family<Counter>& watcher_relists = BuildCounter()
                                         .Name("vozava_watcher_relists_total")
                                         .Help("Full lists of an upstream source after its first")
                                         .Register(registry);

  Family<Gauge>& build_info =
      BuildGauge()
          .Name("vozava_build_info")
          .Help("Build information of the running vozava as labels; the value is always 1")
          .Register(registry);

  std::mutex watchers_mu;  // guards watchers
  // One entry per type, in the order the types were first reported.
  std::vector<Liveness::Watcher> watchers;
  // Finds the entry of a type or appends a new one. The caller must hold watchers_mu and drop the
  // reference before releasing it, since a later append can move the entries.
  Liveness::Watcher& watcher(std::string_view type) {
    for (auto& w : watchers) {
      if (w.type == type) return w;
    }
    return watchers.emplace_back(Liveness::Watcher{.type = std::string(type)});
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the Impl held by the pointer needs its complete type.
Metrics::~Metrics() = default;

// Served calls touch only their metrics. Calls to the runtime, from either origin, also update
// whether it is answering and when it last did.
void Metrics::RecordCall(Side side, std::string_view method, Code code,
                         std::chrono::nanoseconds took) {
  switch (side) {
    case Side::kServed:
      impl_->served.Record(method, code, took);
      return;
    case Side::kForwarded:
    case Side::kOwn: {
      (side == Side::kForwarded ? impl_->forwarded : impl_->own).Record(method, code, took);
      // Cancelled by the caller says nothing about the runtime.
      if (code == Code::Canceled) return;
      // Other error codes still count as an answer, because the runtime had to reply to produce
      // them. Only these two suggest that it could not be reached or did not reply in time.
      const bool answered = code != Code::Unavailable && code != Code::DeadlineExceeded;
      // Left unchanged on failure, so that it keeps the time of the last answer while
      // runtime_answering_ turns false.
      if (answered) runtime_answer_ns_.store(SteadyNs(std::chrono::steady_clock::now()));
      runtime_answering_.store(answered);
      return;
    }
  }
}

void Metrics::FollowerPolled(bool ok, int pod_deaths, int container_deaths) {
  const int64_t now = SteadyNs(std::chrono::steady_clock::now());
  // Stored for failed polls too: a recent poll with an old success means the follower runs but its
  // polls fail, while an old poll means that it has stalled.
  follower_poll_ns_.store(now);
  if (!ok) {
    impl_->polls_failed.Increment();
    // The death counts are ignored for a failed poll.
    return;
  }
  follower_success_ns_.store(now);
  impl_->polls_ok.Increment();
  impl_->last_poll_time.Set(UnixSeconds());
  if (pod_deaths > 0) impl_->pod_deaths.Increment(pod_deaths);
  if (container_deaths > 0) impl_->container_deaths.Increment(container_deaths);
}

// A kind other than "pod" is counted as a container.
void Metrics::Replaced(std::string_view kind) {
  (kind == "pod" ? impl_->pods_replaced : impl_->containers_replaced).Increment();
}

void Metrics::SyncEvent() {
  impl_->sync_events.Increment();
}
void Metrics::SyncError() {
  impl_->sync_errors.Increment();
}
void Metrics::InotifyOverflow() {
  impl_->overflows.Increment();
}
void Metrics::VolumeResync() {
  impl_->resyncs.Increment();
}

void Metrics::DeletionDone() {
  impl_->deletions_done.Increment();
}
void Metrics::DeletionFailed() {
  impl_->deletions_failed.Increment();
}
void Metrics::DeletionRetried() {
  impl_->deletion_retries.Increment();
}
// A negative delta lowers the gauge. Callers report changes and not totals, so each increase needs
// its matching decrease.
void Metrics::DeletionPending(int delta) {
  impl_->deletions_pending.Increment(delta);
}

// Updates the exported gauge and the entry read by Live(). The family does its own locking, so the
// mutex is needed only for the list.
void Metrics::WatcherConnected(std::string_view type, bool connected) {
  impl_->watcher_connected.Add({{"type", std::string(type)}}).Set(connected ? 1 : 0);
  std::lock_guard lock(impl_->watchers_mu);
  // The first report creates the entry, so a type that has never connected is listed as well once
  // false is reported for it.
  impl_->watcher(type).connected = connected;
}

void Metrics::WatcherEvent(std::string_view type) {
  impl_->watcher_event.Add({{"type", std::string(type)}}).Set(UnixSeconds());
  std::lock_guard lock(impl_->watchers_mu);
  // Steady time for the health checks, while the gauge above gets Unix time for Prometheus.
  impl_->watcher(type).last_event = std::chrono::steady_clock::now();
}

// Changes the counter only; a relist alone does not make the type appear in Live().
void Metrics::WatcherRelist(std::string_view type) {
  impl_->watcher_relists.Add({{"type", std::string(type)}}).Increment();
}

// Takes no lock, while Text() reads refresh_ under scrape_mu_, so the callback has to be set
// before scrapes begin.
void Metrics::OnScrape(std::function<Records()> refresh) {
  refresh_ = std::move(refresh);
}

void Metrics::SetBuildInfo(const std::map<std::string, std::string>& labels) {
  prometheus::Labels kept;
  for (const auto& [name, value] : labels) {
    // Prometheus treats an empty label value as a missing label, so such labels are dropped.
    if (!value.empty()) kept.emplace(name, value);
  }
  // Other labels in a second call would add a second series beside the first, so this is meant to
  // be called once per process.
  impl_->build_info.Add(kept).Set(1);
}

// Brings the pulled gauges up to date, collects the registry, appends the process families and
// serialises all of it as Prometheus text.
std::string Metrics::Text() {
  // Lets one scrape run at a time, so refresh_ is not run by two scrapes at once and their gauge
  // updates do not mix.
  std::lock_guard lock(scrape_mu_);
  if (refresh_) {
    const Records r = refresh_();
    for (const auto& [state, n] : r.pods) {
      // Sets only the states present in this result. A state missing from it keeps its former
      // value, so refresh_ must list it with 0 for the gauge to fall.
      impl_->records.Add({{"kind", "pod"}, {"state", state}}).Set(n);
    }
    for (const auto& [state, n] : r.containers) {
      impl_->records.Add({{"kind", "container"}, {"state", state}}).Set(n);
    }
    impl_->volume_copies.Add({}).Set(r.volume_copies);
    impl_->bad_records.Add({}).Set(r.bad_records);
    impl_->deletion_queue_depth.Set(r.deletion_queue_depth);
  }
  // Set even without a refresh callback, since the flag comes from the calls themselves. It must
  // precede Collect(), which copies the current values.
  impl_->runtime_up.Add({}).Set(runtime_answering_.load() ? 1 : 0);
  std::vector<prometheus::MetricFamily> families = impl_->registry.Collect();
  // Read anew for each scrape and kept out of the registry, because these values come from the
  // system and not from counted events.
  for (prometheus::MetricFamily& f : ProcessFamilies()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

// Loads each time separately, so the result is not one single moment: a call that finishes
// meanwhile may show in one field and not in another.
Liveness Metrics::Live() const {
  Liveness live;
  live.runtime_answer = FromNs(runtime_answer_ns_.load());
  live.runtime_answering = runtime_answering_.load();
  live.follower_poll = FromNs(follower_poll_ns_.load());
  live.follower_success = FromNs(follower_success_ns_.load());
  std::lock_guard lock(impl_->watchers_mu);
  // Copies the list under the lock, so the caller can read it while watchers go on reporting.
  live.watchers = impl_->watchers;
  return live;
}

}  // namespace vozava::metrics
