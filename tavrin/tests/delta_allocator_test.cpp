#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/codec.hpp"
#include "tavrin/delta/allocator.hpp"
#include "tavrin/error.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
using testing::FileSizeLimit;
using testing::TempDir;
using testing::TempDirVariables;
// The byte type the codecs produce.
using CodecBytes = decltype(std::declval<const codec::CompressionCodec&>().compress({}));

using codec::CompressionCodec;
using tavrin::error::Error;
using Buf = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1024 * 1024;

// Compressible bytes that differ from chunk to chunk.
Buf chunk(uint64_t n, uint8_t seed) {
  Buf v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + (i / 64) % 7);
  return v;
}

std::shared_ptr<const CompressionCodec> zstd() { return std::make_shared<codec::ZstdCodec>(3); }
std::shared_ptr<const CompressionCodec> raw() { return std::make_shared<codec::NoCompression>(); }

// A codec whose compression always fails.
class FailingCodec final : public CompressionCodec {
 public:
  std::optional<std::string> id() const override { return "zstd"; }
  CodecBytes compress(std::span<const uint8_t>) const override { throw Error::codec("no room"); }
  CodecBytes decompress(std::span<const uint8_t>, uint64_t) const override { return {}; }
};

// An "lz4" codec that stores one byte more than it was given, so its blocks decompress to
// more than their raw length.
class OversizedLz4 final : public CompressionCodec {
 public:
  std::optional<std::string> id() const override { return "lz4"; }
  CodecBytes compress(std::span<const uint8_t> input) const override {
    Buf more(input.begin(), input.end());
    more.push_back(0);
    return codec::Lz4Codec().compress(more);
  }
  CodecBytes decompress(std::span<const uint8_t>, uint64_t) const override { return {}; }
};

// A zstd codec whose first `failures` compressions fail.
class FlakyCodec final : public CompressionCodec {
 public:
  explicit FlakyCodec(int failures) : failures_(failures) {}
  std::optional<std::string> id() const override { return "zstd"; }
  CodecBytes compress(std::span<const uint8_t> input) const override {
    if (failures_.fetch_sub(1) > 0) throw Error::codec("no room");
    return codec::ZstdCodec(3).compress(input);
  }
  CodecBytes decompress(std::span<const uint8_t> stored, uint64_t raw_len) const override {
    return codec::ZstdCodec(3).decompress(stored, raw_len);
  }

 private:
  mutable std::atomic<int> failures_;
};

// Keeps the jobs it is given; the test runs them when it likes, or never.
struct ManualRunner {
  std::vector<std::function<void()>> jobs;
  TaskRunner runner() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
};

// The stored blocks and the temporary file's bytes after `alloc` stored everything.
std::pair<std::vector<BlockMeta>, Buf> stored_state(DeltaAllocator& alloc) {
  alloc.flush_block();
  return {alloc.blocks(), alloc.file().read_at(0, alloc.offset())};
}

TEST(DeltaAllocatorTest, PacksWholeChunksUntilTheBlockSize) {
  struct Case {
    const char* name;
    uint64_t block_size;
    std::vector<uint64_t> chunks;
    std::vector<ChunkLocation> locations;
    std::vector<uint64_t> raw_lens;  // of the blocks stored after the last chunk
    uint64_t buffered;
  };
  const Case cases[] = {
      {"three 3 MiB chunks close a 9 MiB block",
       8 * kMiB,
       {3 * kMiB, 3 * kMiB, 3 * kMiB, kMiB},
       {{0, 0, 3 * kMiB}, {0, 3 * kMiB, 3 * kMiB}, {0, 6 * kMiB, 3 * kMiB}, {1, 0, kMiB}},
       {9 * kMiB},
       kMiB},
      {"reaching the block size exactly stores the block",
       8 * kMiB,
       {4 * kMiB, 4 * kMiB},
       {{0, 0, 4 * kMiB}, {0, 4 * kMiB, 4 * kMiB}},
       {8 * kMiB},
       0},
      {"a chunk longer than the block size forms a block alone",
       8 * kMiB,
       {10 * kMiB, 5},
       {{0, 0, 10 * kMiB}, {1, 0, 5}},
       {10 * kMiB},
       5},
      {"block size 0 stores every non-empty chunk",
       0,
       {3, 0, 4},
       {{0, 0, 3}, {1, 0, 0}, {1, 0, 4}},
       {3, 4},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaAllocator alloc(zstd(), c.block_size);
    std::vector<Buf> written;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      written.push_back(chunk(c.chunks[i], static_cast<uint8_t>(i)));
      EXPECT_EQ(alloc.allocate(written.back()), c.locations[i]);
    }
    ASSERT_EQ(alloc.blocks().size(), c.raw_lens.size());
    uint64_t offset = 0;
    for (size_t b = 0; b < c.raw_lens.size(); ++b) {
      const BlockMeta& meta = alloc.blocks()[b];
      EXPECT_EQ(meta.block_id, b);
      EXPECT_EQ(meta.offset, offset);
      EXPECT_EQ(meta.raw_len, c.raw_lens[b]);
      EXPECT_EQ(meta.codec, std::optional<std::string>("zstd"));
      offset += meta.stored_len;
    }
    EXPECT_EQ(alloc.offset(), offset);
    EXPECT_EQ(alloc.next_block_id(), c.raw_lens.size());
    EXPECT_EQ(alloc.buffered(), c.buffered);
    for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(alloc.fetch(c.locations[i]), written[i]);
  }
}

