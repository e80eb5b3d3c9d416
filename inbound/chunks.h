// Chunks of the streaming list answers: each chunk holds at most kChunkItems elements and, past
// its first element, at most kChunkBytes of them, far below the 16 MiB a List answer may not
// exceed.
#pragma once

#include <cstddef>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/cri_api.h"
#include "base/encoded_elements.h"
#include "base/rpc_status.h"
#include "inbound/errors.h"

namespace vozava::inbound {

// The largest answer kubelet receives; a longer List answer fails on its side.
inline constexpr size_t kListAnswerLimit = size_t{16} << 20;

// Adds up the size of a List answer made of elements already in wire encoding, and warns once
// it exceeds kListAnswerLimit.
class AnswerSize {
 public:
  void Add(size_t element) {
    // The element's tag (one byte for the low field numbers of the List answers) and length.
    size_t length_bytes = 1;
    for (size_t n = element; n >= 0x80; n >>= 7) ++length_bytes;
    bytes_ += 1 + length_bytes + element;
    ++records_;
  }
  // The answer's size in bytes.
  size_t bytes() const { return bytes_; }
  void WarnIfOverLimit(const log::Entry& entry) const {
    if (bytes_ <= kListAnswerLimit) return;
    entry.WithField("records", records_)
        .WithField("bytes", bytes_)
        .Warn(
            "list answer exceeds 16 MiB, kubelet cannot receive it; the streaming list calls can");
  }

 private:
  size_t bytes_ = 0;
  size_t records_ = 0;
};

// A List answer made of elements already in wire encoding: each element that `each_listed`
// hands to its sink becomes one of field `field_number` of `answer` (a message, or a message's
// wire encoding); an answer over kListAnswerLimit is logged on `entry`. Returns its size. With
// a null `answer` the elements are only measured, and nothing is logged.
template <class Answer, class EachListed>
Result<AnswerSize> CollectListAnswer(const log::Entry& entry, int field_number, Answer* answer,
                                     EachListed&& each_listed) {
  AnswerSize size;
  VZ_CHECK(each_listed([&](std::string_view wire) {
    if (answer != nullptr) AppendEncodedElement(answer, field_number, wire);
    size.Add(wire.size());
    return true;
  }));
  if (answer != nullptr) size.WarnIfOverLimit(entry);
  return size;
}

inline constexpr size_t kChunkItems = 5000;
inline constexpr size_t kChunkBytes = size_t{4} << 20;

// Collects elements already in wire encoding into chunks of `Resp` (their repeated field
// `field_number`) and hands each full chunk to the sink.
template <class Resp>
class WireChunker {
 public:
  WireChunker(int field_number, const ChunkSink<Resp>& send) : field_(field_number), send_(send) {}

  // False once the caller has gone.
  [[nodiscard]] bool Add(std::string_view wire) {
    if (items_ > 0 && (items_ == kChunkItems || bytes_ + wire.size() > kChunkBytes)) {
      if (!Flush()) return false;
    }
    AppendEncodedElement(&chunk_, field_, wire);
    ++items_;
    bytes_ += wire.size();
    return true;
  }
  // Sends what is collected, if anything.
  [[nodiscard]] bool Flush() {
    if (items_ == 0) return true;
    const bool sent = send_(chunk_);
    chunk_.Clear();
    items_ = 0;
    bytes_ = 0;
    return sent;
  }

 private:
  const int field_;
  const ChunkSink<Resp>& send_;
  Resp chunk_;
  size_t items_ = 0;
  size_t bytes_ = 0;
};

// Sends `items` (taken) as chunks of `Resp`, whose repeated field `mutable_field` returns.
template <class Resp, class Item>
[[nodiscard]] bool SendInChunks(google::protobuf::RepeatedPtrField<Item>* items,
                                google::protobuf::RepeatedPtrField<Item>* (Resp::*mutable_field)(),
                                const ChunkSink<Resp>& send) {
  Resp chunk;
  size_t bytes = 0;
  for (auto& item : *items) {
    const size_t size = item.ByteSizeLong();
    const auto count = static_cast<size_t>((chunk.*mutable_field)()->size());
    if (count > 0 && (count == kChunkItems || bytes + size > kChunkBytes)) {
      if (!send(chunk)) return false;
      chunk.Clear();
      bytes = 0;
    }
    *(chunk.*mutable_field)()->Add() = std::move(item);
    bytes += size;
  }
  if ((chunk.*mutable_field)()->empty()) return true;
  return send(chunk);
}

// Runs the effective runtime's streaming call: `stream` with its streaming client. Without one,
// or when the runtime answers Unimplemented (it lacks the call), runs `fallback` (its List call
// in chunks) instead. Other failures are "transit request unsuccessful".
template <class StreamApi, class Stream, class Fallback>
[[nodiscard]] Result<void> StreamOrFallback(const log::Entry& entry, StreamApi* streams,
                                            Stream&& stream, Fallback&& fallback) {
  if (streams == nullptr) return fallback();
  Result<void> streamed = stream(*streams);
  if (streamed) return streamed;
  const RpcStatus* status = AsStatus(streamed.error());
  if (status != nullptr && status->code == Code::Unimplemented) {
    entry.Trace("effective runtime lacks the streaming call, listing instead");
    return fallback();
  }
  return Fail(TransitError(entry, streamed.error()));
}

}  // namespace vozava::inbound
