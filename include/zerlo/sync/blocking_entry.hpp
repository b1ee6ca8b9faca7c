#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zerlo::sync {

// The refusal of a blocking entry nested inside another or made on a worker of the shared
// pool. It is a fault, not an operation's error: it unwinds the call.
class NestedBlockingCall : public std::logic_error {
 public:
  static constexpr std::string_view kMessage =
      "Cannot start a runtime from within a runtime. This happens because a function (like "
      "`block_on`) attempted to block the current thread while the thread is being used to "
      "drive asynchronous tasks.";

  NestedBlockingCall() : std::logic_error(std::string(kMessage)) {}
};

// Marks the calling thread as running one synchronous caller's operation to completion, for
// the guard's lifetime. Such an operation may wait for the shared pool's workers, so a
// worker must never run one (it could wait for its own queue) and an operation never starts
// another inside itself: the guard throws NestedBlockingCall, before anything runs, on a
// pool worker or on a thread already inside a guard.
class BlockingEntry {
 public:
  BlockingEntry();
  ~BlockingEntry();
  BlockingEntry(const BlockingEntry&) = delete;
  BlockingEntry& operator=(const BlockingEntry&) = delete;
};

// Runs `op` on the calling thread inside a BlockingEntry and returns its result unchanged.
template <class Op>
decltype(auto) block_on(Op&& op) {
  BlockingEntry entry;
  return std::forward<Op>(op)();
}

}  // namespace zerlo::sync
