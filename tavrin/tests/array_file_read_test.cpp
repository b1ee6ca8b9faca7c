// Chunk resolution across layers and chunk reads of an array file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
namespace os = object_store;
using Coords = std::vector<uint32_t>;
using Op = os::MemoryStore::Op;

// Builds the options every test file shares: blocks of 64 bytes, which hold four 16-byte chunks of
// two i64 values. Caches of 1 << 20 (1048576) when cached; with `cached` false both capacities are
// 0, so every committed read goes back to the store, as UncachedFileReadsTheBlockEachTime counts.
ArrayFileOptions options(bool cached = true) {
  ArrayFileOptions o;
  o.block_size = 64;
  o.block_cache_capacity = cached ? 1 << 20 : 0;
  o.io_cache_capacity = cached ? 1 << 20 : 0;
  // Tests needing a codec that fails on read replace this one on a copy of the options, as
  // UnreadablePendingChunkIsAnError does.
  o.codec = std::make_shared<codec::ZstdCodec>(3);
  return o;
}

template <typename T>
std::vector<uint8_t> encode(const std::vector<T>& values) {
  return array::ArrayElement<T>::encode_chunk(values);
}

// Two i64 values encode to 16 bytes, one full chunk of "x" and a quarter of a 64-byte block, as
// the block arithmetic in the tests below relies on.
std::vector<uint8_t> i64_chunk(int64_t a, int64_t b) { return encode<int64_t>({a, b}); }

// One i64 array "x" of shape (6) in chunks of 2.
void define_x(ArrayFile& file, std::optional<FillValue> fill = FillValue{int64_t{-1}}) {
  // Shape 6 in chunks of 2 gives chunks 0, 1 and 2, each covering elements 2c and 2c + 1; with the
  // default fill, a chunk that was never written reads as {-1, -1}.
  file.define_array<int64_t>("x", {"t"}, {6}, std::vector<uint64_t>{2}, std::move(fill));
}

// Goes through read_chunk, which fills an absent chunk from the array's fill value, whereas
// resolve_raw_chunk returns nullopt for it.
std::vector<int64_t> read_x(const ArrayFile& file, uint32_t c) {
  return file.read_chunk<int64_t>("x", Coords{c});
}

// Every file is created or opened at "A/data.tv" in one shared memory store; each flush adds a
// sidecar such as "A/data.1.tv", as the paths in the error texts below show.
class ArrayFileReadTest : public ::testing::Test {
 protected:
  ArrayFile create(bool cached = true) {
    return ArrayFile::create(store_, "A/data.tv", options(cached));
  }
  ArrayFile open(bool cached = true) {
    return ArrayFile::open(store_, "A/data.tv", options(cached));
  }

  // DamagedLayersGiveErrors replaces this store for each case, so the helpers create and open
  // files in the fresh store.
  std::shared_ptr<os::MemoryStore> store_ = std::make_shared<os::MemoryStore>();
};

// Resolving in an array that is not yet defined gives nullopt rather than an error; once defined,
// the unwritten chunk still resolves to nothing but reads as fill.
TEST_F(ArrayFileReadTest, EmptyFileResolvesNothing) {
  ArrayFile file = create();
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0}), std::nullopt);
  define_x(file);
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0}), std::nullopt);
  EXPECT_EQ(read_x(file, 0), (std::vector<int64_t>{-1, -1}));
}

// A base holding chunks, as compaction leaves one: the bytes of a sidecar stored as the base.
TEST_F(ArrayFileReadTest, PendingOverNewestSidecarOverBase) {
  {
    // Staged under another path so that its first flushed sidecar, "B/data.1.tv", can be copied
    // below as the base of "A/data.tv".
    ArrayFile staging = ArrayFile::create(store_, "B/data.tv", options());
    define_x(staging);
    staging.write_chunk_raw("x", {0}, i64_chunk(10, 10));
    staging.write_chunk_raw("x", {2}, i64_chunk(12, 12));
    staging.flush();
    store_->put("A/data.tv", store_->get("B/data.1.tv"));
  }
  ArrayFile file = open();
  // Only the copied base is a layer: nothing has been flushed into A yet.
  ASSERT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(read_x(file, 0), (std::vector<int64_t>{10, 10}));
  EXPECT_EQ(read_x(file, 1), (std::vector<int64_t>{-1, -1}));

  file.write_chunk_raw("x", {0}, i64_chunk(20, 20));
  file.write_chunk_raw("x", {1}, i64_chunk(21, 21));
  file.flush();
  file.write_chunk_raw("x", {0}, i64_chunk(30, 30));
  file.flush();
  // The base plus one sidecar for each of the two flushes; chunk 0 is held by all three layers,
  // chunk 1 by the first sidecar, chunk 2 only by the base.
  ASSERT_EQ(file.layers().size(), 3u);
  EXPECT_EQ(read_x(file, 0), (std::vector<int64_t>{30, 30}));  // newest sidecar
  EXPECT_EQ(read_x(file, 1), (std::vector<int64_t>{21, 21}));  // the sidecar below it
  EXPECT_EQ(read_x(file, 2), (std::vector<int64_t>{12, 12}));  // the base

  file.write_chunk_raw("x", {0}, i64_chunk(40, 40));
  // Clearing the counters here makes total_count measure only the read of the pending chunk.
  store_->reset_counts();
  EXPECT_EQ(read_x(file, 0), (std::vector<int64_t>{40, 40}));  // pending
  EXPECT_EQ(store_->total_count(), 0u);                        // no committed layer read

  // The write of 40 was never flushed, so a file opened afresh sees the committed layers only.
  ArrayFile reopened = open();
  EXPECT_EQ(read_x(reopened, 0), (std::vector<int64_t>{30, 30}));
  EXPECT_EQ(read_x(reopened, 1), (std::vector<int64_t>{21, 21}));
  EXPECT_EQ(read_x(reopened, 2), (std::vector<int64_t>{12, 12}));
}

