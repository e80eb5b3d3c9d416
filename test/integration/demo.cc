// The demonstration: a private containerd, vozava in front of it, and this program playing
// kubelet's part over CRI for one pod with a ConfigMap-like volume. It prints what shows
// vozava's value and checks each claim; a claim that does not hold is printed as FAILED and
// the program exits with status 1. Run it with scripts/demo (needs root, as containerd does).
#include <csignal>
#include <cstdio>

#include "test/integration/atomic_volume.h"
#include "test/integration/daemon_fixture.h"
#include "test/integration/kubelet_calls.h"
#include "test/support/containerd_fixture.h"
#include "test/support/figure_main.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {
namespace {

namespace v1 = runtime::v1;
using namespace std::chrono_literals;

// Plays one continuous story in Run, where each step uses the pod, container and volume left by
// the one before, so the steps cannot be reordered. kubelet_ speaks to vozava and direct_ to
// containerd, which lets a claim about vozava be checked against what containerd really runs.
// Containerd and Daemon are held by reference and have to outlive the object.
class Demo {
 public:
  // The volume lies under the daemon's kubelet root in kubelet's own layout. The uid in the path,
  // uid-demo, has to match the one that Pod puts in the metadata.
  Demo(Containerd& containerd, Daemon& daemon)
      : containerd_(containerd),
        daemon_(daemon),
        kubelet_(daemon.RuntimeV1()),
        direct_(v1::RuntimeService::NewStub(UnixChannel(containerd.endpoint()))),
        volume_(daemon.kubelet_root() /
                "pods/uid-demo/volumes/kubernetes.io~configmap/web-config") {}

  int Run() {
    Step("kubelet writes a ConfigMap volume and runs the pod through vozava");
    // The volume is written first, so that the mount's source exists when the container is
    // created.
    volume_.Write({{"greeting", "hello"}});
    std::string pod = RunPod(0);
    std::string id = CreateAndStart(pod, 0);
    // The id and pid on containerd's side are kept here, as the measure for every later step.
    const auto first = Remote();
    Say("vozava pod %s, container %s", pod.c_str(), id.c_str());
    Say("containerd container %s, pid %lld", Short(first.id).c_str(), first.pid);
    Check(Cat(id) == "hello", "the container reads the retained volume: " + Cat(id));

    Step("kubelet restarts the pod: stop and remove it, then run, create and start it again");
    Call(&v1::RuntimeService::Stub::StopContainer, Stop(id));
    v1::StopPodSandboxRequest stop_pod;
    stop_pod.set_pod_sandbox_id(pod);
    Call(&v1::RuntimeService::Stub::StopPodSandbox, stop_pod);
    v1::RemovePodSandboxRequest remove_pod;
    remove_pod.set_pod_sandbox_id(pod);
    Call(&v1::RuntimeService::Stub::RemovePodSandbox, remove_pod);
    // The attempt rises to 1, as kubelet does for a new sandbox, and both ids are replaced by the
    // new ones. The removed ones are not used again.
    pod = RunPod(1);
    id = CreateAndStart(pod, 0);
    const auto again = Remote();
    Say("vozava pod %s, container %s (new records for kubelet)", pod.c_str(), id.c_str());
    Say("containerd container %s, pid %lld", Short(again.id).c_str(), again.pid);
    // Both values are compared, because an unchanged container id with a new pid would mean that
    // the process had been started again.
    Check(again.id == first.id && again.pid == first.pid,
          "the same containerd container and process ran on throughout");

    Step("kubelet updates the ConfigMap");
    // No CRI call follows the write: the container that is already running has to see the new
    // value through its mount.
    volume_.Write({{"greeting", "bonjour"}});
    Check(WaitUntil([&] { return Cat(id) == "bonjour"; }, 15s, 100ms),
          "the running container sees the update: " + Cat(id));

    Step("the container's process is killed, as an OOM kill would do");
    // The signal goes straight to the process, so neither vozava nor containerd was asked to stop
    // anything, and vozava has to learn of the death by itself.
    kill(static_cast<pid_t>(again.pid), SIGKILL);
    v1::ContainerStatus status;
    Check(WaitUntil(
              [&] {
                // The answer is kept outside the lambda, so the state and exit code printed below
                // come from the last check made.
                status = Status(id);
                return status.state() == v1::CONTAINER_EXITED;
              },
              15s, 50ms),
          "vozava reports the container exited");
    Say("state %s, exit code %d", v1::ContainerState_Name(status.state()).c_str(),
        status.exit_code());
    Step("kubelet restarts the container (attempt 1)");
    // The pod is kept and only the container attempt rises, unlike the restart of the whole pod
    // above.
    id = CreateAndStart(pod, 1);
    const auto restarted = Remote();
    Say("vozava container %s; containerd container %s, pid %lld", id.c_str(),
        Short(restarted.id).c_str(), restarted.pid);
    // The pid check rules out the -1 that Remote returns when it does not find exactly one running
    // container. Without it, an empty id would also count as different from the first.
    Check(Status(id).state() == v1::CONTAINER_RUNNING && restarted.pid > 0 &&
              restarted.id != first.id,
          "a new containerd container runs in its place");
    // The new container has to show the updated text, not the first greeting.
    Check(Cat(id) == "bonjour", "it reads the retained volume: " + Cat(id));

    Step("shimctl list: both sides, grouped by the pod's labels");
    // shimctl runs as a separate program with both endpoints, and TZ is fixed so that times do not
    // depend on the machine's zone.
    auto listed =
        RunProgram(SHIMCTL_BINARY,
                   {.args = {"-s", daemon_.endpoint(), "-r", containerd_.endpoint(), "list"},
                    .env = {{"TZ", "UTC"}}},
                   30s);
    // If the program could not be run there is no result to look into, so the test of listed comes
    // first. When there is one, its output is printed even if the exit status was bad.
    Check(listed && listed->status.Is(0), "shimctl list answers");
    if (listed) std::printf("%s", listed->out.c_str());

    std::printf("\n%s\n",
                failures_ == 0 ? "demo: every claim held" : "demo: FAILED, see the claims above");
    return failures_ == 0 ? 0 : 1;
  }

