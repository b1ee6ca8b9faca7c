#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "tavrin/fork_reset.hpp"

namespace zerlo::sync {

// A value reachable only under its mutex, for the length of one call given to with(). The
// call does in-memory work only: no I/O, no wait, no other store mutex, no Python. In a child
// forked while a thread of the parent was inside a call, the mutex is free again.
template <class T>
class Mutexed {
 public:
  template <class... Args>
  explicit Mutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutexed(const Mutexed&) = delete;
  Mutexed& operator=(const Mutexed&) = delete;

  // Runs `f(T&)` under the mutex and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
  tavrin::ForkReset fork_reset_{[this] { std::construct_at(&mutex_); }};
};

}  // namespace zerlo::sync
