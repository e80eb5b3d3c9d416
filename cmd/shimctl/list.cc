// `shimctl list`: both sides' pod sandboxes and containers, grouped by their labels.
#include "cmd/shimctl/list.h"

#include <algorithm>
#include <chrono>

#include "base/go_time.h"
#include "base/proto_text.h"
#include "cli/log.h"
#include "cmd/shimctl/common.h"
#include "cmd/shimctl/text_table.h"

namespace vozava::shimctl {
namespace {

// Pairs the pod sandboxes and containers of two runtimes by their identity labels and points out
// where the sides disagree. The list function fetches both pod lists, then both container lists,
// under one deadline. podItems and cntItems share PairedItems, which collects the distinct label
// sets, fills each side through MatchingEntries and only then judges the item. Pods and containers
// use the same entry type, so marking, shape comparison and cell text exist once. listTable and
// listRecord render the finished items without changing them.
std::string StateName(const std::string& name, std::string_view prefix, int number) {
  // Protobuf gives an empty name for a number its enum does not define, so a state 7 unknown to
  // this build is shown as "7".
  if (name.empty()) return std::to_string(number);
  // "SANDBOX_READY" becomes "READY" and "CONTAINER_RUNNING" becomes "RUNNING". The liveness checks
  // in podItems and cntItems compare with these short forms, so the stripping and those literals
  // must change together.
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// The sandbox ID is no part of the identity, so several sandboxes made for the same pod over time
// fall into one group.
listOutputPodSandboxLabels PodLabels(const runtime::v1::PodSandbox& s) {
  return {Label(s.labels(), kPodName), Label(s.labels(), kPodNamespace)};
}

// Filled by position in the order the struct declares: name, namespace, pod name. All three are
// strings, so a swapped pair would still compile and group containers wrongly.
listOutputContainerLabels CntLabels(const runtime::v1::Container& c) {
  return {Label(c.labels(), kContainerName), Label(c.labels(), kPodNamespace),
          Label(c.labels(), kPodName)};
}

// Marks the newest entry: a later entry replaces the remembered one only when it was created
// strictly later. Every entry with the remembered ID is marked.
void MarkNewest(std::vector<listOutputPodSandboxEntry>& entries) {
  const listOutputPodSandboxEntry* newest = nullptr;
  for (const auto& e : entries) {
    // With creation times 5, 9, 9 the second entry is kept, because the third is not strictly
    // later.
    if (newest == nullptr || e.CreatedAt > newest->CreatedAt) newest = &e;
  }
  // A side without objects for these labels has nothing to mark.
  if (newest == nullptr) return;
  const std::string id = newest->ID;
  // Assigns the flag on each entry instead of only setting it, so a mark from before is cleared.
  for (auto& e : entries) e.Newest = e.ID == id;
}

// True when an entry is in one of `states`.
bool AnyIn(const std::vector<listOutputPodSandboxEntry>& entries,
           std::initializer_list<std::string_view> states) {
  return std::ranges::any_of(entries, [&states](const auto& e) {
    return std::ranges::find(states, e.State) != states.end();
  });
}

// Line breaks stand between entries only, for example "a1 NOTREADY" and below it "b2 READY *". No
// entries give an empty cell.
std::string Cell(const std::vector<listOutputPodSandboxEntry>& entries) {
  std::string cell;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) cell += '\n';
    cell += entries[i].ID + " " + entries[i].State;
    if (entries[i].Newest) cell += " *";
  }
  return cell;
}

// The message goes on a line of its own below the entries. podItems and cntItems set one only when
// vozava's side has a live entry, so the cell before it is not empty there.
std::string WithDisagreement(std::string cell, const std::string& disagreement) {
  if (!disagreement.empty()) cell += "\n! " + disagreement;
  return cell;
}

// An item's fields, with the disagreement last when there is one.
OutNode ItemNode(std::vector<std::pair<std::string, OutNode>> fields,
                 const std::string& disagreement) {
  if (!disagreement.empty()) fields.emplace_back("Disagreement", OutNode::Text(disagreement));
  return OutNode::Map(std::move(fields));
}

OutNode EntriesNode(const std::vector<listOutputPodSandboxEntry>& entries) {
  std::vector<OutNode> items;
  for (const auto& e : entries) {
    // created_at counts nanoseconds since the epoch; the cast fits it to the resolution of the
    // time point that the formatter takes.
    const gotext::TimePoint created{std::chrono::duration_cast<gotext::TimePoint::duration>(
        std::chrono::nanoseconds(e.CreatedAt))};
    items.push_back(
        OutNode::Map({{"Newest", OutNode::Bool(e.Newest)},
                      {"ID", OutNode::Text(e.ID)},
                      {"State", OutNode::Text(e.State)},
                      {"CreatedAt", OutNode::Time(gotext::FormatRFC3339Nano(created))}}));
  }
  // A plain List, unlike the NilableList of the outer lists: a side without entries stays visible
  // as an empty list.
  return OutNode::List(std::move(items));
}

Result<void> list(const cli::Registry& config) {
  log::Logger& logger = log::StandardLogger();
  const CallContext ctx = commandContext(config);
  // Both runtimes must answer their version call before anything is listed; getClient ends the
  // process otherwise, so no one-sided overview is printed.
  Runtime vozava = getClient(ctx, config.GetString("socket"));
  Runtime remote = getClient(ctx, config.GetString("remote-runtime"));

  auto listed = [&logger](const auto& answer) {
    // Written at once: the answer outlives the entry.
    logger.WithField("list", [&answer] { return MessageText(&answer); }).Debug("vozava");
  };
  // The empty request sets no filter, so sandboxes that are no longer ready are listed too and
  // take part in the grouping.
  auto vozava_pods = VZ_TRY(vozava.client->ListPodSandbox(ctx, {}));
  listed(vozava_pods);
  auto remote_pods = VZ_TRY(remote.client->ListPodSandbox(ctx, {}));
  listed(remote_pods);
  listOutput out;
  // The items copy the IDs, states and labels they need, so they do not depend on the two answers
  // afterwards.
  out.Pods = podItems(vozava_pods.items(), remote_pods.items());

  auto vozava_cnts = VZ_TRY(vozava.client->ListContainers(ctx, {}));
  listed(vozava_cnts);
  auto remote_cnts = VZ_TRY(remote.client->ListContainers(ctx, {}));
  listed(remote_cnts);
  out.Containers = cntItems(vozava_cnts.containers(), remote_cnts.containers());

  if (!writeAnswer(
          config.GetString("output"), [&] { return listTable(out.Pods, out.Containers); },
          [&] { return listRecord(out); })) {
    // writeAnswer has written nothing in this case. The failure is returned to the caller here,
    // while info and mounts end with a fatal log line.
    return Fail(Error("unknown format"));
  }
  return {};
}

}  // namespace

