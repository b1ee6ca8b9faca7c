/*
 * Helpers for durable local writes: they find which ancestors of a directory are absent, and sync
 * a directory or its file system by path. The sync helpers return 0 or a positive errno and never
 * throw.
 */
#include "tavrin/object_store/local_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace tavrin::object_store {

namespace fs = std::filesystem;

// Walks up while stat fails with ENOENT, deepest first. With only /r present, /r/a/b gives
// [/r/a/b, /r/a]. Any other stat error ends the walk.
std::vector<fs::path> missing_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) {
    if (ec.value() == ENOMEM) throw std::bad_alloc();
    return missing;  // the write that follows reports it
  }
  struct stat st;
  for (fs::path at = absolute; at.has_relative_path() && ::stat(at.c_str(), &st) != 0;
       at = at.parent_path()) {
    if (errno == ENOMEM) throw std::bad_alloc();
    if (errno != ENOENT) break;
    missing.push_back(at);
  }
  return missing;
}

namespace {

// The directory `dir` opened for reading: its descriptor, or minus the errno of the failure.
int open_directory(const fs::path& dir) noexcept {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A negative errno keeps failures apart from descriptors; callers negate it.
  return fd < 0 ? -errno : fd;
}

}  // namespace

int sync_directory(const fs::path& dir) noexcept {
  const int fd = open_directory(dir);
  if (fd < 0) return -fd;
  // EINVAL counts as success: the directory's file system cannot sync it.
  const int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

int sync_file_system(const fs::path& dir) noexcept {
  const int fd = open_directory(dir);
  if (fd < 0) return -fd;
  const int err = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace tavrin::object_store
