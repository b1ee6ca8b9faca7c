#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavrin/fork_reset.hpp"

namespace tavrin::delta {

// An anonymous temporary file: it has no name, so its space is released when it is closed.
// Appends go to its end; reads at an explicit offset neither use nor move the file position
// and may run concurrently with each other (but not with an append); after rewind() it can be
// read sequentially. Every failure is tavrin::error::Error::Io carrying the operating system's
// text and, but for "early eof", naming the directory the file was made in ("cannot write
// temporary file in /tmp: ..."); nothing is swallowed. The system refusing memory (ENOMEM) is
// std::bad_alloc instead.
//
// In a child forked while it exists, it is the child's own: its content as the parent had
// written it is copied into a new file of the child's in the same directory (so that neither
// process writes over blocks the other reads); should the copy fail, the file stays shared.
class TempFile {
 public:
  // Creates the file in the system's temporary directory as the environment names it at this
  // call: the first of $TMPDIR, $TMP, $TEMP and $TEMPDIR that is set, where it names a
  // directory, else /tmp.
  static TempFile create();
  // Creates the file in `dir`.
  static TempFile create_in(const std::string& dir);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The number of bytes appended so far.
  uint64_t size() const { return size_; }

  // Appends all of `bytes`, repeating interrupted and partial writes. On failure the file
  // keeps its former length: bytes of a partial write are cut off again, so later appends
  // land where this one would have.
  void append(std::span<const uint8_t> bytes);

  // Fills `out` with the bytes at [offset, offset + out.size()). A file that ends before that
  // fails with "early eof".
  void read_at(uint64_t offset, std::span<uint8_t> out) const;
  std::vector<uint8_t> read_at(uint64_t offset, uint64_t length) const;

  // Moves the file position to the start for read_exact().
  void rewind();
  // Fills `out` from the file position onwards, advancing it; a file that ends first fails
  // with "early eof".
  void read_exact(std::span<uint8_t> out);

 private:
  TempFile(int fd, const std::string& dir);
  // Run in a forked child: see the class comment.
  void make_private() noexcept;

  int fd_ = -1;
  uint64_t size_ = 0;
  // The directory the file was made in, for the texts of failures and a forked child's copy.
  std::string dir_;
  // Where this file is now, for the registration below, which outlives no move.
  std::unique_ptr<TempFile*> self_;
  std::unique_ptr<ForkReset> fork_reset_;
};

}  // namespace tavrin::delta
