/*
 * Runs a job exactly once, whichever gets there first: a task runner or the caller waiting on it.
 * The same mechanism spreads a loop over helper jobs. OnceJob moves from queued to running to done
 * under its mutex. Whichever of run_if_unclaimed and run_or_wait claims the job runs it;
 * run_or_wait otherwise waits for done, then rethrows the job's exception. parallel_for queues
 * helpers that share an atomic index with the caller, then runs or waits for each, so no helper is
 * still inside fn when it returns.
 */
#include "tavrin/task_runner.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace tavrin {

bool OnceJob::claim() {
  std::lock_guard lock(mu_);
  if (state_ != State::kQueued) return false;
  state_ = State::kRunning;
  return true;
}

// The exception is stored before the state turns done, and waiters are woken after the lock is
// released.
void OnceJob::run_claimed() noexcept {
  std::exception_ptr error;
  try {
    fn_();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    state_ = State::kDone;
  }
  done_cv_.notify_all();
}

void OnceJob::run_if_unclaimed() noexcept {
  if (claim()) run_claimed();
}

// Both paths rethrow the stored exception, so every caller sees the failure, not only the one that
// ran the job.
void OnceJob::run_or_wait() {
  if (claim()) {
    run_claimed();
  } else {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return state_ == State::kDone; });
  }
  std::lock_guard lock(mu_);
  if (error_) std::rethrow_exception(error_);
}

bool OnceJob::succeeded() const {
  std::lock_guard lock(mu_);
  return state_ == State::kDone && !error_;
}

// A runner that is empty or throws leaves the job queued; a later run_or_wait then runs it on the
// caller's thread.
void OnceJob::start(const std::shared_ptr<OnceJob>& job, const TaskRunner& runner) noexcept {
  if (!runner) return;
  try {
    runner([job] { job->run_if_unclaimed(); });
  } catch (...) {
    // Not queued: whoever needs it runs it.
  }
}

void parallel_for(const TaskRunner& runner, size_t n, size_t helpers,
                  const std::function<void(size_t)>& fn) {
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // A helper that starts after the caller has taken its job back never runs this.
  const auto drain = [shared, n, &fn] {
    while (!shared->failed.load(std::memory_order_relaxed)) {
      // fetch_add hands out each index once, and indices past n stop the drainer. After a failure
      // no new index is taken, and only the first exception is kept.
      const size_t i = shared->next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(shared->mu);
        if (!shared->error) shared->error = std::current_exception();
        shared->failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::shared_ptr<OnceJob>> jobs;
  if (runner && n > 1) {
    // The caller drains too, so at most n - 1 helpers: n = 4 with 16 helpers asks for 3; n = 1
    // asks for none.
    const size_t count = std::min(helpers, n - 1);
    try {
      jobs.reserve(count);
      for (size_t k = 0; k < count; ++k) {
        jobs.push_back(std::make_shared<OnceJob>(drain));
        OnceJob::start(jobs.back(), runner);
      }
    } catch (...) {
      // Fewer helpers: the caller does the rest.
    }
  }
  drain();
  // Jobs no runner started are claimed and run here; their drain returns at once, since the
  // caller's own drain ended only with the indices used up or a failure.
  for (const std::shared_ptr<OnceJob>& job : jobs) job->run_or_wait();
  if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace tavrin
