#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "tavrin/fork_reset.hpp"

namespace tavrin {

// Hands a job to other threads (the owner's worker pool). It may throw when it cannot take the
// job; the work is then done on the calling thread. An empty runner means "no other threads".
using TaskRunner = std::function<void(std::function<void()>)>;

// A job that runs exactly once: on the thread a runner gives it, or on the first thread that
// needs it done while it has not started. Waiting for it never waits for a job still queued,
// so a thread of the runner's own pool may wait for it. A job running in the parent when the
// process forks counts as not started in the child, so the function must be safe to run again
// there; it is kept, with what it captured, until the job is destroyed.
class OnceJob {
 public:
  explicit OnceJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnceJob(const OnceJob&) = delete;
  OnceJob& operator=(const OnceJob&) = delete;

  // What the runner is given: runs the job unless a thread has started it.
  void run_if_unclaimed() noexcept;
  // Runs the job here unless a thread has started it, then waits until it has ended; rethrows
  // what the job threw.
  void run_or_wait();
  // Whether the job has ended without throwing.
  bool succeeded() const;
  // Queues run_if_unclaimed() on `runner` (none, or one that refuses, leaves the job to
  // run_or_wait()).
  static void start(const std::shared_ptr<OnceJob>& job, const TaskRunner& runner) noexcept;

 private:
  enum class State { kQueued, kRunning, kDone };
  // Marks the job running when it has not started; whether this thread took it.
  bool claim();
  void run_claimed() noexcept;

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  State state_ = State::kQueued;
  std::function<void()> fn_;
  std::exception_ptr error_;
  ForkReset fork_reset_{[this] {
    std::construct_at(&mu_);
    std::construct_at(&done_cv_);
    if (state_ == State::kRunning) state_ = State::kQueued;
  }};
};

// Calls fn(i) for every i in [0, n): on the calling thread and on up to `helpers` jobs given to
// `runner`, returning when every call has ended. After a call throws no further call starts,
// and the first exception is rethrown. Safe to call on a thread of the runner's pool.
void parallel_for(const TaskRunner& runner, size_t n, size_t helpers,
                  const std::function<void(size_t)>& fn);

}  // namespace tavrin
