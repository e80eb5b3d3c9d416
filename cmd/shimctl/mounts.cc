// `shimctl mounts`: every mount of every container of the effective runtime and whether the
// mount manager considers it retained.
#include <string>
#include <vector>

#include "cli/log.h"
#include "cmd/shimctl/common.h"
#include "cmd/shimctl/text_table.h"
#include "persistence/mount_manager.h"

namespace vozava::shimctl {
namespace {

// Lists the mounts of the remote runtime's containers, each with the mount manager's verdict on
// whether it is retained. The mounts function loads the manager, connects, asks for the containers
// and then for the status of each one, and collects a flat list of these items. Output starts only
// when that list is complete, so a failed request leaves no partial table. The command also
// carries the options that its subcommand shares.
struct mountsOutputItem {
  std::string ContainerID;
  std::string HostPath;
  bool IsRetained = false;
};

Result<void> mounts(const cli::Registry& config) {
  log::Logger& logger = log::StandardLogger();
  // Dry-run: the check changes no retained files.
  auto mounter = persistence::MountManager::NewMountManager(config.GetString("kubelet-root"),
                                                            config.GetString("mounts"), true);
  // Checked before connecting, so a mount manager that cannot be loaded fails the command without
  // contacting the runtime.
  if (!mounter) return Fail(Error::Wrap("unable to load mount manager", mounter.error()));

  const CallContext ctx = commandContext(config);
  Runtime remote = getClient(ctx, config.GetString("remote-runtime"));
  logger.WithField("remote", remote.name)
      .WithField("version", remote.version)
      .Info("connected to remote CRI");

  auto containers = remote.client->ListContainers(ctx, {});
  if (!containers) return Fail(Error::Wrap("transit request unsuccessful", containers.error()));
  std::vector<mountsOutputItem> items;
  for (const auto& c : containers->containers()) {
    // The CRI container list does not include mounts, so each container costs one more request
    // under the same deadline: 12 containers need 12 status calls after the list call.
    runtime::v1::ContainerStatusRequest req;
    req.set_container_id(c.id());
    auto status = remote.client->ContainerStatus(ctx, req);
    // One failed status ends the command, including that of a container removed since it was
    // listed.
    if (!status) return Fail(Error::Wrap("transit request unsuccessful", status.error()));
    // An answer without status record counts as a container without mounts.
    for (const auto& m : status->status().mounts()) {
      // One item per mount: a container with three mounts yields three rows with the same ID, and
      // one without mounts does not appear.
      items.push_back({c.id(), m.host_path(), (*mounter)->CheckContainerMountRetained(m)});
    }
  }

  const std::string output = config.GetString("output");
  const bool written = writeAnswer(
      output,
      [&] {
        std::vector<std::vector<std::string>> rows;
        for (const auto& item : items) {
          rows.push_back({item.ContainerID, item.HostPath, item.IsRetained ? "true" : "false"});
        }
        return TableText({"Container", "HostPath", "IsRetained"}, rows);
      },
      [&] {
        std::vector<OutNode> list;
        for (const auto& item : items) {
          list.push_back(OutNode::Map({{"ContainerID", OutNode::Text(item.ContainerID)},
                                       {"HostPath", OutNode::Text(item.HostPath)},
                                       {"IsRetained", OutNode::Bool(item.IsRetained)}}));
        }
        // Without any mounts this is an empty list, not an absent one.
        return OutNode::List(std::move(list));
      });
  if (!written) logger.WithField("output", output).Fatal("Unknown format");
  return {};
}

}  // namespace

void initMountsCommand(cli::Registry& config, cli::Command& root) {
  cli::Command& cmd = root.AddCommand("mounts");
  cmd.SetShort("check the state of volume mounts");
  cmd.SetArgs(cli::NoArgs());
  cmd.SetRunE([&config](cli::Command&, const cli::Args&) { return mounts(config); });

  // Persistent, so `mounts retain` takes the same two directories.
  auto& f = cmd.PersistentFlags();
  f.String("mounts", "m", "mounts",
           "Path to the mount directory where vozava lays mounts to volumes which kubelet "
           "provides. The path may be absolute or relative; relative paths start at the current "
           "working directory.");
  f.String("kubelet-root", "", "/var/lib/kubelet",
           "[kubelet] Directory path for managing kubelet files (volume mounts,etc).");
  // The registry's option binding cannot fail, so "unable to bind flags" never arises here.
  for (const auto& o : f.options()) config.BindFlag(o->name(), o);

  // Attached to this command instead of the root, which makes it `mounts retain`.
  initMountsRetainCommand(config, cmd);
}

}  // namespace vozava::shimctl
