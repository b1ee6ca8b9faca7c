// The file-event shim for a whole process, preloaded with LD_PRELOAD, over the calls that change
// a directory's entries or flush a file to disk ("file events"): placements (rename, renameat,
// renameat2, link, linkat), syncs (fsync, fdatasync, and syncfs of a whole file system), removals
// (unlink, unlinkat) and the making of directories (mkdir, mkdirat). Each event is counted before
// it is made. The shim can log the events, end the process before a chosen one, hold a chosen
// placement until the test lets it go (so that another writer can act at that point), and keep
// what each sync makes durable (so that a test can rebuild what a power loss at any point
// leaves).
//
// The interface, for ctypes:
//   void zerlo_shim_watch_files(int log_fd, uint64_t kill_at, const char* kill_before_rename_to)
//       counts the file events from zero; writes one line for each to log_fd (none for -1):
//       "rename FROM TO", "link FROM TO", "fsync-dir DIR" or "fsync FILE" (the sync of a
//       directory or another file; fdatasync likewise), "syncfs PATH" (the sync of the file
//       system holding the file or directory PATH), "unlink PATH", "mkdir PATH", each path
//       absolute where the call named a directory by descriptor; ends the process with SIGKILL
//       just before the kill_at-th event (0: never), and just before a rename whose target's
//       last component is kill_before_rename_to (NULL: none)
//   uint64_t zerlo_shim_file_events(void)          the file events counted since then
//   void zerlo_shim_keep_synced(const char* dir)   from now on (NULL: no longer), each sync that
//       is made (not the one killed before) also keeps what it makes durable: the sync of a
//       file copies its bytes to "{dir}/{n}" (n = 1, 2, ...) and logs "kept-file INODE n"; the
//       sync of a directory logs "kept-dir DIR" and an "INODE:TYPE:NAME" word for each entry
//       (TYPE d for a directory, f for a regular file, o otherwise)
//   void zerlo_shim_keep_tree(int root_fd)         from now on (-1: no longer), a syncfs of the
//       file system that holds the directory open as root_fd, made while syncs are kept, keeps
//       every directory and regular file beneath it on that file system (its own entries
//       included) as a sync of each would: a syncfs makes all of them durable. The descriptor
//       may be one another process opened and this one could not (a directory it may enter but
//       not read)
//   void zerlo_events_hold(uint64_t k, const char* suffix)
//                                          counts placements from zero, process-wide, of the
//                                          paths that end with `suffix` (any path for ""); the
//                                          k-th one from now waits, before it is made, until
//                                          zerlo_events_resume() (k = 0: none waits)
//   int zerlo_events_wait_held(int ms)     1 once the k-th placement waits, 0 when it does not
//                                          within `ms` milliseconds
//   void zerlo_events_resume(void)         lets a waiting placement go on; later ones pass
//   uint64_t zerlo_events_count(void)      the placements counted since the last hold
// With ZERLO_EVENT_LOG naming a file in the environment, every event's line is also appended to
// that file, from the start of the process.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// --- Holding a placement ---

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

// --- Watching, logging and keeping ---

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

// Whether file events are logged anywhere.
static int logging(void) {
  return atomic_load(&g_log_fd) >= 0 || getenv("ZERLO_EVENT_LOG") != NULL;
}

// Appends `text` to the line being made in `line` (of `size` bytes, `*at` used), cut at its end.
static void append(char* line, size_t size, size_t* at, const char* text) {
  const size_t n = strlen(text);
  const size_t room = size - 1 - *at;
  const size_t take = n < room ? n : room;
  memcpy(line + *at, text, take);
  *at += take;
}

// The path of the file open as `fd` into `out` (of `size` bytes), without allocating: its
// length, or -1 (`out` empty) where it cannot be told.
static ssize_t path_of_fd(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, out, size - 1);
  out[got < 0 ? 0 : got] = '\0';
  return got;
}

// The absolute form of `path` relative to the directory `dir` (a descriptor, or AT_FDCWD) into
// `out`, without allocating.
static void resolve(int dir, const char* path, char* out, size_t size) {
  out[0] = '\0';
  if (path == NULL) return;
  const ssize_t got = path[0] == '/' || dir == AT_FDCWD ? -1 : path_of_fd(dir, out, size);
  if (got < 0) {
    strncpy(out, path, size - 1);
    out[size - 1] = '\0';
    return;
  }
  size_t at = (size_t)got;
  append(out, size, &at, "/");
  append(out, size, &at, path);
  out[at] = '\0';
}

