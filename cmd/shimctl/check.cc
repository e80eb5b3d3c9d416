// `shimctl check`: whether the node is set up right for vozava, one verdict per line (ok,
// warn, fail) and a failing exit when any line fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/labels.h"
#include "cli/log.h"
#include "cmd/shimctl/common.h"
#include "cmd/shimctl/text_table.h"
#include "outbound/connection.h"
#include "outbound/runtime_client.h"
#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::shimctl {
namespace {

// Examines the node and reports the findings as verdict lines. check() gathers the settings from
// the registry and the command's flags, RunChecks() turns them into lines in a fixed order, and
// the lines are printed before the failures are counted, so the report is written even when the
// command returns an error. Both CRI endpoints are asked through Ask(); the runtime's client is
// kept for its status and for the comparison with the stored records, which is left out when the
// runtime did not answer. A failed check does not stop the later ones.
enum class Verdict { kOk, kWarn, kFail };

std::string_view VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarn:
      return "warn";
    case Verdict::kFail:
      return "fail";
  }
  // Reached for a value outside the enumerators, which then reads as a failure.
  return "fail";
}

// One row of the report. The detail may span several lines joined with newlines, as for differing
// records or two upstream sources.
struct CheckLine {
  std::string check;
  Verdict verdict;
  std::string detail;
};

// The settings the checks compare with: the daemon's options of the same names.
struct Settings {
  // This and the runtime endpoint come from the registry; the remaining settings come from the
  // check command's own flags.
  std::string socket;
  std::string runtime;
  std::string store;
  std::string mounts;
  std::string kubelet_root;
  std::string kubeconfig;
  std::string manifests;
  std::optional<bool> disable_update;  // unset: the daemon chooses
};

// A CRI endpoint's Version answer, or the reason there is none.
struct Answer {
  // Stays null when the endpoint could not be parsed. Test version before using it: a successful
  // version implies that the client was set.
  std::unique_ptr<RuntimeApi> client;
  Result<runtime::v1::VersionResponse> version = Fail(Error("not asked"));
};

Answer Ask(const CallContext& ctx, const std::string& endpoint) {
  Answer a;
  auto address = kubeutil::GetAddressAndDialer(endpoint);
  if (!address) {
    a.version = Fail(address.error());
    return a;
  }
  a.client = outbound::NewGrpcRuntimeClient(outbound::NewUnixChannel(*address));
  a.version = a.client->Version(ctx, {});
  return a;
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a
// directory's 040755 becomes "0755".
std::string ModeText(mode_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

// A directory vozava owns: it must exist (else `missing`), be a directory owned by this user
// that nobody else may write to; one that others may read or enter holds copies of secrets
// open to them (warn).
CheckLine OwnDirectory(const std::string& name, const std::string& path, Verdict missing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    // The caller's verdict applies to a path that does not exist; another error, such as a denied
    // search permission, is a failure since nothing could be learned about the directory.
    return {name, err == ENOENT ? missing : Verdict::kFail,
            fmt::format("{}: {}", path,
                        err == ENOENT ? "missing (the daemon creates it)" : std::strerror(err))};
  }
  if (!S_ISDIR(st.st_mode)) return {name, Verdict::kFail, path + ": not a directory"};
  // Compared with the effective user of this command, so the verdict depends on who runs the
  // check.
  if (st.st_uid != ::geteuid()) {
    return {name, Verdict::kFail,
            fmt::format("{}: owned by uid {}, not by uid {}", path, st.st_uid, ::geteuid())};
  }
  const std::string mode = ModeText(st.st_mode);
  // The write bits must be tested before the wider mask below, which includes them. Mode 0775
  // gives 020 here and fails; 0755 gives 0 here but 055 with 077, so it warns; 0700 passes both.
  if ((st.st_mode & 022) != 0) {
    return {name, Verdict::kFail,
            fmt::format("{}: mode {}: group or others may write (want 0700)", path, mode)};
  }
  if ((st.st_mode & 077) != 0) {
    return {name, Verdict::kWarn,
            fmt::format("{}: mode {}: group or others may read (want 0700)", path, mode)};
  }
  return {name, Verdict::kOk, fmt::format("{}: mode {}, uid {}", path, mode, st.st_uid)};
}

// The records of one collection as JSON documents; unreadable ones are left out.
std::vector<nlohmann::json> ReadRecords(const std::string& store, std::string_view collection) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty range instead of an
  // exception, so a missing collection counts as having no records.
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(store) / std::string(collection), ec)) {
    if (e.path().extension() != ".json" || !e.is_regular_file(ec)) continue;
    std::ifstream in(e.path());
    // Without exceptions, malformed or empty input gives a discarded value, which is not an object
    // and so is dropped by the next test.
    auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) out.push_back(std::move(doc));
  }
  return out;
}

