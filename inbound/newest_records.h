// The newest record of each identity in a collection (a pod's name and namespace; for a
// container also its name), which the stats and metrics calls report remote objects under.
// The index is made again only when the store's records of the collection change: kubelet
// asks for stats every few seconds, and the records seldom change in between.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "persistence/store.h"

namespace vozava::inbound {

// The record that answers for one identity.
struct NewestRecord {
  std::string id;
  persistence::RecordRef rec;
};
using NewestRecords = std::map<std::string, NewestRecord, std::less<>>;

class NewestRecordsIndex {
 public:
  // `containers`: the collection holds containers (keyed by ContainerIdentity), else pods
  // (PodIdentity).
  NewestRecordsIndex(std::string_view collection, bool containers)
      : collection_(collection), containers_(containers) {}

  // The index of the collection's records as they are now; it never changes. A collection never
  // written gives an empty index.
  [[nodiscard]] Result<std::shared_ptr<const NewestRecords>> Get(persistence::Store& store);

 private:
  const std::string collection_;
  const bool containers_;
  std::mutex mu_;  // guards the two below
  // What index_ was made from: held, so that a new list is never mistaken for it.
  persistence::Store::Records records_;
  std::shared_ptr<const NewestRecords> index_;
};

}  // namespace vozava::inbound
