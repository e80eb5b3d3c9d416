// What the inspection client's commands share: the connection to a CRI endpoint, the deadline
// of one command, and the writers of its output to standard output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/cri_api.h"
#include "base/error.h"
#include "base/labels.h"
#include "base/out_node.h"
#include "cli/command.h"
#include "cli/conf.h"

namespace vozava::shimctl {

// A CRI v1 runtime service and the name and version it reported.
struct Runtime {
  std::unique_ptr<RuntimeApi> client;
  std::string name;
  std::string version;
};

// getClient connects to a CRI endpoint (unix socket, 16 MiB receive limit) and asks its
// version under `ctx`. Never returns a failure: an endpoint that cannot be parsed or a runtime
// that does not answer ends the process with a fatal log line.
Runtime getClient(const CallContext& ctx, const std::string& endpoint);

// The context of one command: every call it makes must end `remote-timeout` from now.
CallContext commandContext(const cli::Registry& config);

// Writes to standard output; a failed write is not reported (there is nowhere to report it).
void writeOut(std::string_view text);
// The record as indented JSON (two blanks per level) and a line break, on standard output.
void toJSON(const OutNode& record);
// The record as block-style YAML (four blanks per level) on standard output.
void toYAML(const OutNode& record);
// Writes a command's answer in the `output` format: "table" as the text `table` makes, "json"
// and "yaml" as the record `record` makes. False, with nothing written, for any other format:
// the command says how that fails.
[[nodiscard]] bool writeAnswer(const std::string& output, const std::function<std::string()>& table,
                               const std::function<OutNode()>& record);

// The commands, added to the root command during the program's initialisation.
void initCheckCommand(cli::Registry& config, cli::Command& root);
void initInfoCommand(cli::Registry& config, cli::Command& root);
void initListCommand(cli::Registry& config, cli::Command& root);
// `mounts` with its subcommand `mounts retain`.
void initMountsCommand(cli::Registry& config, cli::Command& root);
void initMountsRetainCommand(cli::Registry& config, cli::Command& mounts);

}  // namespace vozava::shimctl