 private:
  // The default value, an empty id with pid -1, stands for no single running container.
  struct RemoteContainer {
    std::string id;
    long long pid = -1;
  };

  // The arguments go to printf unchanged, so callers pass C strings and match the number types,
  // such as a long long for %lld.
  template <class... A>
  static void Say(const char* format, A... args) {
    std::printf("    ");
    std::printf(format, args...);
    std::printf("\n");
  }
  static void Step(const char* what) { std::printf("\n== %s\n", what); }
  // A failed claim is counted and the story goes on, so one run shows every claim. Run turns the
  // count into the exit status.
  void Check(bool held, const std::string& claim) {
    std::printf("  %s %s\n", held ? "ok:" : "FAILED:", claim.c_str());
    if (!held) ++failures_;
  }
  // This is for display only; comparisons use the full id. An id shorter than 12 characters comes
  // back whole.
  static std::string Short(const std::string& id) { return id.substr(0, 12); }

  // A failed call counts as a failed claim and still returns a response, possibly empty. An id
  // taken from it is then empty as well, and the steps that use it fail in their turn.
  template <class Req, class Resp>
  Resp Call(RuntimeMethod<Req, Resp> m, const Req& req) {
    Resp resp;
    auto st = ((*kubelet_).*m)(KubeletContext(60s).get(), req, &resp);
    if (!st.ok()) Check(false, req.GetTypeName() + ": " + st.error_message());
    return resp;
  }

