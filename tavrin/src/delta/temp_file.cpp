#include "tavrin/delta/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "tavrin/checked.hpp"
#include "tavrin/error.hpp"

namespace tavrin::delta {

namespace {

using tavrin::error::Error;

// The failure of `context` with errno `err`. Memory the system could not give (ENOMEM) is no
// fault of the file: std::bad_alloc, for the caller to name what the memory was for.
Error os_error(const std::string& context, int err) {
  if (err == ENOMEM) throw std::bad_alloc();
  return Error::io(context + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")",
                   err);
}

// What failed: `action` ("create", "write", ...) on a temporary file in `dir`. The text names
// the directory, since it is that directory, not the store's, that must have room.
std::string failed(const char* action, const std::string& dir) {
  return std::string("cannot ") + action + " temporary file in " + dir;
}

Error early_eof() { return Error::io("early eof"); }

// The end of [offset, offset + length) as a file offset, or an I/O error when it does not fit.
off_t end_offset(uint64_t offset, uint64_t length) {
  const auto end = checked_add(offset, length);
  if (!end || *end > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    throw Error::io("file range " + std::to_string(offset) + " + " + std::to_string(length) +
                    " is beyond the largest file offset");
  }
  return static_cast<off_t>(*end);
}

bool tmpfile_unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

}  // namespace

TempFile TempFile::create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return create_in(dir.string());
}

TempFile TempFile::create_in(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return TempFile(fd, dir);
  const int err = errno;
  if (!tmpfile_unsupported(err)) throw os_error(failed("create", dir), err);
  // File systems without unnamed files: make a named one and remove its name at once.
  std::string templ = dir + "/.tavrin-delta-XXXXXX";
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    const int mk_err = errno;
    throw os_error(failed("create", dir), mk_err);
  }
  if (::unlink(templ.c_str()) != 0) {
    const int unlink_err = errno;
    ::close(fd);
    throw os_error("cannot unlink temporary file " + templ, unlink_err);
  }
  return TempFile(fd, dir);
}

TempFile::TempFile(int fd, const std::string& dir) try
    : fd_(fd),
      dir_(dir),
      self_(std::make_unique<TempFile*>(this)),
      fork_reset_(std::make_unique<ForkReset>([self = self_.get()] { (*self)->make_private(); })) {
} catch (...) {
  ::close(fd);
}

// A move allocates nothing: the registration moves with the file and is pointed at its new
// place.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_),
      size_(other.size_),
      dir_(std::move(other.dir_)),
      self_(std::move(other.self_)),
      fork_reset_(std::move(other.fork_reset_)) {
  other.fd_ = -1;
  other.size_ = 0;
  if (self_) *self_ = this;
}

void TempFile::make_private() noexcept {
  if (fd_ < 0) return;
  try {
    TempFile copy = create_in(dir_);
    std::vector<uint8_t> buffer(std::min<uint64_t>(size_, uint64_t{1} << 20));
    for (uint64_t pos = 0; pos < size_;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(size_ - pos, buffer.size()));
      read_at(pos, std::span<uint8_t>(buffer.data(), n));
      copy.append(std::span<const uint8_t>(buffer.data(), n));
      pos += n;
    }
    static_cast<void>(::dup2(copy.fd_, fd_));
  } catch (...) {
    // The file stays shared with the parent.
  }
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    dir_ = std::move(other.dir_);
    other.fd_ = -1;
    other.size_ = 0;
    fork_reset_.reset();
    self_ = std::move(other.self_);
    fork_reset_ = std::move(other.fork_reset_);
    if (self_) *self_ = this;
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TempFile::append(std::span<const uint8_t> bytes) {
  end_offset(size_, bytes.size());
  uint64_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(size_ + written));
    if (n > 0) {
      written += static_cast<uint64_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    // Cut off what this append wrote so that the file ends where it ended before. A failed
    // truncation is harmless for readers, since the next append writes at the same offset.
    if (written > 0) (void)::ftruncate(fd_, static_cast<off_t>(size_));
    if (err == 0) throw Error::io(failed("write", dir_) + ": failed to write whole buffer");
    throw os_error(failed("write", dir_), err);
  }
  size_ += written;
}

void TempFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  end_offset(offset, out.size());
  uint64_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n == 0) {
      throw early_eof();
    } else if (const int err = errno; err != EINTR) {
      throw os_error(failed("read", dir_), err);
    }
  }
}

std::vector<uint8_t> TempFile::read_at(uint64_t offset, uint64_t length) const {
  end_offset(offset, length);
  if (length > size_) throw early_eof();  // never size a buffer beyond the file
  std::vector<uint8_t> out(length);
  read_at(offset, std::span<uint8_t>(out));
  return out;
}

void TempFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    const int err = errno;
    throw os_error(failed("rewind", dir_), err);
  }
}

void TempFile::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      throw early_eof();
    } else if (const int err = errno; err != EINTR) {
      throw os_error(failed("read", dir_), err);
    }
  }
}

}  // namespace tavrin::delta
