// An allocation-failure shim for a whole process, preloaded with LD_PRELOAD: malloc, calloc,
// realloc, posix_memalign, aligned_alloc, memalign, valloc and pvalloc return NULL (ENOMEM) at
// the n-th call counted after zerlo_shim_arm(), or at every call from the n-th on. Disarmed, every
// call passes to the C library's allocator. The counting spans every thread of the process.
//
// The interface, for ctypes:
//   void zerlo_shim_arm(uint64_t n, int from_nth)  counts from zero; n = 0 fails nothing
//   uint64_t zerlo_shim_disarm(void)               stops failing, gives the calls counted
//   uint64_t zerlo_shim_failures(void)             the calls failed since the last arming
//   void zerlo_shim_arm_after_rename(uint64_t k, uint64_t m)
//                                                  counts renames from zero; once the k-th
//                                                  rename (rename, renameat, renameat2) has
//                                                  returned, every allocation from the m-th
//                                                  counted after it fails
//   void zerlo_shim_arm_nth_after_rename(uint64_t k, uint64_t m)
//                                                  as zerlo_shim_arm_after_rename, but only the
//                                                  m-th allocation after that rename fails
//   uint64_t zerlo_shim_renames(void)              the renames counted since the last arming
//   void zerlo_shim_arm_matching(uint64_t n, int from_nth, uint64_t min_size, uint64_t max_size,
//                                int calloc_of_one, int other_threads)
//       as zerlo_shim_arm, but counts and fails only the allocations of min_size to max_size
//       bytes (a calloc's count times size), only calloc(1, size) if calloc_of_one, and only on
//       threads other than the arming one if other_threads; every other allocation passes
// With ZERLO_SHIM_BACKTRACE set in the environment, each failure writes the stack of the failing
// call to stderr, for finding the code that met it. The file events a test watches are the
// file-event shim's (tests/file_event_shim).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The C library's own allocator, which glibc exports under these names.
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static atomic_int g_armed;
static atomic_int g_from_nth;
static atomic_uint_fast64_t g_count;
static atomic_uint_fast64_t g_fail_at;
static atomic_uint_fast64_t g_failures;
static atomic_int g_backtrace;
// Arming after a rename: the rename that starts the count (0: none), the renames counted.
static atomic_uint_fast64_t g_after_rename;
static atomic_uint_fast64_t g_renames;
// The allocations counted: all, or those zerlo_shim_arm_matching names.
static atomic_int g_matching;
static atomic_uint_fast64_t g_min_size;
static atomic_uint_fast64_t g_max_size;
static atomic_int g_calloc_of_one;
static atomic_int g_other_threads;
static pthread_t g_arming_thread;

__attribute__((visibility("default"))) void zerlo_shim_arm(uint64_t n, int from_nth) {
  atomic_store(&g_armed, 0);
  atomic_store(&g_matching, 0);
  atomic_store(&g_count, 0);
  atomic_store(&g_failures, 0);
  atomic_store(&g_fail_at, n);
  atomic_store(&g_from_nth, from_nth != 0);
  if (getenv("ZERLO_SHIM_BACKTRACE") != NULL) {
    // The first backtrace() loads what it needs; it does so now, while nothing fails.
    void* frames[4];
    (void)backtrace(frames, 4);
    atomic_store(&g_backtrace, 1);
  }
  atomic_store(&g_after_rename, 0);
  atomic_store(&g_renames, 0);
  atomic_store(&g_armed, n != 0);
}

// Arms the failures of the m-th allocation after the k-th rename (every one from it on with
// `from_nth`).
static void arm_after_rename(uint64_t k, uint64_t m, int from_nth) {
  zerlo_shim_arm(0, 1);
  atomic_store(&g_fail_at, m);
  atomic_store(&g_from_nth, from_nth);
  atomic_store(&g_after_rename, k);
}

__attribute__((visibility("default"))) void zerlo_shim_arm_after_rename(uint64_t k, uint64_t m) {
  arm_after_rename(k, m, 1);
}

__attribute__((visibility("default"))) void zerlo_shim_arm_nth_after_rename(uint64_t k,
                                                                           uint64_t m) {
  arm_after_rename(k, m, 0);
}

__attribute__((visibility("default"))) uint64_t zerlo_shim_renames(void) {
  return atomic_load(&g_renames);
}

// Counts a rename that returned; the k-th one arms the failures (their count starts at zero).
static void renamed(void) {
  const uint64_t n = atomic_fetch_add(&g_renames, 1) + 1;
  if (n == atomic_load(&g_after_rename)) {
    atomic_store(&g_count, 0);
    atomic_store(&g_armed, 1);
  }
}

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static rename_fn next;
  if (next == NULL) next = (rename_fn)dlsym(RTLD_NEXT, "rename");
  const int result = next(from, to);
  const int saved = errno;
  renamed();
  errno = saved;
  return result;
}

