#include "zerlo/sync/fair_rw_lock.hpp"

#include <array>
#include <cstddef>
#include <memory>

namespace zerlo::sync {
namespace {

// The locks the current thread holds, to turn a second request into an error instead of a
// wait that never ends. A thread holding more locks than fit is not checked for the rest.
struct HeldLocks {
  std::array<const FairRwLock*, 16> locks{};
  size_t count = 0;

  bool holds(const FairRwLock* lock) const {
    for (size_t i = 0; i < count; ++i) {
      if (locks[i] == lock) return true;
    }
    return false;
  }
  void refuse_held(const FairRwLock* lock) const {
    if (holds(lock)) throw LockReentered();
  }
  void add(const FairRwLock* lock) noexcept {
    if (count < locks.size()) locks[count++] = lock;
  }
  void remove(const FairRwLock* lock) noexcept {
    for (size_t i = 0; i < count; ++i) {
      if (locks[i] == lock) {
        locks[i] = locks[--count];
        return;
      }
    }
  }
};

thread_local HeldLocks held;

}  // namespace

void FairRwLock::acquire(bool exclusive) {
  held.refuse_held(this);
  std::unique_lock<std::mutex> guard(mu_);
  const uint64_t ticket = next_ticket_++;
  const auto my_turn = [&] {
    return serving_ == ticket && !writer_ && (!exclusive || readers_ == 0);
  };
  if (!my_turn()) {
    ++waiting_;
    turn_.wait(guard, my_turn);
    --waiting_;
  }
  ++serving_;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
    // The next in line may be a reader that can join.
    if (waiting_ > 0) turn_.notify_all();
  }
  held.add(this);
}

void FairRwLock::lock_shared() { acquire(false); }

bool FairRwLock::held_by_this_thread() const noexcept { return held.holds(this); }

void FairRwLock::lock() { acquire(true); }

void FairRwLock::unlock_shared() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    --readers_;
    if (readers_ == 0 && waiting_ > 0) turn_.notify_all();
  }
  held.remove(this);
}

void FairRwLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    writer_ = false;
    if (waiting_ > 0) turn_.notify_all();
  }
  held.remove(this);
}

void FairRwLock::reset_after_fork() noexcept {
  std::construct_at(&mu_);
  std::construct_at(&turn_);
  next_ticket_ = 0;
  serving_ = 0;
  readers_ = 0;
  writer_ = false;
  waiting_ = 0;
}

}  // namespace zerlo::sync
