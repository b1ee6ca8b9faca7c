#include "zerlo/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "no_destructor.hpp"
#include "tavrin/thread_start.hpp"
#include "zerlo/error.hpp"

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

// "out of memory starting the worker pool of {workers} threads{why}", as Error::Io of ENOMEM.
error::Error out_of_memory(size_t workers, std::string_view why) {
  return error::Error::io(error::IoKind::Other,
                          "out of memory starting the worker pool of " + std::to_string(workers) +
                              " threads" + std::string(why),
                          ENOMEM);
}

}  // namespace

Pool::Pool(size_t workers) {
  workers = std::max<size_t>(workers, 1);
  try {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      threads_.push_back(tavrin::threads::start_thread([this] { work(); }));
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) throw out_of_memory(workers, "");
    if (const auto* refused = dynamic_cast<const std::system_error*>(&e);
        refused != nullptr && (refused->code() == std::errc::resource_unavailable_try_again ||
                               refused->code() == std::errc::not_enough_memory)) {
      throw out_of_memory(workers, " (a thread could not start)");
    }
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
  const size_t workers = logical_cpus();
  try {
    s.built.reserve(s.built.size() + 1);
    s.built.push_back(std::make_unique<Pool>(workers));
  } catch (const std::bad_alloc&) {
    throw out_of_memory(workers, "");
  }
  Pool* p = s.built.back().get();
  s.ready.store(p, std::memory_order_release);
  return *p;
}

}  // namespace zerlo::runtime