// Counts a file event, logs it ("{kind} {first}[ {second}]") and ends the process when it is the
// one to die before.
static void file_event(const char* kind, const char* first, const char* second) {
  const uint64_t n = atomic_fetch_add(&g_file_events, 1) + 1;
  const int fd = atomic_load(&g_log_fd);
  const char* env_log = getenv("ZERLO_EVENT_LOG");
  if (fd >= 0 || env_log != NULL) {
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
    const int saved = errno;
    if (fd >= 0) (void)!write(fd, line, at);
    if (env_log != NULL) {
      const int env_fd = open(env_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (env_fd >= 0) {
        (void)!write(env_fd, line, at);
        close(env_fd);
      }
    }
    errno = saved;
  }
  if (n == atomic_load(&g_kill_at)) kill(getpid(), SIGKILL);
}

// A placement (`kind` "rename" or "link") from `from` to `to`, each relative to its directory
// descriptor, as a file event.
static void placement_event(const char* kind, int from_dir, const char* from, int to_dir,
                            const char* to) {
  if (!logging() && !atomic_load(&g_kill_on_rename)) {
    file_event(kind, from, to);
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
  file_event(kind, from_path, to_path);
}

// An event of `kind` on `path`, relative to the directory `dir`, as a file event.
static void path_event(const char* kind, int dir, const char* path) {
  char resolved[4096];
  resolve(dir, logging() ? path : NULL, resolved, sizeof resolved);
  file_event(kind, resolved, NULL);
}

static atomic_int g_keeping;
static void keep_file(int fd, const struct stat* st);
static void keep_dir(int fd, const char* dir);

// The sync of the open file `fd` as a file event: "fsync-dir" for a directory.
static void sync_event(int fd) {
  if (!logging() && !atomic_load(&g_keeping)) {
    file_event("fsync", "", NULL);
    return;
  }
  struct stat st;
  const int is_dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  char path[4096];
  path_of_fd(fd, path, sizeof path);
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

// Calls `each` with `context` for each entry of the directory open as `fd` but "." and "..",
// reading it from its start.
static void for_each_entry(int fd, void (*each)(const struct dirent64*, void*), void* context) {
  char buffer[1 << 13];
  long got;
  lseek(fd, 0, SEEK_SET);
  while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (long pos = 0; pos < got;) {
      const struct dirent64* entry = (const void*)(buffer + pos);
      pos += entry->d_reclen;
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        each(entry, context);
      }
    }
  }
}

// The line of keep_entries being made.
struct kept_line {
  char* line;
  size_t size;
  size_t at;
};

static void add_entry_word(const struct dirent64* entry, void* context) {
  struct kept_line* kept = context;
  char word[400];
  snprintf(word, sizeof word, " %llu:%c:%s", (unsigned long long)entry->d_ino,
           entry->d_type == DT_DIR ? 'd' : entry->d_type == DT_REG ? 'f' : 'o', entry->d_name);
  append(kept->line, kept->size, &kept->at, word);
}

// Logs "kept-dir DIR" and a word for each entry of the directory open as `listed`, in one line,
// reading it from its start.
static void keep_entries(int listed, const char* dir) {
  static char line[1 << 20];  // one sync of a directory at a time, under its own lock
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mutex);
  struct kept_line kept = {line, sizeof line, 0};
  append(line, sizeof line, &kept.at, "kept-dir ");
  append(line, sizeof line, &kept.at, dir);
  for_each_entry(listed, add_entry_word, &kept);
  line[kept.at++] = '\n';
  (void)!write(atomic_load(&g_log_fd), line, kept.at);
  pthread_mutex_unlock(&mutex);
}

// Logs "kept-dir DIR" and a word for each entry of the open directory `fd`, in one line.
static void keep_dir(int fd, const char* dir) {
  // Listed through a descriptor of its own: the caller's may be in the middle of a listing.
  const int listed = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  keep_entries(listed, dir);
  if (listed >= 0) close(listed);
}

// The directory whose tree a syncfs keeps (-1: none).
static atomic_int g_tree_fd = -1;

__attribute__((visibility("default"))) void zerlo_shim_keep_tree(int root_fd) {
  atomic_store(&g_tree_fd, root_fd);
}

// A directory of the tree keep_tree keeps: its descriptor, path and file system.
struct kept_tree {
  int fd;
  const char* dir;
  dev_t dev;
};

static void keep_tree(int fd, const char* dir, dev_t dev);

