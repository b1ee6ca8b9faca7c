#include "tavrin/object_store/local_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <tuple>
#include <utility>

#include "tavrin/fork_reset.hpp"
#include "tavrin/object_store/local_directory.hpp"
#include "tavrin/object_store/path.hpp"

namespace tavrin::object_store {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_absent_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// Memory the system could not give a call (ENOMEM from it) is no fault of the storage:
// std::bad_alloc, for the caller to name what the memory was for.
void check_memory(int err) {
  if (err == ENOMEM) throw std::bad_alloc();
}

// The error of a failure with errno `err` and the text `text`: Denied where the system refused
// this process access, Generic otherwise.
Error failure(std::string text, int err) {
  const bool denied = err == EACCES || err == EPERM;
  return Error(denied ? Error::Kind::Denied : Error::Kind::Generic, std::move(text));
}

// The failure of `what` on the object `path` with errno `err`; std::bad_alloc for ENOMEM.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  check_memory(err);
  throw failure(what + " " + printable_path(path) + ": " + errno_text(err), err);
}

bool is_temp_name(std::string_view name) { return name.starts_with(LocalStore::kTempPrefix); }

// A name that a listing may report: a valid segment that is not a temporary file.
bool is_listable_name(const std::string& name) {
  if (is_temp_name(name)) return false;
  try {
    validate_path(name);
  } catch (const Error&) {
    return false;
  }
  return name.find('/') == std::string::npos;
}

// Whether `name` is `prefix` and 16 lowercase hex digits, as temp_name(prefix) gives.
bool is_temp_name_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  return digits.size() == 16 && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// `prefix` and 16 random lowercase hex digits. Each process draws its own: a child forked after
// its parent drew continues no sequence of the parent's (siblings forked together would draw the
// same names, and give up creating files after drawing taken names again and again), but seeds
// the generator anew at its first draw. The fork's reset only marks that, since it may take no
// lock, allocate nothing and throw nothing.
std::string temp_name(std::string_view prefix = LocalStore::kTempPrefix) {
  const auto seeded = [] {
    std::random_device device;
    std::seed_seq seed{
        device(), device(), static_cast<unsigned>(::getpid()),
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seed);
  };
  static std::mutex mutex;
  static bool forked = false;  // under `mutex`
  static const tavrin::ForkReset fork_reset([] {
    std::construct_at(&mutex);
    forked = true;
  });
  static std::mt19937_64 generator = seeded();
  uint64_t value;
  {
    std::lock_guard lock(mutex);
    if (forked) {
      generator = seeded();
      forked = false;
    }
    value = generator();
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  return std::string(prefix) + hex;
}

// The failure of listing `what` (errno `err`); std::bad_alloc for ENOMEM.
[[noreturn]] void fail_listing(const char* what, const fs::path& file, int err) {
  check_memory(err);
  throw failure(std::string(what) + " " + file.string() + ": " + errno_text(err), err);
}

// Calls `visit(fd, name)` for each entry of the directory `dir` but "." and "..", read with the
// system's own directory call into a buffer on the stack, every failure checked (std::bad_alloc
// for ENOMEM); `fd` is the directory's, open for the calls. A directory that is absent or not a
// directory holds nothing.
template <typename Visit>
void for_each_entry(const fs::path& dir, Visit&& visit) {
  const int opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return;
    fail_listing("cannot list directory", dir, err);
  }
  const Fd fd(opened);
  alignas(struct dirent64) char buffer[8192];
  while (true) {
    const ssize_t got = ::getdents64(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_listing("cannot list directory", dir, errno);
    }
    if (got == 0) break;
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") visit(fd.get(), entry->d_name);
    }
  }
}

// An object opened for reading, with its size and (where asked for) its version tag.
struct OpenObject {
  Fd fd;
  uint64_t size = 0;
  std::string tag;
};

