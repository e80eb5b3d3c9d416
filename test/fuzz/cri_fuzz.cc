// The fuzz run: the workers that make and send the calls, and the checks after them.
#include "test/fuzz/cri_fuzz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/text_format.h>

#include "test/fuzz/cri_methods.h"
#include "test/fuzz/fuzz_node.h"
#include "test/fuzz/generic_caller.h"
#include "test/fuzz/hostile_values.h"
#include "test/fuzz/message_generator.h"
#include "test/fuzz/tree_snapshot.h"
#include "test/fuzz/wire_fields.h"
#include "test/integration/daemon_fixture.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {

namespace {

namespace fs = std::filesystem;
namespace v1 = runtime::v1;
using google::protobuf::Message;
using Clock = std::chrono::steady_clock;

// Requests stay below the daemon's receive limit (gRPC's default of 4 MiB).
constexpr size_t kMaxRequestBytes = (4 << 20) - (64 << 10);
// Streams may stay open (container events): they are read this long.
constexpr auto kStreamDeadline = std::chrono::milliseconds(250);
// Calls kept per worker for reproducing a crash.
constexpr size_t kRecentCalls = 4;

// Methods left out of the run, each for a fault the fuzz found that is not fixed yet (the fault
// named beside it). Empty: every method is fuzzed.
struct SkippedMethod {
  std::string_view path;
  std::string_view fault;
};
constexpr std::array<SkippedMethod, 0> kSkippedMethods = {};

// Requests held back, each for a fault the fuzz found that is not fixed yet: a request that
// matches the fault is counted, not sent (VOZAVA_FUZZ_KNOWN_FAULTS=1 sends it all the same).
//
// "identity from metadata": RunPodSandbox and CreateContainer look the remote object up by the
// config's metadata (pod name and namespace; container name and the sandbox config's pod name
// and namespace), but the object they create carries the config's labels. A request whose
// identity labels differ from its metadata makes a second remote object of an identity that
// exists. Two ready pod sandboxes of one identity: the daemon never starts again ("found
// multiple running pods with same naming"). Two containers: every later StartContainer, Exec,
// ExecSync and Attach of that container fails ("zero or more than one container with matching
// labels found"), and so does the next start. Reproducers: RunPodSandbox of metadata web/default
// with labels io.kubernetes.pod.name=web, io.kubernetes.pod.namespace=default, then one of
// metadata web/other with the same labels, then restart the daemon; CreateContainer twice in
// that pod with the labels io.kubernetes.container.name=app (and the pod's), of metadata names
// app and other, then StartContainer of the first.
constexpr std::string_view kIdentityFromMetadata = "identity from metadata";

// The known fault `request` (of `method`) would run into, if any.
std::optional<std::string_view> KnownFault(const CriMethod& method, const std::string& request) {
  auto number = [](const google::protobuf::Descriptor* d, const char* name) {
    return static_cast<uint32_t>(d->FindFieldByName(name)->number());
  };
  // A config's labels and metadata, read as the daemon's parse reads them; nullopt when the
  // daemon cannot parse them, or the labels are empty (then the daemon makes them from the
  // metadata).
  struct Identity {
    std::map<std::string, std::string> labels;
    std::string metadata;
  };
  auto identity = [&](const std::string& config,
                      const google::protobuf::Descriptor* type) -> std::optional<Identity> {
    auto labels = WireMap(config, number(type, "labels"));
    auto metadata = WireMessage(config, number(type, "metadata"));
    if (!labels || !metadata || labels->empty()) return std::nullopt;
    return Identity{std::move(*labels), std::move(*metadata)};
  };
  auto label = [](const Identity& id, const char* key) {
    auto it = id.labels.find(key);
    return it == id.labels.end() ? std::string() : it->second;
  };
  const auto* pod_md = v1::PodSandboxMetadata::descriptor();
  auto pod_differs = [&](const Identity& labels, const std::string& pod_metadata) {
    return label(labels, "io.kubernetes.pod.name") !=
               WireString(pod_metadata, number(pod_md, "name")) ||
           label(labels, "io.kubernetes.pod.namespace") !=
               WireString(pod_metadata, number(pod_md, "namespace"));
  };

  if (method.name == "RunPodSandbox") {
    const auto config =
        WireMessage(request, number(v1::RunPodSandboxRequest::descriptor(), "config"));
    if (!config) return std::nullopt;
    const auto pod = identity(*config, v1::PodSandboxConfig::descriptor());
    if (pod && pod_differs(*pod, pod->metadata)) return kIdentityFromMetadata;
  }
  if (method.name == "CreateContainer") {
    const auto* req = v1::CreateContainerRequest::descriptor();
    const auto config = WireMessage(request, number(req, "config"));
    const auto sandbox = WireMessage(request, number(req, "sandbox_config"));
    if (!config || !sandbox) return std::nullopt;
    const auto container = identity(*config, v1::ContainerConfig::descriptor());
    const auto sandbox_md =
        WireMessage(*sandbox, number(v1::PodSandboxConfig::descriptor(), "metadata"));
    if (!container || !sandbox_md) return std::nullopt;
    if (pod_differs(*container, *sandbox_md) ||
        label(*container, "io.kubernetes.container.name") !=
            WireString(container->metadata, number(v1::ContainerMetadata::descriptor(), "name"))) {
      return kIdentityFromMetadata;
    }
  }
  return std::nullopt;
}

enum class Strategy { kKubelet, kPlausible, kMutated, kHostile, kRaw, kCorrupt };
constexpr std::array<std::string_view, 6> kStrategyNames = {"kubelet", "plausible", "mutated",
                                                            "hostile", "raw",       "corrupt"};

// One pod's life as kubelet calls it: the kubelet strategy plays these steps in order, on one
// of the node's pods and the container created in the episode.
constexpr std::array<std::string_view, 12> kEpisode = {
    "RunPodSandbox",  "PodSandboxStatus", "CreateContainer",
    "StartContainer", "ContainerStatus",  "ExecSync",
    "Exec",           "PortForward",      "ListContainers",
    "StopContainer",  "RemoveContainer",  "StopPodSandbox",
};

struct SentCall {
  uint64_t index = 0;
  const CriMethod* method = nullptr;
  Strategy strategy = Strategy::kKubelet;
  std::string request = {};
  bool answered = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
};

struct MethodFigures {
  uint64_t calls = 0;
  std::map<grpc::StatusCode, uint64_t> codes;
  // The first message the daemon answered with each code but OK.
  std::map<grpc::StatusCode, std::string> examples;
};

// The text form of a sent request, for a reproducer: the message in protobuf's text format
// when the bytes parse as the method's request, and the bytes themselves.
std::string ReproducerText(uint64_t seed, int worker, const SentCall& call) {
  std::string text = fmt::format(
      "seed {} worker {} call {}: {} ({}), {} request bytes", seed, worker, call.index,
      call.method->path, kStrategyNames[static_cast<size_t>(call.strategy)], call.request.size());
  if (call.answered) text += fmt::format(", answered {}", CodeName(call.code));
  auto msg = call.method->NewRequest();
  if (msg->ParsePartialFromString(call.request)) {
    google::protobuf::TextFormat::Printer printer;
    printer.SetTruncateStringFieldLongerThan(512);
    std::string body;
    printer.PrintToString(*msg, &body);
    if (body.size() > 16384) body = body.substr(0, 16384) + "...(cut)\n";
    text += "\n  request (text format):\n" + body;
  } else {
    text += "\n  request (does not parse as " + msg->GetTypeName() + ")";
  }
  text += "\n  request bytes: " + Escaped(call.request, 1024);
  return text;
}

// One worker: its own random source, vocabulary, generator, channel and figures. It runs on a
// thread RunCriFuzz starts and joins, and shares nothing with the other workers; RunCriFuzz
// reads its results after the join.
class FuzzWorker {
 public:
  FuzzWorker(int index, const FuzzOptions& options, const FuzzNode& node,
             std::vector<std::string> host_paths, TestRuntime& runtime, const std::string& endpoint,
             const std::vector<const CriMethod*>& methods)
      : index_(index),
        seed_(options.seed),
        unary_deadline_(options.unary_deadline),
        send_known_faults_(options.send_known_faults),
        rng_(WorkerSeed(options.seed, index)),
        values_(rng_, vocab_),
        generator_(rng_, values_),
        node_(node),
        runtime_(runtime),
        caller_(FuzzChannel(endpoint)),
        methods_(methods),
        pod_ids_(node.pods().size()) {
    vocab_.host_paths = std::move(host_paths);
    vocab_.names = node.Names();
    vocab_.images = {"localhost/vozava-test/app:1", "localhost/vozava-test/pause:1",
                     "localhost/vozava-test/missing:9", "sha256:0000"};
    for (const auto* m : methods_) {
      if (m->service.ends_with("RuntimeService")) runtime_methods_[m->service][m->name] = m;
    }
  }