namespace {

// The entries of the objects whose identity labels are `labels`, the newest marked.
template <class Objects, class Labels, class LabelsOf, class StateText>
std::vector<listOutputPodSandboxEntry> MatchingEntries(const Labels& labels, const Objects& objects,
                                                       LabelsOf labels_of, StateText state_text) {
  std::vector<listOutputPodSandboxEntry> entries;
  for (const auto& o : objects) {
    // Compares the whole label set, so a pod of the same name in another namespace is left out.
    if (labels_of(o) != labels) continue;
    auto shape = o.annotations().find("cri-vozava-shape");
    // Filled by position: Newest, ID, State, CreatedAt, Shape. Newest starts false because it can
    // be decided only once the group is complete; an object without the annotation gets an empty
    // shape.
    entries.push_back({false, o.id(), state_text(o), o.created_at(),
                       shape == o.annotations().end() ? "" : shape->second});
  }
  MarkNewest(entries);
  return entries;
}

}  // namespace

std::vector<listOutputPodSandboxEntry> getMatchingPods(const listOutputPodSandboxLabels& labels,
                                                       const PodSandboxes& sandboxes) {
  return MatchingEntries(labels, sandboxes, PodLabels, [](const runtime::v1::PodSandbox& s) {
    // The lookup by number and the cast let a state outside the enum reach StateName as a number.
    return StateName(runtime::v1::PodSandboxState_Name(s.state()), "SANDBOX_",
                     static_cast<int>(s.state()));
  });
}