TEST_F(ArrayFileReadTest, CommittedChunksAreViewsOfCachedBlocks) {
  ArrayFile file = create();
  define_x(file);
  // Three 16-byte chunks fill 48 of the 64 bytes, so the flush stores them in one block.
  for (uint32_t c = 0; c < 3; ++c) file.write_chunk_raw("x", {c}, i64_chunk(c, c));
  file.flush();
  ArrayFile reopened = open();
  // Counting starts after open, so the reads done while opening are not included in the counts
  // checked below.
  store_->reset_counts();
  for (int round = 0; round < 2; ++round) {
    for (uint32_t c = 0; c < 3; ++c) {
      EXPECT_EQ(read_x(reopened, c), (std::vector<int64_t>{c, c}));
    }
  }
  // The three chunks share one block: one size query and one slab read for all six reads.
  EXPECT_EQ(store_->count(Op::Head), 1u);
  EXPECT_EQ(store_->count(Op::GetRange), 1u);
}

// With zero cache capacity nothing is kept between reads, so two reads of chunk 1 fetch its block
// twice.
TEST_F(ArrayFileReadTest, UncachedFileReadsTheBlockEachTime) {
  ArrayFile file = create(false);
  define_x(file);
  file.write_chunk_raw("x", {1}, i64_chunk(5, 6));
  file.flush();
  store_->reset_counts();
  EXPECT_EQ(read_x(file, 1), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(read_x(file, 1), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(store_->count(Op::GetRange), 2u);
}

// Block size 64: chunks of 16 bytes go four to a block. Chunks 0 to 2 of "x" and chunk 0 of
// "y" (of 8 elements in chunks of 2) fill the pending delta's block 0, which is stored.
ArrayFile file_with_pending_block(ArrayFile file) {
  define_x(file);
  file.define_array<int64_t>("y", {"t"}, {8}, std::vector<uint64_t>{2}, std::nullopt);
  for (uint32_t c = 0; c < 3; ++c) file.write_chunk_raw("x", {c}, i64_chunk(c, c));
  file.write_chunk_raw("y", {0}, i64_chunk(7, 7));
  return file;
}

TEST_F(ArrayFileReadTest, PendingChunksAreViewsOfOneCachedBlock) {
  ArrayFile file = file_with_pending_block(create());
  // One stored block in the allocator: the four chunks filled block 0 exactly.
  ASSERT_EQ(file.pending()->allocator().blocks().size(), 1u);
  const delta::DeltaCache& cache = *file.cache();
  // Storing the block did not put it in the cache; only the first read below decompresses it.
  EXPECT_EQ(cache.blocks().entry_count(), 0u);

  const std::optional<Bytes> first = file.resolve_raw_chunk("x", Coords{0});
  const std::optional<Bytes> third = file.resolve_raw_chunk("x", Coords{2});
  ASSERT_TRUE(first && third);
  // Both chunks come from one decompression of the block, which the cache keeps.
  EXPECT_EQ(third->data(), first->data() + 32);
  EXPECT_EQ(cache.blocks().entry_count(), 1u);
  // 64 is the whole decompressed block: four chunks of 16 bytes.
  EXPECT_EQ(cache.blocks().weighted_size(), 64u);
  // A repeat resolve hits the cached block and returns a view at the same address.
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0})->data(), first->data());
  // Empty start and shape read the whole array; the cache still holds one entry afterwards, so the
  // full read used the same block.
  EXPECT_EQ(file.read_array<int64_t>("x", {}, {}),
            NdArray<int64_t>::from_vector({6}, {0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(cache.blocks().entry_count(), 1u);
}

// The blocks of the pending delta that reads have decompressed serve its sidecar after the
// flush: neither the flush's statistics nor later reads load them again.
TEST_F(ArrayFileReadTest, FlushedSidecarServesTheBlocksReadWhilePending) {
  ArrayFile file = file_with_pending_block(create());
  // The fifth chunk starts block 1.
  file.write_chunk_raw("y", {1}, i64_chunk(8, 8));  // block 1, stored by the flush
  // Decompresses block 0 into the cache before the flush; `pending` keeps a view of it for the
  // address check after the flush.
  const Bytes pending = *file.resolve_raw_chunk("x", Coords{1});
  store_->reset_counts();
  file.flush();
  // The read-back of the sidecar (trailer, footer), then the slab of block 1 for its statistics.
  EXPECT_EQ(store_->count(Op::GetRange), 3u);
  store_->reset_counts();
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(read_x(file, c), (std::vector<int64_t>{c, c}));
  }
  // Same address as before the flush, so the sidecar's block 0 is the buffer cached while pending.
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{1})->data(), pending.data());
  // Block 1 was loaded for the flush's statistics and stays cached, so this read of "y" costs no
  // range read either.
  EXPECT_EQ(file.read_chunk<int64_t>("y", Coords{1}), (std::vector<int64_t>{8, 8}));
  EXPECT_EQ(store_->count(Op::GetRange), 0u);
}

