// The runtime behind vozava in the soak, with the faults it can suffer: the test runtime
// (in this process) or a private real containerd. Every method runs on the soak's main thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runtime/v1/api.grpc.pb.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {

class EffectiveRuntime {
 public:
  virtual ~EffectiveRuntime() = default;

  virtual std::string Name() const = 0;
  // "unix://<socket>"
  virtual std::string Endpoint() const = 0;
  virtual std::string AppImage() const = 0;
  // The arguments vozava needs in front of this runtime.
  virtual std::vector<std::string> DaemonArgs() const = 0;
  virtual std::filesystem::path LogDirectory() const = 0;

  // The runtime itself, asked directly.
  runtime::v1::RuntimeService::Stub& Direct() { return *direct_; }

  // The container's process dies as from kill -9; the sandbox's likewise.
  [[nodiscard]] virtual Result<void> KillContainer(const std::string& remote_id) = 0;
  [[nodiscard]] virtual Result<void> KillSandbox(const std::string& remote_id) = 0;
  // The runtime stops and starts again; its containers keep running.
  [[nodiscard]] virtual Result<void> Restart() = 0;
  // The node reboots: the runtime and every sandbox and container die; it starts again on its
  // persistent state.
  [[nodiscard]] virtual Result<void> Reboot() = 0;
  // The runtime hangs for `length`: containerd's process is stopped (SIGSTOP) until Thaw;
  // the test runtime holds every call `length` before it answers (a call that came late in the
  // freeze is answered up to `length` after Thaw).
  [[nodiscard]] virtual Result<void> Freeze(std::chrono::milliseconds length) = 0;
  // Lets a frozen runtime go on; nothing when it is not frozen.
  virtual void Thaw() = 0;
  // What stays the same while a container's process runs on (containerd: its pid; the test
  // runtime: the container's ID). nullopt when it cannot be told.
  virtual std::optional<std::string> ProcessOf(const std::string& remote_id) = 0;

  // Starts the runtime the name gives ("test" or "containerd"). For containerd, nullopt with
  // `skip` set when the machine cannot run it.
  static Result<std::unique_ptr<EffectiveRuntime>> Start(const std::string& name,
                                                         const std::filesystem::path& dir,
                                                         std::string* skip);

 protected:
  void connect();

 private:
  std::unique_ptr<runtime::v1::RuntimeService::Stub> direct_;
};

}  // namespace vozava::testing
