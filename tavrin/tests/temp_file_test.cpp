#include "tavrin/delta/temp_file.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "tavrin/error.hpp"
#include "test_support.hpp"

namespace tavrin::delta {
namespace {

using tavrin::error::Error;
using testing::FileSizeLimit;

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
  f.append(std::span<const uint8_t>());
  f.append(b);
  EXPECT_EQ(f.size(), 150u);
  EXPECT_EQ(f.read_at(0, 100), a);
  EXPECT_EQ(f.read_at(100, 50), b);
  EXPECT_EQ(f.read_at(98, 4), (std::vector<uint8_t>{98, 99, 200, 201}));
  EXPECT_EQ(f.read_at(150, 0), std::vector<uint8_t>());
}

TEST(TempFileTest, ReadsPastTheEndFailWithEarlyEof) {
  TempFile f = TempFile::create();
  f.append(iota_bytes(10));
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
  f.rewind();
  f.read_exact(first);
  EXPECT_EQ(first[39], 39);
}

TEST(TempFileTest, ConcurrentPositionalReads) {
  TempFile f = TempFile::create();
  const auto data = iota_bytes(256);
  for (int i = 0; i < 64; ++i) f.append(data);
  std::vector<std::thread> readers;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const uint64_t offset = static_cast<uint64_t>((t * 37 + i * 101) % (64 * 256 - 16));
        const auto got = f.read_at(offset, 16);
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
    EXPECT_EQ(e.os_errno(), ENOENT);
    EXPECT_EQ(e.display(),
              "I/O error: cannot create temporary file in /nonexistent-tavrin-dir: No such file "
              "or directory (os error 2)");
  }
}

TEST(TempFileTest, FailedAppendLeavesTheFileAsItWas) {
  TempFile f = TempFile::create();
  f.append(iota_bytes(1000));
  {
    FileSizeLimit limit(1500);
    try {
      f.append(iota_bytes(1000));  // a partial write of 500 bytes, then EFBIG
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Io);
      EXPECT_EQ(e.os_errno(), EFBIG);
      EXPECT_EQ(e.display(),
                "I/O error: cannot write temporary file: File too large (os error 27)");
    }
    EXPECT_EQ(f.size(), 1000u);
  }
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

}  // namespace
}  // namespace tavrin::delta