  // Calls until stopped, `max_calls` are made (0: no limit) or a hang; counts every call
  // answered in `answered`.
  void Run(std::stop_token stop, uint64_t max_calls, std::atomic<uint64_t>& answered) {
    while (!stop.stop_requested() && (max_calls == 0 || calls_ < max_calls)) {
      if (calls_ % 64 == 0) RefreshRemoteIds();
      const bool go_on = CallOnce();
      ++answered;
      if (!go_on) break;
    }
  }

  int index() const { return index_; }
  uint64_t calls() const { return calls_; }
  const std::map<std::string, MethodFigures>& figures() const { return figures_; }
  const std::map<std::string, uint64_t>& held_back() const { return held_back_; }
  const std::array<uint64_t, 6>& strategies() const { return strategies_; }
  const std::vector<FuzzFinding>& findings() const { return findings_; }
  const std::deque<SentCall>& recent() const { return recent_; }

 private:
  // Makes, sends and accounts one call; false when the run must end here (a hang).
  bool CallOnce() {
    const CriMethod* method = nullptr;
    Strategy strategy = Strategy::kHostile;
    const uint64_t roll = rng_.Below(100);
    if (roll < 15) {
      strategy = Strategy::kKubelet;
      if (episode_step_ >= kEpisode.size()) {
        episode_step_ = 0;
        episode_pod_ = static_cast<int>(rng_.Below(node_.pods().size()));
        episode_container_.clear();
      }
      const bool alpha = rng_.Percent(15);
      method =
          runtime_methods_[alpha ? "runtime.v1alpha2.RuntimeService" : "runtime.v1.RuntimeService"]
                          [std::string(kEpisode[episode_step_++])];
    }
    if (method == nullptr) {
      method = rng_.Pick(methods_);
      strategy = roll < 25   ? Strategy::kPlausible
                 : roll < 52 ? Strategy::kMutated
                 : roll < 75 ? Strategy::kHostile
                 : roll < 87 ? Strategy::kRaw
                             : Strategy::kCorrupt;
    }
    const uint64_t size_roll = rng_.Below(1000);
    const size_t budget = size_roll < 900 ? (16 << 10) : size_roll < 985 ? (512 << 10) : (3 << 20);

    int pod = -1;  // the node's pod a kubelet RunPodSandbox is for
    std::string request;
    const auto* type = method->descriptor->input_type();
    switch (strategy) {
      case Strategy::kKubelet:
        request = Encode(*KubeletStep(*method, &pod));
        break;
      case Strategy::kPlausible:
        request = Encode(*Plausible(*method, &pod));
        break;
      case Strategy::kMutated: {
        auto msg = Plausible(*method, &pod);
        generator_.Mutate(*msg, budget);
        request = Encode(*Bounded(std::move(msg)));
        pod = -1;
        break;
      }
      case Strategy::kHostile: {
        auto msg = method->NewRequest();
        generator_.Fill(*msg, budget);
        request = Encode(*Bounded(std::move(msg)));
        break;
      }
      case Strategy::kRaw:
        request = generator_.RandomBytes(*type, budget);
        break;
      case Strategy::kCorrupt:
        request = generator_.Corrupt(Encode(*Plausible(*method, &pod)), *type, kMaxRequestBytes);
        pod = -1;
        break;
    }
    if (request.size() > kMaxRequestBytes) request.resize(kMaxRequestBytes);
    if (!send_known_faults_) {
      if (auto fault = KnownFault(*method, request)) {
        ++held_back_[method->path];
        return true;
      }
    }

    const bool streaming = method->server_streaming || method->client_streaming;
    const int sends = streaming && rng_.OneIn(10) ? static_cast<int>(rng_.Below(2)) * 2 : 1;
    recent_.push_back(
        {.index = calls_, .method = method, .strategy = strategy, .request = request});
    if (recent_.size() > kRecentCalls) recent_.pop_front();
    ++calls_;
    ++strategies_[static_cast<size_t>(strategy)];

    const CallOutcome out = caller_.Call(
        *method, request, streaming ? std::chrono::milliseconds(kStreamDeadline) : unary_deadline_,
        sends);
    recent_.back().answered = true;
    recent_.back().code = out.code;
    auto& fig = figures_[method->path];
    ++fig.calls;
    ++fig.codes[out.code];
    if (out.code != grpc::StatusCode::OK && !fig.examples.contains(out.code)) {
      fig.examples[out.code] = Escaped(out.message, 200);
    }

    if (out.code == grpc::StatusCode::OK && !out.response.empty()) {
      auto resp = method->NewResponse();
      if (resp->ParseFromString(out.response)) {
        Harvest(*resp, 0);
        if (pod >= 0 && method->name == "RunPodSandbox") {
          pod_ids_[pod] = StringField(*resp, "pod_sandbox_id");
        }
        if (strategy == Strategy::kKubelet && method->name == "CreateContainer") {
          episode_container_ = StringField(*resp, "container_id");
        }
      }
    }
    if (!streaming && out.code == grpc::StatusCode::DEADLINE_EXCEEDED) {
      findings_.push_back(
          {"hang", fmt::format("no answer within {} ms to {}", unary_deadline_.count(),
                               ReproducerText(seed_, index_, recent_.back()))});
      return false;
    }
    if (!duplicate_seen_ &&
        (method->name == "RunPodSandbox" || method->name == "CreateContainer")) {
      if (auto twins = RemoteTwins(); !twins.empty()) {
        duplicate_seen_ = true;
        findings_.push_back(
            {"duplicate",
             fmt::format("after this call the effective runtime holds {} (a daemon "
                         "refuses to start on that); {}{}",
                         twins, ReproducerText(seed_, index_, recent_.back()), PreviousCalls())});
      }
    }
    return true;
  }

