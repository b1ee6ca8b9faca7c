#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "zerlo/sync/fair_rw_lock.hpp"

namespace zerlo::sync {

// A value reachable only through a FairRwLock: read() holds it shared and gives const
// access, write() holds it exclusive and gives mutable access, each until the guard goes.
// Aligned to a cache line, so that its lock never shares one with another object's state.
template <class T>
class alignas(64) RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    explicit ReadGuard(RwLocked& owner) : lock_(owner.lock_), value_(&owner.value_) {}
    std::shared_lock<FairRwLock> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    explicit WriteGuard(RwLocked& owner) : lock_(owner.lock_), value_(&owner.value_) {}
    std::unique_lock<FairRwLock> lock_;
    T* value_;
  };

  // Waits for the shared lock (see FairRwLock).
  [[nodiscard]] ReadGuard read() { return ReadGuard(*this); }
  // Waits for the exclusive lock (see FairRwLock).
  [[nodiscard]] WriteGuard write() { return WriteGuard(*this); }

 private:
  FairRwLock lock_;
  T value_;
};

}  // namespace zerlo::sync