// Whether the file system of the open file `fd` is one that keeps generation numbers: ext2, ext3,
// ext4, xfs, btrfs and f2fs. True too where fstatfs cannot tell: a file that cannot be told may
// be on one.
bool keeps_generations(int fd) {
  struct statfs fs_stat;
  int err = 0;
  while (::fstatfs(fd, &fs_stat) != 0) {
    err = errno;
    if (err != EINTR) break;
  }
  if (err != 0) return true;
  switch (static_cast<unsigned long>(fs_stat.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The generation number of the open file `fd` of the object `path`, where its file system keeps
// one: ext2, ext4, xfs and f2fs give an inode a new one (drawn at random) each time its number
// goes to a new file; btrfs gives the transaction that made the inode, which several files share,
// but never gives an inode number twice while mounted. None where the file system keeps none.
//
// Which failure means "none here": a file system that keeps no generation answers ENOTTY (tmpfs,
// overlayfs, FUSE, NFS) or another "not supported" errno, and a security module that denies the
// call EACCES or EPERM, on every call; those tags keep the four fields they always had. Any other
// failure may come and go (EIO from a failing disk): a tag of four fields made then would be taken
// for the prefix of the file's five-field tags (see same_version), so where the file system keeps
// generations it is the look's failure, as a storage error; elsewhere four fields, as ever. A
// look a signal interrupted is made again, and ENOMEM is std::bad_alloc. So a successful call,
// and ENOTTY, cost no call more than the ioctl.
std::optional<uint32_t> generation(int fd, const std::string& path) {
  // The kernel writes an int; a long receives it whatever width a file system writes.
  long value = 0;
  while (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOTTY || err == EOPNOTSUPP /* ENOTSUP */ || err == ENOSYS || err == EINVAL ||
        err == EACCES || err == EPERM) {
      return std::nullopt;
    }
    check_memory(err);
    if (!keeps_generations(fd)) return std::nullopt;
    throw Error::generic("cannot read the generation number of object " + printable_path(path) +
                         ": " + errno_text(err));
  }
  return static_cast<uint32_t>(value);
}

// The version tag of the file `st` describes, open as `fd`: its device, inode number, size and
// modification time, and the inode's generation number where the file system keeps one. A file
// replaced by a rename is another inode, and one rewritten in place has another modification
// time; an inode number freed by a replacement and given to a new file within the file system's
// time resolution (whole seconds on ext2) tells the new file by its generation. Where there is
// none, the tag rests on inode numbers that are not given again within that resolution.
// `path` names the object in a failure.
std::string version_tag(const struct stat& st, int fd, const std::string& path) {
  const std::optional<uint32_t> gen = generation(fd, path);
  std::string tag;
  tag.reserve(112);  // six numbers of at most 20 digits and a sign, and their separators
  const auto put = [&](auto value, std::string_view after) {
    char digits[24];
    tag.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    tag += after;
  };
  put(st.st_dev, ":");
  put(st.st_ino, ":");
  put(st.st_size, ":");
  put(st.st_mtim.tv_sec, ".");
  put(st.st_mtim.tv_nsec, gen ? ":" : "");
  if (gen) put(*gen, "");
  return tag;
}

enum class Tagged : bool { No, Yes };

OpenObject open_object(const fs::path& file, const std::string& path, Tagged tagged) {
  OpenObject object;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (is_absent_errno(err)) throw Error::not_found(path);
    fail("cannot open object", path, err);
  }
  object.fd = Fd(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("cannot stat object", path, errno);
  if (!S_ISREG(st.st_mode)) throw Error::not_found(path);
  object.size = static_cast<uint64_t>(st.st_size);
  if (tagged == Tagged::Yes) object.tag = version_tag(st, fd, path);
  return object;
}

void check_range(const std::string& path, uint64_t size, uint64_t start, uint64_t end) {
  if (start > end || end > size) {
    throw Error::generic("invalid range " + std::to_string(start) + ".." + std::to_string(end) +
                         " of object " + printable_path(path) + " of " + std::to_string(size) +
                         " bytes");
  }
}

// Reads exactly [start, end) of the object into a new buffer.
Bytes read_range(const OpenObject& object, const std::string& path, uint64_t start, uint64_t end) {
  check_range(path, object.size, start, end);
  uint64_t length = end - start;
  if (length > static_cast<uint64_t>(SIZE_MAX)) {
    throw Error::generic("range of object " + printable_path(path) + " too large for memory");
  }
  if (length == 0) return Bytes();
  auto n = static_cast<size_t>(length);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got =
        ::pread(object.fd.get(), buffer.get() + done, n - done, static_cast<off_t>(start + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("cannot read object", path, errno);
    }
    if (got == 0) {
      throw Error::generic("object " + printable_path(path) + " ended before byte " +
                           std::to_string(end));
    }
    done += static_cast<size_t>(got);
  }
  return Bytes(std::move(buffer), n);
}

void write_all(int fd, std::span<const uint8_t> bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("cannot write object", path, errno);
    }
    done += static_cast<size_t>(put);
  }
}

