#pragma once

// The process-wide worker pool on which the store runs its concurrent work (the per-dataset
// reads of the bulk reads, block decompression). It is built on first use, never shut down,
// and rebuilt in a child process after fork().
//
// Rule for every caller: a task running on a pool worker must never block on work queued to
// the same pool (a future from submit(), a Semaphore permit released by another task). With
// every worker waiting that way the queue is never drained and the process deadlocks. Work a
// task needs done should run inline on that worker instead.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zerlo::runtime {

// The pool could not be built: a worker thread failed to start for a reason other than want of
// memory. what() reads "building the worker pool failed: " and the system's reason.
class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fixed set of worker threads taking tasks from one FIFO queue.
class Pool {
 public:
  // Starts `workers` threads (at least one). When one cannot be started, the threads already
  // started are stopped first, then: for want of memory (or of room for a stack), error::Error
  // (Io of ENOMEM) "out of memory starting the worker pool of {workers} threads", followed by
  // " (a thread could not start)" when that was the want; else BuildError.
  explicit Pool(size_t workers);
  // Finishes the queued tasks, then joins the workers.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t size() const { return threads_.size(); }

  // Queues `f` and returns the future of its result; an exception thrown by `f` is stored in
  // the future. `f` (with everything it captured) is destroyed on the worker before the future
  // becomes ready. Never blocks beyond the queue's lock. Memory running out while queuing is
  // std::bad_alloc, with nothing queued.
  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn>;
    struct Task {
      std::optional<Fn> fn;
      std::promise<R> done;
    };
    auto task = std::make_shared<Task>();
    task->fn.emplace(std::forward<F>(f));
    std::future<R> result = task->done.get_future();
    // The job takes a copy of `task`: when queuing it fails, `result` goes before this frame's
    // `task`, so the promise never outlives its future unsatisfied (breaking it would allocate
    // inside its destructor).
    enqueue([task] {
      try {
        if constexpr (std::is_void_v<R>) {
          (*task->fn)();
          task->fn.reset();
          task->done.set_value();
        } else {
          R value = (*task->fn)();
          task->fn.reset();
          task->done.set_value(std::move(value));
        }
      } catch (...) {
        task->fn.reset();
        task->done.set_exception(std::current_exception());
      }
    });
    return result;
  }

 private:
  void enqueue(std::function<void()> job);
  void work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Whether the calling thread is a worker of a Pool (the shared pool's or another's).
bool on_worker_thread() noexcept;

// The number of logical CPUs, at least 1: the worker count of the shared pool.
size_t logical_cpus() noexcept;

// The shared pool, built with logical_cpus() workers by the first call in the process (and the
// first call in a child process after fork()); exactly one thread builds while concurrent
// callers wait. Throws as Pool's constructor when building fails; the next call tries again.
// The pool lives until the process exits.
Pool& pool();

// Queues `f` on the shared pool (see Pool::submit). Throws as pool() does.
template <class F>
auto spawn(F&& f) {
  return pool().submit(std::forward<F>(f));
}

// A counting semaphore whose permits are owned values: a Permit gives its unit back when it is
// destroyed, on whatever thread that happens.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        sem_ = std::exchange(other.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* sem) : sem_(sem) {}
    void reset() {
      if (sem_ != nullptr) std::exchange(sem_, nullptr)->release();
    }
    Semaphore* sem_ = nullptr;
  };

  explicit Semaphore(size_t permits) : free_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until a unit is free and takes it. Must outlive every Permit it handed out.
  Permit acquire() {
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return free_ > 0; });
    --free_;
    return Permit(this);
  }

 private:
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    released_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable released_;
  size_t free_;
};

}  // namespace zerlo::runtime
