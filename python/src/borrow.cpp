#include "borrow.hpp"

#include <pthread.h>

namespace zerlo::python {
namespace {

std::atomic<uint32_t> generation{0};

void after_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint32_t process_generation() noexcept {
  // Registered before the first borrow can be taken, so every fork after it is counted.
  static const bool registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace zerlo::python
