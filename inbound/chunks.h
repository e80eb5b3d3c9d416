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
