#pragma once

// The borrow flag of a binding object: how the methods of one Python object share it while
// the interpreter lock is released. Shared methods may run together; an exclusive method runs
// alone. A conflicting call fails at once and never waits.

#include <atomic>
#include <cstdint>

#include "object.hpp"

namespace zerlo::python {

// Which process this is: 0 in the process that first asked, one more in each child forked
// after that. A borrow belongs to the process that took it: the threads of the parent that
// held borrows do not exist in a child, so a child never sees them. The obstore clients tell
// the process that made them by it too.
uint32_t process_generation() noexcept;

// Free, a count of shared borrows, or one exclusive borrow, all tagged with the process
// generation that took them; a state of another generation reads as free. Changed with atomic
// operations only, since it is taken and given back while other threads may run Python code.
class BorrowFlag {
 public:
  // Each try_ returns whether the borrow was taken; a taken borrow is given back with the
  // generation it was taken in (a no-op in a child forked meanwhile).
  bool try_shared(uint32_t generation) noexcept {
    return update(generation, [](int32_t state) { return state >= 0 ? state + 1 : kRefused; });
  }
  bool try_exclusive(uint32_t generation) noexcept {
    return update(generation, [](int32_t state) { return state == 0 ? kExclusive : kRefused; });
  }
  void release_shared(uint32_t generation) noexcept {
    give_back(generation, [](int32_t state) { return state - 1; });
  }
  void release_exclusive(uint32_t generation) noexcept {
    give_back(generation, [](int32_t) { return 0; });
  }

 private:
  static constexpr int32_t kExclusive = -1;
  static constexpr int32_t kRefused = -2;

  static uint64_t pack(uint32_t generation, int32_t state) {
    return (uint64_t{generation} << 32) | static_cast<uint32_t>(state);
  }
  static uint32_t generation_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static int32_t state_of(uint64_t word) { return static_cast<int32_t>(word & 0xffffffffu); }

  // Moves the state of `generation` (free when the word holds another) to next(state); false
  // when next refuses.
  template <class Next>
  bool update(uint32_t generation, Next next) noexcept {
    uint64_t word = word_.load(std::memory_order_relaxed);
    for (;;) {
      const int32_t state = generation_of(word) == generation ? state_of(word) : 0;
      const int32_t wanted = next(state);
      if (wanted == kRefused) return false;
      if (word_.compare_exchange_weak(word, pack(generation, wanted), std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
  }

  template <class Next>
  void give_back(uint32_t generation, Next next) noexcept {
    uint64_t word = word_.load(std::memory_order_relaxed);
    while (generation_of(word) == generation &&
           !word_.compare_exchange_weak(word, pack(generation, next(state_of(word))),
                                        std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  std::atomic<uint64_t> word_{0};
};

// A shared borrow held for the guard's lifetime. Taking it while an exclusive borrow is held
// raises RuntimeError "Already mutably borrowed".
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag), generation_(process_generation()) {
    if (!flag_.try_shared(generation_)) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() { flag_.release_shared(generation_); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
  const uint32_t generation_;
};

// An exclusive borrow held for the guard's lifetime. Taking it while any borrow is held
// raises RuntimeError "Already borrowed".
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag), generation_(process_generation()) {
    if (!flag_.try_exclusive(generation_)) raise_error(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_.release_exclusive(generation_); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
  const uint32_t generation_;
};

}  // namespace zerlo::python
