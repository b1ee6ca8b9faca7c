#pragma once

// Every thread the libraries start is started through these functions, so that a test can
// make a start fail the way it fails when memory (or room for a stack) runs short.

#include <cstdint>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavrin::threads {

// Throws std::system_error of EAGAIN when a FailThreadStart makes this start the failing
// one; else does nothing.
void before_start();

// std::thread(args...), after before_start().
template <class... Args>
std::thread start_thread(Args&&... args) {
  before_start();
  return std::thread(std::forward<Args>(args)...);
}

// std::jthread(args...), after before_start().
template <class... Args>
std::jthread start_jthread(Args&&... args) {
  before_start();
  return std::jthread(std::forward<Args>(args)...);
}

// std::async(std::launch::async, f), after before_start().
template <class F>
std::future<std::invoke_result_t<std::decay_t<F>>> start_async(F&& f) {
  before_start();
  return std::async(std::launch::async, std::forward<F>(f));
}

// For tests: while alive, the n-th start from its construction fails (none with n = 0), and
// every start is counted. One at a time in a process.
class FailThreadStart {
 public:
  explicit FailThreadStart(uint64_t n);
  ~FailThreadStart();
  FailThreadStart(const FailThreadStart&) = delete;
  FailThreadStart& operator=(const FailThreadStart&) = delete;

  // The starts since construction, the failed one included.
  static uint64_t counted();
  // Whether the n-th start came.
  static bool failed();
};

}  // namespace tavrin::threads