// Makes the directory of the object's file and its missing parents, each synced into its
// parent, so that an object stored in it survives a crash with its directories.
void make_parent_dirs(const fs::path& file, const std::string& path) {
  const fs::path dir = file.parent_path();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  // The directories missing now, the deepest first; those another writer makes meanwhile are
  // synced all the same.
  const std::vector<fs::path> missing = missing_directories(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    check_memory(ec.value());
    throw failure(
        "cannot create the directory of object " + printable_path(path) + ": " + ec.message(),
        ec.value());
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (const int err = sync_directory(it->parent_path())) {
      fail("cannot sync the directory of object", path, err);
    }
  }
}

// A new empty file in `dir` under a name temp_name(prefix) gives that no file there has, opened
// with `flags`: its path and descriptor, or no descriptor and the errno of the failure. A name
// another file took meanwhile is drawn again, 16 times at most.
struct NewFile {
  fs::path file;
  Fd fd;
  int err = 0;
};
NewFile create_new_file(const fs::path& dir, std::string_view prefix, int flags) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = dir / temp_name(prefix);
    const int fd = ::open(candidate.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {std::move(candidate), Fd(fd), 0};
    const int err = errno;
    if (err != EEXIST || attempt >= 16) return {fs::path(), Fd(), err};
  }
}

// A new empty temporary file in `dir`, under a name temp_name() gives that no file there has,
// open for writing; `path` names the object it is made for in a failure.
std::pair<fs::path, Fd> create_temp_file(const fs::path& dir, const std::string& path) {
  NewFile made = create_new_file(dir, LocalStore::kTempPrefix, O_WRONLY);
  if (!made.fd.valid()) fail("cannot create object", path, made.err);
  return {std::move(made.file), std::move(made.fd)};
}

// A temporary file beside an object's file. It becomes the object by commit(); until then
// destruction or discard() removes it.
class TempFile {
 public:
  TempFile(fs::path target, std::string path) : target_(std::move(target)), path_(std::move(path)) {
    const fs::path dir = target_.parent_path();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) fail("cannot open the directory of object", path_, errno);
    dir_ = Fd(dir_fd);
    std::tie(temp_, fd_) = create_temp_file(dir, path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  void write(std::span<const uint8_t> bytes) { write_all(fd_.get(), bytes, path_); }

  // Flushes the file to disk, renames it over the object's file and syncs the directory: the
  // object survives a crash once this returns.
  void commit() {
    try {
      flush_and_close();
      if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        fail("cannot store object", path_, errno);
      }
      temp_.clear();
    } catch (...) {
      discard();
      throw;
    }
    sync_dir();
  }

  // Flushes the file to disk and gives it the object's name only when no file has it:
  // AlreadyExists otherwise. The rename that refuses to replace is tried first; on file
  // systems without it, a hard link (which never replaces either), the temporary name then
  // removed. The directory is synced, as by commit().
  void commit_new() {
    try {
      flush_and_close();
      if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
        temp_.clear();
      } else {
        int err = errno;
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
          err = ::link(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno;
        }
        if (err == EEXIST) throw Error::already_exists(path_);
        if (err != 0) fail("cannot store object", path_, err);
        discard();
      }
    } catch (...) {
      discard();
      throw;
    }
    sync_dir();
  }

  void discard() noexcept {
    fd_.reset();
    if (!temp_.empty()) {
      ::unlink(temp_.c_str());
      temp_.clear();
    }
  }

  // Hands over the version tag the object has once committed (a rename keeps the file's
  // identity and modification time), taken by commit() and commit_new().
  std::string take_tag() noexcept { return std::move(tag_); }

 private:
  // Syncs the directory opened before the file became the object: nothing but the sync itself
  // can fail once it is the object (its failure is Generic, never std::bad_alloc).
  void sync_dir() {
    if (::fsync(dir_.get()) != 0 && errno != EINVAL) {
      const int err = errno;
      throw Error::generic("cannot sync the directory of object " + printable_path(path_) + ": " +
                           errno_text(err));
    }
  }

  // Takes the tag before the file becomes the object, so that nothing can fail after.
  void flush_and_close() {
    if (::fsync(fd_.get()) != 0) fail("cannot flush object", path_, errno);
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) fail("cannot stat object", path_, errno);
    tag_ = version_tag(st, fd_.get(), path_);
    if (int err = fd_.close()) fail("cannot close object", path_, err);
  }

  fs::path target_;
  std::string path_;
  fs::path temp_;
  Fd dir_;
  Fd fd_;
  std::string tag_;
};

enum class Replace : bool { No, Yes };

// Writes the object's file through a temporary file: over any file there, or (Replace::No)
// only where there is none. Gives the version tag of the file written.
std::string write_object(const fs::path& file, const std::string& path,
                         std::span<const uint8_t> bytes, Replace replace) {
  make_parent_dirs(file, path);
  TempFile temp(file, path);
  temp.write(bytes);
  if (replace == Replace::Yes) {
    temp.commit();
  } else {
    temp.commit_new();
  }
  return temp.take_tag();
}