  // The effective runtime's objects that share their identity, as the daemon's start-up check
  // sees them: ready pod sandboxes with the same pod name and namespace labels, containers (in
  // any state) with the same pod name, namespace and container name labels. Empty when none.
  std::string RemoteTwins() const {
    std::map<std::string, std::vector<std::string>> pods;
    for (const auto& p : runtime_.PodSandboxes()) {
      if (p.state() != v1::SANDBOX_READY) continue;
      pods[fmt::format("{}/{}", Label(p.labels(), "io.kubernetes.pod.namespace"),
                       Label(p.labels(), "io.kubernetes.pod.name"))]
          .push_back(p.id());
    }
    std::map<std::string, std::vector<std::string>> containers;
    for (const auto& c : runtime_.Containers()) {
      containers[fmt::format("{}/{}/{}", Label(c.labels(), "io.kubernetes.pod.namespace"),
                             Label(c.labels(), "io.kubernetes.pod.name"),
                             Label(c.labels(), "io.kubernetes.container.name"))]
          .push_back(c.id());
    }
    std::string twins;
    for (const auto& [kind, groups] :
         {std::pair{"ready pod sandboxes", &pods}, std::pair{"containers", &containers}}) {
      for (const auto& [identity, ids] : *groups) {
        if (ids.size() < 2) continue;
        twins += fmt::format("{}{} {} named {} ({})", twins.empty() ? "" : "; ", ids.size(), kind,
                             Escaped(identity, 256), fmt::join(ids, ", "));
      }
    }
    return twins;
  }

