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
//   uint64_t zerlo_shim_renames(void)              the renames counted since the last arming
//   void zerlo_shim_arm_matching(uint64_t n, int from_nth, uint64_t min_size, uint64_t max_size,
//                                int calloc_of_one, int other_threads)
//       as zerlo_shim_arm, but counts and fails only the allocations of min_size to max_size
//       bytes (a calloc's count times size), only calloc(1, size) if calloc_of_one, and only on
//       threads other than the arming one if other_threads; every other allocation passes
// With ZERLO_SHIM_BACKTRACE set in the environment, each failure writes the stack of the failing
// call to stderr, for finding the code that met it.
//
// It also watches the process's file events: renames (rename, renameat, renameat2), syncs (fsync,
// fdatasync), removals (unlink, unlinkat) and the making of directories (mkdir, mkdirat), each
// counted before it is made:
//   void zerlo_shim_watch_files(int log_fd, uint64_t kill_at, const char* kill_before_rename_to)
//       counts the file events from zero; writes one line for each to log_fd (none for -1):
//       "rename FROM TO", "fsync-dir DIR" or "fsync FILE" (the sync of a directory or another
//       file; fdatasync likewise), "unlink PATH", "mkdir PATH", each path absolute where the
//       call named a directory by descriptor; ends the process with SIGKILL just before the
//       kill_at-th event (0: never), and just before a rename whose target's last component is
//       kill_before_rename_to (NULL: none)
//   uint64_t zerlo_shim_file_events(void)          the file events counted since then
//   void zerlo_shim_keep_synced(const char* dir)   from now on (NULL: no longer), each sync that
//       is made (not the one killed before) also keeps what it makes durable, for a test to
//       rebuild what a power loss at any point leaves: the sync of a file copies its bytes to
//       "{dir}/{n}" (n = 1, 2, ...) and logs "kept-file INODE n"; the sync of a
//       directory logs "kept-dir DIR" and an "INODE:TYPE:NAME" word for each entry (TYPE d for
//       a directory, f for a regular file, o otherwise)

#define _GNU_SOURCE
#include <dirent.h>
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
#include <sys/syscall.h>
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