class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(fs::path target, std::string path, Replace replace)
      : path_(path), replace_(replace), temp_(std::move(target), std::move(path)) {}
  ~LocalUpload() override { abort(); }

  void put_part(uint32_t part_number, Bytes data) override {
    {
      std::lock_guard lock(state_mutex_);
      check_usable();
      if (part_number < next_ || !pending_.emplace(part_number, std::move(data)).second) {
        throw Error::generic("part " + std::to_string(part_number) + " of the upload of " + path_ +
                             " given twice");
      }
    }
    drain();
  }

  void complete() override {
    {
      std::lock_guard lock(state_mutex_);
      check_usable();
      finished_ = true;
      if (!pending_.empty()) {
        pending_.clear();
        temp_.discard();
        throw Error::generic("multipart upload of " + path_ + " lacks part " +
                             std::to_string(next_));
      }
    }
    if (replace_ == Replace::Yes) {
      temp_.commit();
    } else {
      temp_.commit_new();
    }
  }

  void abort() noexcept override {
    std::lock_guard write_lock(write_mutex_);
    std::lock_guard lock(state_mutex_);
    finished_ = true;
    pending_.clear();
    temp_.discard();
  }

 private:
  void check_usable() const {
    if (finished_) throw Error::generic("multipart upload of " + path_ + " is finished");
    if (failure_) throw Error::generic(*failure_);
  }

  // Appends the parts that follow the written ones, in order. One thread at a time writes;
  // a part whose predecessors are not here yet waits in pending_ for the thread that
  // brings them.
  void drain() {
    std::lock_guard write_lock(write_mutex_);
    while (true) {
      Bytes part;
      {
        std::lock_guard lock(state_mutex_);
        check_usable();
        auto it = pending_.find(next_);
        if (it == pending_.end()) return;
        part = std::move(it->second);
        pending_.erase(it);
      }
      try {
        temp_.write(part.span());
      } catch (const Error& e) {
        std::lock_guard lock(state_mutex_);
        failure_ = e.message();
        throw;
      }
      std::lock_guard lock(state_mutex_);
      ++next_;
    }
  }

  const std::string path_;
  const Replace replace_;
  std::mutex write_mutex_;  // taken before state_mutex_, held while writing
  std::mutex state_mutex_;
  TempFile temp_;
  std::map<uint32_t, Bytes> pending_;
  uint32_t next_ = 0;
  bool finished_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

LocalStore::LocalStore(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    check_memory(ec.value());
    throw Error::generic("cannot root a local store at " + root.string() + ": " + ec.message());
  }
  if (!fs::is_directory(canonical, ec)) {
    check_memory(ec.value());
    throw Error::generic("cannot root a local store at " + root.string() + ": " +
                         (ec ? ec.message() : std::string("not a directory")));
  }
  root_ = std::move(canonical);
}

fs::path LocalStore::file_of(const std::string& path) const {
  validate_path(path);
  size_t start = 0;
  while (true) {
    if (is_temp_name(std::string_view(path).substr(start))) {
      throw Error::invalid_path(path, "reserved temporary name");
    }
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return root_ / path;
}

fs::path LocalStore::dir_of_prefix(const std::string& prefix) const {
  return prefix.empty() ? root_ : file_of(prefix);
}

Bytes LocalStore::get(const std::string& path) {
  OpenObject object = open_object(file_of(path), path, Tagged::No);
  return read_range(object, path, 0, object.size);
}

Bytes LocalStore::get_range(const std::string& path, uint64_t start, uint64_t end) {
  fs::path file = file_of(path);
  OpenObject object = open_object(file, path, Tagged::No);
  return read_range(object, path, start, end);
}

std::vector<Bytes> LocalStore::get_ranges(const std::string& path,
                                          std::span<const ByteRange> ranges) {
  OpenObject object = open_object(file_of(path), path, Tagged::No);
  for (const ByteRange& r : ranges) check_range(path, object.size, r.start, r.end);
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const ByteRange& r : ranges) out.push_back(read_range(object, path, r.start, r.end));
  return out;
}

void LocalStore::put(const std::string& path, Bytes data) {
  write_object(file_of(path), path, data.span(), Replace::Yes);
}

void LocalStore::put_if_absent(const std::string& path, Bytes data) {
  write_object(file_of(path), path, data.span(), Replace::No);
}

