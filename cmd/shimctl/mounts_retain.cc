// `shimctl mounts retain <container> <hostpath>`: retains one mount of a container of the
// effective runtime by hand, as vozava does when it creates a container, and prints where the
// retained copy is.
#include <optional>
#include <string>

#include "cli/log.h"
#include "cmd/shimctl/common.h"
#include "persistence/mount_manager.h"

namespace vozava::shimctl {
namespace {

// Asks the effective runtime for one container's status, picks the mount whose host path matches
// the argument and hands a copy of it to the mount manager's RetainMount, with the pod and
// container names read from the labels of the same status. The path to print is read from that
// copy after the call, so lookup, retain and output must stay in this order.
Result<void> mountsRetain(const cli::Registry& config, const cli::Args& args) {
  const std::string& container_id = args.at(0);
  const std::string& host_path = args.at(1);
  // The last argument is the switch the daemon fills with its dry flag; with false the files are
  // really created.
  auto mounter = persistence::MountManager::NewMountManager(config.GetString("kubelet-root"),
                                                            config.GetString("mounts"), false);
  if (!mounter) return Fail(Error::Wrap("unable to load mount manager", mounter.error()));

  const CallContext ctx = commandContext(config);
  Runtime remote = getClient(ctx, config.GetString("remote-runtime"));
  log::StandardLogger()
      .WithField("remote", remote.name)
      .WithField("version", remote.version)
      .Info("connected to remote CRI");

  runtime::v1::ContainerStatusRequest req;
  req.set_container_id(container_id);
  auto status = remote.client->ContainerStatus(ctx, req);
  if (!status) return Fail(Error::Wrap("transit request unsuccessful", status.error()));

  // The last mount with that host path; an answer without status record has none.
  std::optional<runtime::v1::Mount> mount;
  for (const auto& m : status->status().mounts()) {
    // Without a break a later match replaces an earlier one. Paths are compared as plain text, so
    // "/data/" does not find "/data".
    if (m.host_path() == host_path) mount = m;
  }
  if (!mount) return Fail(Error("requested origin mount path not found"));

  const auto& labels = status->status().labels();
  if (auto retained =
          (*mounter)->RetainMount(*mount, Label(labels, kPodName), Label(labels, kPodNamespace),
                                  Label(labels, kContainerName));
      !retained) {
    return Fail(Error::Wrap("unable to create retained volume", retained.error()));
  }
  // Read only after RetainMount, since that call changes the mount; host_path still holds the
  // origin the user gave.
  const std::string& retain_path = mount->host_path();

  if (!writeAnswer(
          config.GetString("output"), [&] { return retain_path + "\n"; },
          [&] {
            return OutNode::Map({{"ContainerID", OutNode::Text(container_id)},
                                 {"HostPath", OutNode::Text(host_path)},
                                 {"RetainPath", OutNode::Text(retain_path)}});
          })) {
    return Fail(Error("unknown format"));
  }
  return {};
}

}  // namespace

void initMountsRetainCommand(cli::Registry& config, cli::Command& mounts) {
  cli::Command& cmd = mounts.AddCommand("retain <container> <hostpath>");
  cmd.SetShort("retain a volume mount and output its target");
  cmd.SetLong(
      "creates the files and folders required to migrate the origin source to vozava. "
      "`container` is the id of the container of the remote CRI, `hostpath` is usually the path "
      "which kubelet provided");
  // mountsRetain reads args.at(0) and args.at(1) without checking the count itself.
  cmd.SetArgs(cli::ExactArgs(2));
  // The registry is captured by reference, so it must outlive the command; its values are read
  // when the command runs.
  cmd.SetRunE(
      [&config](cli::Command&, const cli::Args& args) { return mountsRetain(config, args); });
}

}  // namespace vozava::shimctl
