#include "zerlo/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "no_destructor.hpp"

namespace zerlo::runtime {
namespace {

// The shared pool's cell. Pools are never destroyed: a pool left behind by fork() has no
// threads in the child and its locks may be held, so the child only forgets it and builds
// a new one.
struct Shared {
  Shared() { pthread_atfork(&Shared::before_fork, &Shared::after_fork_parent, &after_fork_child); }

  static void before_fork();
  static void after_fork_parent();
  static void after_fork_child();

  std::mutex mu;  // held while building, and across fork() so no child sees a half-built pool
  std::vector<std::unique_ptr<Pool>> built;
  std::atomic<Pool*> ready{nullptr};
};

Shared& shared() {
  static ::zerlo::detail::NoDestructor<Shared> instance;
  return *instance;
}

void Shared::before_fork() { shared().mu.lock(); }
void Shared::after_fork_parent() { shared().mu.unlock(); }
void Shared::after_fork_child() {
  Shared& s = shared();
  s.ready.store(nullptr, std::memory_order_release);
  s.mu.unlock();
}

thread_local bool worker_thread = false;

}  // namespace

Pool::Pool(size_t workers) {
  workers = std::max<size_t>(workers, 1);
  threads_.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw BuildError(std::string("building the worker pool failed: ") + e.what());
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Pool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void Pool::work() {
  worker_thread = true;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

bool on_worker_thread() noexcept { return worker_thread; }

size_t logical_cpus() noexcept { return std::max<size_t>(std::thread::hardware_concurrency(), 1); }

Pool& pool() {
  Shared& s = shared();
  if (Pool* p = s.ready.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(s.mu);
  if (Pool* p = s.ready.load(std::memory_order_acquire)) return *p;
  s.built.push_back(std::make_unique<Pool>(logical_cpus()));
  Pool* p = s.built.back().get();
  s.ready.store(p, std::memory_order_release);
  return *p;
}

}  // namespace zerlo::runtime