TEST(DeltaAllocatorTest, UncompressedBlocksHaveNoCodecId) {
  DeltaAllocator alloc(raw(), 10);
  alloc.allocate(chunk(12, 1));
  alloc.allocate(chunk(3, 2));
  alloc.flush_block();
  ASSERT_EQ(alloc.blocks().size(), 2u);
  for (const BlockMeta& meta : alloc.blocks()) {
    EXPECT_EQ(meta.codec, std::nullopt);
    EXPECT_EQ(meta.stored_len, meta.raw_len);
  }
  EXPECT_EQ(alloc.blocks()[1].offset, 12u);
  EXPECT_EQ(alloc.fetch({1, 1, 2}), (Buf{chunk(3, 2)[1], chunk(3, 2)[2]}));
}

TEST(DeltaAllocatorTest, ChunkReadBackBeforeAndAfterItsBlockIsStored) {
  DeltaAllocator alloc(zstd(), 100);
  const Buf a = chunk(60, 1);
  const Buf b = chunk(30, 2);
  const ChunkLocation la = alloc.allocate(a);
  const ChunkLocation lb = alloc.allocate(b);
  EXPECT_TRUE(alloc.blocks().empty());
  EXPECT_EQ(alloc.fetch(la), a);  // from the buffer
  EXPECT_EQ(alloc.fetch(lb), b);
  alloc.flush_block();
  alloc.flush_block();  // nothing more to store
  ASSERT_EQ(alloc.blocks().size(), 1u);
  EXPECT_EQ(alloc.buffered(), 0u);
  EXPECT_EQ(alloc.fetch(la), a);  // from the temporary file
  EXPECT_EQ(alloc.fetch(lb), b);
  EXPECT_EQ(alloc.fetch({0, 59, 2}), (Buf{a[59], b[0]}));
}

// With a cache, a stored block is decompressed once: every chunk of it is a view of the one
// cached buffer, while the block being filled is copied from the buffer each time.
TEST(DeltaAllocatorTest, CachedStoredBlockIsDecompressedOnce) {
  auto cache = std::make_shared<DeltaCache>(kMiB, 0);
  DeltaAllocator alloc(zstd(), 100, cache);
  const Buf a = chunk(60, 1);
  const Buf b = chunk(40, 2);
  const ChunkLocation la = alloc.allocate(a);
  const ChunkLocation lb = alloc.allocate(b);  // closes block 0
  const ChunkLocation lc = alloc.allocate(chunk(10, 3));
  const Bytes va = alloc.fetch_view(la);
  const Bytes vb = alloc.fetch_view(lb);
  EXPECT_EQ(Buf(va.begin(), va.end()), a);
  EXPECT_EQ(Buf(vb.begin(), vb.end()), b);
  EXPECT_EQ(vb.data(), va.data() + 60);
  EXPECT_EQ(alloc.fetch_view(la).data(), va.data());
  EXPECT_EQ(alloc.fetch(lb), b);
  EXPECT_EQ(cache->blocks().entry_count(), 1u);
  EXPECT_EQ(cache->blocks().weighted_size(), 100u);
  EXPECT_NE(alloc.fetch_view(lc).data(), alloc.fetch_view(lc).data());
  EXPECT_EQ(cache->blocks().entry_count(), 1u);

  // A second allocator's block 0 is its own, though the cache is shared.
  DeltaAllocator other(zstd(), 10, cache);
  const ChunkLocation lo = other.allocate(chunk(10, 9));
  EXPECT_EQ(lo.block_id, 0u);
  EXPECT_EQ(other.fetch(lo), chunk(10, 9));
  EXPECT_EQ(alloc.fetch(la), a);
  EXPECT_EQ(cache->blocks().entry_count(), 2u);
}

