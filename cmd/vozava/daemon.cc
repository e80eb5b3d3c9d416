// The daemon's start-up sequence: each stage runs in order on the command's thread, and the
// first failure ends start-up (the frame logs it at fatal level and exits with status 1).
//
// Threads started here live as long as the process: the mount manager's event loop, the
// delayed watcher set-up (only on a fresh node), the deletion service, the runtime follower
// and the server. They
// share the store, the mount manager and the runtime connection, which outlive them.
#include "cmd/vozava/daemon.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/metrics.h"
#include "cli/conf.h"
#include "cli/log.h"
#include "cli/version.h"
#include "cmd/vozava/metrics_server.h"
#include "cmd/vozava/reconcile.h"
#include "cmd/vozava/service_notify.h"
#include "inbound/server.h"
#include "outbound/cleanup.h"
#include "outbound/connection.h"
#include "outbound/deletion_service.h"
#include "outbound/node.h"
#include "outbound/runtime_follower.h"
#include "outbound/startup_checks.h"
#include "outbound/watcher_registry.h"
#include "persistence/container_events.h"
#include "persistence/mount_manager.h"
#include "persistence/store.h"
#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::cmd {
namespace {

// How often the delayed set-up attempts the pending watcher set-ups again.
constexpr std::chrono::seconds kDelayedSetupTick{5};
// How long the socket may take to answer once the server started.
constexpr std::chrono::seconds kServingTimeout{60};

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

Result<void> rootCmdRunE(const cli::Registry& config, GracefulStop& graceful_stop) {
  log::Logger& logger = log::StandardLogger();

  // 1: endpoints of the effective runtime.
  const std::string runtime_endpoint = config.GetString("remote-runtime");
  std::string image_endpoint = config.GetString("remote-image");
  if (image_endpoint.empty()) image_endpoint = runtime_endpoint;

  // The socket's lock comes before anything is read, copied, written or cleaned: a second
  // daemon started on the same socket ends here, with the state of the first untouched.
  const std::string socket = config.GetString("socket");
  auto address = VZ_TRY(kubeutil::GetAddressAndDialer(socket));
  UniqueFd address_lock = VZ_TRY(inbound::LockSocketAddress(address));

  // 2: the store.
  const std::string store_option = config.GetString("store");
  auto store = VZ_TRY(persistence::Store::Open(Absolute(store_option)));
  logger.WithField("at", store_option).Info("connected to store");
  // The lists are answered from memory from the first call on.
  store->Warm();

  // The metrics are recorded only when they are served.
  const std::string metrics_address = config.GetString("metrics-address");
  std::unique_ptr<metrics::Metrics> metrics_owner;
  if (!metrics_address.empty()) metrics_owner = std::make_unique<metrics::Metrics>();
  metrics::Metrics* const metrics = metrics_owner.get();

  // 3-5: the mount manager and its event loop, which runs for the life of the process.
  const bool dry = config.GetBool("dry-run") && !config.GetBool("dry-allow-internal");
  const std::string kubelet_root = config.GetString("kubelet-root");
  const std::string mounts = Absolute(config.GetString("mounts"));
  auto mounter = VZ_TRY(persistence::MountManager::NewMountManager(kubelet_root, mounts, dry));
  std::jthread inotify_loop(
      [m = mounter.get(), metrics](std::stop_token stop) { m->RunInotify(stop, metrics); });
  logger.WithField("kubelet-kubelet-root", kubelet_root)
      .WithField("mounts", mounts)
      .Info("mount manager created");

  // 6: the connection to the effective runtime.
  const auto remote_timeout = VZ_TRY(config.ReadDuration("remote-timeout"));
  auto connection = VZ_TRY(outbound::NewRuntimeConnection(
      runtime_endpoint, image_endpoint, remote_timeout, config.GetBool("dry-run"),
      config.GetString("dry-log-file-path"), metrics));

  // 7: the effective runtime must answer and be ready.
  auto [name, version] = VZ_TRY(connection->EnsureUp());
  logger.WithField("service-runtime", runtime_endpoint)
      .WithField("service-image", image_endpoint)
      .WithField("name", name)
      .WithField("version", version)
      .Info("connected to CRI");

  // 8: the shim server. A runtime that ignores the update annotation would get a second pod
  // sandbox or container for every update, so unless the user chose, existing ones are
  // re-used unchanged in front of it.
  bool disable_update = config.GetBool("disable-update");
  if (!disable_update && !config.IsExplicit("disable-update") &&
      outbound::IgnoresUpdateAnnotation(name)) {
    disable_update = true;
    logger.WithField("name", name)
        .Warn(
            "effective runtime ignores updates, existing pods and containers are re-used "
            "unchanged as with disable-update; set disable-update to choose");
  }
  // The records' changes and the follower's deaths reach kubelet's GetContainerEvents streams
  // through this hub, which lives as long as the server and the follower.
  persistence::ContainerEventHub events;
  auto server = inbound::Server::NewServer(
      connection->Runtime(), connection->Image(),
      {.DisableUpdate = disable_update, .RetainDefault = config.GetBool("retain-default")},
      store.get(), mounter.get(), dry, cli::Build().version,
      {.events = &events,
       .runtime = &connection->RuntimeStreams(),
       .image = &connection->ImageStreams()},
      metrics);

  // 9: no two remote objects with one identity.
  const outbound::StartupChecks checks(*connection, mounter.get());
  VZ_CHECK(checks.CheckConsistency());

  // 10: the node this daemon serves.
  const std::string node_name =
      VZ_TRY(outbound::GetEffectiveNodeName(config.GetString("kubelet-hostname")));

  // 11: on a node without deployed pods (a fresh node) a watcher may fail to set up.
  const std::string pods_dir = kubelet_root + "/pods";
  const bool pods_empty = VZ_TRY(IsEmptyOrMissing(pods_dir));
  if (pods_empty) logger.NewEntry().Warn("no deployed pods found, watchers are allowed to fail");

  // The upstream watchers, the clean-up against their declarations and the deletion service,
  // which follows every watcher, also one registered late.
  outbound::WatcherRegistry watchers;
  const outbound::GarbageCleanup cleanup(connection->Runtime(), mounter.get(), watchers);
  outbound::DeletionService deletion_service(
      [&cleanup](const outbound::ObjectMeta& ref) { return cleanup.DeleteUndeclaredPod(ref); });
  watchers.OnAdd([&deletion_service](const std::shared_ptr<outbound::Watcher>& watcher) {
    deletion_service.Follow(watcher);
  });

  // 12: the upstream watchers (the API set-up is attempted first).
  std::vector<WatcherSetup> setups;
  if (const std::string manifests = config.GetString("kubelet-manifest"); !manifests.empty()) {
    setups.push_back(enableManifestWatcher(manifests, metrics));
  }
  if (const std::string kubeconfig = config.GetString("kubeconfig"); !kubeconfig.empty()) {
    setups.push_back(enableKubeAPIWatcher(kubeconfig, config.GetString("resource-apiversion"),
                                          config.GetString("resource-kind"),
                                          config.GetString("resource-fieldnodename"), metrics));
  }
  auto pending =
      VZ_TRY(setupWatchers(watchers, node_name, std::move(setups), pods_dir, pods_empty));

  // 13: the garbage clean-up, now or once the pending watchers are set up.
  std::jthread delayed_setup;
  if (!pending.empty()) {
    logger.NewEntry().Warn(
        "garbage cleanup delayed since at least one watcher failed, but was allowed to fail");
    delayed_setup = std::jthread([&watchers, &cleanup, node_name,
                                  pending = std::move(pending)](std::stop_token stop) mutable {
      delayedWatcherSetupAndCleanup(watchers, cleanup, node_name, std::move(pending),
                                    kDelayedSetupTick, stop);
    });
  } else {
    VZ_CHECK(cleanup.CleanupGarbage(CallContext::Background()));
  }

  // 14: the retained volume copies of every remote container are kept in sync again.
  VZ_CHECK(checks.ensureContainerMountsRetained());

  // 15: the deletion service, for the life of the process.
  std::jthread deletions([&deletion_service, &watchers, metrics] {
    deletion_service.Run(watchers.Watchers(), outbound::DeletionTiming{}, metrics);
  });
  // Should a later stage fail, the service must end before its thread is joined.
  struct StopDeletionsOnReturn {
    outbound::DeletionService& service;
    ~StopDeletionsOnReturn() { service.Stop(); }
  } stop_deletions{deletion_service};

  // 16: the records learn of deaths in the effective runtime (after a node reboot, every
  // retained pod is dead) before kubelet is served, and from then on while vozava runs.
  const auto follow_interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      VZ_TRY(config.ReadDuration("follow-interval")));
  if (follow_interval <= std::chrono::milliseconds::zero()) {
    return Fail(
        Errorf("follow-interval must be positive, got {}", config.GetString("follow-interval")));
  }
  // It writes records, so a dry run that keeps vozava's own state unchanged goes without.
  outbound::RuntimeFollower follower(
      connection->Runtime(),
      config.GetBool("follow-events") ? connection->RuntimeChannel() : nullptr, *store,
      {.interval = follow_interval,
       .metrics = metrics,
       .runtime_channel = connection->RuntimeChannel()},
      &events);
  if (dry) {
    logger.NewEntry().Warn("dry run: deaths in the effective runtime are not written to records");
  } else {
    auto polled = follower.Poll();
    if (!polled) {
      logger.WithField("error", polled.error()).Warn("following the effective runtime failed");
    }
    if (metrics != nullptr) {
      metrics->FollowerPolled(polled.has_value(), polled ? polled->pods : 0,
                              polled ? polled->containers : 0);
    }
    follower.Start();
  }

