// Service start/stop logging and the signal handler: SIGINT/SIGTERM run the post-run actions
// and end the process with status 0; SIGUSR2 toggles a service's profiling server.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/pprof.h"
#include "cli/systemd_notify.h"
#include "cli/version.h"

namespace vozava::cli {
namespace {

// The names Go gives these signals, which operators of this field know from the logs.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGHUP:
      return "hangup";
    default:
      return fmt::format("signal {}", sig);
  }
}

log::Fields VersionFields() {
  const BuildInfo& b = Build();
  return {{"version", b.version},
          {"builder", b.builder},
          {"builderextra", b.builder_extra},
          {"builddate", b.build_date},
          {"compiler", b.compiler}};
}

}  // namespace

Result<void> Frame::daemonPreRunE(Command& cmd) {
  logger_->WithField("version", Build().version).Warn(fmt::format("starting {}...", cmd.Name()));
  logger_->WithFields(VersionFields()).Trace("verbose version info");
  return {};
}

Result<void> Frame::daemonPostRunE(Command& cmd) {
  logger_->WithField("version", Build().version).Warn(fmt::format("stopping {}...", cmd.Name()));
  if (auto notified = NotifySystemd("STOPPING=1"); !notified) {
    logger_->WithError(notified.error()).Warn("unable to notify systemd");
  }
  logger_->WithFields(VersionFields()).Trace("verbose version info");
  return {};
}

// Runs on the main thread before the command's action starts any thread: the three signals are
// blocked here, so every later thread inherits the mask and only the handler task receives
// them (through sigwait, which keeps at most one of each pending).
void Frame::handleSignals(Command& cmd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  // SIGHUP's default action would end the process, and an operator or a tool (systemctl
  // reload, a closed terminal) may send it expecting a reload. There is nothing to reload: the
  // settings are read once and a log file is opened for appending.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Detached: it lives until the process ends, and ends it itself on SIGINT/SIGTERM. The
  // profiling server belongs to this task alone.
  std::thread([this, &cmd, set] {
    const bool service = Is(cmd, "service");
    PProf pprof(config_, *logger_, {key({"debug", "address"}), key({"debug", "autostart"})});
    if (service) pprof.autostartPProf();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      logger_->WithField("sig", SignalName(sig)).Info("received signal");
      if (sig == SIGINT || sig == SIGTERM) {
        if (auto stopped = GracefulShutdown(cmd); !stopped) {
          logger_->WithError(stopped.error()).Fatal(fmt::format("unable to stop {}", cmd.Name()));
        }
        if (service) pprof.stopPProf();
        options_.exit(0);
        return;
      }
      if (sig == SIGHUP) logger_->NewEntry().Info("SIGHUP received, nothing to reload");
      if (sig == SIGUSR2 && service) pprof.togglePProf();
    }
  }).detach();
}

}  // namespace vozava::cli
