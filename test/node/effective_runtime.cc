// The soak's two effective runtimes and the faults injected into them.
#include "test/node/effective_runtime.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <google/protobuf/descriptor.h>

#include "test/integration/kubelet_calls.h"
#include "test/node/fault_release.h"
#include "test/node/kubelet_model.h"
#include "test/support/wait.h"

namespace vozava::testing {

namespace v1 = runtime::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Has to run before Direct(), which dereferences the stub. It calls the virtual Endpoint(), so it
// belongs in a derived class's constructor or later; in the base constructor the derived endpoint
// would not exist yet.
void EffectiveRuntime::connect() {
  // This one stub is kept through Restart and Reboot, neither of which connects again, so the
  // channel itself has to find the runtime when it comes back.
  direct_ = v1::RuntimeService::NewStub(QuickReconnectChannel(Endpoint()));
}

namespace {

// There are no processes behind these containers: a fault is a change of the state the TestRuntime
// reports, or a delay of its answers.
class InProcessRuntime : public EffectiveRuntime {
 public:
  explicit InProcessRuntime(const fs::path& dir)
      : dir_(dir), runtime_(TestRuntime::Options{.dir = dir, .serve_events = true}) {}

  // Kept out of the constructor so that a failed start can be handed back as a Result.
  Result<void> start() {
    VZ_CHECK(runtime_.Start());
    connect();
    return {};
  }

  std::string Name() const override { return "test runtime"; }
  std::string Endpoint() const override { return runtime_.endpoint(); }
  std::string AppImage() const override { return "localhost/vozava-test/app:1"; }
  std::vector<std::string> DaemonArgs() const override { return {}; }
  fs::path LogDirectory() const override { return dir_ / "pod-logs"; }

  Result<void> KillContainer(const std::string& remote_id) override {
    // 137 is 128 + 9, the exit code of a process ended by SIGKILL. An ID the runtime does not hold
    // becomes an error and is not ignored.
    if (!runtime_.SetContainerState(remote_id, v1::CONTAINER_EXITED, 137, "Error")) {
      return Fail(Errorf("no container {}", remote_id));
    }
    return {};
  }
  Result<void> KillSandbox(const std::string& remote_id) override {
    if (!runtime_.SetPodSandboxState(remote_id, v1::SANDBOX_NOTREADY)) {
      return Fail(Errorf("no sandbox {}", remote_id));
    }
    return {};
  }
  Result<void> Restart() override {
    // The same TestRuntime object stops and starts and no state is touched in between, unlike in
    // Reboot, so containers are not marked dead here.
    runtime_.Stop();
    return runtime_.Start();
  }
  Result<void> Reboot() override {
    // The states are changed while the runtime is stopped, so no client can list a half-rebooted
    // node with some containers dead and others still running.
    runtime_.Stop();
    for (const auto& c : runtime_.Containers()) {
      // A container that had already exited keeps its own code and reason: one killed earlier
      // still shows 137 after the reboot, and the others get 255.
      if (c.state() != v1::CONTAINER_EXITED) {
        runtime_.SetContainerState(c.id(), v1::CONTAINER_EXITED, 255, "Unknown");
      }
    }
    for (const auto& s : runtime_.PodSandboxes()) {
      runtime_.SetPodSandboxState(s.id(), v1::SANDBOX_NOTREADY);
    }
    return runtime_.Start();
  }
  Result<void> Freeze(std::chrono::milliseconds length) override {
    for (const char* name :
         {v1::RuntimeService::service_full_name(), v1::ImageService::service_full_name()}) {
      // The method names come from the generated descriptors, so the delay covers whatever the two
      // CRI services define without a list to keep up to date here.
      const auto* service =
          google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
      // `length` is how long one call is held, not when the freeze ends; that is up to Thaw. With
      // 5s, a call arriving 4s into the freeze is answered at about 9s. A service missing from the
      // pool is skipped.
      for (int i = 0; service != nullptr && i < service->method_count(); ++i) {
        runtime_.DelayMethod(service->method(i)->name(), length);
      }
    }
    return {};
  }
  void Thaw() override { runtime_.ClearFaults(); }
  std::optional<std::string> ProcessOf(const std::string& remote_id) override {
    auto status = runtime_.ContainerStatus(remote_id);
    if (!status || status->state() != v1::CONTAINER_RUNNING) return std::nullopt;
    // The ID can stand for the process because a container that has ended yields nullopt above, so
    // a dead container is not taken for one that ran on.
    return remote_id;
  }

 private:
  fs::path dir_;
  TestRuntime runtime_;
};

// Faults here are signals to real processes. Their pids come from the pid file, the verbose CRI
// status, /proc and the runc state files; frozen_ remembers the one process that must be
// continued.
class ContainerdRuntime : public EffectiveRuntime {
 public:
  explicit ContainerdRuntime(std::unique_ptr<Containerd> containerd)
      : containerd_(std::move(containerd)) {
    // By now containerd_ is initialized, and a virtual call from this constructor body reaches
    // this class's Endpoint(), so the socket is known.
    connect();
  }
  // A stopped process does not act on SIGTERM until it is continued. The body runs before
  // containerd_ is destroyed, so the fixture does not have to end a frozen containerd.
  ~ContainerdRuntime() override { Thaw(); }

