// Process entry of the daemon: the root command's texts and option table, then the frame runs
// the command line.
#include <chrono>

#include "cli/cli.h"
#include "cmd/vozava/daemon.h"

namespace {

using vozava::cli::Command;
using vozava::cli::Registry;

// Defines the daemon's options with their defaults and connects the command to rootCmdRunE, which
// reads the values by these same names, so a renamed option must be renamed there too. The
// GracefulStop object joins two paths: the daemon sets it once it serves, and the post-run
// callback runs it. The callbacks hold the registry and the stop by reference, so both must live
// as long as the command runs.
void initRootCommand(Registry& config, Command& root, vozava::cmd::GracefulStop& stop) {
  root.SetUse("vozava");
  root.SetShort("CRI shim to persist containers");
  root.SetLong(
      "vozava is a shim of the Kubernetes Container Runtime Interface (CRI) for persistent "
      "containers. It is used as middleware between kubelet and the effective CRI "
      "implementation. It accepts CRI calls from kubelet but forwards only specific calls - to "
      "retain the underlying pods and containers.\n\n"
      "Some flags must match the arguments of the running kubelet, these are marked with "
      "[kubelet].");
  root.SetDisableAutoGenTag(true);

  auto& f = root.PersistentFlags();
  // The daemon resolves and locks this address before it opens the store, so a second daemon on
  // the same socket ends without touching any state.
  f.String("socket", "s", "",
           "Path of the socket file where it should be created to provide the runtime and image "
           "service.");
  f.String("remote-runtime", "r", "",
           "Endpoint of remote runtime service. Currently unix socket and tcp endpoints are "
           "supported on Linux, while npipe and tcp endpoints are supported on windows. Examples: "
           "'unix:///var/run/dockershim.sock', 'npipe:////./pipe/dockershim'.");
  // When left empty, rootCmdRunE puts the remote-runtime endpoint in its place.
  f.String("remote-image", "i", "",
           "Endpoint of remote image service. If not specified, it will be the same with "
           "container-runtime-endpoint by default. Currently unix socket and tcp endpoints are "
           "supported on Linux, while npipe and tcp endpoints are supported on windows. "
           "Examples:'unix:///var/run/dockershim.sock', 'npipe:////./pipe/dockershim'");
  f.Duration("remote-timeout", "t", std::chrono::seconds(30),
             "Timeout of remote CRI requests in seconds.");
  // Made absolute by the daemon: started in /srv with the default, it opens /srv/store.
  f.String("store", "S", "store",
           "Path to the store directory. The path may be absolute or relative; relative paths "
           "start at the current working directory.");
  // Also made absolute, because CountRecords finds the volume copies by comparing the recorded
  // host paths with this directory as a text prefix.
  f.String("mounts", "m", "mounts",
           "Path to the mount directory where vozava lays mounts to volumes which kubelet "
           "provides. The path may be absolute or relative; relative paths start at the current "
           "working directory.");
  // The daemon asks IsExplicit as well as the value. Left unset, this may be switched on for a
  // runtime that ignores updates; an explicit false keeps updates on even there.
  f.Bool("disable-update", "", false,
         "Will no longer send updates to remote CRI when it already has affected resource. "
         "When not set, it is switched on in front of a runtime known to ignore updates "
         "(containerd, CRI-O).");
  f.Bool("retain-default", "", true,
         "Retain pods that do not say otherwise: kubelet's stop and remove calls leave their "
         "containers running. A pod annotated cri-vozava-retain: \"false\" (or every pod, when "
         "this is false and it is not annotated \"true\") is stopped and removed as kubelet "
         "asks.");
  // Must be above zero, else start-up fails. It also feeds the follower's health check, so a
  // longer interval allows a longer time without a poll before the check fails.
  f.Duration("follow-interval", "", std::chrono::seconds(1),
             "How often the state of the remote CRI is compared with the retained pods and "
             "containers, so that their deaths are reported to kubelet.");
  // When false, the follower gets a null event channel and relies on the comparisons at
  // follow-interval.
  f.Bool("follow-events", "", true,
         "Listen to the container events of the remote CRI, where it serves them, to notice "
         "deaths between two comparisons.");
  // When empty, no Metrics object is made, and the code that would record or serve metrics gets a
  // null pointer or is skipped.
  f.String("metrics-address", "", "",
           "Address of the HTTP server for Prometheus metrics (/metrics) and health (/healthz), "
           "as host:port; a port alone listens on 127.0.0.1. Empty: no server, no metrics.");
  // A non-empty path adds the API watcher; the three resource options are read only in that case.
  f.String("kubeconfig", "K", "",
           "[kubelet] Path to a kubeconfig file, specifying how to connect to the API server.");
  f.String("kubelet-manifest", "M", "",
           "[kubelet] Path to the directory containing static pod files to run, or the path to a "
           "single static pod file. Files starting with dots will be ignored.");
  f.String("kubelet-hostname", "H", "",
           "[kubelet] Use this string as node identification instead of the actual hostname.");
  // The daemon also looks at the "pods" directory below this path: if it is empty or missing, the
  // node counts as fresh and watchers may fail to set up at first.
  f.String("kubelet-root", "", "/var/lib/kubelet",
           "[kubelet] Directory path for managing kubelet files (volume mounts,etc).");
  f.String("resource-apiversion", "", "/v1",
           "API version of the resource, e.g. 'vozava.example.com/v1alpha1'. Must be set if "
           "kubeconfig is provided");
  f.String("resource-kind", "", "Pod",
           "Kind of the resource in API group and version specified by resource-apiversion, e.g. "
           "'ClusterMember'. The resource name and namespace must match exactly with the "
           "resulting pod.");
  f.String("resource-fieldnodename", "", "spec.nodeName",
           "Nested path to the field storing the name of the node the pod landed. Must be a field "
           "which can be selected via fieldSelector or via labelSelector, e.g. 'status.nodeName', "
           "'metadata.labels.my.label/is'");
  f.Bool("dry-run", "", false,
         "Run vozava in No-Op. Will not do or forward any modifications, except explicitly "
         "allowed with the --dry-allow.* flags. Will still try to respond to any non-changing "
         "request.");
  // The store side is dry only when dry-run is true and this is false. With both true, records and
  // mounts are written while the runtime connection still runs dry; without dry-run this has no
  // effect.
  f.Bool("dry-allow-internal", "", false,
         "Allow modifications only on internal resources (store and other persistence), which "
         "represent the retained state of CRI to kubelet. Requires enabled --dry-run.");
  f.String("dry-log-file-path", "", "",
           "Additionally write dry-run logs to this file. Requires set --dry-run.");

  // rootCmdRunE blocks once it serves, so this callback returns only with the error of a failed
  // stage.
  root.SetRunE([&config, &stop](Command&, const vozava::cli::Args&) {
    return vozava::cmd::rootCmdRunE(config, stop);
  });
  // A stop first says so (the frame's own post-run: the log line, systemd's STOPPING=1), then
  // lets the calls in flight finish.
  root.SetPostRunE([frame = root.post_run(), &stop](
                       Command& cmd, const vozava::cli::Args& args) -> vozava::Result<void> {
    // The frame's own callback was taken with root.post_run() before this one replaced it, and it
    // may be empty. An error from it returns here, before the stop is run.
    if (frame) VZ_CHECK(frame(cmd, args));
    // Blocks until the drain is done, and returns at once when the daemon has not yet set a stop.
    stop.Run();
    return {};
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto [config, root] = vozava::cli::New("service", true, nullptr, "", {}, "vozava");
  vozava::cmd::GracefulStop stop;  // lives until the process ends
  // Must come before Run, which needs the options and callbacks in place to handle the command
  // line.
  initRootCommand(config, root, stop);
  vozava::cli::Run(argc, argv);
  return 0;
}