// Every write made after a read is seen by the next read, whether it lands in the block being
// filled or closes a block whose earlier chunks a read has cached; a flush changes nothing.
TEST_F(ArrayFileReadTest, PendingReadsSeeEveryLaterWrite) {
  ArrayFile file = create();
  define_x(file);
  // Mirror of the array's elements, starting at the fill value -1, updated by every write and
  // compared by every check.
  std::vector<int64_t> model(6, -1);
  auto write = [&](uint32_t c, int64_t v) {
    file.write_chunk_raw("x", {c}, i64_chunk(v, v));
    // Chunk c holds elements 2c and 2c + 1, both set to v.
    model[2 * c] = model[2 * c + 1] = v;
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(file.read_array<int64_t>("x", {}, {}), NdArray<int64_t>::from_vector({6}, model));
    for (uint32_t c = 0; c < 3; ++c) {
      EXPECT_EQ(read_x(file, c), (std::vector<int64_t>{model[2 * c], model[2 * c + 1]}));
    }
  };
  // Three chunks of 16 bytes, 48 bytes of block 0.
  for (uint32_t c = 0; c < 3; ++c) write(c, 10 + c);
  write(0, 20);  // the fourth chunk closes block 0, holding both copies of chunk 0
  check("block 0 stored and read");
  // Block 1 will hold this write and the next three, the fourth of them closing it.
  write(0, 30);  // into block 1, being filled
  check("chunk 0 rewritten into the block being filled");
  write(1, 31);
  write(2, 32);
  write(1, 41);  // closes block 1
  check("block 1 stored");
  // The first chunk of block 2.
  write(2, 42);
  check("chunk 2 rewritten once more");
  file.flush();
  check("flushed");
  write(1, 51);
  check("written after the flush");
  // The reopened file sees the flushed 41, not the unflushed 51.
  EXPECT_EQ(read_x(open(), 1), (std::vector<int64_t>{41, 41}));
}

TEST_F(ArrayFileReadTest, TombstoneInPendingDeltaHidesCommittedChunks) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, i64_chunk(1, 2));
  file.flush();
  // Leaves a tombstone in the pending delta: resolve gives nullopt for the committed chunk while
  // read_chunk fails, the array being no longer defined.
  file.delete_array("x");
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0}), std::nullopt);
  EXPECT_EQ(error_text([&] { read_x(file, 0); }), "array not found: x");
  // After the flush the tombstone is committed in the newest sidecar and still hides the older
  // layer's chunk, for this file and for a reopened one.
  file.flush();
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0}), std::nullopt);
  EXPECT_EQ(error_text([&] { read_x(open(), 0); }), "array not found: x");
}

TEST_F(ArrayFileReadTest, DefinitionAfterCommittedDeleteStartsEmpty) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, i64_chunk(1, 2));
  file.write_chunk_raw("x", {1}, i64_chunk(3, 4));
  file.flush();
  file.delete_array("x");
  // The delete is committed in a layer of its own before the new definition.
  file.flush();
  // A different fill, -9, so a read of chunk 0 shows whether it is the new fill or the old chunk's
  // {1, 2}.
  define_x(file, FillValue{int64_t{-9}});
  file.write_chunk_raw("x", {1}, i64_chunk(7, 8));
  const auto check = [](const ArrayFile& f) {
    EXPECT_EQ(f.resolve_raw_chunk("x", Coords{0}), std::nullopt);
    EXPECT_EQ(read_x(f, 0), (std::vector<int64_t>{-9, -9}));
    EXPECT_EQ(read_x(f, 1), (std::vector<int64_t>{7, 8}));
  };
  check(file);
  file.flush();
  check(file);
  check(open());
}

