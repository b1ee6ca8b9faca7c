#pragma once

#include <mutex>
#include <shared_mutex>

#include "zerlo/sync/fair_rw_lock.hpp"

namespace zerlo::sync {

// The outermost lock of a store object. Operations that change the catalogue together with
// array files or buffered attributes (array definition and deletion, attribute setting,
// dataset deletion) pass it shared and run alongside each other; flush and compaction pass
// it exclusive, so they never see such an operation half done. Fair as FairRwLock is: a
// waiting flush is not overtaken by later operations. Taken before any file lock or store
// mutex, at most once per thread.
class StoreGate {
 public:
  StoreGate() = default;
  StoreGate(const StoreGate&) = delete;
  StoreGate& operator=(const StoreGate&) = delete;

  [[nodiscard]] std::shared_lock<FairRwLock> enter_shared() {
    return std::shared_lock<FairRwLock>(lock_);
  }
  // As enter_shared, but a thread that already holds the gate (a read made from a Python call
  // the store makes while it holds it) passes on what it holds: the lock returned owns
  // nothing then.
  [[nodiscard]] std::shared_lock<FairRwLock> enter_shared_unless_held() {
    if (lock_.held_by_this_thread()) return std::shared_lock<FairRwLock>();
    return std::shared_lock<FairRwLock>(lock_);
  }
  [[nodiscard]] std::unique_lock<FairRwLock> enter_exclusive() {
    return std::unique_lock<FairRwLock>(lock_);
  }

 private:
  FairRwLock lock_;
};

}  // namespace zerlo::sync
