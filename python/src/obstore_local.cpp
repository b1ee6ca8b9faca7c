#include "obstore_local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "tavrin/object_names.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/path.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/pruning/io.hpp"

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

// The file name of an array file's base object ("data.tv") and its stem ("data").
std::string array_base_name() {
  const std::string base = array::array_base_path("a");
  return base.substr(base.rfind('/') + 1);
}

bool is_store_object_name(std::string_view name) {
  if (name == pruning::PruningStore::kPath) return true;
  for (const meta::persist::MetaFileCandidate& c : meta::persist::META_FILE_CANDIDATES) {
    if (name == meta::persist::meta_file_name(c.format, c.compression)) return true;
  }
  const std::string base = array_base_name();
  const std::string_view stem = tavrin::object_stem(base);
  return name == base || name == tavrin::stats_path(base) ||
         tavrin::sidecar_number(stem, name) != 0;
}

}  // namespace

bool is_staging_of_store_object(std::string_view name) {
  // obstore stages an object "{name}" in the file "{name}#{n}", n = 1, 2, ... in decimal.
  const size_t hash = name.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == name.size()) return false;
  for (const char c : name.substr(hash + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return is_store_object_name(name.substr(0, hash));
}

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

void ObstoreLocalDirectory::remove_abandoned_temporaries(const std::string& prefix) {
  os::validate_prefix(prefix);
  local_->remove_abandoned_temporaries(prefix);
  const fs::path dir = prefix.empty() ? root() : root() / prefix;
  DIR* opened = ::opendir(dir.c_str());
  if (opened == nullptr) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return;
    fail("cannot list directory", dir.string(), err);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(opened, &::closedir);
  std::vector<std::string> staging;
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(opened);
    if (entry == nullptr) {
      if (errno != 0) fail("cannot list directory", dir.string(), errno);
      break;
    }
    if (!is_staging_of_store_object(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(opened), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) staging.emplace_back(entry->d_name);
  }
  for (const std::string& name : staging) {
    if (::unlinkat(::dirfd(opened), name.c_str(), 0) != 0 && errno != ENOENT) {
      fail("cannot remove the staging file", os::join_path(prefix, name), errno);
    }
  }
}

}  // namespace zerlo::python