// Keeps the entry of keep_tree's directory `context`: a directory with its tree, a regular file.
static void keep_tree_entry(const struct dirent64* entry, void* context) {
  const struct kept_tree* tree = context;
  const int opened =
      openat(tree->fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) return;
  struct stat st;
  if (fstat(opened, &st) == 0 && st.st_dev == tree->dev) {
    if (S_ISDIR(st.st_mode)) {
      char path[4096];
      snprintf(path, sizeof path, "%s/%s", tree->dir, entry->d_name);
      keep_tree(opened, path, tree->dev);
    } else if (S_ISREG(st.st_mode)) {
      keep_file(opened, &st);
    }
  }
  close(opened);
}

// Keeps the directory open as `fd` (the shim's own descriptor), at `dir`, and each directory
// and regular file beneath it on the file system `dev`, as their syncs would.
static void keep_tree(int fd, const char* dir, dev_t dev) {
  keep_entries(fd, dir);
  struct kept_tree tree = {fd, dir, dev};
  for_each_entry(fd, keep_tree_entry, &tree);
}

// The sync of the file system holding the open file `fd` as a file event; while syncs are kept,
// it keeps the tree of zerlo_shim_keep_tree when it is on that file system.
static void syncfs_event(int fd) {
  char path[4096];
  path[0] = '\0';
  if (logging()) path_of_fd(fd, path, sizeof path);
  file_event("syncfs", path, NULL);
  const int tree = atomic_load(&g_tree_fd);
  if (!atomic_load(&g_keeping) || tree < 0) return;
  struct stat synced;
  struct stat root;
  if (fstat(fd, &synced) != 0 || fstat(tree, &root) != 0 || synced.st_dev != root.st_dev) return;
  char dir[4096];
  if (path_of_fd(tree, dir, sizeof dir) < 0) return;
  // One walk at a time: the descriptor's offset is shared.
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mutex);
  keep_tree(tree, dir, root.st_dev);
  pthread_mutex_unlock(&mutex);
}

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*link_fn)(const char*, const char*);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);
typedef int (*sync_fn)(int);
typedef int (*unlink_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef int (*mkdir_fn)(const char*, mode_t);
typedef int (*mkdirat_fn)(int, const char*, mode_t);

#define NEXT(type, name) \
  static type next;      \
  if (next == NULL) next = (type)dlsym(RTLD_NEXT, name)

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  NEXT(rename_fn, "rename");
  placing(to);
  placement_event("rename", AT_FDCWD, from, AT_FDCWD, to);
  return next(from, to);
}

__attribute__((visibility("default"))) int renameat(int from_dir, const char* from, int to_dir,
                                                    const char* to) {
  NEXT(renameat_fn, "renameat");
  placing(to);
  placement_event("rename", from_dir, from, to_dir, to);
  return next(from_dir, from, to_dir, to);
}

__attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir,
                                                     const char* to, unsigned int flags) {
  NEXT(renameat2_fn, "renameat2");
  placing(to);
  placement_event("rename", from_dir, from, to_dir, to);
  return next(from_dir, from, to_dir, to, flags);
}

__attribute__((visibility("default"))) int link(const char* from, const char* to) {
  NEXT(link_fn, "link");
  placing(to);
  placement_event("link", AT_FDCWD, from, AT_FDCWD, to);
  return next(from, to);
}

__attribute__((visibility("default"))) int linkat(int from_dir, const char* from, int to_dir,
                                                  const char* to, int flags) {
  NEXT(linkat_fn, "linkat");
  placing(to);
  placement_event("link", from_dir, from, to_dir, to);
  return next(from_dir, from, to_dir, to, flags);
}

__attribute__((visibility("default"))) int fsync(int fd) {
  NEXT(sync_fn, "fsync");
  sync_event(fd);
  return next(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  NEXT(sync_fn, "fdatasync");
  sync_event(fd);
  return next(fd);
}

__attribute__((visibility("default"))) int syncfs(int fd) {
  NEXT(sync_fn, "syncfs");
  syncfs_event(fd);
  return next(fd);
}

__attribute__((visibility("default"))) int unlink(const char* path) {
  NEXT(unlink_fn, "unlink");
  path_event("unlink", AT_FDCWD, path);
  return next(path);
}

__attribute__((visibility("default"))) int unlinkat(int dir, const char* path, int flags) {
  NEXT(unlinkat_fn, "unlinkat");
  path_event("unlink", dir, path);
  return next(dir, path, flags);
}

__attribute__((visibility("default"))) int mkdir(const char* path, mode_t mode) {
  NEXT(mkdir_fn, "mkdir");
  path_event("mkdir", AT_FDCWD, path);
  return next(path, mode);
}

__attribute__((visibility("default"))) int mkdirat(int dir, const char* path, mode_t mode) {
  NEXT(mkdirat_fn, "mkdirat");
  path_event("mkdir", dir, path);
  return next(dir, path, mode);
}