std::vector<listOutputContainerEntry> getMatchingCnts(const listOutputContainerLabels& labels,
                                                      const Containers& containers) {
  return MatchingEntries(labels, containers, CntLabels, [](const runtime::v1::Container& c) {
    return StateName(runtime::v1::ContainerState_Name(c.state()), "CONTAINER_",
                     static_cast<int>(c.state()));
  });
}

namespace {

// One item per identity label set seen on either side, in the order first seen (vozava's first),
// with each side's entries of it. `disagreement` says what is wrong with an item, if anything.
// The declared shape of the newest of `entries` in one of `live`; empty when none carries one.
std::string NewestLiveShape(const std::vector<listOutputPodSandboxEntry>& entries,
                            std::initializer_list<std::string_view> live) {
  const listOutputPodSandboxEntry* newest = nullptr;
  for (const auto& e : entries) {
    // Entries that are not live are skipped before times are compared, so this may pick another
    // entry than the one marked Newest: with RUNNING created at 5 and EXITED at 9, the RUNNING one
    // counts.
    if (std::ranges::find(live, e.State) == live.end()) continue;
    if (newest == nullptr || e.CreatedAt > newest->CreatedAt) newest = &e;
  }
  // Only the newest live entry speaks for its side. If it carries no shape the result is empty,
  // even when an older live entry has one.
  return newest == nullptr ? "" : newest->Shape;
}

// True when the newest live entries of both sides carry declared shapes, and they differ.
template <class Item>
bool ShapesDiffer(const Item& item, std::initializer_list<std::string_view> live) {
  const std::string ours = NewestLiveShape(item.Vozava, live);
  const std::string theirs = NewestLiveShape(item.Remote, live);
  // An empty shape on either side means there is nothing to compare, which counts as no
  // difference.
  return !ours.empty() && !theirs.empty() && ours != theirs;
}

// Works in two passes: the first collects the label sets of both sides, the second fills and
// judges each item. Pods and containers differ only in the callables passed in; matching must use
// the same identity as labels_of, or an item could end up without the object that created it.
template <class Item, class Objects, class LabelsOf, class Matching, class Disagreement>
std::vector<Item> PairedItems(const Objects& vozava, const Objects& remote, LabelsOf labels_of,
                              Matching matching, Disagreement disagreement) {
  std::vector<Item> items;
  for (const Objects* side : {&vozava, &remote}) {
    for (const auto& o : *side) {
      const auto labels = labels_of(o);
      // A linear search in the vector keeps the order first seen and needs no more than equality
      // of the labels. Pods A, B on vozava's side and B, C on the remote give A, B, C.
      if (std::ranges::none_of(items, [&](const Item& i) { return i.Labels == labels; })) {
        // Both sides start empty and Disagreement keeps its default until the second pass.
        items.push_back({labels, {}, {}});
      }
    }
  }
  for (auto& item : items) {
    item.Vozava = matching(item.Labels, vozava);
    item.Remote = matching(item.Labels, remote);
    // Must come after both sides are filled, since the judgement reads entries of both.
    item.Disagreement = disagreement(item);
  }
  return items;
}

}  // namespace

std::vector<listOutputPodSandboxItem> podItems(const PodSandboxes& vozava,
                                               const PodSandboxes& remote) {
  return PairedItems<listOutputPodSandboxItem>(
      vozava, remote, PodLabels, getMatchingPods,
      [](const listOutputPodSandboxItem& item) -> std::string {
        // The check goes one way: without a ready sandbox on vozava's side there is no message,
        // even if the remote has a ready one.
        if (!AnyIn(item.Vozava, {"READY"})) return "";
        if (AnyIn(item.Remote, {"READY"})) {
          return ShapesDiffer(item, {"READY"}) ? "declared shape differs from the remote pod's"
                                               : "";
        }
        // Reached only without a ready remote sandbox: an empty side means none carries these
        // labels, otherwise those present are in other states.
        return item.Remote.empty() ? "no remote pod sandbox" : "remote pod sandbox is not ready";
      });
}

