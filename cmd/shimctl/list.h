// `shimctl list`: the pod sandboxes and containers of vozava and of the effective runtime,
// grouped by their Kubernetes labels, the newest of each group marked. The grouping and the
// output forms are declared here so that they can be checked on exact creation times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/out_node.h"
#include "runtime/v1/api.pb.h"

namespace vozava::shimctl {

// One pod sandbox or container as one runtime reports it.
struct listOutputPodSandboxEntry {
  bool Newest = false;
  std::string ID;
  // The state's name without "SANDBOX_" / "CONTAINER_", or its number when it has no name.
  std::string State;
  int64_t CreatedAt = 0;  // nanoseconds since 1970-01-01 UTC
  // The declared shape the object carries (annotation "cri-vozava-shape"); empty when none.
  std::string Shape = {};
};
using listOutputContainerEntry = listOutputPodSandboxEntry;

struct listOutputPodSandboxLabels {
  std::string Name;
  std::string Namespace;
  bool operator==(const listOutputPodSandboxLabels&) const = default;
};

struct listOutputContainerLabels {
  std::string Name;
  std::string Namespace;
  std::string Podname;
  bool operator==(const listOutputContainerLabels&) const = default;
};

struct listOutputPodSandboxItem {
  listOutputPodSandboxLabels Labels;
  std::vector<listOutputPodSandboxEntry> Vozava;
  std::vector<listOutputPodSandboxEntry> Remote;
  // Set when vozava reports the pod alive but the effective runtime has no live sandbox of
  // it: what is wrong, for the operator.
  std::string Disagreement = {};
};

struct listOutputContainerItem {
  listOutputContainerLabels Labels;
  std::vector<listOutputContainerEntry> Vozava;
  std::vector<listOutputContainerEntry> Remote;
  std::string Disagreement = {};
};

struct listOutput {
  std::vector<listOutputPodSandboxItem> Pods;
  std::vector<listOutputContainerItem> Containers;
};

using PodSandboxes = google::protobuf::RepeatedPtrField<runtime::v1::PodSandbox>;
using Containers = google::protobuf::RepeatedPtrField<runtime::v1::Container>;

// The sandboxes carrying the item's pod labels, in input order; the latest created is Newest
// (on equal times the first of them).
std::vector<listOutputPodSandboxEntry> getMatchingPods(const listOutputPodSandboxLabels& labels,
                                                       const PodSandboxes& sandboxes);
std::vector<listOutputContainerEntry> getMatchingCnts(const listOutputContainerLabels& labels,
                                                      const Containers& containers);

// One item per distinct label pair (triple), in the order first seen, vozava's objects first.
// An item whose vozava side holds a live entry (READY; CREATED or RUNNING) while the remote side
// holds none gets a Disagreement; so does one whose newest live entries on both sides carry
// different declared shapes (a change the next create applies).
std::vector<listOutputPodSandboxItem> podItems(const PodSandboxes& vozava,
                                               const PodSandboxes& remote);
std::vector<listOutputContainerItem> cntItems(const Containers& vozava, const Containers& remote);

// One line per entry: "<ID> <State>", with " *" for the newest.
std::string podCell(const std::vector<listOutputPodSandboxEntry>& entries);
std::string cntCell(const std::vector<listOutputContainerEntry>& entries);

// The two tables of `list`, separated by a line break. A disagreement is one more line of the
// vozava cell, starting with "! ".
std::string listTable(const std::vector<listOutputPodSandboxItem>& pods,
                      const std::vector<listOutputContainerItem>& cnts);
// The record for JSON and YAML output; an empty Pods or Containers list is absent (null). An
// item with a disagreement has it as "Disagreement".
OutNode listRecord(const listOutput& out);

}  // namespace vozava::shimctl
