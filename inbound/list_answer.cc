#include "inbound/list_answer.h"

#include "inbound/errors.h"

namespace vozava::inbound {

Result<persistence::Store::Records> ListedRecords(persistence::Store& store,
                                                  std::string_view collection,
                                                  const log::Entry& entry) {
  auto all = store.List(collection);
  if (all) return std::move(*all);
  if (persistence::IsNotFound(all.error())) return persistence::Store::Records{};
  return Fail(Annotated(entry, Code::Unknown, all.error(), "could not load data"));
}

Result<WireAnswer> ListAnswerCache::Get(persistence::Store& store,
                                        const persistence::Store::Records& records,
                                        const log::Entry& entry, const Make& make) {
  std::lock_guard lock(mu_);
  if (answer_ == nullptr || records_ != records) {
    // Measured first, so that the kept answer takes the memory it needs and no more, and no
    // buffer outgrown on the way is left to the allocator.
    const AnswerSize measured = VZ_TRY(make(nullptr, [](std::string_view, const Error&) {}));
    std::string wire;
    wire.reserve(measured.bytes());
    std::vector<std::pair<std::string, Error>> bad;
    AnswerSize size = VZ_TRY(make(&wire, [&](std::string_view id, const Error& err) {
      store.ReportBadRecord(collection_, id, err);
      bad.emplace_back(id, err);
    }));
    answer_ = std::make_shared<const std::string>(std::move(wire));
    records_ = records;
    size_ = size;
    bad_ = std::move(bad);
    return answer_;
  }
  for (const auto& [id, err] : bad_) store.ReportBadRecord(collection_, id, err);
  size_.WarnIfOverLimit(entry);
  return answer_;
}

}  // namespace vozava::inbound