  static std::string Label(const google::protobuf::Map<std::string, std::string>& labels,
                           const std::string& key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
  }

  // The calls before the last, for a reproducer that needs them.
  std::string PreviousCalls() const {
    std::string text;
    for (size_t i = 0; i + 1 < recent_.size(); ++i) {
      text += "\n  before it: " + ReproducerText(seed_, index_, recent_[i]);
    }
    return text;
  }

  // A request as a well-behaved kubelet could send it; for the calls kubelet makes for a
  // pod, the call for one of the node's pods (`pod` tells which, for a RunPodSandbox).
  std::unique_ptr<Message> Plausible(const CriMethod& method, int* pod, int want_pod = -1) {
    auto msg = method.NewRequest();
    const size_t p =
        want_pod >= 0 ? static_cast<size_t>(want_pod) : rng_.Below(node_.pods().size());
    if (method.name == "RunPodSandbox") {
      *pod = static_cast<int>(p);
      msg->ParseFromString(KubeletRunPod(node_, node_.pods()[p]).SerializeAsString());
    } else if (method.name == "CreateContainer") {
      std::string pod_id = pod_ids_[p];
      if (pod_id.empty() || rng_.OneIn(10)) pod_id = values_.PlausibleText(FieldRole::kPodId);
      msg->ParseFromString(KubeletCreateContainer(node_, node_.pods()[p], pod_id,
                                                  rng_.Pick(node_.container_names()), rng_)
                               .SerializeAsString());
    } else {
      generator_.FillPlausible(*msg);
    }
    return msg;
  }

  // The episode's next call: on the episode's pod and container, as kubelet makes it.
  std::unique_ptr<Message> KubeletStep(const CriMethod& method, int* pod) {
    auto msg = Plausible(method, pod, episode_pod_);
    if (method.name == "RunPodSandbox" || method.name == "CreateContainer") return msg;
    const auto* d = msg->GetDescriptor();
    const auto* r = msg->GetReflection();
    if (const auto* f = d->FindFieldByName("pod_sandbox_id")) {
      r->SetString(msg.get(), f, pod_ids_[episode_pod_]);
    }
    if (const auto* f = d->FindFieldByName("container_id")) {
      r->SetString(msg.get(), f, episode_container_);
    }
    if (method.name == "ExecSync" || method.name == "Exec") {
      const auto* cmd = d->FindFieldByName("cmd");
      r->ClearField(msg.get(), cmd);
      r->AddString(msg.get(), cmd, "echo");
      r->AddString(msg.get(), cmd, "kubelet");
    }
    if (method.name == "ListContainers") {
      msg->Clear();
      v1::ListContainersRequest list;
      list.mutable_filter()->set_pod_sandbox_id(pod_ids_[episode_pod_]);
      msg->ParseFromString(list.SerializeAsString());
    }
    return msg;
  }

