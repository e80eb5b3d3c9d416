// The unfiltered List answers in wire encoding, kept between calls: kubelet relists every pod
// sandbox and container every second, and the records seldom change in between, so most lists
// send the answer made for the one before.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "inbound/chunks.h"
#include "persistence/store.h"

namespace vozava::inbound {

// A List answer in wire encoding, shared by the calls that send it; it never changes. The
// bytes live as long as the view's owner does.
using WireAnswer = std::shared_ptr<const std::string_view>;

// An answer made for one call.
WireAnswer WireAnswerOf(std::string bytes);

// The bytes of an answer in pages mapped for it alone: once freed they go back to the system
// at once, where the allocator would keep a freed answer of tens of MiB for the next one.
class PageBuffer {
 public:
  // Room for `capacity` bytes.
  [[nodiscard]] static Result<PageBuffer> Map(size_t capacity);
  PageBuffer(PageBuffer&& other) noexcept;  // `other` is left empty
  PageBuffer& operator=(PageBuffer&&) = delete;
  PageBuffer(const PageBuffer&) = delete;
  ~PageBuffer();

  // Appends `bytes` when they fit the room left; bytes that do not are left out, and the
  // buffer is overflowed().
  void Append(std::string_view bytes);
  std::string_view bytes() const { return {data_, size_}; }
  bool overflowed() const { return overflowed_; }
  size_t capacity() const { return capacity_; }
  // Empties the buffer, keeping its pages.
  void Clear() {
    size_ = 0;
    overflowed_ = false;
  }

 private:
  PageBuffer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool overflowed_ = false;
};

// One more element of field `field_number` (its tag, its length and `encoded`) in `wire`.
void AppendEncodedElement(PageBuffer* wire, int field_number, std::string_view encoded);

// Receives a record that a list leaves out as unusable, with the reason.
using BadRecordSink = std::function<void(std::string_view id, const Error& err)>;

// The records of `collection` that a list goes through: null when the collection was never
// written (an empty answer). Failures read "could not load data".
[[nodiscard]] Result<persistence::Store::Records> ListedRecords(persistence::Store& store,
                                                                std::string_view collection,
                                                                const log::Entry& entry);

// The unfiltered List answer of one collection, made again only when the store's records of it
// are no longer the ones it was made from. Safe for concurrent calls; the first caller after a
// change makes the answer, the others wait for it.
class ListAnswerCache {
 public:
  // Fills `wire` with the answer for the records, handing each record it leaves out to `bad`;
  // returns the answer's size (CollectListAnswer). With a null `wire` it only measures.
  using Make = std::function<Result<AnswerSize>(PageBuffer* wire, const BadRecordSink& bad)>;

  explicit ListAnswerCache(std::string_view collection) : collection_(collection) {}

  // The answer for `records`. The records a kept answer left out are reported again, and an
  // answer over the limit is warned of again, as a new answer's would be.
  [[nodiscard]] Result<WireAnswer> Get(persistence::Store& store,
                                       const persistence::Store::Records& records,
                                       const log::Entry& entry, const Make& make);

 private:
  const std::string collection_;
  std::mutex mu_;  // guards everything below
  // What answer_ was made from: held, so that a new list is never mistaken for it.
  persistence::Store::Records records_;
  WireAnswer answer_;
  // The pages answer_ is in. The next answer is made in them when they are large enough and no
  // call is sending answer_ any more: mapping pages anew for every change costs more than
  // writing the answer.
  std::shared_ptr<PageBuffer> pages_;
  AnswerSize size_;
  std::vector<std::pair<std::string, Error>> bad_;
};

}  // namespace vozava::inbound
