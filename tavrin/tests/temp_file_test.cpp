/*
 * Tests a TempFile that grows only by append and is read either at any offset with read_at or in
 * order from a rewound cursor with read_exact, with every failure expected as an Io error.
 * iota_bytes makes data where each byte's value follows from its offset, so a read shows where its
 * bytes came from. FileSizeLimit and TempDirVariables change the process limit and environment
 * only inside a scope. The directory test wraps only the creation in such a scope, and the fork
 * test sets the environment before forking, so each shows the file's directory is fixed when the
 * file is made.
 */
#include "tavrin/delta/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/error.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::error::Error;
using testing::error_text;
using testing::FileSizeLimit;
using testing::TempDir;
using testing::TempDirVariables;

// Bytes first, first+1 and so on, wrapping at 256 because the element type is uint8_t;
// iota_bytes(3, 254) gives 254, 255, 0.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(TempFileTest, AppendsAndReadsAtOffsets) {
  TempFile f = TempFile::create();
  EXPECT_EQ(f.size(), 0u);
  const auto a = iota_bytes(100);
  const auto b = iota_bytes(50, 200);
  f.append(a);
  // An empty span adds nothing, which the total of 150 confirms.
  f.append(std::span<const uint8_t>());
  f.append(b);
  EXPECT_EQ(f.size(), 150u);
  EXPECT_EQ(f.read_at(0, 100), a);
  EXPECT_EQ(f.read_at(100, 50), b);
  // A read across the join of the two appends: 98 and 99 from the end of a, then 200 and 201 from
  // the start of b.
  EXPECT_EQ(f.read_at(98, 4), (std::vector<uint8_t>{98, 99, 200, 201}));
  // A zero-length read exactly at the end succeeds with no bytes, while any read starting past the
  // end fails.
  EXPECT_EQ(f.read_at(150, 0), std::vector<uint8_t>());
}

TEST(TempFileTest, ReadsPastTheEndFailWithEarlyEof) {
  TempFile f = TempFile::create();
  f.append(iota_bytes(10));
  // Each pair overruns the 10 bytes: 5+6 ends at 11, offset 11 starts past the end, and 2^40 bytes
  // from 0 is far too long; all must give the same early-eof text.
  for (auto [offset, length] : {std::pair<uint64_t, uint64_t>{5, 6}, {11, 1}, {0, 1ull << 40}}) {
    try {
      f.read_at(offset, length);
      FAIL() << offset << "+" << length;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Io);
      EXPECT_STREQ(e.what(), "I/O error: early eof");
    }
  }
  try {
    // Offset plus length does not fit in 64 bits here, so only the error kind is pinned, not its
    // text.
    f.read_at(UINT64_MAX, 2);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }
}

TEST(TempFileTest, SequentialReadAfterRewind) {
  TempFile f = TempFile::create();
  const auto data = iota_bytes(64);
  f.append(data);
  // rewind sets the cursor to 0, and the 40- and 24-byte reads then take exactly the 64 bytes
  // written.
  f.rewind();
  std::vector<uint8_t> first(40), second(24), more(1);
  f.read_exact(first);
  f.read_exact(second);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 40), first);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 40, data.end()), second);
  try {
    f.read_exact(more);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "I/O error: early eof");
  }
  // After a failed read_exact, a rewind makes the file readable in order again.
  f.rewind();
  f.read_exact(first);
  EXPECT_EQ(first[39], 39);
}

TEST(TempFileTest, ConcurrentPositionalReads) {
  TempFile f = TempFile::create();
  const auto data = iota_bytes(256);
  // 64 copies of 0..255 give 16384 bytes in which the byte at offset o is o mod 256, which the
  // cast to uint8_t in the check reproduces.
  for (int i = 0; i < 64; ++i) f.append(data);
  std::vector<std::thread> readers;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Offsets stay below 16368, so each 16-byte read fits; for t=1, i=2 the offset is
        // 37+202=239.
        const uint64_t offset = static_cast<uint64_t>((t * 37 + i * 101) % (64 * 256 - 16));
        const auto got = f.read_at(offset, 16);
        // Each thread adds only to its own slot, so the counters need no lock.
        for (int j = 0; j < 16; ++j) mismatches[t] += got[j] != static_cast<uint8_t>(offset + j);
      }
    });
  }
  for (auto& r : readers) r.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(TempFileTest, CreateInMissingDirectoryFails) {
  try {
    TempFile::create_in("/nonexistent-tavrin-dir");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    // The errno of the failed creation is kept on the error and shown as "os error 2".
    EXPECT_EQ(e.os_errno(), ENOENT);
    EXPECT_EQ(e.display(),
              "I/O error: cannot create temporary file in /nonexistent-tavrin-dir: No such file "
              "or directory (os error 2)");
  }
}