  // The value of the string field `name` of `msg`; empty when it has none.
  static std::string StringField(const Message& msg, const char* name) {
    const auto* f = msg.GetDescriptor()->FindFieldByName(name);
    if (f == nullptr || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING ||
        f->is_repeated()) {
      return {};
    }
    return msg.GetReflection()->GetString(msg, f);
  }

  // `msg`, or a smaller hostile one of its type when it would not fit the receive limit.
  std::unique_ptr<Message> Bounded(std::unique_ptr<Message> msg) {
    if (msg->ByteSizeLong() <= kMaxRequestBytes) return msg;
    msg->Clear();
    generator_.Fill(*msg, 16 << 10);
    return msg;
  }

  // Remembers the IDs an answer names, for later calls.
  void Harvest(const Message& msg, int depth) {
    if (depth > 6) return;
    const auto* r = msg.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    r->ListFields(msg, &fields);
    const std::string& type = msg.GetDescriptor()->name();
    for (const auto* f : fields) {
      if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (f->is_map()) continue;
        if (f->is_repeated()) {
          const int n = std::min(r->FieldSize(msg, f), 16);
          for (int i = 0; i < n; ++i) Harvest(r->GetRepeatedMessage(msg, f, i), depth + 1);
        } else {
          Harvest(r->GetMessage(msg, f), depth + 1);
        }
        continue;
      }
      if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING || f->is_repeated())
        continue;
      const std::string& name = f->name();
      std::string value = r->GetString(msg, f);
      if (name == "pod_sandbox_id") {
        Vocabulary::Remember(vocab_.pod_ids, std::move(value));
      } else if (name == "container_id") {
        Vocabulary::Remember(vocab_.container_ids, std::move(value));
      } else if (name == "id" && type.find("PodSandbox") != std::string::npos) {
        Vocabulary::Remember(vocab_.pod_ids, std::move(value));
      } else if (name == "id" && type.find("Container") != std::string::npos) {
        Vocabulary::Remember(vocab_.container_ids, std::move(value));
      }
    }
  }

  // The effective runtime's own IDs: vozava must never act on them.
  void RefreshRemoteIds() {
    auto sandboxes = runtime_.PodSandboxes();
    auto containers = runtime_.Containers();
    const size_t keep = 12;
    for (size_t i = sandboxes.size() > keep ? sandboxes.size() - keep : 0; i < sandboxes.size();
         ++i) {
      Vocabulary::Remember(vocab_.remote_ids, sandboxes[i].id());
    }
    for (size_t i = containers.size() > keep ? containers.size() - keep : 0; i < containers.size();
         ++i) {
      Vocabulary::Remember(vocab_.remote_ids, containers[i].id());
    }
  }

  const int index_;
  const uint64_t seed_;
  const std::chrono::milliseconds unary_deadline_;
  const bool send_known_faults_;
  FuzzRng rng_;
  Vocabulary vocab_;
  HostileValues values_;
  MessageGenerator generator_;
  const FuzzNode& node_;
  TestRuntime& runtime_;
  GenericCaller caller_;
  const std::vector<const CriMethod*>& methods_;
  // Service name -> method name -> method, for the runtime services.
  std::map<std::string, std::map<std::string, const CriMethod*, std::less<>>> runtime_methods_;
  // vozava's ID of each of the node's pods, from the last kubelet RunPodSandbox for it.
  std::vector<std::string> pod_ids_;
  // The kubelet episode under way: its next step, its pod, the container it created.
  bool duplicate_seen_ = false;  // reported once per worker
  size_t episode_step_ = kEpisode.size();
  int episode_pod_ = 0;
  std::string episode_container_;

  uint64_t calls_ = 0;
  std::map<std::string, MethodFigures> figures_;
  std::map<std::string, uint64_t> held_back_;  // requests of a known fault, by method
  std::array<uint64_t, 6> strategies_{};
  std::vector<FuzzFinding> findings_;
  std::deque<SentCall> recent_;
};