// Only stored blocks are handed out for warming, and only with a cache; the warmed block is
// the one a fetch then finds.
TEST(DeltaAllocatorTest, StoredBlocksAreWarmedIntoTheCache) {
  auto cache = std::make_shared<DeltaCache>(kMiB, 0);
  DeltaAllocator alloc(zstd(), 50, cache);
  const ChunkLocation la = alloc.allocate(chunk(50, 1));
  alloc.allocate(chunk(5, 2));
  EXPECT_FALSE(alloc.block_to_warm(1));
  EXPECT_FALSE(DeltaAllocator(zstd(), 50).block_to_warm(0));
  std::optional<BlockToWarm> block = alloc.block_to_warm(0);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->meta, alloc.blocks()[0]);
  BlockWarmer(cache, {*block, *block}, 2).wait();
  EXPECT_EQ(cache->blocks().entry_count(), 1u);
  const Bytes warmed = cache->get_or_load_with(
      block->object, 0, []() -> Bytes { throw std::logic_error("block 0 not warmed"); });
  EXPECT_EQ(alloc.fetch_view(la).data(), warmed.data());
}

TEST(DeltaAllocatorTest, FetchOutsideTheDeltaIsAnError) {
  DeltaAllocator alloc(zstd(), 100);
  alloc.allocate(chunk(100, 1));  // block 0, stored
  alloc.allocate(chunk(10, 2));   // block 1, being filled
  struct Case {
    ChunkLocation loc;
    const char* text;
  };
  const Case cases[] = {
      {{2, 0, 1}, "block out of range: 2"},
      {{7, 0, 0}, "block out of range: 7"},
      {{0, 90, 11}, "I/O error: chunk range 90+11 lies outside block 0 of 100 bytes"},
      {{0, UINT64_MAX, 2},
       "I/O error: chunk range 18446744073709551615+2 lies outside block 0 of 100 bytes"},
      {{1, 5, 6}, "I/O error: chunk range 5+6 lies outside block 1 of 10 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text([&] { alloc.fetch(c.loc); }), c.text);
  EXPECT_EQ(alloc.fetch({1, 10, 0}), Buf());
}

TEST(DeltaAllocatorTest, BlockThatDecompressesToAnotherLengthIsAnError) {
  DeltaAllocator alloc(std::make_shared<OversizedLz4>(), 4);
  alloc.allocate(chunk(5, 1));
  EXPECT_EQ(error_text([&] {
              alloc.fetch({0, 0, 5});
            }),
            "codec error: block 0 holds 6 raw bytes, its record says 5");
  // Through a cache the error is the same, every time: a failure is never kept.
  auto cache = std::make_shared<DeltaCache>(kMiB, 0);
  DeltaAllocator cached(std::make_shared<OversizedLz4>(), 4, cache);
  cached.allocate(chunk(5, 1));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_text([&] { cached.fetch_view({0, 0, 5}); }),
              "codec error: block 0 holds 6 raw bytes, its record says 5");
  }
  EXPECT_EQ(cache->blocks().entry_count(), 0u);
}

TEST(DeltaAllocatorTest, FailedCompressionKeepsTheBlockInTheBuffer) {
  DeltaAllocator alloc(std::make_shared<FailingCodec>(), 10);
  const Buf a = chunk(6, 1);
  const ChunkLocation la = alloc.allocate(a);
  EXPECT_EQ(error_text([&] { alloc.allocate(chunk(6, 2)); }), "codec error: no room");
  EXPECT_EQ(alloc.buffered(), 6u);  // the refused chunk is not placed
  EXPECT_TRUE(alloc.blocks().empty());
  EXPECT_EQ(alloc.offset(), 0u);
  EXPECT_EQ(alloc.next_block_id(), 0u);
  EXPECT_EQ(alloc.fetch(la), a);
  EXPECT_EQ(error_text([&] { alloc.flush_block(); }), "codec error: no room");
  EXPECT_EQ(alloc.fetch(la), a);
}

