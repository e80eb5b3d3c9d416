// Process entry of the inspection client: the root command's texts and options, then the
// frame runs the command line.
#include <chrono>

#include "cli/cli.h"
#include "cmd/shimctl/common.h"

namespace {

using vozava::cli::Command;
using vozava::cli::Registry;

// Builds the command tree of the client and hands the command line to the frame. main first
// obtains the registry and the root command, fills both here and only then calls Run, which has to
// find the options and subcommands in place. The options are persistent, so subcommands accept
// them too, and the commands look them up by the names given here; renaming one means changing
// those lookups as well.
void initRootCommand(Registry& config, Command& root) {
  root.SetUse("shimctl");
  root.SetShort("helper client for vozava");
  root.SetLong("shimctl is a helper client for vozava");
  root.SetExample("shimctl -s unix:///run/vozava.sock -r unix:///run/kiln.sock list");
  root.SetDisableAutoGenTag(true);

  auto& f = root.PersistentFlags();
  // The choices repeat the formats that writeAnswer knows; a new format has to be added in both
  // places.
  f.String("output", "o", "table",
           "Print output in the selected format. One of: table, json, yaml.")
      .set_choices({"table", "json", "yaml"});
  f.String("socket", "s", "",
           "Endpoint of vozava runtime service. Currently unix socket and tcp endpoints are "
           "supported on Linux, while npipe and tcp endpoints are supported on windows. Examples: "
           "'unix:///var/run/dockershim.sock', 'npipe:////./pipe/dockershim'.");
  f.String("remote-runtime", "r", "",
           "Endpoint of remote runtime service. Currently unix socket and tcp endpoints are "
           "supported on Linux, while npipe and tcp endpoints are supported on windows. Examples: "
           "'unix:///var/run/dockershim.sock', 'npipe:////./pipe/dockershim'.");
  // commandContext turns this into one deadline for a whole command: if the first request takes 10
  // s of the default 30, 20 s remain for the others.
  f.Duration("remote-timeout", "t", std::chrono::seconds(30),
             "Timeout of remote CRI requests in seconds.");

  vozava::shimctl::initCheckCommand(config, root);
  vozava::shimctl::initInfoCommand(config, root);
  vozava::shimctl::initListCommand(config, root);
  vozava::shimctl::initMountsCommand(config, root);
}

}  // namespace

int main(int argc, char** argv) {
  auto [config, root] = vozava::cli::New("tool", false, nullptr, "", {}, "vozava");
  initRootCommand(config, root);
  vozava::cli::Run(argc, argv);
  return 0;
}
