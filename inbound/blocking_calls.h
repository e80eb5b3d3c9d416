// The blocking part of calls served from a completion queue, run where it cannot hold the
// queue up: a call that must first look something up in the effective runtime (which waits
// for the answer) runs on a thread started for it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vozava::inbound {

// Threads, one per job, owned by this object: each is joined by the next Run after its job has
// ended, by Wait, or at the latest by the destructor. Safe for concurrent use.
class BlockingCalls {
 public:
  BlockingCalls() = default;
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;
  ~BlockingCalls() { Wait(); }

  // Runs `job` on a thread of its own.
  void Run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto& job_thread = jobs_.emplace_back(std::make_unique<Job>());
    Job* started = job_thread.get();
    started->thread = std::thread([started, job = std::move(job)] {
      job();
      started->ended.store(true, std::memory_order_release);
    });
  }

  // Returns once every job started so far has ended.
  void Wait() {
    std::list<std::unique_ptr<Job>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job->thread.join();
  }

 private:
  struct Job {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  // Joins the threads whose jobs have ended; mu_ is held.
  void reapLocked() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (!(*it)->ended.load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      it = jobs_.erase(it);
    }
  }

  std::mutex mu_;  // guards jobs_
  std::list<std::unique_ptr<Job>> jobs_;
};

}  // namespace vozava::inbound
