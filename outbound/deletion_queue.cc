#include "outbound/deletion_queue.h"

#include <utility>

namespace vozava::outbound {

bool DeletionQueue::Put(ObjectMeta ref) {
  std::unique_lock lock(mu_);
  ++waiting_;
  changed_.wait(lock, [&] { return !offered_ || Closed(); });
  if (Closed()) {
    --waiting_;
    return false;
  }
  offered_ = std::move(ref);
  // The slot was empty, so the next Take takes this reference (and stops counting it).
  const uint64_t mine = taken_ + 1;
  changed_.notify_all();
  changed_.wait(lock, [&] { return taken_ >= mine || Closed(); });
  if (taken_ >= mine) return true;
  offered_.reset();
  --waiting_;
  changed_.notify_all();
  return false;
}

std::optional<ObjectMeta> DeletionQueue::Take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return offered_ || Closed(); });
  if (Closed()) return std::nullopt;
  std::optional<ObjectMeta> ref = std::exchange(offered_, std::nullopt);
  ++taken_;
  --waiting_;  // at once: the producer may wake up to return only later
  changed_.notify_all();
  return ref;
}

size_t DeletionQueue::Depth() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void DeletionQueue::Close() {
  std::lock_guard lock(mu_);
  closed_.request_stop();
  changed_.notify_all();
}

}  // namespace vozava::outbound