__attribute__((visibility("default"))) int renameat(int from_dir, const char* from, int to_dir,
                                                    const char* to) {
  static renameat_fn next;
  if (next == NULL) next = (renameat_fn)dlsym(RTLD_NEXT, "renameat");
  const int result = next(from_dir, from, to_dir, to);
  const int saved = errno;
  renamed();
  errno = saved;
  return result;
}

__attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir,
                                                     const char* to, unsigned int flags) {
  static renameat2_fn next;
  if (next == NULL) next = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
  const int result = next(from_dir, from, to_dir, to, flags);
  const int saved = errno;
  renamed();
  errno = saved;
  return result;
}

__attribute__((visibility("default"))) void zerlo_shim_arm_matching(uint64_t n, int from_nth,
                                                                   uint64_t min_size,
                                                                   uint64_t max_size,
                                                                   int calloc_of_one,
                                                                   int other_threads) {
  atomic_store(&g_armed, 0);
  atomic_store(&g_min_size, min_size);
  atomic_store(&g_max_size, max_size);
  atomic_store(&g_calloc_of_one, calloc_of_one != 0);
  atomic_store(&g_other_threads, other_threads != 0);
  g_arming_thread = pthread_self();
  zerlo_shim_arm(n, from_nth);
  atomic_store(&g_armed, 0);
  atomic_store(&g_matching, 1);
  atomic_store(&g_armed, n != 0);
}

__attribute__((visibility("default"))) uint64_t zerlo_shim_disarm(void) {
  atomic_store(&g_after_rename, 0);
  atomic_store(&g_armed, 0);
  return atomic_load(&g_count);
}

__attribute__((visibility("default"))) uint64_t zerlo_shim_failures(void) {
  return atomic_load(&g_failures);
}

// Whether an allocation of `count` items of `size` bytes (a calloc's, else count 1) is one
// counted.
static int counted(int is_calloc, size_t count, size_t size) {
  if (!atomic_load_explicit(&g_matching, memory_order_relaxed)) return 1;
  if (atomic_load_explicit(&g_calloc_of_one, memory_order_relaxed) && (!is_calloc || count != 1)) {
    return 0;
  }
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
  if (total < atomic_load_explicit(&g_min_size, memory_order_relaxed)) return 0;
  if (total > atomic_load_explicit(&g_max_size, memory_order_relaxed)) return 0;
  if (atomic_load_explicit(&g_other_threads, memory_order_relaxed) &&
      pthread_equal(pthread_self(), g_arming_thread)) {
    return 0;
  }
  return 1;
}

// Whether this call, of `count` items of `size` bytes (a calloc's, else count 1), fails;
// counts it while armed.
static int fail_this_one(int is_calloc, size_t count, size_t size) {
  if (!atomic_load_explicit(&g_armed, memory_order_acquire)) return 0;
  if (!counted(is_calloc, count, size)) return 0;
  const uint64_t n = atomic_fetch_add_explicit(&g_count, 1, memory_order_relaxed) + 1;
  const uint64_t at = atomic_load_explicit(&g_fail_at, memory_order_relaxed);
  const int fails = atomic_load_explicit(&g_from_nth, memory_order_relaxed) ? n >= at : n == at;
  if (!fails) return 0;
  atomic_fetch_add_explicit(&g_failures, 1, memory_order_relaxed);
  if (atomic_load_explicit(&g_backtrace, memory_order_relaxed)) {
    void* frames[64];
    static const char kHeader[] = "zerlo malloc shim: this allocation fails\n";
    (void)!write(2, kHeader, sizeof(kHeader) - 1);
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  }
  errno = ENOMEM;
  return 1;
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
  return fail_this_one(0, 1, size) ? NULL : __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  return fail_this_one(1, count, size) ? NULL : __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  // A realloc to size 0 of a block frees it: nothing to fail.
  if (p != NULL && size == 0) return __libc_realloc(p, size);
  return fail_this_one(0, 1, size) ? NULL : __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  return fail_this_one(0, 1, size) ? NULL : __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  return fail_this_one(0, 1, size) ? NULL : __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment,
                                                          size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (fail_this_one(0, 1, size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t size) {
  return fail_this_one(0, 1, size) ? NULL : __libc_valloc(size);
}

__attribute__((visibility("default"))) void* pvalloc(size_t size) {
  return fail_this_one(0, 1, size) ? NULL : __libc_pvalloc(size);
}