ObjectVersion LocalStore::head_version(const std::string& path) {
  OpenObject object = open_object(file_of(path), path, Tagged::Yes);
  return ObjectVersion{object.size, std::move(object.tag)};
}

std::pair<Bytes, ObjectVersion> LocalStore::get_versioned(const std::string& path) {
  OpenObject object = open_object(file_of(path), path, Tagged::Yes);
  Bytes bytes = read_range(object, path, 0, object.size);
  return {std::move(bytes), ObjectVersion{object.size, std::move(object.tag)}};
}

bool LocalStore::same_version(const std::string& known, const std::string& now) const {
  if (known == now) return true;
  const auto fields = [](const std::string& tag) {
    return std::count(tag.begin(), tag.end(), ':');
  };
  const std::string& four = fields(known) == 3 ? known : now;
  const std::string& five = &four == &known ? now : known;
  if (fields(four) != 3 || fields(five) != 4) return false;
  return std::string_view(five).substr(0, five.rfind(':')) == four;
}

// The bytes come from the one open file whose identity was compared: a replacement made
// after the comparison is another file, and cannot reach them.
Bytes LocalStore::get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                       const std::string& tag) {
  OpenObject object = open_object(file_of(path), path, Tagged::Yes);
  if (!tag.empty() && !same_version(tag, object.tag)) {
    throw Error(Error::Kind::Changed, "object " + printable_path(path) + " was replaced");
  }
  return read_range(object, path, start, end);
}

namespace {

// A directory's identity.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirId&, const DirId&) = default;
};

class LocalWritersLock;

// The writers' locks the calling thread holds, the last taken first (see LocalWritersLock): a
// plain pointer, per-thread data that needs neither allocation nor a destructor.
thread_local LocalWritersLock* held_writers_locks = nullptr;

bool holds_writers_lock(const DirId& id);

// The directory of the object `path` (made when missing), opened; `path` names it in errors.
Fd open_object_dir(const fs::path& file, const std::string& path) {
  make_parent_dirs(file, path);
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("cannot open the directory of object", path, errno);
  return Fd(dir);
}

DirId dir_id(int dir, const std::string& path) {
  struct stat st;
  if (::fstat(dir, &st) != 0) fail("cannot stat the directory of object", path, errno);
  return DirId{st.st_dev, st.st_ino};
}

// An exclusive flock on an open directory, released when this is destroyed: the lock of
// conditional puts there, and the writers' lock, which is the same lock held longer. A child
// forked meanwhile closes its copy of the descriptor at once, since a flock lasts as long as
// any copy of its descriptor is open: the child then neither holds the lock nor keeps the
// parent from releasing it.
class LockedDir {
 public:
  // The directory of the object `path`.
  LockedDir(Fd dir, const std::string& path) : dir_(std::move(dir)) {
    if (const int err = lock()) fail("cannot lock the directory of object", path, err);
  }
  // The directory `listed`, named so in a failure.
  LockedDir(Fd dir, const fs::path& listed) : dir_(std::move(dir)) {
    if (const int err = lock()) fail_listing("cannot lock directory", listed, err);
  }

