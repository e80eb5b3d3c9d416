/*
 * Maps each identity in a collection to its newest record and keeps that map until the record list
 * changes. Get fetches the list first, then under the lock either returns the kept index or builds
 * a new one. A finished index is replaced, not altered, so callers can go on reading an older one.
 */
#include "inbound/newest_records.h"

#include "inbound/labels.h"

namespace vozava::inbound {

Result<std::shared_ptr<const NewestRecords>> NewestRecordsIndex::Get(persistence::Store& store) {
  persistence::Store::Records records;
  if (auto all = store.List(collection_); all) {
    records = std::move(*all);
  } else if (!persistence::IsNotFound(all.error())) {
    return Fail(all.error());
  }
  std::lock_guard lock(mu_);
  // A collection never written gives null records, equal to the initial records_, so index_ must
  // be checked too.
  if (index_ != nullptr && records_ == records) return index_;

  auto newest = std::make_shared<NewestRecords>();
  if (records != nullptr) {
    for (const auto& rec : *records) {
      if (!persistence::RecordState(*rec)) continue;  // not a JSON object
      auto label = [&](std::string_view key) { return persistence::RecordLabel(*rec, key); };
      std::string key = containers_ ? ContainerIdentity(label(kPodName), label(kPodNamespace),
                                                        label(kContainerName))
                                    : PodIdentity(label(kPodName), label(kPodNamespace));
      auto it = newest->find(key);
      // On equal creation times the record listed first stays.
      if (it != newest->end() &&
          persistence::RecordCreatedAt(*it->second.rec) >= persistence::RecordCreatedAt(*rec)) {
        continue;
      }
      (*newest)[std::move(key)] = {persistence::RecordID(*rec), rec};
    }
  }
  records_ = std::move(records);
  index_ = std::move(newest);
  return index_;
}

}  // namespace vozava::inbound
