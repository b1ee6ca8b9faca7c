#pragma once

// Holds the k-th request that one chosen thread makes of an in-memory object store until the
// test resumes it, so that another store object can act inside that thread's pass.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tavrin/object_store/memory_store.hpp"

namespace zerlo::testing {

class RequestPause {
 public:
  RequestPause(tavrin::object_store::MemoryStore& objects, uint64_t k) : objects_(objects), k_(k) {
    objects_.set_fault_hook([this](tavrin::object_store::MemoryStore::Op, const std::string&) {
      std::unique_lock lock(mutex_);
      if (!thread_ || std::this_thread::get_id() != *thread_ || ++seen_ != k_) return;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return resumed_; });
    });
  }
  ~RequestPause() { objects_.set_fault_hook({}); }
  RequestPause(const RequestPause&) = delete;
  RequestPause& operator=(const RequestPause&) = delete;

  // Counts the requests of the calling thread from now on.
  void count_this_thread() {
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
  }
  // Waits until the k-th request is held or `done` is set; whether it is held.
  bool wait_held(const std::atomic<bool>& done) {
    std::unique_lock lock(mutex_);
    while (!held_ && !done) changed_.wait_for(lock, std::chrono::microseconds(200));
    return held_;
  }
  void resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  tavrin::object_store::MemoryStore& objects_;
  const uint64_t k_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::thread::id> thread_;
  uint64_t seen_ = 0;
  bool held_ = false;
  bool resumed_ = false;
};

}  // namespace zerlo::testing