 private:
  // The errno of a failure, 0 once the lock is held.
  int lock() noexcept {
    while (::flock(dir_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  Fd dir_;
  ForkReset fork_reset_{[this] { dir_.reset(); }};
};

// Listed in held_writers_locks of the thread that took it while it lives; to be destroyed on
// that thread.
class LocalWritersLock final : public WritersLock {
 public:
  LocalWritersLock(Fd dir, DirId id, const std::string& path)
      : lock_(std::move(dir), path), id_(id), next_(held_writers_locks) {
    held_writers_locks = this;
  }
  ~LocalWritersLock() override {
    for (LocalWritersLock** link = &held_writers_locks; *link != nullptr; link = &(*link)->next_) {
      if (*link == this) {
        *link = next_;
        return;
      }
    }
  }

  const DirId& id() const { return id_; }
  const LocalWritersLock* next() const { return next_; }

 private:
  LockedDir lock_;
  DirId id_;
  LocalWritersLock* next_;
};

bool holds_writers_lock(const DirId& id) {
  for (const LocalWritersLock* held = held_writers_locks; held != nullptr; held = held->next()) {
    if (held->id() == id) return true;
  }
  return false;
}

// The directory of the object `path`, opened for the lock of conditional puts there (see
// put_if_version): none when the calling thread holds the writers' lock there, under which they
// run.
std::optional<Fd> dir_to_lock_for_puts(const fs::path& file, const std::string& path) {
  Fd dir = open_object_dir(file, path);
  if (holds_writers_lock(dir_id(dir.get(), path))) return std::nullopt;
  return dir;
}

}  // namespace

std::unique_ptr<WritersLock> LocalStore::lock_writers(const std::string& path) {
  const fs::path file = file_of(path);
  Fd dir = open_object_dir(file, path);
  const DirId id = dir_id(dir.get(), path);
  if (holds_writers_lock(id)) {
    throw Error::generic("the writers' lock of the directory of object " + printable_path(path) +
                         " is held by this thread already");
  }
  return std::make_unique<LocalWritersLock>(std::move(dir), id, path);
}

namespace {

// Takes the exclusive flock of a new scratch file at once. A failure to lock it (ENOLCK) leaves it
// unlocked, as a file its maker was killed beside: a removal of abandoned files may take it, which
// only disturbs the maker's look at it.
void lock_scratch_file(int fd) noexcept {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
}

// Makes a scratch file readable by all, whatever the umask of its maker, so that any process of a
// user who may write its directory can open it to take its lock once the maker is gone. A failure
// leaves the mode the umask gave: the file serves its maker all the same.
void make_readable_by_all(int fd) noexcept { ::fchmod(fd, 0444); }

// A new scratch file in `dir`, made without a name (O_TMPFILE), locked and made readable by all,
// then linked under a name temp_name(prefix) gives that no file there has (drawn again, 16 times
// at most, where another file took it meanwhile): no other process can see it unlocked. None
// where the file system makes no file without a name (EOPNOTSUPP; EISDIR or EINVAL from a kernel
// that knows no O_TMPFILE) or the link cannot be made from /proc/self/fd (/proc absent, or closed
// to a process that changed its user); the caller then makes the file under its name. Otherwise
// the file, or no descriptor and the errno of the failure (no room for the name included).
std::optional<NewFile> create_locked_unnamed_file(const fs::path& dir, std::string_view prefix) {
  const int opened = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0444);
  if (opened < 0) {
    const int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return std::nullopt;
    return NewFile{fs::path(), Fd(), err};
  }
  Fd fd(opened);
  make_readable_by_all(fd.get());
  lock_scratch_file(fd.get());
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = dir / temp_name(prefix);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return NewFile{std::move(candidate), std::move(fd), 0};
    }
    const int err = errno;
    if (err == EEXIST && attempt < 16) continue;
    if (err == EEXIST || err == ENOSPC || err == EDQUOT || err == ENOMEM) {
      return NewFile{fs::path(), Fd(), err};
    }
    // Any other failure is the link's from /proc (which a file made under its name does without)
    // or one that making the file under its name meets again, and reports as ever.
    return std::nullopt;
  }
}

}  // namespace

LocalStore::ScratchFile LocalStore::make_scratch_file() {
  std::optional<NewFile> made = create_locked_unnamed_file(root_, kScratchPrefix);
  if (!made) {
    made = create_new_file(root_, kScratchPrefix, O_RDONLY);
    if (made->fd.valid()) {
      lock_scratch_file(made->fd.get());
      make_readable_by_all(made->fd.get());
    }
  }
  if (made->fd.valid()) return ScratchFile(std::move(made->file), std::move(made->fd));
  const std::string named(kScratchPrefix);
  if (made->err == ENOSPC || made->err == EDQUOT) {
    throw NoRoom(Error::Kind::Generic,
                 "cannot create object " + named + ": " + errno_text(made->err));
  }
  fail("cannot create object", named, made->err);
}

// A failure to take the name or to register the fork's reset removes the file again, before
// its descriptor (and lock) goes.
LocalStore::ScratchFile::ScratchFile(std::filesystem::path file, Fd fd)
    : file_(std::move(file)), fd_(std::move(fd)) {
  try {
    name_ = file_.filename().string();
    fork_reset_.emplace([this] { fd_.reset(); });
  } catch (...) {
    ::unlink(file_.c_str());
    throw;
  }
}

// Removed before it is unlocked, so that no removal of abandoned files takes it while it lives.
LocalStore::ScratchFile::~ScratchFile() {
  ::unlink(file_.c_str());
  fd_.reset();
}

void LocalStore::remove_abandoned_scratch_files() const {
  std::vector<std::string> found;
  try {
    for_each_entry(root_, [&](int, const char* name) {
      if (is_temp_name_of(name, kScratchPrefix)) found.emplace_back(name);
    });
  } catch (const Error&) {
    return;  // a directory that cannot be listed keeps them
  }
  for (const std::string& name : found) {
    const fs::path file = root_ / name;
    const int opened = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) continue;
    const Fd fd(opened);
    struct stat held, named;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
        !S_ISREG(held.st_mode) || ::lstat(file.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      continue;  // alive, or not the file looked at
    }
    ::unlink(file.c_str());
  }
}

