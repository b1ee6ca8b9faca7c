#include "obstore_local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/path.hpp"

namespace zerlo::python {

namespace {

namespace fs = std::filesystem;
namespace os = tavrin::object_store;

// The failure of `what` on `path` with errno `err`; std::bad_alloc for ENOMEM, no fault of the
// storage.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  if (err == ENOMEM) throw std::bad_alloc();
  throw os::Error::generic(what + " " + os::printable_path(path) + ": " +
                           std::error_code(err, std::generic_category()).message());
}

// Opens `file` read-only (a directory with `flags` O_DIRECTORY) and flushes it to disk: 0, or
// the errno of the step that failed.
int sync_file(const fs::path& file, int flags) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems flush no directory and say so: there is nothing to wait for.
  if (err == EINVAL && (flags & O_DIRECTORY) != 0) return 0;
  return err;
}

}  // namespace

ObstoreLocalDirectory::ObstoreLocalDirectory(const fs::path& root)
    : local_(std::make_shared<os::LocalStore>(root)) {}

std::unique_ptr<os::WritersLock> ObstoreLocalDirectory::lock_writers(const std::string& path) {
  return local_->lock_writers(path);
}

std::unique_ptr<os::WritersLock> ObstoreLocalDirectory::lock_conditional_puts(
    const std::string& path) {
  return local_->lock_conditional_puts(path);
}

ObstoreLocalDirectory::ToSync ObstoreLocalDirectory::to_sync(const std::string& path) const {
  os::validate_path(path);
  ToSync out{root() / path, {}};
  fs::path dir = out.file.parent_path();
  out.dirs.push_back(dir);
  // A valid path has no "." or ".." segment: its directories climb to the root.
  while (dir != root() && dir.has_relative_path()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) break;
    dir = dir.parent_path();
    out.dirs.push_back(dir);
  }
  return out;
}

void ObstoreLocalDirectory::sync(const ToSync& to_sync, const std::string& path) {
  if (const int err = sync_file(to_sync.file, 0)) fail("cannot flush object", path, err);
  for (const fs::path& dir : to_sync.dirs) {
    if (const int err = sync_file(dir, O_DIRECTORY)) {
      fail("cannot flush the directory of object", path, err);
    }
  }
}

void ObstoreLocalDirectory::remove_abandoned_temporaries(const std::string& prefix,
                                                         const os::AbandonedFiles& files) {
  local_->remove_abandoned_temporaries(prefix, files);
}

}  // namespace zerlo::python