  std::string Name() const override { return "containerd"; }
  std::string Endpoint() const override { return containerd_->endpoint(); }
  std::string AppImage() const override { return Containerd::kAppImage; }
  std::vector<std::string> DaemonArgs() const override { return {"--disable-update"}; }
  fs::path LogDirectory() const override { return containerd_->dir() / "pod-logs"; }

  Result<void> KillContainer(const std::string& remote_id) override {
    v1::ContainerStatusRequest req;
    req.set_container_id(remote_id);
    // The CRI status has no field for the pid; it comes in the verbose info, which VerbosePid
    // reads. Since containerd has to answer first, this fails by its 10s deadline while containerd
    // is frozen.
    req.set_verbose(true);
    v1::ContainerStatusResponse resp;
    auto st = Direct().ContainerStatus(KubeletContext(10s).get(), req, &resp);
    if (!st.ok()) return Fail(Errorf("ContainerStatus: {}", st.error_message()));
    return killPid(VerbosePid(resp.info()));
  }
  Result<void> KillSandbox(const std::string& remote_id) override {
    v1::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(remote_id);
    req.set_verbose(true);
    v1::PodSandboxStatusResponse resp;
    auto st = Direct().PodSandboxStatus(KubeletContext(10s).get(), req, &resp);
    if (!st.ok()) return Fail(Errorf("PodSandboxStatus: {}", st.error_message()));
    return killPid(VerbosePid(resp.info()));
  }

  // containerd alone ends (SIGTERM) and starts again on the same configuration; its shims and
  // containers run on, and it reconnects to them.
  Result<void> Restart() override {
    const fs::path dir = containerd_->dir();
    // Read before anything else, because the script below writes the new pid over this file.
    const pid_t pid = VZ_TRY(containerdPid());
    ::kill(pid, SIGTERM);
    // Signal 0 delivers nothing and tests whether the pid exists; a process counts as existing
    // until its parent has reaped it. After 20s SIGKILL follows, with up to 10s more.
    if (!WaitUntil([&] { return ::kill(pid, 0) != 0; }, 20s, 20ms)) {
      ::kill(pid, SIGKILL);
      WaitUntil([&] { return ::kill(pid, 0) != 0; }, 10s, 20ms);
    }
    const char* path = std::getenv("PATH");
    auto started = RunProgram(
        "/bin/bash",
        {.args = {"-c",
                  // The group of this shell is killed when it ends: it waits until
                  // containerd has its own session.
                  "setsid containerd --config \"$1/containerd.toml\" >>\"$1/containerd.log\" "
                  "2>&1 </dev/null & pid=$!; echo $pid >\"$1/containerd.pid\"; "
                  "until [ \"$(cut -d' ' -f6 /proc/$pid/stat)\" = $pid ]; do sleep 0.01; done",
                  "restart", dir.string()},
         .env = {{"PATH",
                  std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"},
                 {"TMPDIR", (dir / "tmp").string()}}},
        10s);
    // Status 0 means that the shell saw containerd in its own session, not that containerd serves.
    // That is what the polling below finds out.
    if (!started || !started->status.Is(0)) return Fail(Error("containerd did not start again"));
    // Restart returns success once the CRI socket answers, so a caller can use Direct() at once. A
    // try takes at most 1s, so a hanging one does not use up the 30s.
    const bool answers = WaitUntil(
        [&] {
          v1::VersionResponse version;
          return Direct().Version(KubeletContext(1s).get(), v1::VersionRequest(), &version).ok();
        },
        30s, 50ms);
    if (!answers) return Fail(Errorf("containerd did not answer after its restart: {}", Log()));
    return {};
  }
  // The power goes: containerd, its shims and every container process die at once, before
  // anything is cleaned up; then the fixture's reboot clears the runtime state and starts
  // containerd on its persistent state. (The fixture alone ends the containers one by one,
  // which with a hundred of them took longer than its own time limit.)
  Result<void> Reboot() override {
    // Clears frozen_ while the pid is still containerd's. Left set, a later Thaw would send
    // SIGCONT to a number that may by then belong to another process.
    Thaw();
    powerCut();
    return containerd_->Reboot();
  }

  Result<void> Freeze(std::chrono::milliseconds) override {
    // Ends an earlier freeze first, as frozen_ has room for one pid. The length goes unused: the
    // process stays stopped until Thaw.
    Thaw();
    const pid_t pid = VZ_TRY(containerdPid());
    if (::kill(pid, SIGSTOP) != 0) return Fail(Error::FromErrno(errno, "SIGSTOP containerd"));
    // Recorded after the signal was accepted, so a failed SIGSTOP leaves nothing to release.
    frozen_ = pid;
    FaultRelease::SetFrozen(pid);
    return {};
  }
  void Thaw() override {
    if (frozen_ <= 0) return;
    ::kill(frozen_, SIGCONT);
    frozen_ = 0;
    // Withdrawn after the SIGCONT, not before: if the soak dies in between, the handler continues
    // the process a second time, which changes nothing for a running one.
    FaultRelease::SetFrozen(0);
  }

  std::optional<std::string> ProcessOf(const std::string& remote_id) override {
    v1::ContainerStatusRequest req;
    req.set_container_id(remote_id);
    req.set_verbose(true);
    v1::ContainerStatusResponse resp;
    if (!Direct().ContainerStatus(KubeletContext(10s).get(), req, &resp).ok()) return std::nullopt;
    const int64_t pid = VerbosePid(resp.info());
    // A container without a process has no pid to compare, so the answer is "cannot be told" and
    // not "0", which would look equal for two dead containers.
    if (pid <= 0) return std::nullopt;
    return std::to_string(pid);
  }

 private:
  std::string Log() const {
    std::string log = containerd_->Log();
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
  }
  Result<pid_t> containerdPid() const {
    const fs::path file = containerd_->dir() / "containerd.pid";
    const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(file).c_str()));
    // atol gives 0 for text that does not begin with a number. Passing 0 or a negative value to
    // kill would signal a whole process group, so such values stop here.
    if (pid <= 0) return Fail(Errorf("no containerd pid in {}", file.string()));
    return pid;
  }

