// What the inspection client's commands share.
#include "cmd/shimctl/common.h"

#include <unistd.h>

#include <cerrno>

#include "base/json_text.h"
#include "base/yaml_text.h"
#include "cli/log.h"
#include "outbound/connection.h"
#include "outbound/runtime_client.h"
#include "thirdparty/kubelet/util/util_unix.h"

namespace vozava::shimctl {

// Gives the commands their connection, deadline and output path. The context from commandContext
// goes into getClient and then into a command's own calls; the result leaves through writeAnswer,
// which runs just the callback of the chosen format and hands the text to writeOut. getClient
// relies on Fatal ending the process: nothing else guards the later use of address and version.
Runtime getClient(const CallContext& ctx, const std::string& endpoint) {
  log::Logger& logger = log::StandardLogger();
  auto address = kubeutil::GetAddressAndDialer(endpoint);
  if (!address) logger.NewEntry().Fatal(address.error().text());

  // The channel connects lazily: an unreachable socket shows up as the version call's failure.
  Runtime rt;
  rt.client = outbound::NewGrpcRuntimeClient(outbound::NewUnixChannel(*address));
  auto version = rt.client->Version(ctx, runtime::v1::VersionRequest());
  if (!version) {
    logger.WithError(version.error()).Fatal("unable to get version of runtime service");
  }
  rt.name = version->runtime_name();
  rt.version = version->runtime_version();
  return rt;
}

CallContext commandContext(const cli::Registry& config) {
  const auto timeout = config.GetDuration("remote-timeout");
  // The deadline is a fixed point in time, so all calls made with this context share it.
  return CallContext::WithDeadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

void writeOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    // A signal that interrupts write before any byte went out is no failure; the same text is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take part of the text: if 4 of 10 bytes go out, the loop continues with the other
    // 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void toJSON(const OutNode& record) {
  writeOut(JSONText(record) + "\n");
}

void toYAML(const OutNode& record) {
  writeOut(YAMLText(record, YAMLKeys::LowerCase));
}

bool writeAnswer(const std::string& output, const std::function<std::string()>& table,
                 const std::function<OutNode()>& record) {
  if (output == "table") {
    writeOut(table());
  } else if (output == "json") {
    toJSON(record());
  } else if (output == "yaml") {
    toYAML(record());
  } else {
    return false;
  }
  return true;
}

}  // namespace vozava::shimctl
