// What the clean-up and deletion service tests share: a connection over a real socket to the
// test runtime, the start-up checks, the watcher registry, the clean-up and the deletion
// service over it, a real mount manager in a temp dir, a watcher whose answers the test
// sets, and a capture of the process log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outbound/cleanup.h"
#include "outbound/connection.h"
#include "outbound/deletion_queue.h"
#include "outbound/deletion_service.h"
#include "outbound/startup_checks.h"
#include "outbound/watcher_registry.h"
#include "persistence/mount_manager.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"
#include "test/support/test_runtime.h"
#include "test/support/wait.h"

namespace vozava::testing {

// A watcher that answers what the test set; Run calls `run` (or waits for the queue to close).
class FakeWatcher : public outbound::Watcher {
 public:
  std::vector<outbound::ObjectMeta> active;
  std::vector<outbound::ObjectMeta> invalid;
  std::optional<Error> active_error;
  std::optional<Error> invalid_error;
  std::function<Result<void>(outbound::DeletionQueue&)> run;

  std::string_view Type() const override { return "FakeWatcher"; }
  Result<std::vector<outbound::ObjectMeta>> ListActive(const CallContext&) override {
    if (active_error) return Fail(*active_error);
    return active;
  }
  Result<std::vector<outbound::ObjectMeta>> ListInvalid(const CallContext&) override {
    if (invalid_error) return Fail(*invalid_error);
    return invalid;
  }
  Result<void> Run(outbound::DeletionQueue& queue) override {
    if (run) return run(queue);
    std::mutex mu;
    std::condition_variable_any closed;
    std::unique_lock lock(mu);
    closed.wait(lock, queue.ClosedToken(), [] { return false; });
    return {};
  }
};

inline outbound::ObjectMeta Ref(std::string name, std::string ns) {
  return {.Name = std::move(name), .Namespace = std::move(ns), .UID = {}};
}

class Upstream {
 public:
  Upstream() : log_(LogCapture::Install()) {
    if (auto started = runtime_.Start(); !started) ADD_FAILURE() << started.error().text();
    auto mounts = persistence::MountManager::NewMountManager((dir_ / "kubelet").string(),
                                                             (dir_ / "mounts").string(), false);
    if (!mounts) ADD_FAILURE() << mounts.error().text();
    mounts_ = std::move(*mounts);
    auto connection = outbound::NewRuntimeConnection(runtime_.endpoint(), runtime_.endpoint(),
                                                     std::chrono::seconds(5));
    if (!connection) ADD_FAILURE() << connection.error().text();
    connection_ = std::move(*connection);
    checks_.emplace(*connection_, mounts_.get());
    cleanup_.emplace(connection_->Runtime(), mounts_.get(), watchers_);
    deletions_.emplace(
        [this](const outbound::ObjectMeta& ref) { return cleanup_->DeletePod(ref); });
    watchers_.OnAdd(
        [this](const std::shared_ptr<outbound::Watcher>& watcher) { deletions_->Follow(watcher); });
  }
  ~Upstream() { LogCapture::Uninstall(); }

  TestRuntime& runtime() { return runtime_; }
  persistence::MountManager& mounts() { return *mounts_; }
  std::filesystem::path kubelet_root() const { return dir_ / "kubelet"; }
  std::filesystem::path mounts_dir() const { return dir_ / "mounts"; }
  outbound::RuntimeConnection& connection() { return *connection_; }
  const outbound::StartupChecks& checks() const { return *checks_; }
  outbound::WatcherRegistry& watchers() { return watchers_; }
  const outbound::GarbageCleanup& cleanup() const { return *cleanup_; }
  outbound::DeletionService& deletions() { return *deletions_; }
  // The delays RunDeletions runs the service with.
  outbound::DeletionTiming& timing() { return timing_; }
  // Runs the deletion service over the registered watchers in the calling thread, as the
  // daemon does, until deletions().Stop().
  void RunDeletions() { deletions_->Run(watchers_.Watchers(), timing_, nullptr); }
  LogCapture& log() { return *log_; }

  // A ready pod sandbox with the two identity labels (none when both are empty).
  std::string AddPod(const std::string& name, const std::string& ns) {
    runtime::v1::PodSandboxConfig config;
    config.mutable_metadata()->set_name(name.empty() ? "unlabelled" : name);
    config.mutable_metadata()->set_namespace_(ns);
    if (!name.empty() || !ns.empty()) {
      (*config.mutable_labels())["io.kubernetes.pod.name"] = name;
      (*config.mutable_labels())["io.kubernetes.pod.namespace"] = ns;
    }
    return runtime_.AddPodSandbox(config);
  }
  // A retained volume copy of the pod's container "app", as the mount manager lays it out.
  std::filesystem::path AddRetainedCopy(const std::string& name, const std::string& ns) {
    auto folder = dir_ / "mounts" / (name + "_" + ns + "_app");
    std::filesystem::create_directories(folder / "config");
    std::ofstream(folder / "config" / "key") << "value";
    return folder;
  }
  // IDs of the pod sandboxes the runtime still has.
  std::vector<std::string> PodIDs() const {
    std::vector<std::string> ids;
    for (const auto& p : runtime_.PodSandboxes()) ids.push_back(p.id());
    return ids;
  }

  // Waits until `done` holds; false after `timeout`.
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testing::WaitUntil(done, timeout);
  }

 private:
  TempDir dir_{"vozava-upstream"};
  TestRuntime runtime_;
  std::shared_ptr<LogCapture> log_;
  std::unique_ptr<persistence::MountManager> mounts_;
  std::unique_ptr<outbound::RuntimeConnection> connection_;
  std::optional<outbound::StartupChecks> checks_;
  outbound::WatcherRegistry watchers_;
  std::optional<outbound::GarbageCleanup> cleanup_;
  outbound::DeletionTiming timing_;
  // Last: stopped (its threads ended) before the parts they use go.
  std::optional<outbound::DeletionService> deletions_;
};

}  // namespace vozava::testing