  // SIGKILL to containerd, to the shims serving its socket and to the first process of every
  // container its runc root holds.
  void powerCut() {
    // Collected first and killed in one pass at the end, so that the processes die close together
    // and have little time to react to one another's death. A missing containerd pid does not stop
    // the rest.
    std::vector<pid_t> pids;
    if (auto pid = containerdPid()) pids.push_back(*pid);
    using namespace std::string_literals;
    // Arguments in /proc/<pid>/cmdline are separated by NULs, so the NULs around the path make it
    // match as a whole argument: "/x/c.sock" does not match "/x/c.sock2". The s suffix is needed,
    // since a plain literal would end at its first NUL.
    const std::string shim_address = "\0-address\0"s + containerd_->socket().string() + '\0';
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = ReadFile(it->path() / "cmdline");
      if (cmdline.find("containerd-shim") != std::string::npos &&
          cmdline.find(shim_address) != std::string::npos) {
        pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
      }
    }
    // <runc root>/<namespace>/<container>/state.json names the container's first process.
    for (fs::recursive_directory_iterator it(containerd_->dir() / "runc", ec), end;
         !ec && it != end; it.increment(ec)) {
      // Entries directly under the root have depth 0, so the namespace is at 0, the container at 1
      // and its state.json at 2.
      if (it.depth() != 2 || it->path().filename() != "state.json") continue;
      const std::string state = ReadFile(it->path());
      constexpr std::string_view kKey = "\"init_process_pid\":";
      if (const size_t at = state.find(kKey); at != std::string::npos) {
        // atol stops at the first character that is no digit: `"init_process_pid":4711,` gives
        // 4711.
        pids.push_back(static_cast<pid_t>(std::atol(state.c_str() + at + kKey.size())));
      }
    }
    for (const pid_t pid : pids) {
      // A 0 from a failed parse would signal the soak's own process group, and 1 is init. The
      // result of kill is ignored, because a process may have gone since it was listed.
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

  static Result<void> killPid(int64_t pid) {
    // For kill, 0 means the caller's process group and -1 every process it may signal, so a status
    // without a pid must not get that far.
    if (pid <= 0) return Fail(Error("no pid in the verbose status"));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
      return Fail(Error::FromErrno(errno, "kill " + std::to_string(pid)));
    }
    return {};
  }

  std::unique_ptr<Containerd> containerd_;
  pid_t frozen_ = 0;  // containerd while Freeze holds it stopped
};

}  // namespace

Result<std::unique_ptr<EffectiveRuntime>> EffectiveRuntime::Start(const std::string& name,
                                                                  const fs::path& dir,
                                                                  std::string* skip) {
  if (name == "test") {
    auto runtime = std::make_unique<InProcessRuntime>(dir);
    VZ_CHECK(runtime->start());
    return runtime;
  }
  if (name == "containerd") {
    if (auto why = Containerd::Unavailable()) {
      *skip = *why;
      // A null pointer is a success of the Result, so callers have to test the Result and then the
      // pointer.
      return nullptr;
    }
    // `dir` is not used for containerd: the fixture has a directory of its own, which LogDirectory
    // and the pid file go by.
    auto containerd = VZ_TRY(Containerd::Start());
    return std::make_unique<ContainerdRuntime>(std::move(containerd));
  }
  return Fail(Errorf("unknown runtime {} (test or containerd)", name));
}

}  // namespace vozava::testing
