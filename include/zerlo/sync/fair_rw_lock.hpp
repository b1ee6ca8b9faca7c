#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "tavrin/fork_reset.hpp"

namespace zerlo::sync {

// Thrown when a thread asks for a lock it already holds: with a fair lock the second request
// would queue behind the first and never be served.
class LockReentered : public std::logic_error {
 public:
  LockReentered() : std::logic_error("a lock was requested again by the thread holding it") {}
};

// A reader-writer lock that serves its callers in arrival order: readers that arrive while
// a writer waits queue behind that writer, so a stream of readers never starves a writer,
// and a stream of writers never starves a reader. Readers that reach the head of the queue
// together hold the lock together.
//
// Meets the SharedMutex requirements (std::unique_lock, std::shared_lock). A holder releases
// on the thread that took the lock; a thread that asks again for a lock it holds gets
// LockReentered instead of waiting forever. In a child forked while threads of the parent held
// or awaited it, it is free and nobody waits (see tavrin::ForkReset).
class FairRwLock {
 public:
  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  // Waits for every earlier caller to be served and for the writer, if any, to leave.
  void lock_shared();
  void unlock_shared();
  // Waits for every earlier caller to be served and for every holder to leave.
  void lock();
  void unlock();
  // Whether the calling thread holds the lock (shared or exclusive), as far as the thread's
  // record of its locks reaches (see LockReentered).
  bool held_by_this_thread() const noexcept;

 private:
  void acquire(bool exclusive);
  void reset_after_fork() noexcept;

  std::mutex mu_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  uint64_t readers_ = 0;
  bool writer_ = false;
  uint64_t waiting_ = 0;
  tavrin::ForkReset fork_reset_{[this] { reset_after_fork(); }};
};

}  // namespace zerlo::sync
