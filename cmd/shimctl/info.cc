// `shimctl info`: name and version of vozava and of the effective runtime behind it.
#include <string>
#include <string_view>

#include "cli/log.h"
#include "cmd/shimctl/common.h"
#include "cmd/shimctl/text_table.h"

namespace vozava::shimctl {
namespace {

// vozava reports "<remote>+vozava" and "<remote version>+<own version>": keep its own part.
std::string WithoutPrefix(const std::string& text, const std::string& prefix) {
  // Text that does not start with the prefix comes back unchanged, so a vozava endpoint that
  // reports a plain name still shows it in full.
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

OutNode InfoRecord(const Runtime& vozava, const Runtime& remote) {
  auto info = [](const Runtime& rt) {
    return OutNode::Map({{"Name", OutNode::Text(rt.name)}, {"Version", OutNode::Text(rt.version)}});
  };
  return OutNode::Map(
      {{"CRI", OutNode::Map({{"Vozava", info(vozava)}, {"Remote", info(remote)}})}});
}

Result<void> info(const cli::Registry& config) {
  // Both version calls run under this one context, so time spent on the first is missing for the
  // second.
  const CallContext ctx = commandContext(config);
  Runtime vozava = getClient(ctx, config.GetString("socket"));
  Runtime remote = getClient(ctx, config.GetString("remote-runtime"));
  // Needs both answers, since the remote's own name is the prefix: "kiln+vozava" with remote
  // "kiln" becomes "vozava". The "+" makes the whole part match: remote version "1.7" does not cut
  // "1.7.2+0.3".
  vozava.name = WithoutPrefix(vozava.name, remote.name + "+");
  vozava.version = WithoutPrefix(vozava.version, remote.version + "+");

  const std::string output = config.GetString("output");
  const bool written = writeAnswer(
      output,
      [&] {
        return TableText({"CRI", "name", "version"}, {{"vozava", vozava.name, vozava.version},
                                                      {"remote", remote.name, remote.version}});
      },
      [&] { return InfoRecord(vozava, remote); });
  if (!written) log::StandardLogger().WithField("output", output).Fatal("Unknown format");
  return {};
}

}  // namespace

void initInfoCommand(cli::Registry& config, cli::Command& root) {
  cli::Command& cmd = root.AddCommand("info");
  cmd.SetShort("get an overview of the system around vozava");
  cmd.SetArgs(cli::NoArgs());
  cmd.SetDisableAutoGenTag(true);
  // The options are read when the command runs, not here; config is held by reference and must
  // outlive the command.
  cmd.SetRunE([&config](cli::Command&, const cli::Args&) { return info(config); });
}

}  // namespace vozava::shimctl