__attribute__((visibility("default"))) void zerlo_shim_arm_after_rename(uint64_t k, uint64_t m) {
  zerlo_shim_arm(0, 1);
  atomic_store(&g_fail_at, m);
  atomic_store(&g_from_nth, 1);
  atomic_store(&g_after_rename, k);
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

// The file events watched: where they are logged, the one to die before, the rename target's
// name to die before, and the count.
static atomic_int g_log_fd = -1;
static atomic_uint_fast64_t g_kill_at;
static atomic_uint_fast64_t g_file_events;
static char g_kill_before_rename_to[256];
static atomic_int g_kill_on_rename;

__attribute__((visibility("default"))) void zerlo_shim_watch_files(
    int log_fd, uint64_t kill_at, const char* kill_before_rename_to) {
  atomic_store(&g_kill_on_rename, 0);
  atomic_store(&g_kill_at, kill_at);
  atomic_store(&g_file_events, 0);
  if (kill_before_rename_to != NULL) {
    strncpy(g_kill_before_rename_to, kill_before_rename_to, sizeof g_kill_before_rename_to - 1);
    atomic_store(&g_kill_on_rename, 1);
  }
  atomic_store(&g_log_fd, log_fd);
}

__attribute__((visibility("default"))) uint64_t zerlo_shim_file_events(void) {
  return atomic_load(&g_file_events);
}

// Appends `text` to the line being made in `line` (of `size` bytes, `*at` used), cut at its end.
static void append(char* line, size_t size, size_t* at, const char* text) {
  const size_t n = strlen(text);
  const size_t room = size - 1 - *at;
  const size_t take = n < room ? n : room;
  memcpy(line + *at, text, take);
  *at += take;
}

// The absolute form of `path` relative to the directory `dir` (a descriptor, or AT_FDCWD) into
// `out`, without allocating.
static void resolve(int dir, const char* path, char* out, size_t size) {
  out[0] = '\0';
  if (path == NULL) return;
  if (path[0] == '/' || dir == AT_FDCWD) {
    strncpy(out, path, size - 1);
    out[size - 1] = '\0';
    return;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t got = readlink(link, out, size - 2);
  if (got < 0) {
    strncpy(out, path, size - 1);
    out[size - 1] = '\0';
    return;
  }
  size_t at = (size_t)got;
  out[at] = '\0';
  append(out, size, &at, "/");
  append(out, size, &at, path);
  out[at] = '\0';
}

// Counts a file event, logs it ("{kind} {first}[ {second}]") and ends the process when it is the
// one to die before.
static void file_event(const char* kind, const char* first, const char* second) {
  const uint64_t n = atomic_fetch_add(&g_file_events, 1) + 1;
  const int fd = atomic_load(&g_log_fd);
  if (fd >= 0) {
    char line[8192];
    size_t at = 0;
    append(line, sizeof line, &at, kind);
    append(line, sizeof line, &at, " ");
    append(line, sizeof line, &at, first);
    if (second != NULL) {
      append(line, sizeof line, &at, " ");
      append(line, sizeof line, &at, second);
    }
    line[at++] = '\n';
    (void)!write(fd, line, at);
  }
  if (n == atomic_load(&g_kill_at)) kill(getpid(), SIGKILL);
}

// A rename from `from` to `to`, each relative to its directory descriptor, as a file event.
static void rename_event(int from_dir, const char* from, int to_dir, const char* to) {
  if (atomic_load(&g_log_fd) < 0 && !atomic_load(&g_kill_on_rename)) {
    file_event("rename", from, to);
    return;
  }
  char from_path[4096];
  char to_path[4096];
  resolve(from_dir, from, from_path, sizeof from_path);
  resolve(to_dir, to, to_path, sizeof to_path);
  if (atomic_load(&g_kill_on_rename)) {
    const char* slash = strrchr(to_path, '/');
    if (strcmp(slash != NULL ? slash + 1 : to_path, g_kill_before_rename_to) == 0) {
      kill(getpid(), SIGKILL);
    }
  }
  file_event("rename", from_path, to_path);
}

// An event of `kind` on `path`, relative to the directory `dir`, as a file event.
static void path_event(const char* kind, int dir, const char* path) {
  char resolved[4096];
  resolve(dir, atomic_load(&g_log_fd) < 0 ? NULL : path, resolved, sizeof resolved);
  file_event(kind, resolved, NULL);
}

static atomic_int g_keeping;
static void keep_file(int fd, const struct stat* st);
static void keep_dir(int fd, const char* dir);

// The sync of the open file `fd` as a file event: "fsync-dir" for a directory.
static void sync_event(int fd) {
  if (atomic_load(&g_log_fd) < 0) {
    file_event("fsync", "", NULL);
    return;
  }
  struct stat st;
  const int is_dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  char path[4096];
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, path, sizeof path - 1);
  path[got < 0 ? 0 : got] = '\0';
  file_event(is_dir ? "fsync-dir" : "fsync", path, NULL);
  if (!atomic_load(&g_keeping)) return;
  if (is_dir) {
    keep_dir(fd, path);
  } else if (S_ISREG(st.st_mode)) {
    keep_file(fd, &st);
  }
}

// Where the syncs made keep what they make durable (empty: nowhere).
static char g_keep_dir[4096];
static atomic_uint_fast64_t g_kept;

__attribute__((visibility("default"))) void zerlo_shim_keep_synced(const char* dir) {
  atomic_store(&g_keeping, 0);
  if (dir == NULL) return;
  strncpy(g_keep_dir, dir, sizeof g_keep_dir - 1);
  atomic_store(&g_keeping, 1);
}

// Copies the bytes of the open file `fd` to "{keep dir}/{n}", n the next number, and logs
// "kept-file INODE n".
static void keep_file(int fd, const struct stat* st) {
  const uint64_t n = atomic_fetch_add(&g_kept, 1) + 1;
  char path[4200];
  snprintf(path, sizeof path, "%s/%llu", g_keep_dir, (unsigned long long)n);
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int in = open(link, O_RDONLY | O_CLOEXEC);
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in >= 0 && out >= 0) {
    char buffer[1 << 16];
    ssize_t got;
    while ((got = read(in, buffer, sizeof buffer)) > 0) (void)!write(out, buffer, (size_t)got);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  char line[128];
  const int length = snprintf(line, sizeof line, "kept-file %llu %llu\n",
                              (unsigned long long)st->st_ino, (unsigned long long)n);
  (void)!write(atomic_load(&g_log_fd), line, (size_t)length);
}

// Logs "kept-dir DIR" and a word for each entry of the open directory `fd`, in one line.
static void keep_dir(int fd, const char* dir) {
  static char line[1 << 20];  // one sync of a directory at a time, under its own lock
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mutex);
  size_t at = 0;
  append(line, sizeof line, &at, "kept-dir ");
  append(line, sizeof line, &at, dir);
  const int listed = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed >= 0) {
    char buffer[1 << 15];
    long got;
    while ((got = syscall(SYS_getdents64, listed, buffer, sizeof buffer)) > 0) {
      for (long pos = 0; pos < got;) {
        const struct {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[];
        }* entry = (const void*)(buffer + pos);
        pos += entry->reclen;
        if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0) continue;
        char word[400];
        snprintf(word, sizeof word, " %llu:%c:%s", (unsigned long long)entry->ino,
                 entry->type == DT_DIR ? 'd' : entry->type == DT_REG ? 'f' : 'o', entry->name);
        append(line, sizeof line, &at, word);
      }
    }
    close(listed);
  }
  line[at++] = '\n';
  (void)!write(atomic_load(&g_log_fd), line, at);
  pthread_mutex_unlock(&mutex);
}

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*sync_fn)(int);
typedef int (*unlink_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef int (*mkdir_fn)(const char*, mode_t);
typedef int (*mkdirat_fn)(int, const char*, mode_t);

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static rename_fn next;
  if (next == NULL) next = (rename_fn)dlsym(RTLD_NEXT, "rename");
  rename_event(AT_FDCWD, from, AT_FDCWD, to);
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
  rename_event(from_dir, from, to_dir, to);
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
  rename_event(from_dir, from, to_dir, to);
  const int result = next(from_dir, from, to_dir, to, flags);
  const int saved = errno;
  renamed();
  errno = saved;
  return result;
}

