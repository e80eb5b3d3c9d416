// The daemon's metrics: one Metrics object, created at start-up and handed to the parts that
// record into it, rendered in the Prometheus text format (prometheus-cpp) on each scrape, with
// the process_* families of the Prometheus client libraries read from /proc at scrape time.
// Recording methods are thread-safe and cheap enough for every CRI call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/rpc_status.h"

namespace vozava::metrics {

// Which side of vozava a CRI call was on.
enum class Side {
  kServed,     // a call kubelet made to vozava
  kForwarded,  // a call vozava made to the effective runtime on behalf of a kubelet call
  kOwn,        // a call vozava made to the effective runtime for itself (follower, start-up)
};

// What the health checks read: steady-clock times of the last events (zero: never).
struct Liveness {
  std::chrono::steady_clock::time_point runtime_answer{};  // last call the runtime answered
  bool runtime_answering = false;  // whether the most recent runtime call got an answer
  std::chrono::steady_clock::time_point follower_poll{};     // last completed poll
  std::chrono::steady_clock::time_point follower_success{};  // last successful poll
  struct Watcher {
    std::string type;
    bool connected = false;
    std::chrono::steady_clock::time_point last_event{};
  };
  std::vector<Watcher> watchers;
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One finished CRI call: `method` is the short name ("RunPodSandbox").
  void RecordCall(Side side, std::string_view method, Code code, std::chrono::nanoseconds took);

  // One completed poll of the runtime follower and the deaths it wrote.
  void FollowerPolled(bool ok, int pod_deaths, int container_deaths);

  // A live remote object replaced because its declared shape changed (`kind`: "pod" or
  // "container").
  void Replaced(std::string_view kind);

  // Volume copies: an inotify event handled, a failed sync, a lost-events report of the
  // kernel, a full resync of a copy.
  void SyncEvent();
  void SyncError();
  void InotifyOverflow();
  void VolumeResync();

  // The deletion service: a deletion that removed a pod or found none, one that failed, a
  // failed one queued again; `pending` counts failed deletions waiting for their retry.
  void DeletionDone();
  void DeletionFailed();
  void DeletionRetried();
  void DeletionPending(int delta);

  // Upstream sources, by their type ("ManifestSource"): connected (listing and watching
  // succeeds) or not, an event seen, a full list taken again after the first.
  void WatcherConnected(std::string_view type, bool connected);
  void WatcherEvent(std::string_view type);
  void WatcherRelist(std::string_view type);

  // Values read at scrape time. `refresh` is called at the start of each scrape, on the
  // scraping thread, to set them; set it once, before serving.
  struct Records {
    std::vector<std::pair<std::string, int>> pods;        // (state, count)
    std::vector<std::pair<std::string, int>> containers;  // (state, count)
    int volume_copies = 0;
    int bad_records = 0;
    int deletion_queue_depth = 0;
  };
  void OnScrape(std::function<Records()> refresh);

  // Publishes vozava_build_info with these labels ("version", "compiler"...) and the value 1;
  // labels with an empty value are left out. Call it once, before serving.
  void SetBuildInfo(const std::map<std::string, std::string>& labels);

  // Everything in the Prometheus text format (version 0.0.4), followed by the process families
  // (a family /proc does not give is left out).
  std::string Text();

  Liveness Live() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::function<Records()> refresh_;  // set before serving, read by the scraping thread
  std::mutex scrape_mu_;              // serialises scrapes (the record gauges are reset in each)

  std::atomic<int64_t> runtime_answer_ns_{0};
  std::atomic<bool> runtime_answering_{false};
  std::atomic<int64_t> follower_poll_ns_{0};
  std::atomic<int64_t> follower_success_ns_{0};
};

}  // namespace vozava::metrics