std::vector<listOutputContainerItem> cntItems(const Containers& vozava, const Containers& remote) {
  return PairedItems<listOutputContainerItem>(
      vozava, remote, CntLabels, getMatchingCnts,
      [](const listOutputContainerItem& item) -> std::string {
        // A created container counts as live although it is not running yet, so CREATED on one
        // side and RUNNING on the other is no disagreement.
        if (!AnyIn(item.Vozava, {"CREATED", "RUNNING"})) return "";
        if (AnyIn(item.Remote, {"CREATED", "RUNNING"})) {
          return ShapesDiffer(item, {"CREATED", "RUNNING"})
                     ? "declared shape differs from the remote container's"
                     : "";
        }
        // An exited remote container leads to the second message, and so does one whose state is
        // shown as a bare number.
        return item.Remote.empty() ? "no remote container" : "remote container is not running";
      });
}

std::string podCell(const std::vector<listOutputPodSandboxEntry>& entries) {
  return Cell(entries);
}

std::string cntCell(const std::vector<listOutputContainerEntry>& entries) {
  return Cell(entries);
}

std::string listTable(const std::vector<listOutputPodSandboxItem>& pods,
                      const std::vector<listOutputContainerItem>& cnts) {
  std::vector<std::vector<std::string>> pod_rows;
  for (const auto& p : pods) {
    pod_rows.push_back({p.Labels.Name + " " + p.Labels.Namespace,
                        WithDisagreement(podCell(p.Vozava), p.Disagreement), podCell(p.Remote)});
  }
  std::vector<std::vector<std::string>> cnt_rows;
  for (const auto& c : cnts) {
    // The label cell reads container, pod, namespace, which is not the field order of the struct.
    // The message goes into vozava's cell alone; the remote cell holds just its entries.
    cnt_rows.push_back({c.Labels.Name + " " + c.Labels.Podname + " " + c.Labels.Namespace,
                        WithDisagreement(cntCell(c.Vozava), c.Disagreement), cntCell(c.Remote)});
  }
  return TableText({"unique pod labels", "vozava", "remote"}, pod_rows) + "\n" +
         TableText({"unique container labels", "vozava", "remote"}, cnt_rows);
}

OutNode listRecord(const listOutput& out) {
  std::vector<OutNode> pods;
  for (const auto& p : out.Pods) {
    pods.push_back(
        ItemNode({{"Labels", OutNode::Map({{"Name", OutNode::Text(p.Labels.Name)},
                                           {"Namespace", OutNode::Text(p.Labels.Namespace)}})},
                  {"Vozava", EntriesNode(p.Vozava)},
                  {"Remote", EntriesNode(p.Remote)}},
                 p.Disagreement));
  }
  std::vector<OutNode> cnts;
  for (const auto& c : out.Containers) {
    cnts.push_back(
        ItemNode({{"Labels", OutNode::Map({{"Name", OutNode::Text(c.Labels.Name)},
                                           {"Namespace", OutNode::Text(c.Labels.Namespace)},
                                           {"Podname", OutNode::Text(c.Labels.Podname)}})},
                  {"Vozava", EntriesNode(c.Vozava)},
                  {"Remote", EntriesNode(c.Remote)}},
                 c.Disagreement));
  }
  // The lists are moved into the tree, so pods and cnts are not to be used after this.
  return OutNode::Map({{"Pods", OutNode::NilableList(std::move(pods))},
                       {"Containers", OutNode::NilableList(std::move(cnts))}});
}

void initListCommand(cli::Registry& config, cli::Command& root) {
  cli::Command& cmd = root.AddCommand("list");
  cmd.SetShort("get an overview of the mapping");
  cmd.SetArgs(cli::NoArgs());
  cmd.SetDisableAutoGenTag(true);
  cmd.SetRunE([&config](cli::Command&, const cli::Args&) { return list(config); });
}

}  // namespace vozava::shimctl