TEST(DeltaAllocatorTest, FailedWriteLeavesTheAllocatorAsItWas) {
  TempDir dir;
  std::optional<DeltaAllocator> made;
  {
    TempDirVariables set({dir.path().c_str(), nullptr, nullptr, nullptr});
    made.emplace(raw(), 1000);
  }
  DeltaAllocator& alloc = *made;
  const Buf a = chunk(1000, 1);
  const Buf b = chunk(1000, 2);
  alloc.allocate(a);
  {
    FileSizeLimit limit(1500);  // block 1 can be written only halfway
    EXPECT_EQ(error_text([&] { alloc.allocate(b); }),
              "I/O error: cannot write temporary file in " + dir.path().string() +
                  ": File too large (os error 27)");
    EXPECT_EQ(alloc.buffered(), 0u);
    EXPECT_EQ(alloc.blocks().size(), 1u);
    EXPECT_EQ(alloc.offset(), 1000u);
    EXPECT_EQ(alloc.next_block_id(), 1u);
  }
  const ChunkLocation lb = alloc.allocate(b);
  EXPECT_EQ(lb, (ChunkLocation{1, 0, 1000}));
  EXPECT_EQ(alloc.blocks()[1].offset, 1000u);
  EXPECT_EQ(alloc.fetch({0, 0, 1000}), a);
  EXPECT_EQ(alloc.fetch(lb), b);
}

// With a runner a full block is sealed: read from memory until it is stored, and stored in
// id order whatever order the compressions end in.
TEST(DeltaAllocatorTest, SealedBlocksReadBackAndAreStoredInIdOrder) {
  ManualRunner manual;
  DeltaAllocator alloc(zstd(), 100, nullptr, manual.runner());
  DeltaAllocator inline_alloc(zstd(), 100);
  const Buf a = chunk(60, 1), b = chunk(50, 2), c = chunk(120, 3), d = chunk(10, 4);
  std::vector<ChunkLocation> at;
  for (const Buf* bytes : {&a, &b, &c, &d}) {
    at.push_back(alloc.allocate(*bytes));
    EXPECT_EQ(inline_alloc.allocate(*bytes), at.back());
  }
  EXPECT_TRUE(alloc.blocks().empty());
  EXPECT_EQ(alloc.sealed_count(), 2u);
  EXPECT_EQ(alloc.sealed_bytes(), 230u);
  EXPECT_EQ(alloc.next_block_id(), 2u);
  EXPECT_EQ(alloc.offset(), 0u);
  EXPECT_EQ(manual.jobs.size(), 2u);
  EXPECT_EQ(alloc.fetch(at[0]), a);
  EXPECT_EQ(alloc.fetch(at[1]), b);
  EXPECT_EQ(alloc.fetch(at[2]), c);
  EXPECT_EQ(alloc.fetch(at[3]), d);
  EXPECT_EQ(alloc.fetch({0, 59, 2}), (Buf{a[59], b[0]}));
  EXPECT_EQ(error_text([&] { alloc.fetch({1, 100, 21}); }),
            "I/O error: chunk range 100+21 lies outside block 1 of 120 bytes");
  EXPECT_EQ(alloc.raw_block(1).size(), 120u);
  EXPECT_FALSE(alloc.block_to_warm(0).has_value());

  manual.jobs[1]();  // the second block's compression ends first
  EXPECT_EQ(stored_state(alloc), stored_state(inline_alloc));
  EXPECT_EQ(alloc.sealed_count(), 0u);
  manual.jobs[0]();  // claimed by the flush: nothing left to do
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(alloc.fetch(at[i]), inline_alloc.fetch(at[i]));
}

// A sealed block whose compression failed stays sealed and readable; the call that must store
// it compresses it again and raises that error; a later call stores it.
TEST(DeltaAllocatorTest, FailedSealedCompressionIsTriedAgainByTheCallThatStoresIt) {
  ManualRunner manual;
  DeltaAllocator alloc(std::make_shared<FlakyCodec>(2), 100, nullptr, manual.runner());
  const Buf a = chunk(60, 1), b = chunk(50, 2), c = chunk(5, 3);
  const ChunkLocation la = alloc.allocate(a);
  const ChunkLocation lb = alloc.allocate(b);
  manual.jobs.at(0)();  // fails
  const ChunkLocation lc = alloc.allocate(c);  // does not wait for the failed block
  EXPECT_EQ(alloc.sealed_count(), 1u);
  EXPECT_EQ(error_text([&] { alloc.flush_block(); }), "codec error: no room");
  EXPECT_EQ(alloc.sealed_count(), 1u);
  EXPECT_TRUE(alloc.blocks().empty());
  EXPECT_EQ(alloc.offset(), 0u);
  EXPECT_EQ(alloc.buffered(), 5u);
  EXPECT_EQ(alloc.fetch(la), a);
  EXPECT_EQ(alloc.fetch(lb), b);
  EXPECT_EQ(alloc.fetch(lc), c);
  alloc.flush_block();
  ASSERT_EQ(alloc.blocks().size(), 2u);
  EXPECT_EQ(alloc.blocks()[1].offset, alloc.blocks()[0].stored_len);
  EXPECT_EQ(alloc.fetch(la), a);
  EXPECT_EQ(alloc.fetch(lb), b);
  EXPECT_EQ(alloc.fetch(lc), c);
}