// A delete and a new definition within one pending delta leave no tombstone in the delta; the
// older layers' chunks must stay hidden all the same.
TEST_F(ArrayFileReadTest, DefinitionAfterDeleteInOneDeltaHidesOlderChunks) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, i64_chunk(1, 2));
  file.write_chunk_raw("x", {1}, i64_chunk(3, 4));
  file.flush();
  // The second flush writes chunk 2 into a newer layer, so both committed layers hold chunks of
  // the old "x".
  file.write_chunk_raw("x", {2}, i64_chunk(5, 6));  // a second layer holding chunks of x
  file.flush();
  file.delete_array("x");
  define_x(file, FillValue{int64_t{-9}});
  file.write_chunk_raw("x", {1}, i64_chunk(7, 8));
  const auto check = [](const ArrayFile& f) {
    // Chunk 0 lies in the first committed layer and chunk 2 in the second; both must read as the
    // new fill.
    for (uint32_t c : {0u, 2u}) {
      EXPECT_EQ(f.resolve_raw_chunk("x", Coords{c}), std::nullopt) << c;
      EXPECT_EQ(read_x(f, c), (std::vector<int64_t>{-9, -9})) << c;
    }
    EXPECT_EQ(read_x(f, 1), (std::vector<int64_t>{7, 8}));
  };
  check(file);
  file.flush();
  check(file);
  check(open());
  // Also checked without caches, so the hiding does not depend on what a cache holds.
  check(open(false));
}

TEST_F(ArrayFileReadTest, SidecarWithoutTheChunkFallsBackToOlderLayers) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, i64_chunk(1, 2));
  file.flush();
  file.write_chunk_raw("x", {1}, i64_chunk(3, 4));
  file.flush();
  // The newest sidecar holds only chunk 1, so chunk 0 is found in the layer below.
  EXPECT_EQ(read_x(file, 0), (std::vector<int64_t>{1, 2}));
  // Coordinates of another number of axes never match a stored chunk.
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0, 0}), std::nullopt);
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{}), std::nullopt);
}

// An empty chunk written into an empty block: the block is never stored, the chunk is still
// found.
TEST_F(ArrayFileReadTest, EmptyChunkIsFoundNotAbsent) {
  ArrayFile file = create();
  // Shape {0} with chunk shape {0}: chunk 0 covers no elements and holds no bytes.
  file.define_array<int64_t>("e", {}, {0}, std::vector<uint64_t>{0}, std::nullopt);
  file.write_chunk_raw("e", {0}, {});
  auto pending = file.resolve_raw_chunk("e", Coords{0});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 0u);
  file.flush();
  auto committed = file.resolve_raw_chunk("e", Coords{0});
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->size(), 0u);
  // The newest layer's footer lists no blocks, yet the chunk resolves to zero bytes rather than
  // nullopt.
  EXPECT_TRUE(file.layers().back().footer().blocks.empty());
  EXPECT_EQ(file.read_chunk<int64_t>("e", Coords{0}), std::vector<int64_t>{});
  EXPECT_EQ(open().read_chunk<int64_t>("e", Coords{0}), std::vector<int64_t>{});
}

// A pending delta whose blocks cannot be read back: its error, never older bytes.
class UnknownCodec final : public codec::CompressionCodec {
 public:
  std::optional<std::string> id() const override { return "bogus"; }
  ByteVec compress(std::span<const uint8_t> input) const override {
    return ByteVec(input.begin(), input.end());
  }
  ByteVec decompress(std::span<const uint8_t> stored, uint64_t) const override {
    return ByteVec(stored.begin(), stored.end());
  }
};

TEST_F(ArrayFileReadTest, UnreadablePendingChunkIsAnError) {
  {
    ArrayFile file = create();
    define_x(file);
    file.write_chunk_raw("x", {0}, i64_chunk(1, 2));
    file.flush();
  }
  ArrayFileOptions o = options();
  o.block_size = 1;  // every chunk is stored as a block at once
  o.codec = std::make_shared<UnknownCodec>();
  // The committed chunk 0 holds {1, 2}; the pending write below must fail to resolve instead of
  // falling back to it.
  ArrayFile file = ArrayFile::open(store_, "A/data.tv", o);
  file.write_chunk_raw("x", {0}, i64_chunk(3, 4));
  EXPECT_EQ(error_text([&] { file.resolve_raw_chunk("x", Coords{0}); }),
            "codec error: unknown codec: bogus");
}

