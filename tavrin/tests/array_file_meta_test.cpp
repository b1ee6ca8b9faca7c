/*
 * Checks how ArrayFile handles its metadata: defining, deleting and redefining arrays, lookups
 * across layers, attribute interning, statistics, and how a base file and its numbered sidecars
 * are stacked on opening. The fixture writes footers straight into an in-memory store, as the base
 * "A/data.tv" or as sidecars, and then opens or creates an ArrayFile over them. Each test
 * therefore decides exactly which committed layers exist. Changes made through the file build up
 * in a pending delta that the tests inspect directly. commit_by_hand commits that delta the way a
 * flush does, and error texts are compared word for word through error_text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "stats_object.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/upload.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
namespace os = object_store;
using Coords = std::vector<uint32_t>;
using U64s = std::vector<uint64_t>;

// Only the coordinates of these entries are checked; the other fields are fixed values.
ChunkEntry chunk(Coords coords, uint32_t offset = 0) {
  return ChunkEntry{std::move(coords), 0, offset, 16};
}

// A live Int32 entry of shape (4,) in chunks of 2.
ArrayMeta entry(std::string name, std::vector<ChunkEntry> chunks = {}) {
  // The expected values in the listing tests come from this entry: fill -1, one axis "x", shape 4,
  // chunks of 2. With no chunks passed, it also matches the tombstone a deletion leaves in the
  // pending delta.
  ArrayMeta meta;
  meta.name = std::move(name);
  meta.dtype = DType(DType::Kind::Int32);
  meta.layout.shape = {4};
  meta.layout.dims = {"x"};
  meta.layout.chunk_shape = {2};
  meta.layout.chunks = std::move(chunks);
  meta.fill_value = FillValue{int64_t{-1}};
  return meta;
}

// A tombstone in a newer layer hides the name from every lookup that reaches that layer.
ArrayMeta tombstone(std::string name) {
  ArrayMeta meta = entry(std::move(name));
  meta.deleted = true;
  return meta;
}

// Keeps the order of list_arrays, which the listing tests check.
std::vector<std::string> names(const std::vector<MergedArrayMeta>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.name);
  return out;
}

// Each test gets a fresh fixture and so an empty MemoryStore. Every layer sits under the one base
// path "A/data.tv".
class ArrayFileMetaTest : public ::testing::Test {
 protected:
  // open and create both use these options, so a file written through one ArrayFile is read back
  // by another with the same block size and codec.
  ArrayFileOptions options() {
    ArrayFileOptions o;
    o.block_size = 1024;
    o.block_cache_capacity = 0;
    o.io_cache_capacity = 0;
    o.codec = std::make_shared<codec::ZstdCodec>(3);
    return o;
  }
  // Stores layer `n` (0: the base) holding `arrays` and the given attribute tables.
  void put_layer(uint32_t n, std::vector<ArrayMeta> arrays, std::vector<std::string> keys = {},
                 std::vector<AttributeValue> values = {}) {
    // The footer sets no base_path and no beneath record. Its sequence is the layer number itself.
    Footer footer;
    footer.arrays = std::move(arrays);
    footer.attr_keys = std::move(keys);
    footer.attr_values = std::move(values);
    footer.sequence = n;
    // Layer 0 goes to the base path; any other number goes to sidecar_path(base, n).
    store_->put(n == 0 ? "A/data.tv" : sidecar_path("A/data.tv", n), Bytes(footer.serialize()));
  }
  ArrayFile open() { return ArrayFile::open(store_, "A/data.tv", options()); }
  ArrayFile create() { return ArrayFile::create(store_, "A/data.tv", options()); }

  // Commits the pending changes as a flush does: the tombstones beneath as a sidecar of their
  // own, then the delta as the next one.
  void commit_by_hand(ArrayFile& file) {
    // Asserts that something is pending, so calling this on an unchanged file fails the test.
    std::optional<PendingCommit> taken = file.take_pending();
    ASSERT_TRUE(taken.has_value());
    const std::string base = file.location().base_path;
    // Tombstones take number n and the delta takes n+1. Without tombstones the delta takes n.
    uint32_t n = file.next_sidecar_number();
    // The tombstones must land in a sidecar numbered below the delta, so that the new definition
    // sits above the deletion that hides the older chunks. They carry the delta's attribute tables
    // as well; RedefineTest checks the "units" key in that sidecar.
    if (!taken->tombstones.empty()) {
      Footer below;
      below.arrays = taken->tombstones;
      below.attr_keys = taken->delta.attr_keys();
      below.attr_values = taken->delta.attr_values();
      below.sequence = n;
      below.base_path = base;
      store_->put(sidecar_path(base, n), Bytes(below.serialize()));
      // Each number is recorded right after its put, so next_sidecar_number moves past it. After a
      // base, a tombstone sidecar and a delta sidecar, RedefineTest expects 3.
      file.record_sidecar_number(n++);
    }
    Footer footer;
    // take() moves the entries out of the delta instead of copying them.
    footer.arrays = taken->delta.arrays().take();
    footer.attr_keys = taken->delta.attr_keys();
    footer.attr_values = taken->delta.attr_values();
    footer.sequence = n;
    footer.base_path = base;
    // The allocator is moved from, so the delta's allocator must not be used after this commit.
    // The block list goes into the footer before the footer is serialized.
    delta::StoredBlocks stored = std::move(taken->delta.allocator()).commit();
    footer.blocks = stored.blocks;
    // The stored chunk bytes and then the serialized footer are written to the sidecar.
    // RedefineTest reads them back through block.offset.
    delta::write_file_then_bytes(ObjectStoreBackend(sidecar_path(base, n), store_),
                                 std::move(stored.file), stored.length, footer.serialize());
    file.record_sidecar_number(n);
  }

  // Shared with every ArrayFile the test opens, so a reopening sees everything written before it.
  std::shared_ptr<os::MemoryStore> store_ = std::make_shared<os::MemoryStore>();
};

// Each kind gets a distinct name, "a" plus its enum value, so all twelve definitions can live in
// one file.
template <typename T>
void expect_defines(ArrayFile& file, DType::Kind kind) {
  const std::string name = "a" + std::to_string(static_cast<int>(kind));
  file.define_array<T>(name, {"x"}, {3}, std::nullopt, std::nullopt);
  EXPECT_EQ(file.get_array(name).dtype, DType(kind)) << name;
}

// Twelve element types in all; the final count shows that none of the definitions replaced
// another.
TEST_F(ArrayFileMetaTest, EachElementTypeRecordsItsDType) {
  ArrayFile file = create();
  expect_defines<int8_t>(file, DType::Kind::Int8);
  expect_defines<int16_t>(file, DType::Kind::Int16);
  expect_defines<int32_t>(file, DType::Kind::Int32);
  expect_defines<int64_t>(file, DType::Kind::Int64);
  expect_defines<uint8_t>(file, DType::Kind::UInt8);
  expect_defines<uint16_t>(file, DType::Kind::UInt16);
  expect_defines<uint32_t>(file, DType::Kind::UInt32);
  expect_defines<uint64_t>(file, DType::Kind::UInt64);
  expect_defines<float>(file, DType::Kind::Float32);
  expect_defines<double>(file, DType::Kind::Float64);
  expect_defines<std::string>(file, DType::Kind::String);
  expect_defines<TimestampNs>(file, DType::Kind::TimestampNs);
  EXPECT_EQ(file.list_arrays().size(), 12u);
}

// Nothing is pending on a fresh file; the first definition starts the delta.
TEST_F(ArrayFileMetaTest, DefinitionEntry) {
  ArrayFile file = create();
  EXPECT_EQ(file.pending(), nullptr);
  file.define_array<double>("ds", {"y", "x"}, {10, 7}, U64s{4, 3}, FillValue{2.5});
  ASSERT_NE(file.pending(), nullptr);
  const ArrayMeta& meta = file.get_array("ds");
  // get_array returns a reference into the pending delta itself, not a copy.
  EXPECT_EQ(&meta, file.pending()->arrays().find("ds"));
  EXPECT_EQ(meta.name, "ds");
  EXPECT_EQ(meta.dtype, DType(DType::Kind::Float64));
  EXPECT_EQ(meta.layout.shape, (Coords{10, 7}));
  EXPECT_EQ(meta.layout.dims, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(meta.layout.chunk_shape, (Coords{4, 3}));
  EXPECT_TRUE(meta.layout.chunks.empty());
  EXPECT_EQ(meta.fill_value, FillValue{2.5});
  EXPECT_FALSE(meta.deleted);
  EXPECT_TRUE(meta.attributes.empty());
  // A new definition starts with the 16-bit attribute index form;
  // IdsBeyondSixteenBitsWidenTheIndex shows it widening.
  EXPECT_EQ(meta.attributes.form(), Attributes::Form::U16);
}

// Without a chunk shape, the whole array is one chunk.
TEST_F(ArrayFileMetaTest, ChunkShapeAndDimensionNameDefaults) {
  ArrayFile file = create();
  file.define_array<int32_t>("whole", {"a", "b", "c"}, {5, 6, 7}, std::nullopt, std::nullopt);
  EXPECT_EQ(file.get_array("whole").layout.chunk_shape, (Coords{5, 6, 7}));
  EXPECT_EQ(file.get_array("whole").layout.dims, (std::vector<std::string>{"a", "b", "c"}));
  // Two names for three axes are dropped entirely and replaced by the generated names dim0, dim1,
  // dim2.
  file.define_array<int32_t>("named", {"a", "b"}, {5, 6, 7}, std::nullopt, std::nullopt);
  EXPECT_EQ(file.get_array("named").layout.dims,
            (std::vector<std::string>{"dim0", "dim1", "dim2"}));
  // An array with no axes gets empty shape, dims and chunk shape.
  file.define_array<int32_t>("scalar", {}, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(file.get_array("scalar").layout.shape.empty());
  EXPECT_TRUE(file.get_array("scalar").layout.dims.empty());
  EXPECT_TRUE(file.get_array("scalar").layout.chunk_shape.empty());
  // Names given for an array with no axes are discarded.
  file.define_array<int32_t>("extra", {"a"}, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(file.get_array("extra").layout.dims.empty());
  // Extremes that fit, and a zero chunk extent on an empty axis.
  file.define_array<int32_t>("edge", {"a", "b"}, {4294967295u, 0}, U64s{4294967295u, 0},
                             std::nullopt);
  EXPECT_EQ(file.get_array("edge").layout.chunk_shape, (Coords{4294967295u, 0}));
}

// This variant takes the name by value, defines UInt8 and leaves the fill value unset.
TEST_F(ArrayFileMetaTest, OwnedNamePlaceholder) {
  ArrayFile file = create();
  std::string name = "placeholder";
  file.define_array_u8_owned(std::move(name), {}, {}, std::nullopt, std::nullopt);
  const ArrayMeta& meta = file.get_array("placeholder");
  EXPECT_EQ(meta.dtype, DType(DType::Kind::UInt8));
  EXPECT_TRUE(meta.layout.shape.empty());
  EXPECT_FALSE(meta.fill_value.has_value());
  // It refuses an existing name just as define_array does.
  EXPECT_EQ(error_text([&] {
              file.define_array_u8_owned("placeholder", {}, {}, std::nullopt, std::nullopt);
            }),
            "array already exists: placeholder");
}

// Each refusal reports the array name and the axis involved. 4294967296 is 2^32, one past the u32
// range, and 18446744073709551615 is the largest u64. A chunk shape must have as many axes as the
// shape. A zero chunk extent is refused on an axis whose extent is nonzero.
TEST_F(ArrayFileMetaTest, GeometryRefusals) {
  struct Case {
    U64s shape;
    std::optional<U64s> chunks;
    std::string text;
  };
  const Case cases[] = {
      {{4294967296},
       std::nullopt,
       "serialization error: extent 4294967296 on axis 0 of array \"ds\" does not fit in u32"},
      {{3, 18446744073709551615u},
       std::nullopt,
       "serialization error: extent 18446744073709551615 on axis 1 of array \"ds\" does not fit "
       "in u32"},
      {{10},
       U64s{4294967296},
       "serialization error: chunk extent 4294967296 on axis 0 of array \"ds\" does not fit in "
       "u32"},
      {{2, 2}, U64s{2}, "serialization error: chunk shape of array \"ds\" has 1 axes, its shape 2"},
      {{2}, U64s{}, "serialization error: chunk shape of array \"ds\" has 0 axes, its shape 1"},
      {{}, U64s{1}, "serialization error: chunk shape of array \"ds\" has 1 axes, its shape 0"},
      {{5, 4},
       U64s{5, 0},
       "serialization error: chunk extent 0 on axis 1 of array \"ds\", whose extent is 4"},
  };
  // All cases run against one file, so the pending check below shows that no refusal leaves a
  // delta behind.
  ArrayFile file = create();
  for (const Case& c : cases) {
    EXPECT_EQ(
        error_text([&] { file.define_array<float>("ds", {}, c.shape, c.chunks, std::nullopt); }),
        c.text);
    EXPECT_EQ(file.pending(), nullptr);
  }
  // A refused definition changes nothing in a pending delta either.
  file.define_array<float>("other", {}, {1}, std::nullopt, std::nullopt);
  EXPECT_EQ(error_text([&] { file.define_array<float>("ds", {}, {2}, U64s{0}, std::nullopt); }),
            "serialization error: chunk extent 0 on axis 0 of array \"ds\", whose extent is 2");
  EXPECT_EQ(file.pending()->arrays().size(), 1u);
  EXPECT_EQ(file.resolve_array_meta("ds"), nullptr);
}

// A name live in a committed layer is refused, and so is one defined earlier in the pending delta.
TEST_F(ArrayFileMetaTest, DefiningALiveNameIsRefused) {
  put_layer(0, {entry("old")});
  ArrayFile file = open();
  EXPECT_EQ(
      error_text([&] { file.define_array<int32_t>("old", {}, {1}, std::nullopt, std::nullopt); }),
      "array already exists: old");
  EXPECT_EQ(file.pending(), nullptr);
  file.define_array<int32_t>("new", {"x"}, {1}, std::nullopt, std::nullopt);
  EXPECT_EQ(
      error_text([&] { file.define_array<int64_t>("new", {}, {9}, std::nullopt, std::nullopt); }),
      "array already exists: new");
  // The first definition survives the refused second one unchanged.
  EXPECT_EQ(file.get_array("new").dtype, DType(DType::Kind::Int32));
}

// Layer 1 overrides the base, so shape 100 gives way to 4, and layer 1's tombstone hides "gone".
TEST_F(ArrayFileMetaTest, LookupsGoFromTheNewestLayer) {
  ArrayMeta older = entry("ds");
  older.layout.shape = {100};
  put_layer(0, {older, entry("gone")});
  put_layer(1, {entry("ds"), tombstone("gone")});
  ArrayFile file = open();
  EXPECT_EQ(file.get_array("ds").layout.shape, Coords{4});
  EXPECT_EQ(file.resolve_array_meta("gone"), nullptr);
  EXPECT_EQ(file.resolve_array_meta("never"), nullptr);
  // get_array and get_chunked_schema throw "array not found" for a hidden name and for an unknown
  // one. resolve_array_meta returns nullptr instead.
  EXPECT_EQ(error_text([&] { file.get_array("gone"); }), "array not found: gone");
  EXPECT_EQ(error_text([&] { file.get_chunked_schema("never"); }), "array not found: never");
  // Lookups alone never start a pending delta.
  EXPECT_EQ(file.pending(), nullptr);
}

// Sidecars numbered up to a compacted base's sequence are no layers of it (folded in, or
// landed after the compaction), and an opening follows each sidecar's record of the layer it
// was written over, passing over the sidecars numbered between (uploads that failed and landed
// all the same). A sidecar written before those records counts every sidecar below it.
TEST_F(ArrayFileMetaTest, AnOpeningTakesOnlyTheLayersItsSidecarsRecord) {
  // Sidecar n gives "a" the shape 10*(n+1), so the winning shape names the top layer. Sidecar 5,
  // for example, gives 60.
  const auto put = [&](uint32_t n, uint32_t sequence, std::optional<uint32_t> beneath) {
    ArrayMeta meta = entry("a");
    meta.layout.shape = {10 * (n + 1)};
    Footer footer;
    footer.arrays = {std::move(meta)};
    footer.sequence = sequence;
    footer.beneath = beneath;
    store_->put(n == 0 ? "A/data.tv" : sidecar_path("A/data.tv", n), Bytes(footer.serialize()));
  };
  const auto layer_paths = [](const ArrayFile& file) {
    std::vector<std::string> out;
    for (const ArrayFile::Layer& layer : file.layers()) out.push_back(layer.path());
    return out;
  };
  // The base's sequence is 2, so sidecar 2 is not a layer and is reported as folded.
  put(0, 2, std::nullopt);  // a base compacted with sidecars up to 2
  put(2, 2, 1);             // landed after the compaction
  put(3, 3, 2);
  // Sidecar 5 records 3 beneath it, so sidecar 4 is passed over.
  put(4, 4, 3);  // failed, landed all the same
  put(5, 5, 3);
  {
    ArrayFile file = open();
    // The chain from the top is 5 over 3, and 3 sits directly on the base because sidecar 2 is
    // folded.
    EXPECT_EQ(layer_paths(file),
              (std::vector<std::string>{"A/data.tv", "A/data.3.tv", "A/data.5.tv"}));
    EXPECT_EQ(file.get_array("a").layout.shape, Coords{60});
    EXPECT_EQ(file.folded_sidecars(), std::vector<std::string>{"A/data.2.tv"});
    // The highest number counts every sidecar present, including ones passed over, so the next
    // number is 6.
    EXPECT_EQ(file.highest_sidecar(), 5u);
    EXPECT_EQ(file.next_sidecar_number(), 6u);
  }
  // With sidecar 5 gone, sidecar 4 is the top and its record of 3 brings it back into the stack.
  store_->delete_object("A/data.5.tv");
  EXPECT_EQ(layer_paths(open()),
            (std::vector<std::string>{"A/data.tv", "A/data.3.tv", "A/data.4.tv"}));
  // Sidecar 6 has no record, so it counts every sidecar below it, except the folded 2.
  put(6, 6, std::nullopt);
  EXPECT_EQ(layer_paths(open()), (std::vector<std::string>{"A/data.tv", "A/data.3.tv",
                                                           "A/data.4.tv", "A/data.6.tv"}));
  // The next flush removes the folded sidecar; a later removal of it meets nothing newer.
  ArrayFile file = open();
  // Nothing is pending here. The flush still removes folded sidecar 2, and head then throws for
  // it.
  file.flush();
  EXPECT_EQ(file.folded_sidecars(), std::vector<std::string>{});
  EXPECT_THROW(store_->head("A/data.2.tv"), os::Error);
  // One past sidecar 6; the flush wrote no new sidecar.
  EXPECT_EQ(file.next_sidecar_number(), 7u);
}

// Deleting clears the chunk list in the tombstone; the expected entry is entry("ds") with deleted
// set and no chunks.
TEST_F(ArrayFileMetaTest, DeleteLeavesATombstone) {
  put_layer(0, {entry("ds", {chunk({0}), chunk({1})})});
  store_->put("A/data.stats", testing::stats_object_for(store_, {"A/data.tv"}, [] {
                StatsFile stats;
                stats.upsert(ArrayStats{"ds", std::nullopt, std::nullopt, 0, 4});
                stats.upsert(ArrayStats{"kept", std::nullopt, std::nullopt, 0, 2});
                return stats;
              }()));
  ArrayFile file = open();
  ASSERT_NE(file.array_stats("ds"), nullptr);
  // The deletion drops the in-memory statistics for "ds" at once, while "kept" stays.
  file.delete_array("ds");

  const ArrayMeta* stone = file.pending()->arrays().find("ds");
  ASSERT_NE(stone, nullptr);
  ArrayMeta want = entry("ds");
  want.deleted = true;
  EXPECT_EQ(*stone, want);
  EXPECT_EQ(file.resolve_array_meta("ds"), nullptr);
  EXPECT_EQ(file.array_stats("ds"), nullptr);
  ASSERT_NE(file.array_stats("kept"), nullptr);
  // One committed layer, the base, so 1 equals layers().size(). No committed layer contributes
  // chunks to "ds" any more.
  EXPECT_EQ(file.first_chunk_layer("ds"), 1u);
  // The statistics object is not written by a delete.
  EXPECT_EQ(StatsFile::deserialize(store_->get("A/data.stats").span()).arrays.size(), 2u);

  const char* text = "array not found: ds";
  // Every operation on the deleted name fails with the same not-found text.
  EXPECT_EQ(error_text([&] { file.delete_array("ds"); }), text);
  EXPECT_EQ(error_text([&] { file.set_attribute("ds", "k", AttributeValue{true}); }), text);
  EXPECT_EQ(error_text([&] { file.get_attribute("ds", "k"); }), text);
  EXPECT_EQ(error_text([&] { file.write_chunk_raw("ds", {0}, {}); }), text);
  EXPECT_EQ(error_text([&] { file.get_chunked_schema("ds"); }), text);
}

// A deletion drops the name's statistics at once while the others keep their order; an undo
// puts them back in their place, and the flush after a deletion stores the others alone.
TEST_F(ArrayFileMetaTest, DeletionDropsStatisticsAndUndoRestoresThem) {
  // The statistics follow the order a, ds, z. The checks below show that order being kept around
  // the deleted name.
  put_layer(0, {entry("a", {chunk({0})}), entry("ds", {chunk({0})}), entry("z", {chunk({0})})});
  store_->put("A/data.stats", testing::stats_object_for(store_, {"A/data.tv"}, [] {
                StatsFile stats;
                stats.upsert(ArrayStats{"a", std::nullopt, std::nullopt, 0, 1});
                stats.upsert(ArrayStats{"ds", std::nullopt, std::nullopt, 0, 4});
                stats.upsert(ArrayStats{"z", std::nullopt, std::nullopt, 0, 2});
                return stats;
              }()));
  ArrayFile file = open();
  const auto listed = [&] {
    std::vector<std::string> out;
    const std::optional<StatsFile> stats = file.stats();
    for (const ArrayStats& s : stats->arrays) out.push_back(s.name);
    return out;
  };
  // The DeletedEntry returned by the deletion is what undo_delete consumes to put the entry back.
  ArrayFile::DeletedEntry undo = file.delete_array("ds");
  EXPECT_EQ(file.array_stats("ds"), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "z"}));
  ASSERT_NE(file.array_stats("z"), nullptr);
  EXPECT_EQ(file.array_stats("z")->row_count, 2u);
  file.undo_delete(std::move(undo));
  ASSERT_NE(file.array_stats("ds"), nullptr);
  EXPECT_EQ(file.array_stats("ds")->row_count, 4u);
  // The undo puts "ds" back in its old middle place, not at the end.
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "ds", "z"}));

  file.delete_array("ds");
  // This flush writes the statistics object, and it holds only a and z, in their old order.
  file.flush();
  EXPECT_EQ(file.array_stats("ds"), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "z"}));
  const StatsFile stored = StatsFile::deserialize(store_->get("A/data.stats").span());
  ASSERT_EQ(stored.arrays.size(), 2u);
  EXPECT_EQ(stored.arrays[0].name, "a");
  EXPECT_EQ(stored.arrays[1].name, "z");
}

// A statistics object may name an array twice: a deletion drops both entries, its undo brings
// both back, and a second undo changes nothing.
TEST_F(ArrayFileMetaTest, DeletionDropsEveryStatisticsEntryOfTheName) {
  // Both "ds" entries must go and come back, with row counts 4 and 5. array_stats reports the
  // first one, 4.
  put_layer(0, {entry("a", {chunk({0})}), entry("ds", {chunk({0})})});
  store_->put("A/data.stats", testing::stats_object_for(store_, {"A/data.tv"}, [] {
                StatsFile stats;
                stats.arrays.push_back(ArrayStats{"ds", std::nullopt, std::nullopt, 0, 4});
                stats.arrays.push_back(ArrayStats{"a", std::nullopt, std::nullopt, 0, 1});
                stats.arrays.push_back(ArrayStats{"ds", std::nullopt, std::nullopt, 0, 5});
                return stats;
              }()));
  ArrayFile file = open();
  using Listed = std::vector<std::pair<std::string, uint64_t>>;
  const auto listed = [&] {
    Listed out;
    const std::optional<StatsFile> stats = file.stats();
    for (const ArrayStats& s : stats->arrays) out.emplace_back(s.name, s.row_count);
    return out;
  };
  ArrayFile::DeletedEntry undo = file.delete_array("ds");
  EXPECT_EQ(file.array_stats("ds"), nullptr);
  EXPECT_EQ(listed(), (Listed{{"a", 1}}));
  // The copy is taken before the move, so the same undo can be replayed.
  ArrayFile::DeletedEntry again = undo;
  file.undo_delete(std::move(undo));
  ASSERT_NE(file.array_stats("ds"), nullptr);
  EXPECT_EQ(file.array_stats("ds")->row_count, 4u);
  // Both "ds" entries return to their original places around "a".
  EXPECT_EQ(listed(), (Listed{{"ds", 4}, {"a", 1}, {"ds", 5}}));
  // A second undo of the same deletion adds no duplicates.
  file.undo_delete(std::move(again));
  EXPECT_EQ(listed(), (Listed{{"ds", 4}, {"a", 1}, {"ds", 5}}));
}

// A refused delete does not start a delta.
TEST_F(ArrayFileMetaTest, DeleteOfAnUnknownNameChangesNothing) {
  ArrayFile file = create();
  EXPECT_EQ(error_text([&] { file.delete_array("nope"); }), "array not found: nope");
  EXPECT_EQ(file.pending(), nullptr);
}

// A chunk written in the pending delta is dropped when that delta deletes the array: the tombstone
// has no chunks and read_raw_chunk finds nothing.
TEST_F(ArrayFileMetaTest, ChunkWrittenThenDeletedLeavesNoChunk) {
  ArrayFile file = create();
  file.define_array<int32_t>("ds", {"x"}, {4}, U64s{2}, std::nullopt);
  const uint8_t bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  file.write_chunk_raw("ds", {1}, bytes);
  EXPECT_EQ(file.get_chunked_schema("ds").chunks, std::vector<Coords>{{1}});
  file.delete_array("ds");
  EXPECT_TRUE(file.pending()->arrays().find("ds")->layout.chunks.empty());
  EXPECT_FALSE(file.pending()->read_raw_chunk("ds", Coords{1}).has_value());
}

// Layer 1 repeats chunk 1 over the base, so the merged schema has to remove duplicates.
TEST_F(ArrayFileMetaTest, ChunkWriteBringsACopyWithoutChunks) {
  ArrayMeta committed = entry("ds", {chunk({0}), chunk({1})});
  committed.attributes.upsert(0, 0);
  put_layer(0, {committed}, {"units"}, {AttributeValue{std::string("m")}});
  put_layer(1, {entry("ds", {chunk({1}), chunk({2})})}, {"units"},
            {AttributeValue{std::string("m")}});
  store_->put("A/data.stats",
              testing::stats_object_for(store_, {"A/data.tv", "A/data.1.tv"}, StatsFile()));
  ArrayFile file = open();
  const uint8_t bytes[] = {9, 9, 9, 9, 8, 8, 8, 8};
  // The delta's copy of "ds" takes the newest definition but none of its chunks, only the ones
  // written here, in write order: 3 before 1.
  file.write_chunk_raw("ds", {3}, bytes);
  file.write_chunk_raw("ds", {1}, bytes);

  const ArrayMeta* pending = file.pending()->arrays().find("ds");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->layout.shape, Coords{4});
  EXPECT_EQ(pending->fill_value, FillValue{int64_t{-1}});
  ASSERT_EQ(pending->layout.chunks.size(), 2u);
  EXPECT_EQ(pending->layout.chunks[0].coords, Coords{3});
  EXPECT_EQ(pending->layout.chunks[1].coords, Coords{1});
  // Oldest layer first, each coordinate where it was first met.
  EXPECT_EQ(file.get_chunked_schema("ds").chunks, (std::vector<Coords>{{0}, {1}, {2}, {3}}));
  // The pending read returns the bytes just written, not the committed chunk at {1}.
  EXPECT_EQ(file.pending()->read_raw_chunk("ds", Coords{1}),
            std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(error_text([&] { file.write_chunk_raw("nope", {0}, bytes); }), "array not found: nope");
}

// Trace: the base lists a, b, c. Layer 1 hides b and widens a. Layer 2 brings b back. a keeps its
// first place with layer 1's shape 8, and the returning b goes to the end.
TEST_F(ArrayFileMetaTest, ListArraysFollowsTheLayers) {
  put_layer(0, {entry("a"), entry("b"), entry("c")});
  ArrayMeta wider = entry("a");
  wider.layout.shape = {8};
  put_layer(1, {tombstone("b"), wider});
  put_layer(2, {entry("b")});
  ArrayFile file = open();
  const auto list = file.list_arrays();
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(list[0].shape, Coords{8});
  EXPECT_EQ(list[0], (MergedArrayMeta{
                         "a", DType(DType::Kind::Int32), {8}, {"x"}, {2}, FillValue{int64_t{-1}}}));

  // Defining adds "d" at the end and deleting drops "c". Setting an attribute on "a" does not move
  // it.
  file.define_array<int8_t>("d", {}, {1}, std::nullopt, std::nullopt);
  file.delete_array("c");
  file.set_attribute("a", "k", AttributeValue{int8_t{1}});
  EXPECT_EQ(names(file.list_arrays()), (std::vector<std::string>{"a", "b", "d"}));
}

// Redefining a name deleted in the same delta reuses its slot in the delta, between "first" and
// "last".
TEST_F(ArrayFileMetaTest, DefineDeleteDefineInOneDelta) {
  ArrayFile file = create();
  file.define_array<int32_t>("first", {}, {1}, std::nullopt, std::nullopt);
  file.define_array<int32_t>("ds", {"x"}, {4}, U64s{2}, std::nullopt);
  file.define_array<int32_t>("last", {}, {1}, std::nullopt, std::nullopt);
  const uint8_t bytes[8] = {};
  file.write_chunk_raw("ds", {0}, bytes);
  file.delete_array("ds");
  file.define_array<double>("ds", {"t"}, {6}, U64s{3}, std::nullopt);

  std::vector<std::string> order;
  for (const ArrayMeta& m : file.pending()->arrays()) order.push_back(m.name);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "ds", "last"}));
  const ArrayMeta& meta = file.get_array("ds");
  EXPECT_FALSE(meta.deleted);
  EXPECT_TRUE(meta.layout.chunks.empty());
  EXPECT_EQ(meta.dtype, DType(DType::Kind::Float64));
  // No committed layer ever held the name: nothing to hide beneath.
  EXPECT_TRUE(file.tombstones_beneath().empty());
  EXPECT_EQ(file.first_chunk_layer("ds"), 0u);
}

// Committed layers: the base holds "ds" with chunks 0 and 1 and its attribute.
class RedefineTest : public ArrayFileMetaTest {
 protected:
  void SetUp() override {
    ArrayMeta ds = entry("ds", {chunk({0}), chunk({1})});
    ds.attributes.upsert(0, 0);
    put_layer(0, {entry("a"), ds, entry("b")}, {"units"}, {AttributeValue{std::string("m")}});
    store_->put("A/data.stats", testing::stats_object_for(store_, {"A/data.tv"}, StatsFile()));
  }

  // The redefinition must not inherit "units" or the old chunks {0},{1}, and it lists after "a"
  // and "b".
  void expect_new_array(const ArrayFile& file) {
    const ArrayMeta* meta = file.resolve_array_meta("ds");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->dtype, DType(DType::Kind::Float64));
    EXPECT_EQ(meta->layout.shape, Coords{6});
    EXPECT_EQ(file.get_attribute("ds", "units"), nullptr);
    const ChunkedSchema schema = file.get_chunked_schema("ds");
    EXPECT_EQ(schema.shape, Coords{6});
    EXPECT_EQ(schema.chunk_shape, Coords{3});
    EXPECT_EQ(schema.chunks, std::vector<Coords>{{1}});
    EXPECT_EQ(names(file.list_arrays()), (std::vector<std::string>{"a", "b", "ds"}));
  }
};

// The buffer is 24 bytes: one chunk of 3 Float64 values at 8 bytes each.
TEST_F(RedefineTest, DeleteThenDefineInOneDeltaHidesTheCommittedChunks) {
  ArrayFile file = open();
  ASSERT_NE(file.get_attribute("ds", "units"), nullptr);
  file.delete_array("ds");
  file.define_array<double>("ds", {"t"}, {6}, U64s{3}, std::nullopt);
  const uint8_t bytes[24] = {1, 2, 3};
  file.write_chunk_raw("ds", {1}, bytes);

  // The delete-then-define leaves a tombstone to be committed beneath the new definition. It keeps
  // the committed shape 4 but drops the chunk list.
  ASSERT_EQ(file.tombstones_beneath().size(), 1u);
  EXPECT_TRUE(file.tombstones_beneath()[0].deleted);
  EXPECT_EQ(file.tombstones_beneath()[0].layout.shape, Coords{4});
  EXPECT_TRUE(file.tombstones_beneath()[0].layout.chunks.empty());
  // layers().size() here means only the pending delta supplies chunks for "ds"; "a" still draws
  // from layer 0.
  EXPECT_EQ(file.first_chunk_layer("ds"), file.layers().size());
  EXPECT_EQ(file.first_chunk_layer("a"), 0u);
  expect_new_array(file);

  // After the flush: the tombstone is a sidecar of its own beneath the new definition.
  commit_by_hand(file);
  ArrayFile reopened = open();
  // Base, tombstone sidecar 1 and definition sidecar 2.
  ASSERT_EQ(reopened.layers().size(), 3u);
  EXPECT_EQ(reopened.layers()[1].path(), "A/data.1.tv");
  EXPECT_TRUE(reopened.layers()[1].find("ds")->deleted);
  EXPECT_EQ(reopened.layers()[1].footer().attr_keys, std::vector<std::string>{"units"});
  const ArrayFile::Layer& top = reopened.layers()[2];
  const ArrayMeta* redefined = top.find("ds");
  ASSERT_NE(redefined, nullptr);
  EXPECT_FALSE(redefined->deleted);
  ASSERT_EQ(redefined->layout.chunks.size(), 1u);
  const ChunkEntry& written = redefined->layout.chunks[0];
  ASSERT_EQ(top.footer().blocks.size(), 1u);
  const BlockMeta& block = top.footer().blocks[0];
  // The read covers [offset, offset + stored_len). The block decompresses to raw_len bytes, and
  // the chunk is the slice [written.offset, written.offset + written.len).
  const Bytes stored = top.storage()->read_range(block.offset, block.offset + block.stored_len);
  const ByteVec raw = codec::decompress_by_id(block.codec, stored.span(), block.raw_len);
  EXPECT_EQ(ByteVec(raw.begin() + written.offset, raw.begin() + written.offset + written.len),
            ByteVec(std::begin(bytes), std::end(bytes)));
  // After the reopening, chunks for "ds" start at layer 2 and nothing remains pending beneath.
  EXPECT_EQ(reopened.first_chunk_layer("ds"), 2u);
  EXPECT_TRUE(reopened.tombstones_beneath().empty());
  expect_new_array(reopened);
  EXPECT_EQ(reopened.next_sidecar_number(), 3u);
}

// The tombstone committed in sidecar 1 makes first_chunk_layer 2, past both committed layers.
TEST_F(RedefineTest, DefineOverACommittedTombstone) {
  ArrayFile file = open();
  file.delete_array("ds");
  commit_by_hand(file);
  file = open();
  EXPECT_EQ(file.first_chunk_layer("ds"), 2u);
  file.define_array<double>("ds", {"t"}, {6}, U64s{3}, std::nullopt);
  // The committed tombstone hides the older chunks; nothing is needed beneath.
  EXPECT_TRUE(file.tombstones_beneath().empty());
  EXPECT_TRUE(file.get_chunked_schema("ds").chunks.empty());
  const uint8_t bytes[24] = {};
  file.write_chunk_raw("ds", {1}, bytes);
  // The new chunk lives in the pending delta, which is index 2.
  EXPECT_EQ(file.first_chunk_layer("ds"), 2u);
  expect_new_array(file);
  commit_by_hand(file);
  expect_new_array(open());
}

// Once the redefinition is deleted, the pending tombstone alone hides the committed entry, so the
// one meant for beneath is dropped.
TEST_F(RedefineTest, DeletingTheRedefinitionDropsTheTombstoneBeneath) {
  ArrayFile file = open();
  file.delete_array("ds");
  file.define_array<double>("ds", {"t"}, {6}, U64s{3}, std::nullopt);
  file.delete_array("ds");
  EXPECT_TRUE(file.tombstones_beneath().empty());
  EXPECT_EQ(file.first_chunk_layer("ds"), file.layers().size());
  EXPECT_EQ(names(file.list_arrays()), (std::vector<std::string>{"a", "b"}));
  // Defining again needs the tombstone beneath once more.
  file.define_array<double>("ds", {"t"}, {6}, U64s{3}, std::nullopt);
  EXPECT_EQ(file.tombstones_beneath().size(), 1u);
  EXPECT_TRUE(file.get_chunked_schema("ds").chunks.empty());
}

// Only a deletion hides committed chunks; a write or an attribute alone keeps layer 0's chunks
// merged in.
TEST_F(RedefineTest, ChunkWriteOrAttributeAloneHidesNothing) {
  ArrayFile file = open();
  const uint8_t bytes[16] = {};
  file.write_chunk_raw("ds", {2}, bytes);
  file.set_attribute("ds", "k", AttributeValue{true});
  EXPECT_TRUE(file.tombstones_beneath().empty());
  EXPECT_EQ(file.first_chunk_layer("ds"), 0u);
  EXPECT_EQ(file.get_chunked_schema("ds").chunks, (std::vector<Coords>{{0}, {1}, {2}}));
}

// Keys and values are interned once for the whole file, in first-seen order: "units" and "label"
// share the single value "m".
TEST_F(ArrayFileMetaTest, AttributesAreInternedFileWide) {
  ArrayFile file = create();
  file.define_array<int32_t>("ds", {}, {1}, std::nullopt, std::nullopt);
  file.define_array<int32_t>("other", {}, {1}, std::nullopt, std::nullopt);
  EXPECT_EQ(file.get_attribute("ds", "units"), nullptr);
  file.set_attribute("ds", "units", AttributeValue{std::string("m")});
  file.set_attribute("ds", "label", AttributeValue{std::string("m")});
  file.set_attribute("other", "units", AttributeValue{std::string("m")});
  const auto& pending = *file.pending();
  EXPECT_EQ(pending.attr_keys(), (std::vector<std::string>{"units", "label"}));
  EXPECT_EQ(pending.attr_values().size(), 1u);
  EXPECT_EQ(file.get_attribute("ds", "label")->get<AttributeValue::Kind::String>(), "m");
  EXPECT_EQ(file.get_attribute("other", "label"), nullptr);
  EXPECT_EQ(file.get_attribute("ds", "missing"), nullptr);

  // Floats are equal by bit pattern.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  file.set_attribute("ds", "f1", AttributeValue{nan});
  file.set_attribute("ds", "f2", AttributeValue{nan});
  file.set_attribute("ds", "z", AttributeValue{0.0});
  file.set_attribute("ds", "nz", AttributeValue{-0.0});
  EXPECT_EQ(pending.attr_values().size(), 4u);
  EXPECT_TRUE(std::signbit(file.get_attribute("ds", "nz")->get<AttributeValue::Kind::Float64>()));

  // Setting a key again replaces its value; the old value stays and is reused later.
  file.set_attribute("ds", "units", AttributeValue{std::string("km")});
  EXPECT_EQ(file.get_attribute("ds", "units")->get<AttributeValue::Kind::String>(), "km");
  EXPECT_EQ(pending.attr_values().size(), 5u);
  file.set_attribute("other", "units", AttributeValue{std::string("m")});
  EXPECT_EQ(pending.attr_values().size(), 5u);
  EXPECT_EQ(file.pending()->arrays().find("other")->attributes.get(0), std::optional<uint64_t>(0));
}

// The base has keys a, b and values 1, 2; "ds" maps key 1 to value 1, so b reads 2 and a is
// absent.
TEST_F(ArrayFileMetaTest, AttributesAcrossLayers) {
  ArrayMeta ds = entry("ds");
  ds.attributes.upsert(1, 1);
  put_layer(0, {ds}, {"a", "b"}, {AttributeValue{int8_t{1}}, AttributeValue{int8_t{2}}});
  ArrayFile file = open();
  EXPECT_EQ(file.get_attribute("ds", "b")->get<AttributeValue::Kind::Int8>(), 2);
  EXPECT_EQ(file.get_attribute("ds", "a"), nullptr);
  // Value 2 already exists and is reused for "c". Only 3 is new, giving three values.
  file.set_attribute("ds", "c", AttributeValue{int8_t{2}});
  file.set_attribute("ds", "a", AttributeValue{int8_t{3}});
  EXPECT_EQ(file.pending()->attr_keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(file.pending()->attr_values().size(), 3u);
  EXPECT_EQ(file.get_attribute("ds", "a")->get<AttributeValue::Kind::Int8>(), 3);
  EXPECT_EQ(file.get_attribute("ds", "b")->get<AttributeValue::Kind::Int8>(), 2);
  EXPECT_EQ(file.get_attribute("ds", "c")->get<AttributeValue::Kind::Int8>(), 2);
  // Committed and reopened, the ids still resolve to the same values.
  commit_by_hand(file);
  ArrayFile reopened = open();
  EXPECT_EQ(reopened.get_attribute("ds", "a")->get<AttributeValue::Kind::Int8>(), 3);
  EXPECT_EQ(reopened.get_attribute("ds", "b")->get<AttributeValue::Kind::Int8>(), 2);
  EXPECT_EQ(reopened.get_attribute("ds", "c")->get<AttributeValue::Kind::Int8>(), 2);
}

// A deletion or definition starts the pending delta without copying the committed attribute
// tables: until it interns, the committed tables serve its lookups and its commit. The ids
// stay file-wide through an undo, a flush, a compaction and a reopening.
TEST_F(ArrayFileMetaTest, ADeltaThatInternsNothingCommitsTheCommittedTables) {
  // "ds" maps b to 2 and "gone" maps a to 1.
  ArrayMeta ds = entry("ds");
  ds.attributes.upsert(1, 1);
  ArrayMeta gone = entry("gone");
  gone.attributes.upsert(0, 0);
  put_layer(0, {ds, gone, entry("kept")}, {"a", "b"},
            {AttributeValue{int8_t{1}}, AttributeValue{int8_t{2}}});
  ArrayFile file = open();
  const auto int8_of = [](ArrayFile& f, std::string_view array, std::string_view key) {
    const AttributeValue* value = f.get_attribute(array, key);
    // -1 marks a missing attribute; the values stored here are positive.
    return value == nullptr ? -1 : int{value->get<AttributeValue::Kind::Int8>()};
  };

  // An undone deletion of the delta's first change leaves no delta.
  file.undo_delete(file.delete_array("gone"));
  EXPECT_EQ(file.pending(), nullptr);
  EXPECT_EQ(int8_of(file, "gone", "a"), 1);

  file.delete_array("gone");
  file.define_array<int32_t>("new", {"x"}, {4}, U64s{2}, std::nullopt);
  // The delta has interned nothing, so its own tables are empty, yet lookups still reach the
  // committed tables.
  EXPECT_TRUE(file.pending()->attr_keys().empty());
  EXPECT_EQ(int8_of(file, "ds", "b"), 2);
  // delete_array_if_live returns nothing for a name already deleted and for one never defined,
  // instead of throwing.
  EXPECT_FALSE(file.delete_array_if_live("gone").has_value());
  EXPECT_FALSE(file.delete_array_if_live("never").has_value());
  file.flush();
  EXPECT_EQ(int8_of(file, "ds", "b"), 2);

  // Interning after such a flush appends to the committed tables.
  file.delete_array("kept");
  // Value 1 already exists and is reused for "b". Only 3 is new, so the tables become a, b, c and
  // 1, 2, 3.
  file.set_attribute("new", "b", AttributeValue{int8_t{1}});
  file.set_attribute("new", "c", AttributeValue{int8_t{3}});
  EXPECT_EQ(file.pending()->attr_keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(file.pending()->attr_values().size(), 3u);
  file.flush();
  // Deletes "new" and leaves "ds" as it was through an undone deletion, then flushes and compacts.
  file.delete_array("new");
  file.undo_delete(file.delete_array("ds"));
  file.flush();
  file.compact();

  ArrayFile reopened = open();
  // Only "ds" survives. Its b still reads 2 after compaction, and it never had a.
  EXPECT_EQ(names(reopened.list_arrays()), std::vector<std::string>{"ds"});
  EXPECT_EQ(int8_of(reopened, "ds", "b"), 2);
  EXPECT_EQ(int8_of(reopened, "ds", "a"), -1);
}

// The names whose statistics a failed flush left due are computed with those the next
// commit brings, each once, whether that commit changes them again or not.
TEST_F(ArrayFileMetaTest, StatisticsLeftDueJoinTheNextCommitOnce) {
  // Two arrays, each with a chunk written, are pending when the statistics put is made to fail.
  ArrayFile file = create();
  const uint8_t ones[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  for (const char* name : {"a", "b"}) {
    file.define_array<int32_t>(name, {"x"}, {4}, U64s{2}, std::nullopt);
    file.write_chunk_raw(name, {0}, ones);
  }
  store_->set_fault_hook([](os::MemoryStore::Op op, const std::string& path) {
    if (op == os::MemoryStore::Op::Put && path == "A/data.stats") {
      throw os::Error::generic("full");
    }
  });
  // The flush fails on the statistics put, so the statistics for a and b are left due.
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: full");
  // Clearing the hook lets the next flush succeed.
  store_->set_fault_hook({});

  const uint8_t nines[8] = {9, 0, 0, 0, 9, 0, 0, 0};
  // "a" changes again and "c" is new. The next commit must cover a, b and c, each once.
  file.write_chunk_raw("a", {1}, nines);
  file.define_array<int32_t>("c", {"x"}, {4}, U64s{2}, std::nullopt);
  file.write_chunk_raw("c", {0}, ones);
  file.flush();
  const StatsFile stored = StatsFile::deserialize(store_->get("A/data.stats").span());
  std::vector<std::string> listed;
  for (const ArrayStats& s : stored.arrays) listed.push_back(s.name);
  // Sorted because only the set of names is checked here, not their order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_NE(file.array_stats("a"), nullptr);
  ASSERT_TRUE(file.array_stats("a")->max.has_value());
  ASSERT_EQ(file.array_stats("a")->max->kind(), StatValue::Kind::Int);
  // The maximum 9 comes from the second chunk, so the statistics for "a" cover both flushes.
  EXPECT_EQ(std::get<int64_t>(file.array_stats("a")->max->value), 9);
}

// 65540 ids exceed the 65535 a 16-bit index can hold.
TEST_F(ArrayFileMetaTest, IdsBeyondSixteenBitsWidenTheIndex) {
  constexpr size_t kMany = 65540;
  std::vector<std::string> keys;
  std::vector<AttributeValue> values;
  for (size_t i = 0; i < kMany; ++i) {
    keys.push_back("k" + std::to_string(i));
    // Value i is i, so the pair (5, 7) makes "k5" read 7.
    values.push_back(AttributeValue{static_cast<uint64_t>(i)});
  }
  ArrayMeta ds = entry("ds");
  ds.attributes.upsert(5, 7);
  put_layer(0, {ds}, std::move(keys), std::move(values));
  ArrayFile file = open();
  // "fresh" interns key id 65540 and value id 65540, which forces the wider index.
  file.set_attribute("ds", "fresh", AttributeValue{std::string("new")});
  const ArrayMeta& meta = file.get_array("ds");
  EXPECT_EQ(meta.attributes.form(), Attributes::Form::U32);
  // Looks up the new key id 65540 and expects the new value id 65540.
  EXPECT_EQ(meta.attributes.get(kMany), std::optional<uint64_t>(kMany));
  EXPECT_EQ(file.get_attribute("ds", "fresh")->get<AttributeValue::Kind::String>(), "new");
  EXPECT_EQ(file.get_attribute("ds", "k5")->get<AttributeValue::Kind::UInt64>(), 7u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