TEST(TempFileTest, FailedAppendLeavesTheFileAsItWas) {
  TempDir dir;
  TempFile f = TempFile::create_in(dir.path().string());
  f.append(iota_bytes(1000));
  {
    // With 1000 bytes written, a 1500-byte limit leaves room for 500; FileSizeLimit ignores
    // SIGXFSZ, so the write fails with EFBIG instead of ending the process.
    FileSizeLimit limit(1500);
    try {
      f.append(iota_bytes(1000));  // a partial write of 500 bytes, then EFBIG
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Io);
      EXPECT_EQ(e.os_errno(), EFBIG);
      EXPECT_EQ(e.display(), "I/O error: cannot write temporary file in " + dir.path().string() +
                                 ": File too large (os error 27)");
    }
    // The reported size ignores the 500 bytes that were partly written.
    EXPECT_EQ(f.size(), 1000u);
  }
  // Once the limit is lifted, the next append lands right after the first 1000 bytes.
  f.append(iota_bytes(10, 77));
  EXPECT_EQ(f.size(), 1010u);
  EXPECT_EQ(f.read_at(1000, 10), iota_bytes(10, 77));
  try {
    f.read_at(1010, 1);  // the cut-off bytes are gone
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "I/O error: early eof");
  }
}

// The file is made in the directory the environment names when it is made, or in /tmp where
// that is no directory, and the text of a failed write names that directory.
TEST(TempFileTest, FailuresNameTheDirectoryTheEnvironmentChose) {
  TempDir made;
  const std::string dir = made.path().string();
  const std::string missing = dir + "/missing";
  const std::string file = dir + "/a-file";
  std::FILE* plain = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(plain != nullptr && std::fclose(plain) == 0);
  const struct {
    std::array<const char*, 4> values;  // TMPDIR, TMP, TEMP, TEMPDIR; nullptr: unset
    std::string chosen;
  } cases[] = {
      {{dir.c_str(), nullptr, nullptr, nullptr}, dir},
      {{nullptr, nullptr, nullptr, nullptr}, "/tmp"},
      {{missing.c_str(), nullptr, nullptr, nullptr}, "/tmp"},
      {{file.c_str(), nullptr, nullptr, nullptr}, "/tmp"},
      {{"", nullptr, nullptr, nullptr}, "/tmp"},
      {{nullptr, dir.c_str(), nullptr, nullptr}, dir},
      {{nullptr, nullptr, nullptr, dir.c_str()}, dir},
      {{missing.c_str(), dir.c_str(), nullptr, nullptr}, "/tmp"},  // the first one set decides
  };
  for (const auto& c : cases) {
    // optional, so that create runs inside the scope that sets the environment while the file
    // outlives that scope for the write.
    std::optional<TempFile> f;
    {
      TempDirVariables set(c.values);
      f.emplace(TempFile::create());
    }
    // A limit of 0 makes a one-byte append fail, and its text shows the directory the file was
    // made in.
    FileSizeLimit limit(0);
    EXPECT_EQ(
        error_text([&] { f->append(iota_bytes(1)); }),
        "I/O error: cannot write temporary file in " + c.chosen + ": File too large (os error 27)")
        << "case " << &c - cases;
  }
}

// The open files of this process that lie in `dir`, as the system names them: by the
// directory's canonical path, whatever links or dot-dots TMPDIR holds.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  // canonical resolves links and dot-dots, so the prefix matches the targets that /proc/self/fd
  // reports.
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  std::vector<std::string> out;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the error_code overload, an entry that cannot be read gives an empty path, which never
    // matches the prefix.
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with(prefix)) out.push_back(target);
  }
  return out;
}

// A forked child's own copy of the file is made where the file was made, whatever the
// environment names by then.
TEST(TempFileTest, AForkedChildsCopyStaysInTheFilesDirectory) {
  TempDir made, other;
  TempFile f = TempFile::create_in(made.path().string());
  f.append(iota_bytes(100));
  const auto parents = files_in(made.path());
  ASSERT_EQ(parents.size(), 1u);
  // Set before the fork, so a child copy that followed the environment would land in other, which
  // code 2 detects.
  TempDirVariables set({other.path().c_str(), nullptr, nullptr, nullptr});
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 0: the child has a file of its own, in the same directory, with the parent's bytes.
    const auto childs = files_in(made.path());
    int code = 0;
    // Code 1: the child has no file or several files in made, or still shares the parent's file.
    if (childs.size() != 1 || childs[0] == parents[0]) code = 1;
    if (!files_in(other.path()).empty()) code = 2;
    // The child appends 10 more bytes; the parent's checks below show this does not reach the
    // parent's file.
    f.append(iota_bytes(10, 100));
    if (f.read_at(0, 110) != iota_bytes(110)) code = 3;
    // _exit ends the child without running destructors or exit handlers, leaving the test's
    // objects to the parent.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(files_in(made.path()), parents);
  EXPECT_EQ(f.read_at(0, 100), iota_bytes(100));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