// A missing or non-integer state reads as 0, which is SANDBOX_READY for pods and CONTAINER_CREATED
// for containers in the CRI enums. A record without a state therefore counts as live.
int StateOf(const nlohmann::json& doc) {
  auto it = doc.find("state");
  return it != doc.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// A missing label, or one that is not a string, gives an empty text, which then goes into the
// identity like any other value.
std::string LabelOf(const nlohmann::json& doc, std::string_view key) {
  auto labels = doc.find("labels");
  if (labels == doc.end() || !labels->is_object()) return {};
  auto it = labels->find(std::string(key));
  return it != labels->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Live records whose remote object is not live: the runtime follower turns them dead within
// its interval, so a lasting difference means it does not run.
CheckLine RecordsAgree(const CallContext& ctx, RuntimeApi& runtime, const std::string& store) {
  auto sandboxes = runtime.ListPodSandbox(ctx, {});
  auto containers = runtime.ListContainers(ctx, {});
  if (!sandboxes || !containers) {
    return {
        "records", Verdict::kFail,
        "cannot list the runtime: " + (sandboxes ? containers.error() : sandboxes.error()).text()};
  }
  // Objects are matched by the identity made from their labels, not by their ids, so a record
  // agrees with the runtime as soon as some ready sandbox carries the same pod name and namespace.
  std::set<std::string> ready_pods;
  for (const auto& s : sandboxes->items()) {
    if (s.state() == runtime::v1::SANDBOX_READY) {
      ready_pods.insert(PodIdentity(Label(s.labels(), kPodName), Label(s.labels(), kPodNamespace)));
    }
  }
  std::set<std::string> live_containers;
  for (const auto& c : containers->containers()) {
    if (c.state() == runtime::v1::CONTAINER_CREATED ||
        c.state() == runtime::v1::CONTAINER_RUNNING) {
      live_containers.insert(ContainerIdentity(Label(c.labels(), kPodName),
                                               Label(c.labels(), kPodNamespace),
                                               Label(c.labels(), kContainerName)));
    }
  }
  // The comparison goes one way: a live object of the runtime that has no record is not reported.
  std::vector<std::string> differ;
  size_t pods = 0, conts = 0;
  // The store is read after the runtime was listed, so a pod that became ready in between can show
  // up as a difference.
  for (const auto& doc : ReadRecords(store, "pods")) {
    // Counted before the state test, so the totals in the ok line include records that are not
    // live and were not compared.
    ++pods;
    if (StateOf(doc) != runtime::v1::SANDBOX_READY) continue;
    if (!ready_pods.contains(PodIdentity(LabelOf(doc, kPodName), LabelOf(doc, kPodNamespace)))) {
      differ.push_back(fmt::format("pod {}/{} is ready in its record only",
                                   LabelOf(doc, kPodNamespace), LabelOf(doc, kPodName)));
    }
  }
  for (const auto& doc : ReadRecords(store, "containers")) {
    ++conts;
    const int state = StateOf(doc);
    if (state != runtime::v1::CONTAINER_CREATED && state != runtime::v1::CONTAINER_RUNNING) {
      continue;
    }
    if (!live_containers.contains(ContainerIdentity(
            LabelOf(doc, kPodName), LabelOf(doc, kPodNamespace), LabelOf(doc, kContainerName)))) {
      differ.push_back(fmt::format("container {}/{}/{} is live in its record only",
                                   LabelOf(doc, kPodNamespace), LabelOf(doc, kPodName),
                                   LabelOf(doc, kContainerName)));
    }
  }
  if (differ.empty()) {
    return {"records", Verdict::kOk,
            fmt::format("{} pod and {} container records agree with the runtime", pods, conts)};
  }
  std::string detail;
  for (const auto& d : differ) detail += (detail.empty() ? "" : "\n") + d;
  // A warning rather than a failure, since a difference may be gone once the follower has run.
  return {"records", Verdict::kWarn, detail};
}

std::vector<CheckLine> RunChecks(const CallContext& ctx, const Settings& s) {
  std::vector<CheckLine> lines;

  Answer vozava = Ask(ctx, s.socket);
  if (vozava.version) {
    lines.push_back({"vozava", Verdict::kOk,
                     fmt::format("{} answers: {} {}", s.socket, vozava.version->runtime_name(),
                                 vozava.version->runtime_version())});
  } else {
    lines.push_back(
        {"vozava", Verdict::kFail,
         fmt::format("{} does not answer: {}", s.socket, vozava.version.error().text())});
  }

  Answer runtime = Ask(ctx, s.runtime);
  if (runtime.version) {
    // The runtime can answer Version and still not be ready to run pods, so its conditions are
    // asked as well.
    auto status = runtime.client->Status(ctx, {});
    std::string not_ready;
    if (status) {
      for (const auto& c : status->status().conditions()) {
        if (!c.status()) not_ready += fmt::format(" {} is not ready ({})", c.type(), c.reason());
      }
    }
    // A failed Status call leaves not_ready empty too, so the call's success must be tested
    // besides the empty text.
    lines.push_back({"runtime", not_ready.empty() && status ? Verdict::kOk : Verdict::kFail,
                     fmt::format("{} answers: {} {}{}", s.runtime, runtime.version->runtime_name(),
                                 runtime.version->runtime_version(),
                                 status ? not_ready : "; Status: " + status.error().text())});
    // The mode vozava runs in, as the daemon decides it from the same settings.
    const std::string& name = runtime.version->runtime_name();
    // Without an explicit setting, disabled follows ignores, so the failing case below needs an
    // explicit false: a runtime that ignores the annotation passes with the setting unset or true
    // and fails with false. One that honours it passes either way.
    const bool ignores = outbound::IgnoresUpdateAnnotation(name);
    const bool disabled = s.disable_update.value_or(ignores);
    const std::string honours =
        fmt::format("{} {} the update annotation", name, ignores ? "ignores" : "honours");
    if (ignores && !disabled) {
      lines.push_back({"update-mode", Verdict::kFail,
                       honours + "; disable-update=false makes a second object on every update"});
    } else {
      lines.push_back(
          {"update-mode", Verdict::kOk,
           honours + (disabled ? "; existing objects are re-used unchanged (disable-update)"
                               : "; updates are forwarded")});
    }
  } else {
    lines.push_back(
        {"runtime", Verdict::kFail,
         fmt::format("{} does not answer: {}", s.runtime, runtime.version.error().text())});
  }

  // Missing is only a warning here, because the daemon creates the directory itself.
  lines.push_back(OwnDirectory("store", s.store, Verdict::kWarn));
  for (const char* collection : {"pods", "containers"}) {
    const std::string dir = s.store + "/" + collection;
    // A collection that does not exist yet gets no line, so a fresh store does not add a warning
    // for each one.
    if (::access(dir.c_str(), F_OK) == 0) {
      lines.push_back(OwnDirectory(std::string("store ") + collection, dir, Verdict::kWarn));
    }
  }
  lines.push_back(OwnDirectory("mounts", s.mounts, Verdict::kWarn));

  struct stat st {};
  if (::stat(s.kubelet_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A root without a pods directory still passes; this only chooses the wording.
    const bool pods = ::access((s.kubelet_root + "/pods").c_str(), F_OK) == 0;
    lines.push_back(
        {"kubelet-root", Verdict::kOk, s.kubelet_root + (pods ? ": has pods" : ": no pods yet")});
  } else {
    lines.push_back({"kubelet-root", Verdict::kFail,
                     s.kubelet_root + ": not a directory; volumes below it cannot be retained"});
  }

  std::vector<std::string> sources;
  Verdict upstream = Verdict::kOk;
  for (const auto& [what, path] :
       {std::pair{"kubelet-manifest", s.manifests}, std::pair{"kubeconfig", s.kubeconfig}}) {
    // An empty path means the source is not configured, which is no fault as long as the other one
    // is set.
    if (path.empty()) continue;
    const bool there = ::access(path.c_str(), R_OK) == 0;
    // One unreadable source fails the whole line, even when the other is readable; the detail
    // marks which one it is.
    if (!there) upstream = Verdict::kFail;
    sources.push_back(fmt::format("{} {}{}", what, path, there ? "" : " (not readable)"));
  }
  if (sources.empty()) {
    lines.push_back({"upstream", Verdict::kWarn,
                     "no kubelet-manifest or kubeconfig: vozava never removes a pod"});
  } else {
    std::string detail;
    for (const auto& src : sources) detail += (detail.empty() ? "" : "\n") + src;
    lines.push_back({"upstream", upstream, detail});
  }

  // The comparison dereferences the client, which is sure to be set only after a successful
  // Version answer.
  if (runtime.version) lines.push_back(RecordsAgree(ctx, *runtime.client, s.store));
  return lines;
}

Result<void> check(const cli::Registry& config, const cli::Command& cmd) {
  // The results are dereferenced without a test, so each name looked up here must also be
  // registered in initCheckCommand.
  auto flag = [&cmd](std::string_view name) { return cmd.Flags().Lookup(name); };
  Settings s{
      .socket = config.GetString("socket"),
      .runtime = config.GetString("remote-runtime"),
      .store = flag("store")->GetString(),
      .mounts = flag("mounts")->GetString(),
      .kubelet_root = flag("kubelet-root")->GetString(),
      .kubeconfig = flag("kubeconfig")->GetString(),
      .manifests = flag("kubelet-manifest")->GetString(),
      .disable_update = std::nullopt,
  };
  // The flag's default false must not be taken as a choice: it would turn the unset case into an
  // explicit false and fail the update-mode check for a runtime that ignores the annotation.
  if (auto o = flag("disable-update"); o->changed()) s.disable_update = o->GetBool();

  const std::vector<CheckLine> lines = RunChecks(commandContext(config), s);

  const std::string output = config.GetString("output");
  // Both builders read the same finished lines, so the table and the structured output carry the
  // same checks, verdicts and details.
  const bool written = writeAnswer(
      output,
      [&] {
        std::vector<std::vector<std::string>> rows;
        for (const auto& l : lines) {
          rows.push_back({l.check, std::string(VerdictText(l.verdict)), l.detail});
        }
        return TableText({"Check", "Verdict", "Detail"}, rows);
      },
      [&] {
        std::vector<OutNode> list;
        for (const auto& l : lines) {
          list.push_back(
              OutNode::Map({{"Check", OutNode::Text(l.check)},
                            {"Verdict", OutNode::Text(std::string(VerdictText(l.verdict)))},
                            {"Detail", OutNode::Text(l.detail)}}));
        }
        return OutNode::List(std::move(list));
      });
  // An unknown format is noticed here, after the checks have already run.
  if (!written) log::StandardLogger().WithField("output", output).Fatal("Unknown format");

  const auto failed =
      std::ranges::count_if(lines, [](const CheckLine& l) { return l.verdict == Verdict::kFail; });
  // Warnings do not count: nine lines with one fail and two warns give "1 of 9 checks failed", and
  // the same lines without the fail give success.
  if (failed > 0) return Fail(Errorf("{} of {} checks failed", failed, lines.size()));
  return {};
}

}  // namespace

// Registers the command with the flags that check() looks up; socket, remote-runtime and output
// are not among them and must be known to the registry.
void initCheckCommand(cli::Registry& config, cli::Command& root) {
  cli::Command& cmd = root.AddCommand("check");
  cmd.SetShort("check that the node is set up right for vozava");
  cmd.SetLong(
      "check asks vozava and the effective runtime, inspects vozava's directories, kubelet's "
      "root and the upstream sources, and compares vozava's records with the runtime. Each "
      "line has a verdict: ok, warn or fail; any fail makes the exit status non-zero. Give the "
      "same settings as the daemon's.");
  cmd.SetArgs(cli::NoArgs());
  cmd.SetDisableAutoGenTag(true);
  auto& f = cmd.Flags();
  // This default and the one for mounts are relative paths, resolved against the directory the
  // command is run in.
  f.String("store", "S", "store", "Path to vozava's store directory.");
  f.String("mounts", "m", "mounts", "Path to vozava's mount directory.");
  f.String("kubelet-root", "", "/var/lib/kubelet", "[kubelet] Directory path of kubelet's files.");
  f.String("kubeconfig", "K", "", "[kubelet] Path to the kubeconfig file vozava uses.");
  f.String("kubelet-manifest", "M", "", "[kubelet] Path to the static pod folder vozava uses.");
  f.Bool("disable-update", "", false,
         "vozava's disable-update setting; when not given, the daemon's own choice is assumed.");
  // The registry is captured by reference and read when the command runs, so it must outlive the
  // command, and values loaded after this registration are still seen.
  cmd.SetRunE([&config](cli::Command& c, const cli::Args&) { return check(config, c); });
}

}  // namespace vozava::shimctl
