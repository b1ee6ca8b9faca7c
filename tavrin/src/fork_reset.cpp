#include "tavrin/fork_reset.hpp"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tavrin {

// Every live ForkReset, in a list under one mutex. The mutex is held across fork() (taken by
// the prepare handler), so the child sees the list whole.
struct ForkResetRegistry {
  std::mutex mu;
  ForkReset* head = nullptr;

  ForkResetRegistry() {
    pthread_atfork(&ForkResetRegistry::prepare, &ForkResetRegistry::parent,
                   &ForkResetRegistry::child);
  }

  // Built on first use and never destroyed: objects that live until exit unregister late.
  static ForkResetRegistry& get() {
    alignas(ForkResetRegistry) static std::byte storage[sizeof(ForkResetRegistry)];
    static ForkResetRegistry* const instance =
        std::construct_at(reinterpret_cast<ForkResetRegistry*>(storage));
    return *instance;
  }

  static void prepare() { get().mu.lock(); }
  static void parent() { get().mu.unlock(); }
  // The resets run with the mutex free, since one may make or drop a ForkReset of its own;
  // the child has no other thread yet to change the list meanwhile.
  static void child() {
    ForkResetRegistry& r = get();
    std::vector<ForkReset*> nodes;
    try {
      for (ForkReset* node = r.head; node != nullptr; node = node->next_) nodes.push_back(node);
    } catch (...) {
      nodes.clear();
    }
    r.mu.unlock();
    for (ForkReset* node : nodes) node->reset_();
  }
};

ForkReset::ForkReset(std::function<void()> reset) : reset_(std::move(reset)) {
  ForkResetRegistry& r = ForkResetRegistry::get();
  std::lock_guard lock(r.mu);
  next_ = r.head;
  if (next_ != nullptr) next_->prev_ = this;
  r.head = this;
}

ForkReset::~ForkReset() {
  ForkResetRegistry& r = ForkResetRegistry::get();
  std::lock_guard lock(r.mu);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    r.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace tavrin
