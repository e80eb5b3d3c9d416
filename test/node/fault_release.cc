// The release of a fault's hold when the soak dies: a handler on the fatal and terminating
// signals, installed once, that continues the frozen process and detaches the mount, then
// hands the signal on to the action that was there before (a sanitizer's report, a core dump).
#include "test/node/fault_release.h"

#include <signal.h>
#include <sys/mount.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace vozava::testing {
namespace {

constexpr std::array kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
                                 SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Signals raised by the faulting instruction itself: returning re-raises them.
bool Synchronous(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

std::atomic<pid_t> g_frozen{0};
// g_mount holds a path while g_mount_set is true; it is written only while it is false.
char g_mount[4096];
std::atomic<bool> g_mount_set{false};
struct sigaction g_previous[kSignals.size()];

void Release() {
  if (const pid_t pid = g_frozen.exchange(0); pid > 0) kill(pid, SIGCONT);
  if (g_mount_set.exchange(false)) umount2(g_mount, MNT_DETACH);
}

void OnSignal(int sig) {
  Release();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  }
  if (!Synchronous(sig)) raise(sig);
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], &action, &g_previous[i]);
    }
  });
}

}  // namespace

void FaultRelease::SetFrozen(pid_t pid) {
  InstallOnce();
  g_frozen.store(pid);
}

void FaultRelease::SetMount(const std::filesystem::path& dir) {
  InstallOnce();
  g_mount_set.store(false);
  const std::string path = dir.string();
  if (path.empty() || path.size() >= sizeof(g_mount)) return;
  std::memcpy(g_mount, path.c_str(), path.size() + 1);
  g_mount_set.store(true);
}

}  // namespace vozava::testing
