#pragma once

#include <functional>

namespace tavrin {

// A lock, or bookkeeping of who holds one, that a thread may hold when another thread of the
// process calls fork(). In the child that thread does not exist, so what it held would stay
// held for ever. While a ForkReset lives, its `reset` runs in every child forked meanwhile,
// before fork() returns there, on the child's one thread, in no particular order: it puts its
// object's locks and bookkeeping back to "held by nobody" (a state a holder in the parent was
// changing at the fork stays as that holder left it). A reset takes no lock and throws
// nothing. Neither copyable nor movable: it is a member of the object it resets.
class ForkReset {
 public:
  explicit ForkReset(std::function<void()> reset);
  ~ForkReset();
  ForkReset(const ForkReset&) = delete;
  ForkReset& operator=(const ForkReset&) = delete;

 private:
  friend struct ForkResetRegistry;
  std::function<void()> reset_;
  ForkReset* prev_ = nullptr;
  ForkReset* next_ = nullptr;
};

}  // namespace tavrin