// With kMaxSealedBlocks sealed, a write first stores the oldest; when that fails the write
// places nothing.
TEST(DeltaAllocatorTest, WriteThatCannotMakeRoomPlacesNothing) {
  ManualRunner manual;  // never runs a job
  DeltaAllocator alloc(std::make_shared<FailingCodec>(), 10, nullptr, manual.runner());
  std::vector<ChunkLocation> at;
  for (uint8_t i = 0; i < DeltaAllocator::kMaxSealedBlocks; ++i) {
    at.push_back(alloc.allocate(chunk(10, i)));
  }
  EXPECT_EQ(alloc.sealed_count(), DeltaAllocator::kMaxSealedBlocks);
  EXPECT_EQ(error_text([&] { alloc.allocate(chunk(3, 99)); }), "codec error: no room");
  EXPECT_EQ(alloc.buffered(), 0u);
  EXPECT_EQ(alloc.sealed_count(), DeltaAllocator::kMaxSealedBlocks);
  EXPECT_EQ(alloc.next_block_id(), DeltaAllocator::kMaxSealedBlocks);
  EXPECT_TRUE(alloc.blocks().empty());
  for (uint8_t i = 0; i < at.size(); ++i) EXPECT_EQ(alloc.fetch(at[i]), chunk(10, i));
}

// Compressions on threads while chunks go on arriving and being read give the blocks and the
// file that compressing on the writing thread gives.
TEST(DeltaAllocatorTest, ThreadedCompressionStoresWhatInlineCompressionStores) {
  std::vector<std::jthread> threads;  // joined after the allocator is gone
  const TaskRunner runner = [&threads](std::function<void()> job) {
    threads.emplace_back(std::move(job));
  };
  DeltaAllocator alloc(zstd(), 1000, nullptr, runner);
  DeltaAllocator inline_alloc(zstd(), 1000);
  std::vector<ChunkLocation> at;
  std::vector<Buf> chunks;
  for (uint8_t i = 0; i < 120; ++i) {
    chunks.push_back(chunk(100 + (i * 37) % 600, i));
    at.push_back(alloc.allocate(chunks.back()));
    ASSERT_EQ(inline_alloc.allocate(chunks.back()), at.back());
    EXPECT_LE(alloc.sealed_count(), DeltaAllocator::kMaxSealedBlocks);
    const size_t back = i / 2;
    ASSERT_EQ(alloc.fetch(at[back]), chunks[back]) << "chunk " << back << " after " << int{i};
  }
  EXPECT_EQ(stored_state(alloc), stored_state(inline_alloc));
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(alloc.fetch(at[i]), chunks[i]);
}

TEST(DeltaAllocatorTest, CommitStoresTheLastBlockAndRewindsTheFile) {
  DeltaAllocator alloc(zstd(), 50);
  alloc.allocate(chunk(70, 1));
  alloc.allocate(chunk(20, 2));
  const std::vector<BlockMeta> before = alloc.blocks();
  StoredBlocks stored = std::move(alloc).commit();
  ASSERT_EQ(stored.blocks.size(), 2u);
  EXPECT_EQ(stored.blocks[0], before[0]);
  EXPECT_EQ(stored.blocks[1].raw_len, 20u);
  EXPECT_EQ(stored.blocks[1].offset, stored.blocks[0].stored_len);
  EXPECT_EQ(stored.length, stored.blocks[0].stored_len + stored.blocks[1].stored_len);
  Buf all(stored.length);
  stored.file.read_exact(all);
  const Buf second(all.begin() + static_cast<std::ptrdiff_t>(stored.blocks[1].offset), all.end());
  EXPECT_EQ(codec::decompress_by_id("zstd", second, 20), chunk(20, 2));
}

TEST(DeltaAllocatorTest, CommitWithoutChunksHasNoBlocks) {
  DeltaAllocator alloc(zstd(), 50);
  StoredBlocks stored = std::move(alloc).commit();
  EXPECT_TRUE(stored.blocks.empty());
  EXPECT_EQ(stored.length, 0u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
