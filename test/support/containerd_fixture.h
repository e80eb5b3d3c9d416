// A private real containerd for integration tests: started by scripts/containerd/start in a fresh
// temp dir with the two test images imported, stopped and cleaned by scripts/containerd/stop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "test/support/process.h"

namespace vozava::testing {

// One running containerd with all of its state below its own directory; instances are
// independent, so tests holding different instances may run in parallel. containerd keeps its
// shim sockets under /run/containerd whatever its configuration says; the socket names include
// this instance's address, so they never clash between instances.
class Containerd {
 public:
  static constexpr const char* kPauseImage = "localhost/vozava-test/pause:1";
  static constexpr const char* kAppImage = "localhost/vozava-test/app:1";
  // The namespace the CRI plugin keeps its pods, containers and images in.
  static constexpr const char* kNamespace = "k8s.io";

  // Why containerd tests cannot run on this machine (not root, containerd, runc, ctr or the CNI
  // loopback plugin missing), or nullopt when they can.
  static std::optional<std::string> Unavailable();

  // Starts a new instance in a fresh temp dir and waits until it answers with both images
  // imported. The first start on a machine also builds the images (cached in
  // $VOZAVA_IMAGE_CACHE, else <build dir>/containerd-images, else $TMPDIR/vozava-images).
  [[nodiscard]] static Result<std::unique_ptr<Containerd>> Start();

  // Stops containerd, kills what it left, unmounts and removes its directory.
  ~Containerd();
  Containerd(const Containerd&) = delete;
  Containerd& operator=(const Containerd&) = delete;

  // "unix://<dir>/containerd.sock", the form the daemon's remote-runtime option takes.
  std::string endpoint() const { return "unix://" + socket().string(); }
  std::filesystem::path socket() const { return dir_ / "containerd.sock"; }
  const std::filesystem::path& dir() const { return dir_; }
  // containerd's own log so far (for failure messages).
  std::string Log() const;

  // A node reboot: containerd, its shims and every container are killed at once, the runtime
  // state is wiped, and containerd starts again on the same persistent state, where every
  // sandbox and container of before is now dead. The socket stays the same.
  [[nodiscard]] Result<void> Reboot();
  // Reboot in two halves, for an outage of a chosen length: PowerOff kills containerd, its
  // shims and every container and wipes the runtime state; PowerOn starts it again.
  [[nodiscard]] Result<void> PowerOff();
  [[nodiscard]] Result<void> PowerOn();

  // Stops and cleans now (the destructor does nothing afterwards).
  [[nodiscard]] Result<void> Stop();

 private:
  explicit Containerd(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  bool stopped_ = false;
};

// A gtest fixture that gives each test its own containerd (`containerd()`), skipping the test when
// the machine cannot run one and failing it when the start fails.
class ContainerdTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Containerd& containerd() { return *containerd_; }

 private:
  std::unique_ptr<Containerd> containerd_;
};

}  // namespace vozava::testing