  // 17: serve kubelet; a server that stops serving ends the process.
  std::jthread serving([&server, address, lock = std::move(address_lock)]() mutable {
    if (auto served = server->Start(address, std::move(lock)); !served) {
      log::StandardLogger().WithError(served.error()).Fatal("unable to start vozava CRI shim");
    }
  });
  // A later stage that fails ends serving first: its error is then logged and the process
  // ends with status 1, instead of waiting for ever for the serving thread.
  struct StopServingOnReturn {
    inbound::Server& server;
    GracefulStop& stop;
    ~StopServingOnReturn() {
      stop.Clear();
      (void)server.Stop();
    }
  } stop_serving{*server, graceful_stop};
  graceful_stop.Set([&server] {
    if (auto drained = server->Drain(kStopGrace); !drained) {
      log::StandardLogger().WithError(drained.error()).Error("unable to drain the CRI socket");
    }
  });

  // systemd (Type=notify) learns that vozava serves once its socket answers, and from then
  // on that it is alive, at the unit's watchdog rate.
  VZ_CHECK(NotifyReadyWhenServing(address, kServingTimeout));

  // The metrics and health endpoints, when an address is set.
  std::unique_ptr<Health> health;
  std::unique_ptr<MetricsServer> metrics_server;
  if (metrics != nullptr) {
    metrics->OnScrape([&store, &deletion_service, mounts] {
      metrics::Metrics::Records records = CountRecords(*store, mounts);
      records.deletion_queue_depth = static_cast<int>(deletion_service.QueueDepth());
      return records;
    });
    health = std::make_unique<Health>(
        address, *metrics, connection->Runtime(),
        Health::Options{.follow_interval =
                            dry ? std::chrono::milliseconds::zero() : follow_interval});
    metrics_server = std::make_unique<MetricsServer>(*metrics, *health);
    const std::string bound = VZ_TRY(metrics_server->Start(metrics_address));
    logger.WithField("address", bound).Warn("serving metrics and health");
  }
  SystemdWatchdog watchdog(address,
                           health ? std::function<bool()>([&health] { return health->SelfAlive(); })
                                  : std::function<bool()>());

  logger.WithField("socket", socket).Warn("started vozava CRI shim");
  for (;;) pause();
}

}  // namespace vozava::cmd
