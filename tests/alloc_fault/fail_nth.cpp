/*
 * Replaces the global operator new and delete so that, while a FailNth object lives, allocations
 * are counted and a chosen one fails, or every one from it on when from_nth is set. A failure
 * returns null from the nothrow forms and throws std::bad_alloc from the others, and it is
 * recorded. The atomics below are the only state: the constructor resets the count and arms, the
 * destructor disarms, and counted and failed read the results back. names_memory checks the errors
 * raised under such a failure.
 */
#include "fail_nth.hpp"

// The replacements below pair malloc with free behind operator new and delete, which GCC
// cannot see once it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "tavrin/error.hpp"

namespace {

// Each FailNth constructor resets all five, so a second armed object restarts the count of the
// first.
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_at{0};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_from_nth{false};

bool fail_this_one() noexcept {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t at = g_fail_at.load(std::memory_order_relaxed);
  // With at = 3, only the third counted allocation fails; with from_nth set, the third, fourth and
  // every later one fail. Nothing is counted while disarmed.
  if (g_from_nth.load(std::memory_order_relaxed) ? n < at : n != at) return false;
  g_failed.store(true, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size) noexcept {
  if (fail_this_one()) return nullptr;
  // A zero size becomes 1, so a null return from malloc never comes from a request for zero bytes.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (fail_this_one()) return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc needs a size that is a multiple of the alignment: size 10 at alignment 16
  // becomes 16, and size 0 becomes one alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = allocate_aligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* p = allocate_aligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
// Every new form takes its memory from malloc or aligned_alloc, so every delete form releases it
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace zerlo::testing {

FailNth::FailNth(uint64_t n, bool from_nth) {
  g_count.store(0);
  g_fail_at.store(n);
  // A count starts at 1, so n = 0 fails nothing; from_nth with n = 0 would fail every allocation,
  // so it is turned off.
  g_from_nth.store(from_nth && n != 0);
  g_failed.store(false);
  // Arming comes last, after the counters are reset.
  g_armed.store(true);
}
FailNth::~FailNth() { g_armed.store(false); }
uint64_t FailNth::counted() { return g_count.load(); }
bool FailNth::failed() { return g_failed.load(); }

// Whether `e` tells of memory that could not be had, in a text that says what for.
bool names_memory(const error::Error& e) {
  if (e.kind() == error::Error::Kind::Io) {
    // The text must run past its 14-character prefix, so it also says what the memory was for.
    return e.os_errno() == ENOMEM && e.text().starts_with("out of memory ") && e.text().size() > 20;
  }
  if (e.kind() == error::Error::Kind::ArrayFormat) {
    const tavrin::error::Error* inner = e.array_format_error();
    // The wrapped error must be out of memory and begin with one of the two prefixes.
    return inner != nullptr && inner->out_of_memory() &&
           (inner->text().starts_with("cannot allocate ") ||
            inner->text().starts_with("cannot start a thread "));
  }
  return false;
}

}  // namespace zerlo::testing