// The last `lines` lines of a file.
std::string Tail(const fs::path& path, size_t lines) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<int64_t>(in.tellg());
  const int64_t from = std::max<int64_t>(0, size - (64 << 10));
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos != std::string::npos && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
  }
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// Whether a daemon still answers after `when`: Version in both API versions, and the lists of
// its records.
void CheckAnswers(const Daemon& daemon, const std::string& when, FuzzReport& report) {
  auto ctx = [] { return KubeletContext(std::chrono::seconds(60)); };
  auto expect_ok = [&](const char* what, const grpc::Status& st) {
    if (!st.ok()) {
      report.findings.push_back(
          {"unanswered", fmt::format("{} {}: {} {}", what, when, CodeName(st.error_code()),
                                     Escaped(st.error_message(), 2048))});
    }
  };
  v1::VersionResponse version;
  expect_ok("v1 Version", daemon.RuntimeV1()->Version(ctx().get(), {}, &version));
  expect_ok("v1alpha2 Version", daemon.RuntimeV1alpha2()->Version(ctx().get(), {}, &version));
  v1::ListPodSandboxResponse pods;
  expect_ok("v1 ListPodSandbox", daemon.RuntimeV1()->ListPodSandbox(ctx().get(), {}, &pods));
  v1::ListContainersResponse containers;
  expect_ok("v1 ListContainers", daemon.RuntimeV1()->ListContainers(ctx().get(), {}, &containers));
}

// Stops a daemon with SIGTERM; true when it ended with status 0.
bool CheckStop(Daemon& daemon, const std::string& when, FuzzReport& report) {
  const auto status = daemon.Stop();
  if (status && status->Is(0)) return true;
  report.findings.push_back(
      {"exit", fmt::format("SIGTERM {} ended the daemon with {}; the end of its log:\n{}", when,
                           status ? status->ToString() : "no exit within 20s",
                           Tail(daemon.process().stderr_path(), 40))});
  return false;
}

std::string Figures(const FuzzOptions& options,
                    const std::vector<std::unique_ptr<FuzzWorker>>& workers,
                    const std::vector<CriMethod>& all, double seconds, uint64_t log_bytes,
                    uint64_t volume_changes) {
  std::map<std::string, MethodFigures> merged;
  std::array<uint64_t, 6> strategies{};
  uint64_t calls = 0;
  for (const auto& w : workers) {
    calls += w->calls();
    for (size_t i = 0; i < strategies.size(); ++i) strategies[i] += w->strategies()[i];
    for (const auto& [path, fig] : w->figures()) {
      auto& m = merged[path];
      m.calls += fig.calls;
      for (const auto& [code, n] : fig.codes) m.codes[code] += n;
      m.examples.insert(fig.examples.begin(), fig.examples.end());
    }
  }
  std::string out = fmt::format(
      "fuzz figures: seed {}, {} workers, {:.1f}s, {} calls ({:.0f}/s), daemon log {} MiB\n",
      options.seed, workers.size(), seconds, calls, seconds > 0 ? calls / seconds : 0.0,
      log_bytes >> 20);
  out += fmt::format("  volume changes by the containers: {}\n", volume_changes);
  out += "  by strategy:";
  for (size_t i = 0; i < strategies.size(); ++i) {
    out += fmt::format(" {} {}", kStrategyNames[i], strategies[i]);
  }
  out += "\n";
  for (const auto& m : all) {
    const auto it = merged.find(m.path);
    std::string codes;
    if (it != merged.end()) {
      for (const auto& [code, n] : it->second.codes) {
        codes += fmt::format("{}{} {}", codes.empty() ? "" : ", ", CodeName(code), n);
      }
    }
    for (const auto& s : kSkippedMethods) {
      if (s.path == m.path) codes = "skipped: " + std::string(s.fault);
    }
    uint64_t held = 0;
    for (const auto& w : workers) {
      if (auto h = w->held_back().find(m.path); h != w->held_back().end()) held += h->second;
    }
    if (held > 0) codes += fmt::format("; held back (known fault): {}", held);
    out += fmt::format("  {:<58} {:>6}  {}\n", m.path, it == merged.end() ? 0 : it->second.calls,
                       codes);
  }
  // One answer of each code, to show what the codes stand for.
  std::map<grpc::StatusCode, std::string> examples;
  for (const auto& [path, fig] : merged) {
    for (const auto& [code, message] : fig.examples) {
      examples.try_emplace(code, path + ": " + message);
    }
  }
  out += "  an answer of each code:\n";
  for (const auto& [code, text] : examples) {
    out += fmt::format("    {} {}\n", CodeName(code), text);
  }
  return out;
}

}  // namespace

