/*
 * Tests the writable in-memory layer Delta<DeltaMutable>: array entries, attribute key and value
 * tables, and raw chunks appended into blocks of a given size. Each ChunkEntry gives coordinates,
 * block id, offset in the block and length. A write appends bytes to the open block, which is
 * closed and handed to the codec once it reaches the block size, and then updates or adds the
 * entry. The tests check that failing writes leave the entries as they were, that entries replaced
 * or restored find their chunks, that repack_if_superseded drops bytes no entry refers to, and
 * that partial chunks are held until a size limit or place_held stores them.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/codec.hpp"
#include "tavrin/delta/mutable.hpp"
#include "tavrin/error.hpp"
#include "test_support.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
// The byte type the codecs produce.
using CodecBytes = decltype(std::declval<const codec::CompressionCodec&>().compress({}));

using tavrin::error::Error;
using Buf = std::vector<uint8_t>;
using Coords = std::vector<uint32_t>;

// A 2-D Float64 array of extent x extent in 2 x 2 chunks: the default extent 4 gives a 2 x 2 grid
// of chunks, and 64 gives 32 x 32.
ArrayMeta array(std::string name, uint32_t extent = 4) {
  ArrayMeta meta;
  meta.name = std::move(name);
  meta.dtype = DType(DType::Kind::Float64);
  meta.layout.shape = {extent, extent};
  meta.layout.dims = {"y", "x"};
  meta.layout.chunk_shape = {2, 2};
  return meta;
}

Delta<DeltaMutable> delta(uint64_t block_size = 64) {
  // A zstd codec at level 3 and sequence 3, as NewDeltaIsEmpty checks.
  return Delta<DeltaMutable>(std::make_shared<codec::ZstdCodec>(3), block_size, 3);
}

// Names in the map's order, so tests can check where entries sit.
std::vector<std::string> names(const ArrayMap& map) {
  std::vector<std::string> out;
  for (const ArrayMeta& m : map) out.push_back(m.name);
  return out;
}

TEST(DeltaMutableTest, NewDeltaIsEmpty) {
  auto d = delta();
  EXPECT_TRUE(d.arrays().empty());
  EXPECT_TRUE(d.attr_keys().empty());
  EXPECT_TRUE(d.attr_values().empty());
  EXPECT_EQ(d.sequence(), 3u);
  EXPECT_EQ(d.allocator().block_size(), 64u);
}

TEST(DeltaMutableTest, UpsertKeepsThePositionOfAReplacedEntry) {
  auto d = delta();
  d.upsert_array_meta(array("a"));
  d.upsert_array_meta(array("b"));
  d.upsert_array_meta(array("c"));
  // Replacing a by a 9 x 9 entry keeps it first; d is new and goes at the end.
  d.upsert_array_meta(array("a", 9));
  d.upsert_array_meta(array("d"));
  EXPECT_EQ(names(d.arrays()), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(d.arrays().find("a")->layout.shape, (std::vector<uint32_t>{9, 9}));
  EXPECT_EQ(d.arrays().find("e"), nullptr);
}

TEST(DeltaMutableTest, InternAttrKey) {
  auto d = delta();
  d.set_attr_tables({"units", "scale"}, {});  // as copied from the newest committed layer
  // Keys already in the table keep their index; a new key is appended, 2 here, and interning it
  // again gives the same 2.
  EXPECT_EQ(d.intern_attr_key("scale"), 1u);
  EXPECT_EQ(d.intern_attr_key("origin"), 2u);
  EXPECT_EQ(d.intern_attr_key("origin"), 2u);
  EXPECT_EQ(d.intern_attr_key("units"), 0u);
  EXPECT_EQ(d.attr_keys(), (std::vector<std::string>{"units", "scale", "origin"}));
}

// Values equal by eq() share one id: the first of equal values in a copied table, floats by
// bit pattern, lists element by element; a value new to the table is appended.
TEST(DeltaMutableTest, InternAttrValue) {
  using K = AttributeValue::Kind;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto d = delta();
  // Seeded table: 0 "north", 1 Int64 7, 2 a second "north", 3 NaN.
  d.set_attr_tables({}, {AttributeValue::make<K::String>(std::string("north")),
                         AttributeValue::make<K::Int64>(int64_t{7}),
                         AttributeValue::make<K::String>(std::string("north")),
                         AttributeValue::make<K::Float64>(nan)});
  struct Case {
    AttributeValue value;
    uint64_t id;
  };
  // "north" matches index 0, the first of the two. NaN matches 3 because floats compare by bits.
  // UInt64 7 is a new kind from Int64 7 and goes to 4. 0.0 and -0.0 differ in bits and get 5 and
  // 6. UInt8List and Binary with the same bytes are different kinds and get 11 and 12.
  const Case cases[] = {
      {AttributeValue::make<K::String>(std::string("north")), 0},
      {AttributeValue::make<K::Int64>(int64_t{7}), 1},
      {AttributeValue::make<K::Float64>(nan), 3},
      {AttributeValue::make<K::UInt64>(uint64_t{7}), 4},
      {AttributeValue::make<K::Float64>(0.0), 5},
      {AttributeValue::make<K::Float64>(-0.0), 6},
      {AttributeValue::make<K::Float64>(0.0), 5},
      {AttributeValue::make<K::Float64List>(std::vector<double>{1.0, 2.0}), 7},
      {AttributeValue::make<K::Float64List>(std::vector<double>{1.0, 2.0}), 7},
      {AttributeValue::make<K::Float64List>(std::vector<double>{2.0, 1.0}), 8},
      {AttributeValue::make<K::BoolList>(std::vector<bool>{true, false}), 9},
      {AttributeValue::make<K::BoolList>(std::vector<bool>{true, false}), 9},
      {AttributeValue::make<K::BinaryList>(std::vector<ByteVec>{{1, 2}, {}}), 10},
      {AttributeValue::make<K::BinaryList>(std::vector<ByteVec>{{1, 2}, {}}), 10},
      {AttributeValue::make<K::UInt8List>(ByteVec{1, 2}), 11},
      {AttributeValue::make<K::Binary>(ByteVec{1, 2}), 12},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(d.intern_attr_value(cases[i].value), cases[i].id);
  }
  // 4 seeded values and 9 new ones, ids 4 to 12.
  EXPECT_EQ(d.attr_values().size(), 13u);
  EXPECT_TRUE(d.attr_values()[12].eq(AttributeValue::make<K::Binary>(ByteVec{1, 2})));
}

TEST(DeltaMutableTest, WriteAndReadChunks) {
  auto d = delta(64);
  d.upsert_array_meta(array("a"));
  const Buf c00(32, 1), c01(40, 2), c10(8, 3);
  d.write_raw_chunk("a", {0, 0}, c00);
  // 32 + 40 = 72 reaches the 64-byte block size, so the block closes with the whole chunk in it; a
  // chunk is not split across blocks.
  d.write_raw_chunk("a", {0, 1}, c01);  // closes block 0 (72 bytes)
  d.write_raw_chunk("a", {1, 0}, c10);  // block 1, still in the buffer
  const auto& chunks = d.arrays().find("a")->layout.chunks;
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (ChunkEntry{{0, 0}, 0, 0, 32}));
  EXPECT_EQ(chunks[1], (ChunkEntry{{0, 1}, 0, 32, 40}));
  EXPECT_EQ(chunks[2], (ChunkEntry{{1, 0}, 1, 0, 8}));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 0}), c00);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 1}), c01);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{1, 0}), c10);
  // Reads give none for a chunk never written, coordinates of the wrong rank and an unknown array.
  EXPECT_EQ(d.read_raw_chunk("a", Coords{1, 1}), std::nullopt);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0}), std::nullopt);
  EXPECT_EQ(d.read_raw_chunk("b", Coords{0, 0}), std::nullopt);
}

TEST(DeltaMutableTest, RewrittenChunkKeepsItsEntryAndItsOldBytes) {
  auto d = delta(1000);
  d.upsert_array_meta(array("a"));
  d.write_raw_chunk("a", {0, 0}, Buf(10, 1));
  d.write_raw_chunk("a", {1, 1}, Buf(5, 2));
  d.write_raw_chunk("a", {0, 0}, Buf(7, 9));
  const auto& chunks = d.arrays().find("a")->layout.chunks;
  ASSERT_EQ(chunks.size(), 2u);
  // The rewrite keeps the entry in its place but points it at the new 7 bytes, at offset 10 + 5 =
  // 15.
  EXPECT_EQ(chunks[0], (ChunkEntry{{0, 0}, 0, 15, 7}));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 0}), Buf(7, 9));
  // 10 + 5 + 7 = 22: the old 10 bytes stay in the open block.
  EXPECT_EQ(d.allocator().buffered(), 22u);  // the first bytes stay in the block
}

TEST(DeltaMutableTest, WriteToUnknownArrayFails) {
  auto d = delta();
  d.upsert_array_meta(array("a"));
  EXPECT_EQ(error_text([&] {
              // Writes to an unknown array throw, unlike reads, and buffer nothing.
              d.write_raw_chunk("temperature", {0, 0}, Buf(4, 0));
            }),
            "array not found: temperature");
  EXPECT_EQ(d.allocator().buffered(), 0u);
}

TEST(DeltaMutableTest, FailedBlockStoreLeavesTheChunkListUnchanged) {
  class FailingCodec final : public codec::CompressionCodec {
   public:
    std::optional<std::string> id() const override { return "zstd"; }
    CodecBytes compress(std::span<const uint8_t>) const override { throw Error::codec("no room"); }
    CodecBytes decompress(std::span<const uint8_t>, uint64_t) const override { return {}; }
  };
  // The first 4-byte write stays under the 10-byte block size, so the codec is not called and the
  // write succeeds.
  Delta<DeltaMutable> d(std::make_shared<FailingCodec>(), 10, 1);
  d.upsert_array_meta(array("a"));
  d.write_raw_chunk("a", {0, 0}, Buf(4, 1));
  // 4 + 8 = 12 reaches 10 and closes the block, so compression throws; the entry for {0, 0} keeps
  // its old bytes.
  EXPECT_EQ(error_text([&] { d.write_raw_chunk("a", {0, 0}, Buf(8, 2)); }), "codec error: no room");
  // A failed write of new coordinates adds no entry.
  EXPECT_EQ(error_text([&] { d.write_raw_chunk("a", {1, 0}, Buf(8, 2)); }), "codec error: no room");
  const auto& chunks = d.arrays().find("a")->layout.chunks;
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (ChunkEntry{{0, 0}, 0, 0, 4}));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 0}), Buf(4, 1));
}

TEST(DeltaMutableTest, ChunkOf4GiBIsRefusedBeforeTheDeltaChanges) {
  constexpr size_t k4GiB = size_t{1} << 32;
  // Address space only: the refusal happens before any byte is read.
  void* p = mmap(nullptr, k4GiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto d = delta();
  d.upsert_array_meta(array("a"));
  d.write_raw_chunk("a", {0, 0}, Buf(3, 1));
  const std::span<const uint8_t> huge(static_cast<const uint8_t*>(p), k4GiB);
  // The 3 bytes already buffered put the chunk at offset 3. A length of 2^32 does not fit in a
  // u32, whose largest value is 4294967295.
  EXPECT_EQ(error_text([&] {
              d.write_raw_chunk("a", {0, 0}, huge);
            }),
            "serialization error: chunk of 4294967296 bytes at offset 3 does not fit a chunk "
            "entry (at most 4294967295 bytes)");
  munmap(p, k4GiB);
  const auto& chunks = d.arrays().find("a")->layout.chunks;
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (ChunkEntry{{0, 0}, 0, 0, 3}));
  // The refused write buffered nothing: the first 3 bytes are all.
  EXPECT_EQ(d.allocator().buffered(), 3u);
}

TEST(DeltaMutableTest, TombstonedEntryAnswersNothing) {
  auto d = delta();
  d.upsert_array_meta(array("a"));
  d.write_raw_chunk("a", {0, 0}, Buf(4, 1));
  ArrayMeta tomb = *d.arrays().find("a");
  // A deleted entry with no chunks replaces the live one.
  tomb.deleted = true;
  tomb.layout.chunks.clear();
  d.upsert_array_meta(std::move(tomb));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 0}), std::nullopt);
}

// An entry put without chunks gets its chunk index at its first write, and one replaced by
// an entry without chunks keeps no index of the chunks it had: writes and reads find their
// entries through every replacement.
TEST(DeltaMutableTest, ChunksAreFoundThroughReplacementsOfTheirEntry) {
  auto d = delta(1 << 16);
  // 64 x 64 in 2 x 2 chunks gives a 32 x 32 grid; chunk (i, i) holds four bytes of value i.
  d.upsert_array_meta(array("a", 64));  // 32 x 32 chunks
  for (uint32_t i = 0; i < 32; ++i) d.write_raw_chunk("a", {i, i}, Buf(4, static_cast<uint8_t>(i)));
  const ArrayMeta written = *d.arrays().find("a");
  ArrayMeta tomb = written;
  tomb.deleted = true;
  tomb.layout.chunks.clear();
  d.upsert_array_meta(std::move(tomb));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{3, 3}), std::nullopt);

  // The restored entry brings back its 32 chunk entries.
  d.upsert_array_meta(written);  // as an undone deletion puts it back
  d.write_raw_chunk("a", {3, 3}, Buf(4, 99));
  d.write_raw_chunk("a", {3, 4}, Buf(4, 98));
  // {3, 3} replaces its entry, and {3, 4} adds the 33rd.
  EXPECT_EQ(d.arrays().find("a")->layout.chunks.size(), 33u);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{3, 3}), Buf(4, 99));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{3, 4}), Buf(4, 98));
  // A chunk untouched since the restore still reads its first bytes.
  EXPECT_EQ(d.read_raw_chunk("a", Coords{5, 5}), Buf(4, 5));

  d.upsert_array_meta(array("a", 64));  // defined again
  // Redefined without chunks, {5, 5} is gone; two writes of it then make one entry.
  EXPECT_EQ(d.read_raw_chunk("a", Coords{5, 5}), std::nullopt);
  d.write_raw_chunk("a", {5, 5}, Buf(4, 7));
  d.write_raw_chunk("a", {5, 5}, Buf(4, 8));
  EXPECT_EQ(d.arrays().find("a")->layout.chunks.size(), 1u);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{5, 5}), Buf(4, 8));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{3, 3}), std::nullopt);
}

TEST(DeltaMutableTest, RepackKeepsOnlyTheChunksEntriesReferTo) {
  auto d = delta(64);
  d.upsert_array_meta(array("a"));
  d.upsert_array_meta(array("b"));
  for (uint8_t round = 0; round < 4; ++round) {
    d.write_raw_chunk("a", {0, 0}, Buf(20, round));
    d.write_raw_chunk("b", {1, 1}, Buf(30, static_cast<uint8_t>(round + 10)));
  }
  d.write_raw_chunk("a", {1, 0}, Buf());  // empty chunk
  d.write_raw_chunk("b", {0, 1}, Buf(9, 77));
  // Four rounds of 20 + 30 bytes, plus 0 and 9: 209 raw. Only the last round, the empty chunk and
  // the 9 bytes are live: 20 + 30 + 0 + 9 = 59.
  EXPECT_EQ(d.raw_bytes(), 4u * 50 + 9);
  EXPECT_EQ(d.live_bytes(), 59u);
  d.repack_if_superseded();
  // Repacking drops the 150 superseded bytes.
  EXPECT_EQ(d.raw_bytes(), 59u);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 0}), Buf(20, 3));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{1, 0}), Buf());
  EXPECT_EQ(d.read_raw_chunk("b", Coords{1, 1}), Buf(30, 13));
  EXPECT_EQ(d.read_raw_chunk("b", Coords{0, 1}), Buf(9, 77));
  // In the order their bytes were last written.
  EXPECT_EQ(d.arrays().find("a")->layout.chunks[0], (ChunkEntry{{0, 0}, 0, 0, 20}));
  EXPECT_EQ(d.arrays().find("b")->layout.chunks[0], (ChunkEntry{{1, 1}, 0, 20, 30}));

  // Below 1/16 of superseded bytes nothing moves.
  d.write_raw_chunk("a", {1, 0}, Buf(3, 78));
  d.write_raw_chunk("a", {1, 0}, Buf(3, 79));
  const auto before = d.arrays().find("a")->layout.chunks;
  d.repack_if_superseded();
  // 59 + 3 + 3 = 65. Only 3 bytes are superseded, and 65 / 16 is about 4.06, so nothing moves.
  EXPECT_EQ(d.raw_bytes(), 65u);
  EXPECT_EQ(d.arrays().find("a")->layout.chunks, before);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{1, 0}), Buf(3, 79));
}

TEST(DeltaMutableTest, PartialChunksAreHeldUntilPlaced) {
  // The last argument, 100, is the limit on bytes held in partial chunks.
  Delta<DeltaMutable> d(std::make_shared<codec::ZstdCodec>(3), 64, 1, nullptr, 100);
  d.upsert_array_meta(array("a"));
  const auto write = [&](Coords coords, Buf bytes, bool partial) {
    // One encoded chunk per call, with the partial flag passed through.
    std::vector<nd::EncodedChunk> chunks;
    chunks.push_back(nd::EncodedChunk{std::move(coords), std::move(bytes), partial});
    d.write_chunks("a", chunks);
  };
  write({0, 0}, Buf(20, 1), true);
  write({0, 0}, Buf(20, 2), true);  // replaces the held bytes
  write({1, 1}, Buf(26, 3), true);  // more than a quarter of 100 bytes: placed
  // Only {0, 0} is held; {1, 1} was placed at once.
  EXPECT_EQ(d.held_count(), 1u);
  // A held chunk's entry points at kHeldBlock, offset 0, with its current length.
  EXPECT_EQ(d.arrays().find("a")->layout.chunks[0],
            (ChunkEntry{{0, 0}, Delta<DeltaMutable>::kHeldBlock, 0, 20}));
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 0}), Buf(20, 2));
  // Only the placed 26 bytes count as raw; held bytes are not in a block.
  EXPECT_EQ(d.raw_bytes(), 26u);

  write({0, 0}, Buf(20, 4), false);  // covered whole: placed, and no longer held
  EXPECT_EQ(d.held_count(), 0u);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 0}), Buf(20, 4));

  // Five held chunks of 20 bytes make exactly 100, not above the limit, so all stay held.
  for (uint32_t i = 0; i < 5; ++i) write({i, 3}, Buf(20, static_cast<uint8_t>(i)), true);
  EXPECT_EQ(d.held_count(), 5u);
  // 120 bytes passes 100, so the oldest held chunk, {0, 3}, is placed, and five are still held.
  write({0, 4}, Buf(20, 9), true);  // 120 bytes: the oldest is placed
  EXPECT_EQ(d.held_count(), 5u);
  EXPECT_NE(d.chunk_entry("a", Coords{0, 3})->block_id, Delta<DeltaMutable>::kHeldBlock);
  // place_held places every held chunk.
  d.place_held();
  EXPECT_EQ(d.held_count(), 0u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d.read_raw_chunk("a", Coords{i, 3}), Buf(20, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(d.read_raw_chunk("a", Coords{0, 4}), Buf(20, 9));
  // Versions replaced while held were never stored.
  EXPECT_EQ(d.raw_bytes(), 26u + 20 + 20 + 5 * 20);
  // Every stored byte is live, because each held chunk's earlier versions were never stored.
  EXPECT_EQ(d.live_bytes(), d.raw_bytes());

  // Replacing or erasing an entry drops its held chunks.
  write({1, 1}, Buf(10, 5), true);
  EXPECT_EQ(d.held_count(), 1u);
  // Putting the entry again drops the held chunk as well as its chunk entry.
  d.upsert_array_meta(array("a"));
  EXPECT_EQ(d.held_count(), 0u);
  EXPECT_EQ(d.read_raw_chunk("a", Coords{1, 1}), std::nullopt);
  write({1, 1}, Buf(10, 6), true);
  // Erasing the array drops its held chunk and its entry.
  d.erase_array("a");
  EXPECT_EQ(d.held_count(), 0u);
  EXPECT_EQ(d.arrays().find("a"), nullptr);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
