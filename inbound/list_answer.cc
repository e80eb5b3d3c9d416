#include "inbound/list_answer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/encoded_elements.h"
#include "inbound/errors.h"

namespace vozava::inbound {

namespace {

// An answer whose bytes `Owner` holds (bytes()), kept alive by the answer's references.
template <class Owner>
WireAnswer ViewOf(std::shared_ptr<Owner> owner) {
  struct Held {
    std::shared_ptr<Owner> owner;
    std::string_view view;
  };
  auto held = std::make_shared<Held>();
  held->view = owner->bytes();
  held->owner = std::move(owner);
  return WireAnswer(held, &held->view);
}

// A string as the owner of an answer's bytes.
struct OwnedString {
  std::string text;
  std::string_view bytes() const { return text; }
};

}  // namespace

WireAnswer WireAnswerOf(std::string bytes) {
  return ViewOf(std::make_shared<OwnedString>(OwnedString{std::move(bytes)}));
}

Result<PageBuffer> PageBuffer::Map(size_t capacity) {
  if (capacity == 0) return PageBuffer(nullptr, 0);
  // Populated at once: one call instead of a page fault per page while the answer is written.
  void* pages = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (pages == MAP_FAILED) {
    return Fail(Error::FromErrno(errno, fmt::format("map {} bytes for a list answer", capacity)));
  }
  return PageBuffer(static_cast<char*>(pages), capacity);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      overflowed_(std::exchange(other.overflowed_, false)) {}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

void PageBuffer::Append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    overflowed_ = true;
    return;
  }
  if (bytes.empty()) return;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void AppendEncodedElement(PageBuffer* wire, int field_number, std::string_view encoded) {
  uint8_t head[10];
  const size_t head_size = EncodedElementHead(field_number, encoded.size(), head);
  wire->Append({reinterpret_cast<const char*>(head), head_size});
  wire->Append(encoded);
}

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
    // Measured first, so that the kept answer takes the memory it needs and little more.
    const AnswerSize measured = VZ_TRY(make(nullptr, [](std::string_view, const Error&) {}));
    std::shared_ptr<PageBuffer> wire;
    if (pages_ != nullptr && answer_.use_count() == 1 && pages_->capacity() >= measured.bytes()) {
      // Only this cache holds the answer (new holders get it here, under mu_): its pages are free.
      answer_.reset();
      wire = std::move(pages_);
      wire->Clear();
    } else {
      // Room to grow by a few records before the pages must be mapped again.
      wire = std::make_shared<PageBuffer>(
          VZ_TRY(PageBuffer::Map(measured.bytes() + measured.bytes() / 32)));
    }
    std::vector<std::pair<std::string, Error>> bad;
    AnswerSize size = VZ_TRY(make(wire.get(), [&](std::string_view id, const Error& err) {
      store.ReportBadRecord(collection_, id, err);
      bad.emplace_back(id, err);
    }));
    if (wire->overflowed()) {
      return Fail(
          Annotated(entry, Code::Internal, std::nullopt, "list answer outgrew its measured size"));
    }
    pages_ = wire;
    answer_ = ViewOf(std::move(wire));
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