std::string SanitizerReport(const fs::path& log) {
  static constexpr std::array<std::string_view, 6> kMarks = {
      "ERROR: AddressSanitizer",  "ERROR: LeakSanitizer",          "runtime error:",
      "WARNING: ThreadSanitizer", "AddressSanitizer:DEADLYSIGNAL", "SUMMARY: UndefinedBehavior",
  };
  std::ifstream in(log, std::ios::binary);
  std::string line;
  std::string report;
  size_t following = 0;
  while (std::getline(in, line)) {
    if (report.empty()) {
      for (auto mark : kMarks) {
        if (line.find(mark) != std::string::npos) {
          report = line.substr(0, 2048) + "\n";
          following = 60;
          break;
        }
      }
    } else if (following > 0) {
      report += line.substr(0, 2048) + "\n";
      --following;
    }
  }
  return report;
}

FuzzOptions FuzzOptionsFromEnvironment() {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  FuzzOptions o;
  if (auto v = get("VOZAVA_FUZZ_SEED"); !v.empty()) {
    o.seed = std::stoull(v);
  } else {
    std::random_device device;
    o.seed = (static_cast<uint64_t>(device()) << 32) | device();
  }
  if (auto v = get("VOZAVA_FUZZ_SECONDS"); !v.empty())
    o.duration = std::chrono::seconds(std::stol(v));
  if (auto v = get("VOZAVA_FUZZ_WORKERS"); !v.empty()) o.workers = std::max(1, std::stoi(v));
  if (auto v = get("VOZAVA_FUZZ_CALLS"); !v.empty()) o.max_calls = std::stoull(v);
  if (o.duration > std::chrono::minutes(2)) o.log_level = "debug";
  if (auto v = get("VOZAVA_FUZZ_LOG_LEVEL"); !v.empty()) o.log_level = v;
  o.keep_log = get("VOZAVA_FUZZ_KEEP_LOG");
  o.send_known_faults = get("VOZAVA_FUZZ_KNOWN_FAULTS") == "1";
  return o;
}

