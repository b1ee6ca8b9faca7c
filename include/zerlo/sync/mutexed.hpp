#pragma once

#include <mutex>
#include <utility>

namespace zerlo::sync {

// A value reachable only under its mutex, for the length of one call given to with(). The
// call does in-memory work only: no I/O, no wait, no other store mutex, no Python.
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
};

}  // namespace zerlo::sync
