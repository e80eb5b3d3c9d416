// "A node in a box": the real vozava daemon in front of an effective runtime, driven by the
// kubelet model for a set of pods declared as static manifests and API Pods, while a seeded
// schedule injects faults and the node's invariants are checked all along.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/v1/api.grpc.pb.h"
#include "test/integration/daemon_fixture.h"
#include "test/node/effective_runtime.h"
#include "test/node/event_log.h"
#include "test/node/kubelet_model.h"
#include "test/node/kubelet_volume.h"
#include "test/support/fake_kube_api.h"
#include "test/support/process.h"

namespace vozava::testing {

struct SoakOptions {
  std::string runtime = "test";  // "test" or "containerd"
  uint64_t seed = 1;
  std::chrono::seconds duration{60};
  int pods = 4;
  std::string log_level = "info";  // vozava's
  // Where vozava's and containerd's logs are copied at the end; empty: nowhere.
  std::filesystem::path keep_logs = {};
};

struct SoakReport {
  std::optional<std::string> skipped;  // why the runtime cannot run here
  std::string setup_error;             // the node could not be set up
  std::vector<std::string> violations;
  std::string summary;
};

// Runs the soak to its end and cleans up everything it made.
SoakReport RunSoak(const SoakOptions& options);

// The runtime alone, without vozava, under the same kubelet model and pods: how long the
// first start of every pod takes, and for a few node reboots how long the reboot itself takes
// and how long the pods then take to run again. It sizes the soak's bounds on this machine;
// nothing in it is a pass or a fail. Cleans up everything it made.
struct BaselineReport {
  std::optional<std::string> skipped;
  std::string error;
  std::string summary;
};
BaselineReport RunBaseline(const SoakOptions& options, int reboots = 3);

// What the soak does next; the faults and the kubelet's own retained cycle.
enum class SoakEvent {
  kContainerKill,
  kSandboxKill,
  kRuntimeRestart,
  kRuntimeReboot,
  kRuntimeFreeze,
  kVozavaKill,
  kStoreDiskFull,
  kKubeletRestart,
  kManifestEdit,
  kPodDelete,
  kPodRecreate,
  kConfigMapUpdate,
  kRetainedCycle,
};
inline constexpr int kSoakEventKinds = 13;
const char* SoakEventName(SoakEvent kind);

// How soon a deleted pod is gone (or a deletion vozava had to queue again, once it is due).
inline constexpr double kRemovalLimit = 10;

// The machine's load average over the last minute.
double LoadAverage();

// The value of a label, empty when it is absent.
inline std::string LabelOf(const google::protobuf::Map<std::string, std::string>& labels,
                           const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

class Soak {
 public:
  explicit Soak(SoakOptions options);
  ~Soak();
  SoakReport Run();

 private:
  // One pod of the node, over all of its creations.
  struct Pod {
    int index = 0;
    bool from_manifest = false;
    std::string declared_name;  // metadata.name in the manifest or the API
    PodSpec spec;               // of the current creation
    int generation = 0;
    bool declared = false;
    double declared_at = 0;
    double undeclared_at = 0;
    // By when a deleted pod is gone: soon after its deletion, later when vozava had to queue
    // the deletion again.
    double removal_due = 0;
    int events_undeclared = 0;  // schedule events since the pod was deleted
    std::string manifest_file;
    int manifest_edits = 0;
    std::unique_ptr<KubeletVolume> volume;
    std::map<std::string, std::string> content;
    double volume_updated_at = 0;
    int content_version = 0;
  };
  // One life of the vozava process, for its fd, thread and memory figures.
  struct Lifetime {
    double started_at = 0;
    struct Sample {
      double at;
      long fds, threads, rss_kib;
    };
    std::vector<Sample> quiet;  // samples taken while the node was converged and calm
    long max_rss_kib = 0;
  };
  // What one pass of the checks saw.
  struct View {
    bool runtime_ok = false;
    bool vozava_ok = false;
    std::vector<runtime::v1::PodSandbox> remote_sandboxes, record_sandboxes;
    std::vector<runtime::v1::Container> remote_containers, record_containers;
  };

  // Setting up and tearing down.
  bool setUp(SoakReport& report);
  void tearDown();
  void startDaemon();
  bool tryStartDaemon();
  void killDaemon();
  void endLifetime();
  void saveDaemonLog();

  // Declarations, volumes and the schedule.
  void declare(Pod& pod);
  void undeclare(Pod& pod);
  void writeManifest(Pod& pod, const std::string& file);
  void updateVolume(Pod& pod);
  SoakEvent nextEvent();
  // The convergence bound after the node starts every pod at once.
  double everyPodLimit() const;
  void inject(SoakEvent kind);
  Pod* pickPod(bool declared, bool manifest_only = false);
  void retainedCycle(Pod& pod);
  bool killRemote(bool sandbox);
  // The store's own small disk (a tmpfs on the store directory, root only), and the fault
  // that fills it for `seconds`.
  void mountStoreDisk();
  void unmountStoreDisk();
  void fillStoreDisk(double seconds);

  // The checks (invariants.cc).
  View look();
  View check();
  bool converged(const View& view, std::vector<std::string>* not_converged) const;
  void checkUniqueLiveObjects(const View& view);
  void checkRecordsFollowDeaths(const View& view);
  void checkDeletedPodsGone(const View& view);
  void scanDaemonLog();
  void checkVolumeCopies(const View& view);
  void sampleDaemon(bool quiet);
  void checkLifetime();
  // Waits (checking) until the node converges or `limit` passes; the seconds it took.
  std::optional<double> waitForConvergence(double limit);
  void checkFor(double seconds);
  void checkListsFor(double seconds, const std::string& during);
  // Records a violation of `invariant` on `identity` once while it lasts; `lasting` false
  // ends the episode.
  void violation(const std::string& invariant, const std::string& identity,
                 const std::string& what);
  void holds(const std::string& invariant, const std::string& identity);

  const SoakOptions options_;
  std::mt19937_64 rng_;
  EventLog events_;
  std::optional<TempDir> dir_;
  std::filesystem::path state_dir_, manifests_, kubeconfig_;
  std::filesystem::path store_disk_;  // the tmpfs on the store directory; empty: none
  std::string store_disk_missing_;    // why there is none
  bool store_full_ = false;
  double store_room_since_ = 0;
  std::unique_ptr<EffectiveRuntime> runtime_;
  std::unique_ptr<FakeKubeAPI> api_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<runtime::v1::RuntimeService::Stub> records_;  // vozava, asked by the checks
  std::unique_ptr<KubeletModel> model_;
  std::vector<Pod> pods_;

  int daemon_starts_ = 0;
  std::vector<double> start_seconds_;  // of every start that served, until it served
  double daemon_started_at_ = 0;
  double last_fault_at_ = 0;
  uint64_t log_offset_ = 0;
  double cpu_seconds_ = 0;
  std::vector<Lifetime> lifetimes_;
  double last_sample_at_ = -100;
  double last_load_at_ = -100;
  std::vector<double> loads_;  // the load average every 10 s
  std::vector<SoakEvent> first_round_;

  std::map<std::string, double> remote_dead_since_;  // identity: first seen without a live object
  std::map<std::string, double> record_live_since_;  // container identity: live record since
  // Remote objects a fault killed: the node has not converged while one still looks live.
  std::set<std::string> killed_;
  std::set<std::string> open_violations_;  // "<invariant> <identity>"
  std::vector<std::string> violations_;
  std::set<std::string> violated_;  // identities with a violation, for their final history
  std::map<SoakEvent, int> injected_, skipped_;
  std::map<SoakEvent, std::vector<double>> convergence_;
};

}  // namespace vozava::testing