  // The labels matter beyond kubelet's part: Remote finds the container by the pod name label, and
  // shimctl groups by them.
  v1::PodSandboxConfig Pod(uint32_t attempt) const {
    v1::PodSandboxConfig pod;
    pod.mutable_metadata()->set_name("web");
    pod.mutable_metadata()->set_namespace_("demo");
    pod.mutable_metadata()->set_uid("uid-demo");
    pod.mutable_metadata()->set_attempt(attempt);
    (*pod.mutable_labels())["io.kubernetes.pod.name"] = "web";
    (*pod.mutable_labels())["io.kubernetes.pod.namespace"] = "demo";
    (*pod.mutable_labels())["io.kubernetes.pod.uid"] = "uid-demo";
    pod.set_log_directory((containerd_.dir() / "pod-logs").string());
    // The pod shares the host's network, so containerd has no pod network to set up.
    pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
        v1::NODE);
    return pod;
  }
  std::string RunPod(uint32_t attempt) {
    v1::RunPodSandboxRequest req;
    *req.mutable_config() = Pod(attempt);
    return Call(&v1::RuntimeService::Stub::RunPodSandbox, req).pod_sandbox_id();
  }
  std::string CreateAndStart(const std::string& pod, uint32_t attempt) {
    v1::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod);
    *req.mutable_sandbox_config() = Pod(0);
    auto& c = *req.mutable_config();
    c.mutable_metadata()->set_name("app");
    c.mutable_metadata()->set_attempt(attempt);
    c.mutable_image()->set_image(Containerd::kAppImage);
    // The name is relative to the pod's log directory and carries the attempt, so the restarted
    // container writes app-1.log and not app-0.log.
    c.set_log_path(fmt::format("app-{}.log", attempt));
    (*c.mutable_labels())["io.kubernetes.container.name"] = "app";
    (*c.mutable_labels())["io.kubernetes.pod.name"] = "web";
    (*c.mutable_labels())["io.kubernetes.pod.namespace"] = "demo";
    (*c.mutable_labels())["io.kubernetes.pod.uid"] = "uid-demo";
    auto* m = c.add_mounts();
    // The whole directory is mounted, not the single file, so a greeting replaced by a later write
    // can appear through the same mount.
    m->set_host_path(volume_.dir().string());
    m->set_container_path("/etc/config");
    m->set_readonly(true);
    std::string id = Call(&v1::RuntimeService::Stub::CreateContainer, req).container_id();
    v1::StartContainerRequest start;
    start.set_container_id(id);
    Call(&v1::RuntimeService::Stub::StartContainer, start);
    return id;
  }
  static v1::StopContainerRequest Stop(const std::string& id) {
    v1::StopContainerRequest req;
    req.set_container_id(id);
    // The container gets up to 30 seconds to end, which fits within the 60-second deadline that
    // Call sets.
    req.set_timeout(30);
    return req;
  }
  v1::ContainerStatus Status(const std::string& id) {
    v1::ContainerStatusRequest req;
    req.set_container_id(id);
    return Call(&v1::RuntimeService::Stub::ContainerStatus, req).status();
  }
  // `cat /etc/config/greeting` in the container, through vozava.
  std::string Cat(const std::string& id) {
    v1::ExecSyncRequest req;
    req.set_container_id(id);
    req.add_cmd("cat");
    req.add_cmd("/etc/config/greeting");
    // The command's own limit of 20 seconds is below the call's deadline of 30, so a slow command
    // is reported by the runtime before the call itself expires.
    req.set_timeout(20);
    v1::ExecSyncResponse resp;
    // Call is not used here, because Cat is also polled and a passing failure would be counted as
    // a failed claim. The text returned on failure matches no greeting, so a comparison simply
    // does not hold.
    auto st = kubelet_->ExecSync(KubeletContext(30s).get(), req, &resp);
    return st.ok() ? resp.stdout() : "(exec failed: " + st.error_message() + ")";
  }
  // The running containerd container of the pod, asked of containerd itself.
  RemoteContainer Remote() {
    v1::ListContainersRequest req;
    // Exited containers are left out, so a dead one does not disturb the count of one below.
    req.mutable_filter()->mutable_state()->set_state(v1::CONTAINER_RUNNING);
    (*req.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.name"] = "web";
    auto listed = MustCall(*direct_, &v1::RuntimeService::Stub::ListContainers, req);
    if (listed.containers_size() != 1) return {};
    v1::ContainerStatusRequest status;
    status.set_container_id(listed.containers(0).id());
    // The plain status has no pid; it is read from the extra information of a verbose answer.
    status.set_verbose(true);
    auto verbose = MustCall(*direct_, &v1::RuntimeService::Stub::ContainerStatus, status);
    return {listed.containers(0).id(), static_cast<long long>(VerbosePid(verbose.info()))};
  }

  Containerd& containerd_;
  Daemon& daemon_;
  std::unique_ptr<v1::RuntimeService::Stub> kubelet_;
  std::unique_ptr<v1::RuntimeService::Stub> direct_;
  AtomicVolume volume_;
  int failures_ = 0;
};

int RunDemo() {
  if (auto why = Containerd::Unavailable()) {
    std::fprintf(stderr, "demo: %s\n", why->c_str());
    return 1;
  }
  std::printf("== starting a private containerd and vozava in front of it\n");
  auto containerd = Containerd::Start();
  if (!containerd) {
    std::fprintf(stderr, "demo: containerd: %s\n", containerd.error().text().c_str());
    return 1;
  }
  // The status stays 1 unless Run sets it, so a daemon that does not start still leads through the
  // shutdown of containerd to a failing exit.
  int status = 1;
  {
    // The defaults, as a new user runs vozava; the follower checks every second.
    auto daemon = Daemon::Start({.remote_runtime = (*containerd)->endpoint(),
                                 .log_level = "warning",
                                 .follow_interval = "1s"});
    if (!daemon) {
      std::fprintf(stderr, "demo: vozava: %s\n", daemon.error().text().c_str());
    } else {
      std::printf("    containerd %s, vozava %s\n", (*containerd)->endpoint().c_str(),
                  (*daemon)->endpoint().c_str());
      // The Demo is a temporary that ends with this statement, before the daemon and containerd
      // that it refers to.
      status = Demo(**containerd, **daemon).Run();
    }
  }
  // The block above has ended, so the Daemon object is gone before the containerd it depends on is
  // stopped. A failed stop is printed but does not change the result of the claims.
  if (auto stopped = (*containerd)->Stop(); !stopped) {
    std::fprintf(stderr, "demo: stopping containerd: %s\n", stopped.error().text().c_str());
  }
  return status;
}

}  // namespace
}  // namespace vozava::testing

int main() {
  // Line buffering shows each step as it happens even when the output is piped. It has to be set
  // before anything is written to stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return vozava::testing::FigureMain("demo", vozava::testing::RunDemo);
}
