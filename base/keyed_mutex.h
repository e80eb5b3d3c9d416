// A lock per key, for serialising work on one identity (a pod, a container) while work on
// other identities runs concurrently. Entries exist only while someone holds or waits.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace vozava {

class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key) : owner_(&owner), key_(std::move(key)) {
      owner_->Acquire(key_);
    }
    ~Guard() {
      if (owner_ != nullptr) owner_->Release(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex* owner_;
    std::string key_;
  };

  [[nodiscard]] Guard Lock(std::string key) { return Guard(*this, std::move(key)); }

 private:
  void Acquire(const std::string& key) {
    std::unique_lock lock(mu_);
    auto& slot = slots_[key];
    ++slot.waiters;
    cv_.wait(lock, [&] { return !slot.held; });
    slot.held = true;
    --slot.waiters;
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    it->second.held = false;
    if (it->second.waiters == 0) slots_.erase(it);
    cv_.notify_all();
  }

  struct Slot {
    bool held = false;
    int waiters = 0;
  };
  std::mutex mu_;  // guards slots_
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;
};

}  // namespace vozava