namespace {

// Whether `name` is one of this store's temporary files: kTempPrefix and the 16 lowercase hex
// digits temp_name() gives.
bool is_temp_file_name(std::string_view name) {
  return is_temp_name_of(name, LocalStore::kTempPrefix);
}

// Whether `name` is "{object}#{n}", n decimal, for an object `staged` takes.
bool is_staging_file_name(std::string_view name,
                          const std::function<bool(std::string_view)>& staged) {
  const size_t hash = name.rfind('#');
  if (!staged || hash == std::string_view::npos || hash == 0 || hash + 1 == name.size()) {
    return false;
  }
  const std::string_view n = name.substr(hash + 1);
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         staged(name.substr(0, hash));
}

// Whether `name` is one that remove_abandoned_temporaries removes: a temporary file of this
// store, another client's staging file of one (a temporary name put through that client) or of
// an object `files.staged` takes.
bool is_abandoned_name(std::string_view name, const AbandonedFiles& files) {
  return is_temp_file_name(name) || is_staging_file_name(name, &is_temp_file_name) ||
         is_staging_file_name(name, files.staged);
}

}  // namespace

void LocalStore::remove_abandoned_temporaries(const std::string& prefix,
                                              const AbandonedFiles& files) {
  validate_prefix(prefix);
  const fs::path dir = dir_of_prefix(prefix);
  const std::string named = prefix.empty() ? std::string("the store's top directory") : prefix;
  // No write of another writer can be under way only while this thread holds the writers' lock
  // of the directory or of one above it within the store.
  bool held = false;
  bool own = false;  // the lock held is the directory's own
  for (fs::path at = dir;; at = at.parent_path()) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0 && holds_writers_lock(DirId{st.st_dev, st.st_ino})) {
      held = true;
      own = at == dir;
      break;
    }
    if (at == root_ || !at.has_relative_path()) break;
  }
  if (!held) {
    throw Error::generic("temporary files of " + printable_path(named) +
                         " are removed only under the writers' lock");
  }
  // A listing decides whether the directory is the caller's, and finds what to remove; only
  // regular files, a temporary file is never anything else.
  const auto find_abandoned = [&] {
    std::vector<std::string> abandoned;
    bool foreign = false;
    for_each_entry(dir, [&](int fd, const char* name) {
      if (files.foreign && files.foreign(name)) foreign = true;
      if (!is_abandoned_name(name, files)) return;
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (is_absent_errno(err)) return;
        fail("cannot remove the temporary file", join_path(prefix, name), err);
      }
      if (S_ISREG(st.st_mode)) abandoned.emplace_back(name);
    });
    if (foreign) abandoned.clear();
    return abandoned;
  };
  std::vector<std::string> abandoned = find_abandoned();
  if (abandoned.empty()) return;
  // The lock of a directory above keeps out this store's writers, not those of a store rooted
  // in this one, which hold this one's lock (a store being made there writes its metadata file
  // under it): that lock is taken too, on the directory itself, and the directory listed again.
  // The first look, without it, spares waiting on a nested store that has nothing to remove.
  std::optional<LockedDir> locked;
  if (!own) {
    const int opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
      const int err = errno;
      // Gone, or no directory of the store's own making (passes list no symbolic link).
      if (is_absent_errno(err) || err == ELOOP) return;
      fail_listing("cannot list directory", dir, err);
    }
    Fd fd(opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail_listing("cannot list directory", dir, errno);
    if (!holds_writers_lock(DirId{st.st_dev, st.st_ino})) {
      locked.emplace(std::move(fd), dir);
      abandoned = find_abandoned();
    }
  }
  for (const std::string& name : abandoned) {
    if (::unlink((dir / name).c_str()) != 0 && !is_absent_errno(errno)) {
      fail("cannot remove the temporary file", join_path(prefix, name), errno);
    }
  }
}