FuzzReport RunCriFuzz(const FuzzOptions& options) {
  FuzzReport report;
  std::printf("fuzz: seed %llu (repeat with VOZAVA_FUZZ_SEED=%llu), %d workers, %llds, log %s\n",
              static_cast<unsigned long long>(options.seed),
              static_cast<unsigned long long>(options.seed), options.workers,
              static_cast<long long>(options.duration.count()), options.log_level.c_str());
  std::fflush(stdout);

  TempDir tree("vozava-fuzz");
  FuzzNode node(tree.path());
  TestRuntime runtime(
      {.dir = node.runtime_dir(), .serve_events = true, .serve_list_streams = true});
  if (auto started = runtime.Start(); !started) {
    report.setup_error = "test runtime: " + started.error().text();
    return report;
  }

  const DaemonOptions daemon_options = {
      .remote_runtime = runtime.endpoint(),
      .log_level = options.log_level,
      .state_dir = node.state_dir(),
      // A copy of the daemon's environment would carry the marker.
      .env = {{"VOZAVA_FUZZ_CANARY", std::string(kCanaryMarker)}}};
  auto daemon = Daemon::Start(daemon_options);
  if (!daemon) {
    report.setup_error = "daemon: " + daemon.error().text();
    return report;
  }
  Process& process = (*daemon)->process();
  if (!options.delay_runtime_method.empty()) {
    runtime.DelayMethod(options.delay_runtime_method, std::chrono::minutes(1));
  }

  // Everything but the daemon's store, mounts and socket, the volume the containers write to,
  // and the daemon's captured output.
  const std::vector<std::string> own = {"node/store", "node/mounts", "node/vozava.sock",
                                        node.written_volume_in_tree()};
  const TreeSnapshot tree_before = SnapshotTree(tree.path(), own);
  const TreeSnapshot cwd_before = SnapshotTree(process.dir(), {"stdout", "stderr"});

  const std::vector<CriMethod> all = CriMethods();
  std::vector<const CriMethod*> methods;
  for (const auto& m : all) {
    if (std::none_of(kSkippedMethods.begin(), kSkippedMethods.end(),
                     [&](const SkippedMethod& s) { return s.path == m.path; })) {
      methods.push_back(&m);
    }
  }
  const std::vector<std::string> host_paths = node.HostilePaths(process.dir());
  std::vector<std::unique_ptr<FuzzWorker>> workers;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<FuzzWorker>(i, options, node, host_paths, runtime,
                                                   (*daemon)->endpoint(), methods));
  }

  // The workers' threads and the volume writer's, joined below before anything of theirs is read.
  const auto start = Clock::now();
  std::atomic<int> finished = 0;
  std::atomic<uint64_t> answered = 0;
  VolumeWriter writer(node, WorkerSeed(options.seed, options.workers));
  {
    std::vector<std::jthread> threads;
    for (auto& w : workers) {
      threads.emplace_back([&w, &finished, &answered, &options](std::stop_token stop) {
        w->Run(stop, options.max_calls, answered);
        ++finished;
      });
    }
    // The pods' containers, writing to their volume all along.
    threads.emplace_back([&writer](std::stop_token stop) {
      while (!stop.stop_requested()) {
        writer.Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    if (options.signal_daemon != 0) {
      WaitUntil([&] { return answered >= 20 || finished == options.workers; });
      process.Signal(options.signal_daemon);
    }
    // Ends early when the daemon dies or every worker is done (a call limit, a hang).
    WaitUntil([&] { return finished == options.workers || !process.Running(); },
              std::chrono::duration_cast<std::chrono::milliseconds>(options.duration),
              std::chrono::milliseconds(20));
    for (auto& t : threads) t.request_stop();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  runtime.ClearFaults();
  for (const auto& w : workers) {
    report.calls += w->calls();
    for (const auto& f : w->findings()) report.findings.push_back(f);
  }

  TreeSnapshot tree_during = tree_before;
  bool stopped_cleanly = false;
  if (!process.Running()) {
    std::string text =
        fmt::format("the daemon ended during the run ({}); the last calls:",
                    process.Wait(std::chrono::seconds(1)).value_or(ExitStatus{}).ToString());
    for (const auto& w : workers) {
      for (const auto& call : w->recent()) {
        text += "\n" + ReproducerText(options.seed, w->index(), call);
      }
    }
    text += "\n  the end of its log:\n" + Tail(process.stderr_path(), 40);
    report.findings.push_back({"crash", text});
  } else {
    CheckAnswers(**daemon, "after the run", report);
    // The run itself, before the stop removes the socket (which changes its directory).
    tree_during = SnapshotTree(tree.path(), own);
    for (const auto& d : CompareSnapshots(tree_before, tree_during)) {
      report.findings.push_back({"touched", d});
    }
    stopped_cleanly = CheckStop(**daemon, "after the run", report);
  }
  if (auto sanitizer = SanitizerReport(process.stderr_path()); !sanitizer.empty()) {
    report.findings.push_back({"sanitizer", sanitizer});
  }
  for (const auto& d :
       CompareSnapshots(cwd_before, SnapshotTree(process.dir(), {"stdout", "stderr"}))) {
    report.findings.push_back({"touched", "in the daemon's working directory: " + d});
  }

  // A node daemon restarts: on the records and remote objects the hostile calls left, it must
  // start again, answer, and stop cleanly.
  if (stopped_cleanly) {
    auto again = Daemon::Start(daemon_options);
    if (!again) {
      const std::string log = again.error().text();
      report.findings.push_back(
          {"restart",
           "the daemon does not start again on the state the run left; the end of "
           "its log:\n" +
               log.substr(log.size() > 8192 ? log.size() - 8192 : 0)});
    } else {
      CheckAnswers(**again, "after a restart", report);
      CheckStop(**again, "after a restart", report);
      if (auto sanitizer = SanitizerReport((*again)->process().stderr_path()); !sanitizer.empty()) {
        report.findings.push_back({"sanitizer", "after a restart: " + sanitizer});
      }
      if (!options.keep_log.empty()) {
        std::error_code ec;
        fs::copy_file((*again)->process().stderr_path(), options.keep_log + ".restart",
                      fs::copy_options::overwrite_existing, ec);
      }
    }
  }

  // The stops (or the end of a crashed daemon): only the socket may go, changing the
  // modification time of the state directory that held it.
  TreeSnapshot tree_after = SnapshotTree(tree.path(), own);
  tree_during.erase("node");
  tree_after.erase("node");
  for (const auto& d : CompareSnapshots(tree_during, tree_after)) {
    report.findings.push_back({"touched", "at the stop or the restart: " + d});
  }
  for (const auto& f : FilesHolding(node.state_dir() / "mounts", kCanaryMarker)) {
    report.findings.push_back({"canary copied", f});
  }

  std::error_code ec;
  if (!options.keep_log.empty()) {
    fs::copy_file(process.stderr_path(), options.keep_log, fs::copy_options::overwrite_existing,
                  ec);
  }
  const uint64_t log_bytes = fs::file_size(process.stderr_path(), ec);
  report.figures = Figures(options, workers, all, seconds, ec ? 0 : log_bytes, writer.steps());
  return report;
}

}  // namespace vozava::testing