// A layer written by hand: `raw` stored without codec as block 0, then the footer.
void put_layer(os::ObjectStore& store, const std::string& path, const std::vector<uint8_t>& raw,
               std::vector<BlockMeta> blocks, std::vector<ChunkEntry> chunks) {
  // Chunk entries list coordinates, block id, offset in the block and length, as the error texts
  // of DamagedLayersGiveErrors show: {{0}, 7, 0, 16} names block 7 and {{0}, 0, 8, 16} covers
  // bytes 8..24.
  Footer footer;
  footer.blocks = std::move(blocks);
  ArrayMeta meta;
  meta.name = "x";
  meta.dtype = DType(DType::Kind::Int64);
  meta.layout.shape = {6};
  meta.layout.dims = {"t"};
  meta.layout.chunk_shape = {2};
  meta.layout.chunks = std::move(chunks);
  footer.arrays.push_back(std::move(meta));
  // The raw bytes start at offset 0 of the object, so a block at offset 0 of length 16 covers
  // exactly one i64_chunk.
  ByteVec object = raw;
  const ByteVec tail = footer.serialize();
  object.insert(object.end(), tail.begin(), tail.end());
  store.put(path, Bytes(std::move(object)));
}

BlockMeta raw_block(uint32_t id, uint64_t offset, uint64_t len) {
  // Stored and raw lengths are both `len`; the "raw length unlike the stored one" case sets the
  // second to 99 to make them differ.
  return BlockMeta{id, offset, len, len, std::nullopt};
}

TEST_F(ArrayFileReadTest, DamagedLayersGiveErrors) {
  const std::vector<uint8_t> raw = i64_chunk(1, 2);
  struct Case {
    const char* label;
    std::vector<BlockMeta> blocks;
    ChunkEntry chunk;
    const char* cached;
    const char* direct;
  };
  // Each case gives the error with caches and without; they differ where the cached path wraps the
  // load error in "cache load failed".
  const Case cases[] = {
      {"missing block",
       {raw_block(0, 0, 16)},
       {{0}, 7, 0, 16},
       "block out of range: 7",
       "block out of range: 7"},
      {"chunk past its block",
       {raw_block(0, 0, 16)},
       {{0}, 0, 8, 16},
       "invalid footer: chunk (0) of array \"x\" in A/data.1.tv covers bytes 8..24 of block 0, "
       "which holds 16",
       "invalid footer: chunk (0) of array \"x\" in A/data.1.tv covers bytes 8..24 of block 0, "
       "which holds 16"},
      {"chunk offset beyond u32 range end",
       {raw_block(0, 0, 16)},
       {{0}, 0, 4294967295u, 4294967295u},
       "invalid footer: chunk (0) of array \"x\" in A/data.1.tv covers bytes "
       "4294967295..8589934590 of block 0, which holds 16",
       "invalid footer: chunk (0) of array \"x\" in A/data.1.tv covers bytes "
       "4294967295..8589934590 of block 0, which holds 16"},
      {"raw length unlike the stored one",
       {BlockMeta{0, 0, 16, 99, std::nullopt}},
       {{0}, 0, 0, 16},
       "storage error: cache load failed: codec error: block 0 holds 16 raw bytes, its record "
       "says 99",
       "codec error: block 0 holds 16 raw bytes, its record says 99"},
      {"block offset overflowing",
       {raw_block(0, std::numeric_limits<uint64_t>::max(), 16)},
       {{0}, 0, 0, 16},
       "storage error: cache load failed: storage error: block 0 of A/data.1.tv lies beyond the "
       "largest offset",
       "invalid footer: block 0 of A/data.1.tv lies beyond the largest offset"},
  };
  for (const Case& c : cases) {
    // A fresh store per case, so each case reads only the base and its one hand-written sidecar.
    store_ = std::make_shared<os::MemoryStore>();
    // create writes the base "A/data.tv"; put_layer then adds "A/data.1.tv" as the only sidecar.
    create();
    put_layer(*store_, "A/data.1.tv", raw, c.blocks, {c.chunk});
    EXPECT_EQ(error_text([&] { open().resolve_raw_chunk("x", Coords{0}); }), c.cached) << c.label;
    EXPECT_EQ(error_text([&] { open(false).resolve_raw_chunk("x", Coords{0}); }), c.direct)
        << c.label;
  }
}

TEST_F(ArrayFileReadTest, BlockPastTheObjectEndIsAnError) {
  create();
  // Block 0 is placed at offset 1048576, far past the end of an object holding 16 bytes and a
  // footer.
  put_layer(*store_, "A/data.1.tv", i64_chunk(1, 2), {raw_block(0, 1 << 20, 16)},
            {{{0}, 0, 0, 16}});
  // Only that an error is raised is checked, not its text.
  EXPECT_NE(error_text([&] { open().resolve_raw_chunk("x", Coords{0}); }), "no error");
  EXPECT_NE(error_text([&] { open(false).resolve_raw_chunk("x", Coords{0}); }), "no error");
}

TEST_F(ArrayFileReadTest, MissingBlockEndsTheSearchEvenWhenOlderLayersHoldTheChunk) {
  {
    ArrayFile file = create();
    define_x(file);
    file.write_chunk_raw("x", {0}, i64_chunk(1, 2));
    file.flush();
  }
  // A newer layer with no blocks whose chunk 0 names block 3; the error stops the search although
  // "A/data.1.tv" holds chunk 0.
  put_layer(*store_, "A/data.2.tv", {}, {}, {{{0}, 3, 0, 16}});
  EXPECT_EQ(error_text([&] { read_x(open(), 0); }), "block out of range: 3");
}