__attribute__((visibility("default"))) int fsync(int fd) {
  static sync_fn next;
  if (next == NULL) next = (sync_fn)dlsym(RTLD_NEXT, "fsync");
  sync_event(fd);
  return next(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  static sync_fn next;
  if (next == NULL) next = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
  sync_event(fd);
  return next(fd);
}

__attribute__((visibility("default"))) int unlink(const char* path) {
  static unlink_fn next;
  if (next == NULL) next = (unlink_fn)dlsym(RTLD_NEXT, "unlink");
  path_event("unlink", AT_FDCWD, path);
  return next(path);
}

__attribute__((visibility("default"))) int unlinkat(int dir, const char* path, int flags) {
  static unlinkat_fn next;
  if (next == NULL) next = (unlinkat_fn)dlsym(RTLD_NEXT, "unlinkat");
  path_event("unlink", dir, path);
  return next(dir, path, flags);
}

__attribute__((visibility("default"))) int mkdir(const char* path, mode_t mode) {
  static mkdir_fn next;
  if (next == NULL) next = (mkdir_fn)dlsym(RTLD_NEXT, "mkdir");
  path_event("mkdir", AT_FDCWD, path);
  return next(path, mode);
}

__attribute__((visibility("default"))) int mkdirat(int dir, const char* path, mode_t mode) {
  static mkdirat_fn next;
  if (next == NULL) next = (mkdirat_fn)dlsym(RTLD_NEXT, "mkdirat");
  path_event("mkdir", dir, path);
  return next(dir, path, mode);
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
