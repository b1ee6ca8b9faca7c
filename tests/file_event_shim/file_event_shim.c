// A shim for a whole process, preloaded with LD_PRELOAD, over the calls that put a file in
// place (rename, renameat, renameat2, link, linkat: "placements") and those that flush one to
// disk (fsync, fdatasync). It holds a chosen placement until the test resumes it, so that
// another writer can act at that point of a pass, and it can log every such call.
//
// The interface, for ctypes:
//   void zerlo_events_hold(uint64_t k, const char* suffix)
//                                          counts placements from zero, process-wide, of the
//                                          paths that end with `suffix` (any path for ""); the
//                                          k-th one from now waits, before it is made, until
//                                          zerlo_events_resume() (k = 0: none waits)
//   int zerlo_events_wait_held(int ms)     1 once the k-th placement waits, 0 when it does not
//                                          within `ms` milliseconds
//   void zerlo_events_resume(void)         lets a waiting placement go on; later ones pass
//   uint64_t zerlo_events_count(void)      the placements counted since the last hold
// With ZERLO_EVENT_LOG naming a file in the environment, each call that returned appends a line
// to it: "rename FROM TO", "link FROM TO" (the *at forms likewise, paths as given) or
// "fsync PATH" (fdatasync likewise, PATH the file or directory the descriptor has open).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static uint64_t g_hold_at;
static uint64_t g_count;
static int g_held;
static int g_resumed;
static char g_suffix[4096];

__attribute__((visibility("default"))) void zerlo_events_hold(uint64_t k, const char* suffix) {
  pthread_mutex_lock(&g_mutex);
  snprintf(g_suffix, sizeof g_suffix, "%s", suffix);
  g_hold_at = k;
  g_count = 0;
  g_held = 0;
  g_resumed = 0;
  pthread_mutex_unlock(&g_mutex);
}

__attribute__((visibility("default"))) int zerlo_events_wait_held(int ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_mutex);
  while (!g_held) {
    if (pthread_cond_timedwait(&g_changed, &g_mutex, &until) == ETIMEDOUT) break;
  }
  const int held = g_held;
  pthread_mutex_unlock(&g_mutex);
  return held;
}

__attribute__((visibility("default"))) void zerlo_events_resume(void) {
  pthread_mutex_lock(&g_mutex);
  g_resumed = 1;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
}

__attribute__((visibility("default"))) uint64_t zerlo_events_count(void) {
  pthread_mutex_lock(&g_mutex);
  const uint64_t n = g_count;
  pthread_mutex_unlock(&g_mutex);
  return n;
}

// Counts a placement onto `to` about to be made; the chosen one waits for zerlo_events_resume().
static void placing(const char* to) {
  pthread_mutex_lock(&g_mutex);
  const size_t n = strlen(to);
  const size_t m = strlen(g_suffix);
  if (n >= m && strcmp(to + n - m, g_suffix) == 0 && ++g_count == g_hold_at) {
    g_held = 1;
    pthread_cond_broadcast(&g_changed);
    while (!g_resumed) pthread_cond_wait(&g_changed, &g_mutex);
  }
  pthread_mutex_unlock(&g_mutex);
}

static void log_line(const char* what, const char* a, const char* b) {
  const char* log = getenv("ZERLO_EVENT_LOG");
  if (log == NULL) return;
  char line[8192];
  const int n = b == NULL ? snprintf(line, sizeof line, "%s %s\n", what, a)
                          : snprintf(line, sizeof line, "%s %s %s\n", what, a, b);
  if (n <= 0 || (size_t)n >= sizeof line) return;
  const int saved = errno;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, line, (size_t)n);
    close(fd);
  }
  errno = saved;
}

static void log_sync(const char* what, int fd) {
  if (getenv("ZERLO_EVENT_LOG") == NULL) return;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int saved = errno;
  const ssize_t n = readlink(link, target, sizeof target - 1);
  errno = saved;
  target[n > 0 ? n : 0] = '\0';
  log_line(what, target, NULL);
}

#define NEXT(type, name) \
  static type next;      \
  if (next == NULL) next = (type)dlsym(RTLD_NEXT, name)

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*link_fn)(const char*, const char*);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);
typedef int (*sync_fn)(int);

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  NEXT(rename_fn, "rename");
  placing(to);
  const int r = next(from, to);
  if (r == 0) log_line("rename", from, to);
  return r;
}

__attribute__((visibility("default"))) int renameat(int from_dir, const char* from, int to_dir,
                                                    const char* to) {
  NEXT(renameat_fn, "renameat");
  placing(to);
  const int r = next(from_dir, from, to_dir, to);
  if (r == 0) log_line("rename", from, to);
  return r;
}

__attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir,
                                                     const char* to, unsigned int flags) {
  NEXT(renameat2_fn, "renameat2");
  placing(to);
  const int r = next(from_dir, from, to_dir, to, flags);
  if (r == 0) log_line("rename", from, to);
  return r;
}

__attribute__((visibility("default"))) int link(const char* from, const char* to) {
  NEXT(link_fn, "link");
  placing(to);
  const int r = next(from, to);
  if (r == 0) log_line("link", from, to);
  return r;
}

__attribute__((visibility("default"))) int linkat(int from_dir, const char* from, int to_dir,
                                                  const char* to, int flags) {
  NEXT(linkat_fn, "linkat");
  placing(to);
  const int r = next(from_dir, from, to_dir, to, flags);
  if (r == 0) log_line("link", from, to);
  return r;
}

__attribute__((visibility("default"))) int fsync(int fd) {
  NEXT(sync_fn, "fsync");
  const int r = next(fd);
  if (r == 0) log_sync("fsync", fd);
  return r;
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  NEXT(sync_fn, "fdatasync");
  const int r = next(fd);
  if (r == 0) log_sync("fdatasync", fd);
  return r;
}