TEST_F(ArrayFileReadTest, StoredChunkMustHoldItsRegion) {
  ArrayFile file = create();
  // Ten elements in chunks of 4: chunks 0 and 1 cover 4 elements each, chunk 2 covers elements 8
  // and 9, and chunk 3 lies past the end.
  file.define_array<int32_t>("i", {}, {10}, std::vector<uint64_t>{4}, std::nullopt);
  file.write_chunk_raw("i", {0}, std::vector<uint8_t>(10, 1));  // 2.5 elements of 4
  file.write_chunk_raw("i", {2}, encode<int32_t>({1, 2, 3}));   // region of 2
  file.write_chunk_raw("i", {3}, encode<int32_t>({1}));         // past the end: region of 0
  file.write_chunk_raw("i", {1}, encode<int32_t>({1, 2, 3, 4}));
  // The 10 bytes give 2 whole int32 elements (10 / 4, rounded down), against a region of 4.
  EXPECT_EQ(error_text([&] { file.read_chunk<int32_t>("i", Coords{0}); }),
            "invalid footer: chunk (0) of array \"i\" holds 10 bytes decoding to 2 elements, its "
            "region 4");
  EXPECT_EQ(error_text([&] { file.read_chunk<int32_t>("i", Coords{2}); }),
            "invalid footer: chunk (2) of array \"i\" holds 12 bytes decoding to 3 elements, its "
            "region 2");
  EXPECT_EQ(error_text([&] { file.read_chunk<int32_t>("i", Coords{3}); }),
            "invalid footer: chunk (3) of array \"i\" holds 4 bytes decoding to 1 elements, its "
            "region 0");
  // Read with a wider element type, the same bytes are not the region's elements either.
  EXPECT_EQ(error_text([&] { file.read_chunk<int64_t>("i", Coords{1}); }),
            "invalid footer: chunk (1) of array \"i\" holds 16 bytes decoding to 2 elements, its "
            "region 4");
  EXPECT_EQ(file.read_chunk<int32_t>("i", Coords{1}), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(ArrayFileReadTest, FillContentsHaveTheSizeOfTheRegion) {
  ArrayFile file = create();
  // Rows 0..9 in chunks of 4 and columns 0..6 in chunks of 4: chunk (2, 1) covers rows 8 and 9 and
  // columns 4 to 6, 2 x 3 = 6 elements; chunk row 3 starts at row 12, past the end.
  file.define_array<int32_t>("m", {}, {10, 7}, std::vector<uint64_t>{4, 4}, FillValue{int64_t{-7}});
  file.define_array<int32_t>("v", {}, {10}, std::vector<uint64_t>{4}, FillValue{int64_t{-7}});
  // Shape {} with no chunk shape: one chunk of one element.
  file.define_array<double>("s", {}, {}, std::nullopt, FillValue{2.5});
  file.define_array<std::string>("str", {}, {3}, std::nullopt, FillValue{std::string("x")});
  // No fill value: the region reads as zeros of the requested type.
  file.define_array<uint16_t>("z", {}, {3}, std::nullopt, std::nullopt);
  EXPECT_EQ(file.read_chunk<int32_t>("m", Coords{0, 0}), std::vector<int32_t>(16, -7));
  EXPECT_EQ(file.read_chunk<int32_t>("m", Coords{2, 1}), std::vector<int32_t>(6, -7));
  EXPECT_EQ(file.read_chunk<int32_t>("m", Coords{3, 0}), std::vector<int32_t>{});
  EXPECT_EQ(file.read_chunk<int32_t>("v", Coords{2}), std::vector<int32_t>(2, -7));
  EXPECT_EQ(file.read_chunk<int32_t>("v", Coords{3}), std::vector<int32_t>{});
  EXPECT_EQ(file.read_chunk<double>("s", Coords{}), std::vector<double>{2.5});
  EXPECT_EQ(file.read_chunk<std::string>("str", Coords{0}), std::vector<std::string>(3, ""));
  EXPECT_EQ(file.read_chunk<uint16_t>("z", Coords{0}), std::vector<uint16_t>(3, 0));
  // The conversion follows the element type asked for, not the dtype.
  EXPECT_EQ(file.read_chunk<uint8_t>("v", Coords{0}), std::vector<uint8_t>(4, 249));
}

TEST_F(ArrayFileReadTest, FillReadErrors) {
  ArrayFile file = create();
  file.define_array<int32_t>("m", {}, {10, 7}, std::vector<uint64_t>{4, 4}, std::nullopt);
  // With no chunk shape the one chunk is the whole array: 4294967295 squared is
  // 18446744065119617025 elements.
  file.define_array<double>("big", {}, {4294967295u, 4294967295u}, std::nullopt, std::nullopt);
  EXPECT_EQ(error_text([&] { file.read_chunk<int32_t>("nope", Coords{0}); }),
            "array not found: nope");
  EXPECT_EQ(error_text([&] { file.read_chunk<int32_t>("m", Coords{0}); }),
            "serialization error: chunk of 1 coordinates in an array of 2 axes with a chunk "
            "shape of 2 axes");
  EXPECT_EQ(error_text([&] {
              file.read_chunk<double>("big", Coords{0, 0});
            }),
            "serialization error: chunk (0, 0) of array \"big\" covers 18446744065119617025 "
            "elements, more than a stored chunk can hold");
}

// Round trips of every element type, pending, committed and reopened, on both stores.
template <typename T>
std::vector<T> sample();
template <>
std::vector<int8_t> sample() {
  // Each sample holds three values, among them the type's extremes where the type has fixed
  // limits.
  return {-128, 0, 127};
}
template <>
std::vector<int16_t> sample() {
  return {-32768, 1, 32767};
}
template <>
std::vector<int32_t> sample() {
  return {std::numeric_limits<int32_t>::min(), 2, 3};
}
template <>
std::vector<int64_t> sample() {
  return {std::numeric_limits<int64_t>::min(), -4, 5};
}
template <>
std::vector<uint8_t> sample() {
  return {0, 1, 255};
}
template <>
std::vector<uint16_t> sample() {
  return {0, 7, 65535};
}
template <>
std::vector<uint32_t> sample() {
  return {0, 8, 4294967295u};
}
template <>
std::vector<uint64_t> sample() {
  return {0, 9, std::numeric_limits<uint64_t>::max()};
}
template <>
std::vector<float> sample() {
  return {-1.5f, 0.0f, 3.25f};
}
template <>
std::vector<double> sample() {
  return {-1e300, 0.5, 2.0};
}
template <>
std::vector<TimestampNs> sample() {
  // Negative, zero and a large positive nanosecond count.
  return {{-1}, {0}, {1700000000000000000}};
}
template <>
std::vector<std::string> sample() {
  // The empty string, an ASCII string and one of multi-byte characters.
  return {"", "zerlo", "\xc3\xa9t\xc3\xa9"};
}

// A 7 x 10 array in 2 x 3 chunks: a block written and flushed, another written over part
// of it and left pending, the rest never written. Every window of up to 4 x 4 elements read
// from the pending file, the flushed one and a reopened one gives the model's elements.
TEST_F(ArrayFileReadTest, SmallWindowsAtChunkEdgesReadTheirElements) {
  constexpr size_t kRows = 7, kCols = 10;
  // Fill value -1 everywhere until a write sets an element.
  std::vector<int64_t> model(kRows * kCols, -1);
  const auto write = [&](ArrayFile& file, size_t r0, size_t c0, size_t rows, size_t cols,
                         int64_t base) {
    std::vector<int64_t> values;
    for (size_t r = r0; r < r0 + rows; ++r) {
      for (size_t c = c0; c < c0 + cols; ++c) {
        // Each element is `base` plus its row-major index, so the pending write, with base 1000,
        // differs from the flushed one wherever they overlap.
        values.push_back(base + static_cast<int64_t>(r * kCols + c));
        model[r * kCols + c] = values.back();
      }
    }
    file.write_array<int64_t>("x", {r0, c0},
                              NdArray<int64_t>::from_vector({rows, cols}, std::move(values)));
  };
  const auto check = [&](const ArrayFile& file, const char* when) {
    // Starts run up to kRows and kCols inclusive, so windows starting at the far edge are read too
    // and must come back empty.
    for (uint64_t r = 0; r <= kRows; ++r) {
      for (uint64_t c = 0; c <= kCols; ++c) {
        for (uint64_t h = 1; h <= 4; ++h) {
          for (uint64_t w = 1; w <= 4; ++w) {
            const NdArray<int64_t> got = file.read_array<int64_t>("x", {r, c}, {h, w});
            // Windows are clipped at the array's edge: at r = 6 with h = 4 only 7 - 6 = 1 row is
            // expected.
            const size_t rows = std::min<size_t>(h, kRows - r);
            const size_t cols = std::min<size_t>(w, kCols - c);
            std::vector<int64_t> want;
            for (size_t i = r; i < r + rows; ++i) {
              for (size_t j = c; j < c + cols; ++j) want.push_back(model[i * kCols + j]);
            }
            // ASSERT returns from the lambda only, ending this check at the first mismatching
            // window.
            ASSERT_EQ(got.shape(), (std::vector<size_t>{rows, cols}))
                << when << " at " << r << "," << c << " of " << h << "x" << w;
            ASSERT_EQ(std::vector<int64_t>(got.begin(), got.end()), want)
                << when << " at " << r << "," << c << " of " << h << "x" << w;
          }
        }
      }
    }
  };
  ArrayFile file = create();
  file.define_array<int64_t>("x", {"r", "c"}, {kRows, kCols}, std::vector<uint64_t>{2, 3},
                             FillValue{int64_t{-1}});
  // Rows 0 to 4 and columns 0 to 6, flushed next.
  write(file, 0, 0, 5, 7, 0);
  file.flush();
  // Rows 3 to 6 and columns 5 to 9, overlapping the flushed write at rows 3 and 4 and columns 5
  // and 6, left pending.
  write(file, 3, 5, 4, 5, 1000);
  check(file, "pending");
  file.flush();
  check(file, "flushed");
  check(open(), "reopened");
  check(open(false), "reopened uncached");
}

// The part of the chunk grid a small window meets is listed without the layers' listing; a
// window meeting more grid cells than the layers hold chunks gets the listing.
TEST_F(ArrayFileReadTest, WindowedSchemaListsTheGridPartOrTheHeldChunks) {
  ArrayFile file = create();
  // A grid of 4 x 4 chunk positions: 7 rows in chunks of 2 and 10 columns in chunks of 3.
  file.define_array<int64_t>("x", {"r", "c"}, {7, 10}, std::vector<uint64_t>{2, 3},
                             FillValue{int64_t{-1}});
  // Rows 0 and 1 and columns 0 to 5 fill chunk positions (0, 0) and (0, 1), committed by the
  // flush.
  file.write_array<int64_t>("x", {0, 0}, NdArray<int64_t>::from_vector({2, 6}, {0, 1, 2, 3, 4, 5,
                                                                                6, 7, 8, 9, 10,
                                                                                11}));
  file.flush();
  // Element (6, 9) lies in chunk position (3, 3), held only by the pending delta.
  file.write_array<int64_t>("x", {6, 9}, NdArray<int64_t>::from_vector({1, 1}, {7}));
  const std::vector<Coords> held = {{0, 0}, {0, 1}, {3, 3}};
  // The whole listing joins the committed chunks and the pending one.
  EXPECT_EQ(file.get_chunked_schema("x").chunks, held);
  EXPECT_EQ(file.get_chunked_schema("x", std::vector<nd::Range>{{0, 2}, {2, 4}}).chunks,
            (std::vector<Coords>{{0, 0}, {0, 1}}));
  // Of the part {2, 3}, {3, 3}, only the position holding data.
  EXPECT_EQ(file.get_chunked_schema("x", std::vector<nd::Range>{{5, 9}, {9, 12}}).chunks,
            (std::vector<Coords>{Coords{3, 3}}));
  // Rows from 7 are past the array's end, so the window meets no grid cell.
  EXPECT_EQ(file.get_chunked_schema("x", std::vector<nd::Range>{{7, 9}, {0, 3}}).chunks,
            std::vector<Coords>{});
  // This window meets at least four grid cells, more than the three held chunks, so the held
  // listing comes back whole, (3, 3) outside the window included.
  EXPECT_EQ(file.get_chunked_schema("x", std::vector<nd::Range>{{0, 4}, {0, 4}}).chunks, held);
  EXPECT_EQ(file.get_chunked_schema("x", std::nullopt).chunks, held);
}

template <typename T>
class RoundTripTest : public ::testing::Test {};

// One instance of the round-trip test for each type in testing::ElementTypes; each needs a sample
// specialization above.
TYPED_TEST_SUITE(RoundTripTest, testing::ElementTypes);

TYPED_TEST(RoundTripTest, PendingCommittedAndReopened) {
  using T = TypeParam;
  testing::TempDir dir;
  // The same round trip runs on a memory store and on a local store rooted in a temporary
  // directory.
  const std::shared_ptr<os::ObjectStore> stores[] = {std::make_shared<os::MemoryStore>(),
                                                     std::make_shared<os::LocalStore>(dir.path())};
  for (const auto& store : stores) {
    const std::vector<T> values = sample<T>();
    ArrayFile file = ArrayFile::create(store, "A/data.tv", options());
    // Five elements in chunks of 3: chunk 0 covers 3 elements and chunk 1 only 2, so its sample is
    // cut to two.
    file.define_array<T>("d", {"x"}, {5}, std::vector<uint64_t>{3}, std::nullopt);
    file.write_chunk_raw("d", {0}, array::ArrayElement<T>::encode_chunk(values));
    const std::vector<T> tail(values.begin(), values.begin() + 2);
    file.write_chunk_raw("d", {1}, array::ArrayElement<T>::encode_chunk(tail));
    const std::vector<Coords> coords = {{0}, {1}};
    const auto check = [&](const ArrayFile& f) {
      EXPECT_EQ(f.template read_chunk<T>("d", coords[0]), values);
      EXPECT_EQ(f.template read_chunk<T>("d", coords[1]), tail);
    };
    check(file);
    file.flush();
    check(file);
    check(ArrayFile::open(store, "A/data.tv", options()));
    // The last open has no caches, so its reads take the direct path to the store.
    check(ArrayFile::open(store, "A/data.tv", options(false)));
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
