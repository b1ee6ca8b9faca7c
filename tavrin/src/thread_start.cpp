/*
 * Lets a test make the n-th thread start fail the way std::thread does. Constructing
 * FailThreadStart resets a shared counter and arms it. While armed, each before_start() call
 * counts one start and throws EAGAIN on the n-th. Counting begins at one, so n = 0 never fails,
 * and failed() reports false for it.
 */
#include "tavrin/thread_start.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tavrin::threads {
namespace {

std::atomic<bool> armed{false};
std::atomic<uint64_t> target{0};
std::atomic<uint64_t> starts{0};

}  // namespace

void before_start() {
  if (!armed.load(std::memory_order_acquire)) return;
  const uint64_t n = starts.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n == target.load(std::memory_order_relaxed)) {
    // As std::thread reports it.
    throw std::system_error(std::error_code(EAGAIN, std::generic_category()));
  }
}

FailThreadStart::FailThreadStart(uint64_t n) {
  target.store(n, std::memory_order_relaxed);
  starts.store(0, std::memory_order_relaxed);
  armed.store(true, std::memory_order_release);
}

FailThreadStart::~FailThreadStart() { armed.store(false, std::memory_order_release); }

uint64_t FailThreadStart::counted() { return starts.load(std::memory_order_acquire); }

bool FailThreadStart::failed() {
  const uint64_t n = target.load(std::memory_order_relaxed);
  return n != 0 && starts.load(std::memory_order_acquire) >= n;
}

}  // namespace tavrin::threads
