// The garbage clean-up: pod sandboxes of the effective runtime that no upstream declaration
// asks for are deleted, with their retained volume copies; and the deletion of one pod that
// the clean-up and the deletion service share.
#include "outbound/cleanup.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/labels.h"
#include "cli/log.h"
#include "persistence/mount_manager.h"

namespace vozava::outbound {
namespace {

// A sandbox matches a reference when both identity labels equal its name and namespace.
bool Matches(const runtime::v1::PodSandbox& pod, const ObjectMeta& ref) {
  // The UID takes no part, so a pod re-created under the same name and namespace matches a
  // reference to its predecessor.
  return Label(pod.labels(), kPodName) == ref.Name &&
         Label(pod.labels(), kPodNamespace) == ref.Namespace;
}

// An empty `refs` matches nothing, so when the watchers declare no active pod, every listed
// sandbox counts as garbage.
bool MatchesAny(const runtime::v1::PodSandbox& pod, const std::vector<ObjectMeta>& refs) {
  for (const auto& ref : refs) {
    if (Matches(pod, ref)) return true;
  }
  return false;
}

// The references of every watcher from `list` (ListActive or ListInvalid), in watcher order.
template <class List>
Result<std::vector<ObjectMeta>> Gather(const std::vector<std::shared_ptr<Watcher>>& watchers,
                                       List list, std::string_view failed, std::string_view found) {
  // Duplicates may stay, since callers only search the result.
  std::vector<ObjectMeta> all;
  for (const auto& w : watchers) {
    auto listed = list(*w);
    const log::Entry entry = log::StandardLogger().WithField("type", w->Type());
    // One failing watcher fails the whole gathering. A partial list would make the pods declared
    // by that watcher look undeclared, and the callers would delete them.
    if (!listed) {
      entry.WithField("error", listed.error()).Error(std::string(failed));
      return Fail(listed.error());
    }
    entry.WithField("objs", ObjectsField(*listed)).Trace(std::string(found));
    all.insert(all.end(), listed->begin(), listed->end());
  }
  return all;
}

}  // namespace

Result<void> GarbageCleanup::CleanupGarbage(const CallContext& ctx) const {
  auto& logger = log::StandardLogger();
  // Both gatherings below use this one list, so the active and the invalid references come from
  // the same watchers.
  const auto watchers = watchers_.Watchers();
  if (watchers.empty()) {
    // Without any declaration every pod of the node would count as garbage.
    logger.NewEntry().Warn("no upstream source is configured, no pods are cleaned up");
    return {};
  }

  auto active = VZ_TRY(Gather(
      watchers, [&](Watcher& w) { return w.ListActive(ctx); },
      "unable to list expected active state from watcher", "found the following active pods"));

  auto actual = runtime_.ListPodSandbox(ctx, {});
  if (!actual) {
    logger.WithField("error", actual.error()).Error("unable to list actual state from remote");
    return Fail(actual.error());
  }

  auto invalid = VZ_TRY(Gather(
      watchers, [&](Watcher& w) { return w.ListInvalid(ctx); },
      "unable to list expected invalid state from watcher", "found the following invalid pods"));
  // This check covers all sandboxes before the first deletion: a single one that matches an
  // invalid declaration ends the run with nothing removed, even when other sandboxes are plain
  // garbage.
  for (const auto& pod : actual->items()) {
    if (MatchesAny(pod, invalid)) {
      return Fail(
          Error("resource is in an unsafe state and found in the retained pod list; to prevent "
                "accidental deletion this resource must be corrected"));
    }
  }

  // Garbage is kept by name and namespace, not by sandbox ID, because DeletePod looks the sandbox
  // up again by its labels. Two undeclared sandboxes with equal labels give two entries here, and
  // DeletePod refuses the first as ambiguous.
  std::vector<ObjectMeta> garbage;
  for (const auto& pod : actual->items()) {
    if (!MatchesAny(pod, active)) {
      garbage.push_back({.Name = Label(pod.labels(), kPodName),
                         .Namespace = Label(pod.labels(), kPodNamespace),
                         .UID = {}});
    }
  }
  if (!garbage.empty()) {
    logger.WithField("len", garbage.size())
        .Warn(
            "pods found that need to be cleaned up. It might take a while, depending on the "
            "remote CRI shim");
  } else {
    logger.NewEntry().Info("no pods found that need to be cleaned up");
  }

  // Deletions run one after another and the first failure ends the loop: if the second of three
  // fails, the first stays deleted and the third is not tried.
  for (const auto& ref : garbage) {
    auto removed = DeletePod(ref);
    if (!removed) {
      return Fail(Error::Wrap("unable to delete pod, which exists locally but doesn't in upstream",
                              removed.error()));
    }
    const log::Entry entry =
        logger.WithField("name", ref.Name).WithField("namespace", ref.Namespace);
    // An empty ID means that the sandbox was listed above but gone when DeletePod looked for it;
    // that counts as done, not as an error.
    if (!removed->empty()) {
      entry.WithField("remoteid", *removed)
          .Info("pod deleted successfully, which existed locally but didn't in upstream");
    } else {
      entry.Info("pod not found, mark entry as done");
    }
  }
  return {};
}

Result<std::string> GarbageCleanup::DeleteUndeclaredPod(const ObjectMeta& ref) const {
  const CallContext ctx = CallContext::Background();
  // The declarations are read afresh at each call, and a watcher that cannot list them fails the
  // call before anything is deleted. Unlike in CleanupGarbage, having no watchers does not stop
  // the deletion: the list is then empty and DeletePod runs.
  auto active = VZ_TRY(Gather(
      watchers_.Watchers(), [&](Watcher& w) { return w.ListActive(ctx); },
      "unable to list expected active state from watcher", "found the following active pods"));
  for (const auto& declared : active) {
    if (declared.Name == ref.Name && declared.Namespace == ref.Namespace) {
      log::StandardLogger()
          .WithField("name", ref.Name)
          .WithField("namespace", ref.Namespace)
          .Info("pod is declared again, not deleted");
      return std::string();
    }
  }
  return DeletePod(ref);
}

Result<std::string> GarbageCleanup::DeletePod(const ObjectMeta& ref) const {
  log::Entry entry =
      log::StandardLogger().WithField("name", ref.Name).WithField("namespace", ref.Namespace);

  runtime::v1::ListPodSandboxRequest list;
  // Both labels must match, as in Matches; with the name alone, a pod of the same name in another
  // namespace would be selected too.
  auto& selector = *list.mutable_filter()->mutable_label_selector();
  selector[std::string(kPodName)] = ref.Name;
  selector[std::string(kPodNamespace)] = ref.Namespace;
  auto found = runtime_.ListPodSandbox(CallContext::Background(), list);
  if (!found) return Fail(Error::Wrap("transit request unsuccessful", found.error()));

  if (found->items().empty()) {
    entry.Warn("no pod with matching labels found");
    return std::string();
  }
  // With several matches nothing tells which one is meant, so none is removed and the error lists
  // their IDs.
  if (found->items_size() > 1) {
    std::vector<std::string> ids;
    for (const auto& pod : found->items()) ids.push_back(pod.id());
    return Fail(Errorf("more than one pod with matching labels found: {}: {}", "remoteids",
                       gotext::ListText(ids)));
  }

  // This refers into `found`, which has to outlive the uses of `pod` below, including the returned
  // ID.
  const runtime::v1::PodSandbox& pod = found->items(0);
  entry = entry.WithField("remoteid", pod.id());
  // Removal is forcible by definition; no stop comes first.
  runtime::v1::RemovePodSandboxRequest remove;
  remove.set_pod_sandbox_id(pod.id());
  // The sandbox goes first and its volume copies after it, so a failed removal leaves the copies
  // in place for a pod that still exists.
  if (auto removed = runtime_.RemovePodSandbox(CallContext::Background(), remove); !removed) {
    return Fail(Error::Wrap("transit request unsuccessful", removed.error()));
  }

  if (auto cleaned =
          mounter_->CleanPod(Label(pod.labels(), kPodName), Label(pod.labels(), kPodNamespace));
      !cleaned) {
    entry.WithField("error", cleaned.error()).Error("Unable to clean retained mounts");
    return Fail(Error::Wrap("Unable to clean retained mounts", cleaned.error()));
  }
  return pod.id();
}

}  // namespace vozava::outbound
