#pragma once

// The borrow flag of a binding object: how the methods of one Python object share it while
// the interpreter lock is released. Shared methods may run together; an exclusive method runs
// alone. A conflicting call fails at once and never waits.

#include <atomic>
#include <cstdint>

#include "object.hpp"

namespace zerlo::python {

// Free (0), a count of shared borrows (> 0), or one exclusive borrow (-1). Changed with
// atomic operations only, since it is taken and given back while other threads may run
// Python code.
class BorrowFlag {
 public:
  bool try_shared() noexcept {
    int64_t state = state_.load(std::memory_order_relaxed);
    while (state >= 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  bool try_exclusive() noexcept {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};
};

// A shared borrow held for the guard's lifetime. Taking it while an exclusive borrow is held
// raises RuntimeError "Already mutably borrowed".
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_shared()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() { flag_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

// An exclusive borrow held for the guard's lifetime. Taking it while any borrow is held
// raises RuntimeError "Already borrowed".
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_exclusive()) raise_error(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace zerlo::python