// The check and the replacement run under an exclusive lock on the object's directory, which
// every conditional put there takes: no other conditional put comes between them, and a
// replacement is a rename, so the identity compared is that of the file replaced.
std::string LocalStore::put_if_version(const std::string& path, Bytes data,
                                       const std::optional<std::string>& expected) {
  const fs::path file = file_of(path);
  std::optional<Fd> dir = dir_to_lock_for_puts(file, path);
  std::optional<LockedDir> locked;
  if (dir) locked.emplace(std::move(*dir), path);
  std::optional<std::string> current;
  try {
    current = head_version(path).tag;
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (!same_version_or_none(expected, current)) {
    throw Error(Error::Kind::Changed, "object " + printable_path(path) + " was replaced");
  }
  // The tag comes from the file written: nothing can fail once it is the object.
  return write_object(file, path, data.span(), expected ? Replace::Yes : Replace::No);
}

ObjectMeta LocalStore::head(const std::string& path) {
  fs::path file = file_of(path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    int err = errno;
    if (is_absent_errno(err)) throw Error::not_found(path);
    fail("cannot stat object", path, err);
  }
  if (!S_ISREG(st.st_mode)) throw Error::not_found(path);
  return ObjectMeta{path, static_cast<uint64_t>(st.st_size)};
}

namespace {

// One directory's listable entries: regular files (symbolic links to them included) and
// real sub-directories. A directory that is absent or not a directory holds nothing.
struct DirEntries {
  std::vector<std::pair<std::string, uint64_t>> files;
  std::vector<std::string> dirs;
};

// Whether a failure to look at a listed entry means that it is not an object: it vanished
// after the directory was read, or it is a symbolic link that leads nowhere (dangling or
// looping). Any other failure (a directory that is readable but not searchable, say) leaves
// the listing unknown.
bool is_not_an_object(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Read with the system's own directory call into a buffer on the stack, every failure checked:
// the listing allocates only the names it keeps, and memory running short there, or the system
// refusing a call for want of it, is std::bad_alloc to the caller.
DirEntries read_dir(const fs::path& dir) {
  DirEntries out;
  for_each_entry(dir, [&](int fd, const char* entry) {
    std::string name(entry);
    if (!is_listable_name(name)) return;
    // The entry's own type, then (for a link) what it leads to, and the size.
    struct stat own;
    if (::fstatat(fd, entry, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (is_not_an_object(err)) return;
      fail_listing("cannot list entry", dir / name, err);
    }
    if (S_ISDIR(own.st_mode)) {
      out.dirs.push_back(std::move(name));
      return;
    }
    struct stat target = own;
    if (S_ISLNK(own.st_mode) && ::fstatat(fd, entry, &target, 0) != 0) {
      const int err = errno;
      if (is_not_an_object(err)) return;
      fail_listing("cannot list entry", dir / name, err);
    }
    if (!S_ISREG(target.st_mode)) return;
    out.files.emplace_back(std::move(name), static_cast<uint64_t>(target.st_size));
  });
  return out;
}

}  // namespace

std::vector<ObjectMeta> LocalStore::list(const std::string& prefix) {
  validate_prefix(prefix);
  std::vector<ObjectMeta> out;
  // Directories still to read, by object-path prefix. Symbolic links to directories are
  // not followed, so the walk ends.
  std::vector<std::string> todo{prefix};
  while (!todo.empty()) {
    std::string dir_prefix = std::move(todo.back());
    todo.pop_back();
    DirEntries entries = read_dir(dir_of_prefix(dir_prefix));
    for (auto& [name, size] : entries.files) {
      out.push_back(ObjectMeta{join_path(dir_prefix, name), size});
    }
    for (auto& name : entries.dirs) todo.push_back(join_path(dir_prefix, name));
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.path < b.path; });
  return out;
}

ListResult LocalStore::list_with_delimiter(const std::string& prefix) {
  validate_prefix(prefix);
  DirEntries entries = read_dir(dir_of_prefix(prefix));
  ListResult out;
  for (auto& [name, size] : entries.files) {
    out.objects.push_back(ObjectMeta{join_path(prefix, name), size});
  }
  for (auto& name : entries.dirs) out.common_prefixes.push_back(join_path(prefix, name));
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.path < b.path; });
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

void LocalStore::delete_object(const std::string& path) {
  fs::path file = file_of(path);
  if (::unlink(file.c_str()) != 0) {
    int err = errno;
    if (is_absent_errno(err) || err == EISDIR) throw Error::not_found(path);
    fail("cannot delete object", path, err);
  }
}

std::unique_ptr<MultipartUpload> LocalStore::create_multipart(const std::string& path) {
  fs::path file = file_of(path);
  make_parent_dirs(file, path);
  return std::make_unique<LocalUpload>(std::move(file), path, Replace::Yes);
}

std::unique_ptr<MultipartUpload> LocalStore::create_multipart_if_absent(const std::string& path) {
  fs::path file = file_of(path);
  make_parent_dirs(file, path);
  return std::make_unique<LocalUpload>(std::move(file), path, Replace::No);
}

}  // namespace tavrin::object_store
