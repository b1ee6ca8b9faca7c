/*
 * Tests StoreMeta, a catalogue of named dataset rows whose deletions leave tombstones. Beside the
 * rows it keeps a type index that merges each declared name's dtype across live rows, a pool of
 * shared sealed schemas, and a record of file bases. Small helpers build one-dimensional array
 * schemas and catalogues of empty datasets. Beyond direct checks, a scripted sequence ties
 * live_count to the live mask. Two seeded random tests compare the incrementally kept index with a
 * rebuild from the rows, and with TypeModel, a plain model that folds names over live rows in row
 * order.
 */
#include "zerlo/meta/store_meta.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zerlo/error.hpp"
#include "zerlo/meta/schema_hash.hpp"
#include "zerlo/meta/widen.hpp"

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;
using Opt = std::optional<std::string>;

// Every schema has four elements in a single chunk along "t", so tests differ only in dtype and
// codec. Zstd is used when no codec is given.
ArraySchema array_of(DType dtype, Codec codec = Codec::Zstd) {
  ArraySchema a;
  a.dtype = std::move(dtype);
  a.shape = {4};
  a.chunk_shape = {4};
  a.dimension_names = {"t"};
  a.codec = codec;
  return a;
}

// Rows are created in the order given, so the first name gets ordinal 0.
StoreMeta with_datasets(std::initializer_list<const char*> names) {
  StoreMeta m(Codec::Zstd);
  for (const char* n : names) m.add_dataset(n);
  return m;
}

// Counts the distinct schemas held in the pool, to watch sealing and pruning.
size_t pooled(const StoreMeta& m) { return m.schema_pool().size(); }

// A fresh catalogue reports version 3 and epoch 0, and keeps the codec it was built with.
TEST(StoreMetaTest, NewCatalogueIsEmpty) {
  StoreMeta m(Codec::Lz4);
  EXPECT_EQ(m.row_count(), 0u);
  EXPECT_EQ(m.version(), 3u);
  EXPECT_EQ(m.meta_epoch(), 0u);
  EXPECT_EQ(m.codec(), Codec::Lz4);
  EXPECT_EQ(m.live_count(), 0u);
  EXPECT_TRUE(m.schema_pool().empty());
}

// Deleting "b" leaves a tombstone at row 1. A new name "d" is appended at row 3 instead of filling
// the hole, and recreating "b" reuses row 1 with an empty schema, so row_count ends at 4.
TEST(StoreMetaTest, RowsAreStableAcrossDeleteAndRevival) {
  StoreMeta m = with_datasets({"a", "b", "c"});
  m.record_array("b", "x", array_of(DType(K::Int8)));
  // A deletion of a live name hands back its schema, so the result is non-null.
  ASSERT_NE(m.unrecord_dataset("b"), nullptr);
  EXPECT_EQ(m.add_dataset("d"), 3u);
  EXPECT_FALSE(m.is_live("b"));
  EXPECT_EQ(m.live_ordinal("b"), std::nullopt);
  EXPECT_EQ(m.live_schema("b"), nullptr);
  // The tombstone keeps its schema until the name is created again.
  EXPECT_TRUE(m.datasets().entry_at(1).second->arrays.contains("x"));

  EXPECT_EQ(m.add_dataset("b"), 1u);
  EXPECT_TRUE(m.is_live("b"));
  EXPECT_TRUE(m.live_schema("b")->arrays.empty());
  EXPECT_EQ(m.row_count(), 4u);
}

// With "b" tombstoned, the per-row views (names_by_row, live_mask) keep three entries with a gap
// at 1. The live views skip it but keep original ordinals, so live[1] is ordinal 2, "c".
TEST(StoreMetaTest, RowQueriesOverATombstone) {
  StoreMeta m = with_datasets({"a", "b", "c"});
  m.unrecord_dataset("b");
  EXPECT_EQ(m.names_by_row(), (std::vector<Opt>{"a", std::nullopt, "c"}));
  EXPECT_EQ(m.live_names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(m.live_count(), 2u);
  EXPECT_EQ(m.live_mask(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(m.deleted_ordinals(), (std::vector<uint32_t>{1}));
  auto live = m.live_datasets();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(std::get<0>(live[1]), 2u);
  EXPECT_EQ(std::get<1>(live[1]), "c");
  EXPECT_EQ(m.live_schemas().size(), 2u);
}

// Only the first deletion of a live name returns a schema. An unknown or already tombstoned name
// yields nullptr.
TEST(StoreMetaTest, UnrecordDatasetOfUnknownOrTombstonedNameGivesNone) {
  StoreMeta m = with_datasets({"a"});
  EXPECT_EQ(m.unrecord_dataset("zz"), nullptr);
  EXPECT_NE(m.unrecord_dataset("a"), nullptr);
  EXPECT_EQ(m.unrecord_dataset("a"), nullptr);
}

// Dropping the tombstone at row 1 moves "c" and "d" from rows 2 and 3 to rows 1 and 2. The
// tombstone's array "x" leaves the type index, and a new "b" is appended at row 3.
TEST(StoreMetaTest, DropTombstonesRenumbersInOldOrder) {
  StoreMeta m = with_datasets({"a", "b", "c", "d"});
  m.record_array("b", "x", array_of(DType(K::String)));
  m.unrecord_dataset("b");
  m.drop_tombstones();
  EXPECT_EQ(m.live_names(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(m.live_ordinal("c"), 1u);
  EXPECT_EQ(m.live_ordinal("d"), 2u);
  EXPECT_EQ(m.live_mask(), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(m.deleted_ordinals().empty());
  EXPECT_EQ(m.type_index().array_entry("x"), nullptr);
  EXPECT_EQ(m.add_dataset("b"), 3u);
}

// Compaction with no tombstone leaves the pool as it was, even though no row holds the pooled
// schema any more.
TEST(StoreMetaTest, DropTombstonesWithoutTombstoneKeepsThePool) {
  StoreMeta m = with_datasets({"a"});
  m.record_array("a", "x", array_of(DType(K::Int8)));
  m.seal_dataset("a");
  m.unrecord_array("a", "x");  // the row now holds its own copy; the pool keeps the old one
  ASSERT_EQ(pooled(m), 1u);
  m.drop_tombstones();
  EXPECT_EQ(pooled(m), 1u);
}

// Sealing pools each distinct schema. Dropping b's tombstone prunes b's entry, leaving the one
// holding a's "x".
TEST(StoreMetaTest, DropTombstonesPrunesUnheldPoolEntries) {
  StoreMeta m = with_datasets({"a", "b"});
  m.record_array("a", "x", array_of(DType(K::Int8)));
  m.record_array("b", "y", array_of(DType(K::Int8)));
  m.seal_dataset("a");
  m.seal_dataset("b");
  ASSERT_EQ(pooled(m), 2u);
  m.unrecord_dataset("b");
  m.drop_tombstones();
  ASSERT_EQ(pooled(m), 1u);
  EXPECT_TRUE(m.schema_pool().begin()->second->arrays.contains("x"));
}

// With a conflict (Int8 then String), the others' types are folded in row order and the widening
// that fails is skipped, so the first row's Int8 is the answer. With Int8 and Int16 the merged
// type is Int16.
TEST(StoreMetaTest, OtherArrayDtypeFoldsOnConflict) {
  StoreMeta m = with_datasets({"a", "b", "c"});
  m.record_array("a", "x", array_of(DType(K::Int8)));
  m.record_array("b", "x", array_of(DType(K::String)));
  EXPECT_EQ(m.other_array_dtype("c", "x"), DType(K::Int8));

  StoreMeta n = with_datasets({"a", "b", "c"});
  n.record_array("a", "x", array_of(DType(K::Int8)));
  n.record_array("b", "x", array_of(DType(K::Int16)));
  EXPECT_EQ(n.other_array_dtype("c", "x"), DType(K::Int16));
  // The asker's own declaration is part of a fixed type.
  EXPECT_EQ(n.other_array_dtype("a", "x"), DType(K::Int16));
  // A name no dataset declares gives nullopt.
  EXPECT_EQ(n.other_array_dtype("c", "unknown"), std::nullopt);
}

// Only other datasets count. b's own String alone gives nullopt. Once a declares Int8, b is told
// Int8 despite its own String.
TEST(StoreMetaTest, OtherGlobalAttrDtypeFoldsOverOthersOnly) {
  StoreMeta m = with_datasets({"a", "b"});
  m.record_global_attr("b", "k", DType(K::String));
  EXPECT_EQ(m.other_global_attr_dtype("b", "k"), std::nullopt);
  m.record_global_attr("a", "k", DType(K::Int8));
  EXPECT_EQ(m.other_global_attr_dtype("b", "k"), DType(K::Int8));
}

// The asker's sole declaration gives nullopt, and an attribute of another array name is not
// matched.
TEST(StoreMetaTest, OtherArrayAttrDtype) {
  StoreMeta m = with_datasets({"a", "b"});
  m.record_array_attr("a", "x", "units", DType(K::UInt8));
  EXPECT_EQ(m.other_array_attr_dtype("b", "x", "units"), DType(K::UInt8));
  EXPECT_EQ(m.other_array_attr_dtype("a", "x", "units"), std::nullopt);
  EXPECT_EQ(m.other_array_attr_dtype("b", "y", "units"), std::nullopt);
}

// Once "a" is tombstoned, its declaration no longer constrains other datasets.
TEST(StoreMetaTest, TombstonedDatasetsNoLongerConstrain) {
  StoreMeta m = with_datasets({"a", "b"});
  m.record_array("a", "x", array_of(DType(K::Int8)));
  m.unrecord_dataset("a");
  EXPECT_EQ(m.other_array_dtype("b", "x"), std::nullopt);
}

// Sealing two equal schemas makes both rows point to one pooled value. A later record on "a" must
// then show only in "a", with "b" keeping its two arrays.
TEST(StoreMetaTest, EqualSchemasShareOneValueAfterSealing) {
  StoreMeta m = with_datasets({"a", "b"});
  for (const char* d : {"a", "b"}) {
    m.record_array(d, "x", array_of(DType(K::Float64)));
    m.record_array(d, "y", array_of(DType(K::Int32)));
  }
  m.seal_dataset("a");
  m.seal_dataset("b");
  EXPECT_EQ(m.live_schema("a"), m.live_schema("b"));
  EXPECT_EQ(pooled(m), 1u);

  m.record_array("a", "z", array_of(DType(K::Bool)));
  EXPECT_TRUE(m.live_schema("a")->arrays.contains("z"));
  EXPECT_FALSE(m.live_schema("b")->arrays.contains("z"));
  EXPECT_EQ(m.live_schema("b")->arrays.size(), 2u);
}

TEST(StoreMetaTest, SealingASharedSchemaDoesNothing) {
  StoreMeta m = with_datasets({"a"});
  m.record_array("a", "x", array_of(DType(K::Int8)));
  // While this extra reference holds the schema, sealing puts nothing into the pool.
  SchemaRef held = m.live_schema("a");
  m.seal_dataset("a");
  EXPECT_TRUE(m.schema_pool().empty());
  // Sealing an unknown name is also a no-op.
  m.seal_dataset("unknown");
  EXPECT_TRUE(m.schema_pool().empty());
}

// Redefining "x" with the same dtype changes the schema's codec but not the index, which keeps the
// first codec, Lz4.
TEST(StoreMetaTest, ReplacingAnArrayKeepsIndexCodecUnlessRetyped) {
  StoreMeta m = with_datasets({"a"});
  m.record_array("a", "x", array_of(DType(K::Int8), Codec::Lz4));
  m.record_array("a", "x", array_of(DType(K::Int8), Codec::Uncompressed));
  EXPECT_EQ(m.array_file_codec("x"), Codec::Lz4);
  EXPECT_EQ(m.live_schema("a")->arrays.find("x")->codec, Codec::Uncompressed);
  // Another element type rebuilds the index from the schemas.
  m.record_array("a", "x", array_of(DType(K::Int16), Codec::Uncompressed));
  // After the retype, the rebuilt index takes Uncompressed from the row. An undeclared array has
  // no file codec.
  EXPECT_EQ(m.array_file_codec("x"), Codec::Uncompressed);
  EXPECT_EQ(m.array_file_codec("none"), std::nullopt);
}

// Removing "q" keeps the remaining arrays in order p, r. It also drops q's attributes from the
// schema and q's array and attribute entries from the index. Removing an absent array changes
// nothing.
TEST(StoreMetaTest, UnrecordArrayRemovesItsAttributesAndKeepsOrder) {
  StoreMeta m = with_datasets({"a"});
  for (const char* x : {"p", "q", "r"}) m.record_array("a", x, array_of(DType(K::Int8)));
  m.record_array_attr("a", "q", "units", DType(K::String));
  m.record_array_attr("a", "r", "units", DType(K::String));
  m.unrecord_array("a", "q");
  const DatasetSchema& s = *m.live_schema("a");
  ASSERT_EQ(s.arrays.size(), 2u);
  EXPECT_EQ(s.arrays.entry_at(0).first, "p");
  EXPECT_EQ(s.arrays.entry_at(1).first, "r");
  EXPECT_FALSE(s.array_attrs.contains("q"));
  EXPECT_TRUE(s.array_attrs.contains("r"));
  EXPECT_EQ(m.type_index().array_entry("q"), nullptr);
  EXPECT_EQ(m.type_index().array_attr_entry("q", "units"), nullptr);
  m.unrecord_array("a", "absent");
  EXPECT_EQ(m.live_schema("a")->arrays.size(), 2u);
}

// The clone starts by sharing the row's schema pointer, yet later records and new rows in the
// original leave it at one row with one array.
TEST(StoreMetaTest, CloneIsUnchangedByLaterRecords) {
  StoreMeta m = with_datasets({"a"});
  m.record_array("a", "x", array_of(DType(K::Int8)));
  StoreMeta copy = m.clone();
  EXPECT_EQ(copy.datasets().entry_at(0).second, m.datasets().entry_at(0).second);
  m.record_array("a", "y", array_of(DType(K::Int8)));
  m.add_dataset("b");
  EXPECT_EQ(copy.row_count(), 1u);
  EXPECT_EQ(copy.live_schema("a")->arrays.size(), 1u);
  EXPECT_EQ(m.live_schema("a")->arrays.size(), 2u);
}

// A handle on a dataset that is no longer live must not change the catalogue: no tombstone
// is written to, revived or counted in the type index, and no row is appended.
TEST(StoreMetaTest, RecordsOnANonLiveDatasetAreRefused) {
  // Each of tombstoned "b" and never-created "gone" is tried with every mutating call.
  StoreMeta m = with_datasets({"a", "b"});
  m.record_array("b", "x", array_of(DType(K::Int8)));
  m.unrecord_dataset("b");
  for (const char* dataset : {"b", "gone"}) {
    SCOPED_TRACE(dataset);
    // Runs one operation and requires an error::Error of kind DatasetNotFound whose message ends
    // with the dataset name.
    auto expect_not_found = [&](auto&& op) {
      try {
        op();
        FAIL() << "no error";
      } catch (const error::Error& e) {
        EXPECT_EQ(e.kind(), error::Error::Kind::DatasetNotFound);
        EXPECT_EQ(e.message(), std::string("dataset not found: ") + dataset);
      }
    };
    expect_not_found([&] { m.record_array(dataset, "y", array_of(DType(K::String))); });
    expect_not_found([&] { m.record_global_attr(dataset, "k", DType(K::String)); });
    expect_not_found([&] { m.record_array_attr(dataset, "x", "k", DType(K::String)); });
    expect_not_found([&] { m.unrecord_array(dataset, "x"); });
    expect_not_found([&] { m.schema_mut(dataset); });
  }
  // Afterwards no row was appended, b's tombstone still holds only "x", and neither "y" nor "k"
  // reached the index.
  EXPECT_EQ(m.row_count(), 2u);
  EXPECT_FALSE(m.is_live("b"));
  EXPECT_EQ(m.datasets().entry_at(1).second->arrays.size(), 1u);
  EXPECT_EQ(m.type_index().array_entry("y"), nullptr);
  EXPECT_EQ(m.type_index().global_attr_entry("k"), nullptr);
}

// Rows "a" and "c" share one pointer, so the pool holds two values, not three. The index counts
// "x" twice because both live rows declare it. Row "b" is loaded as a tombstone through its false
// flag.
TEST(StoreMetaTest, FromLoadedPoolsEachSharedValueOnce) {
  auto shared = std::make_shared<DatasetSchema>();
  shared->arrays.insert_or_assign("x", array_of(DType(K::Int8)));
  auto other = std::make_shared<DatasetSchema>();
  OrderedMap<std::shared_ptr<DatasetSchema>> rows;
  rows.insert_or_assign("a", shared);
  rows.insert_or_assign("b", other);
  rows.insert_or_assign("c", shared);
  StoreMeta m = StoreMeta::from_loaded(3, Codec::Lz4, 7, std::move(rows), {true, false, true});
  EXPECT_EQ(m.meta_epoch(), 7u);
  EXPECT_EQ(m.codec(), Codec::Lz4);
  EXPECT_EQ(pooled(m), 2u);
  EXPECT_EQ(m.live_schema("a"), m.live_schema("c"));
  ASSERT_NE(m.type_index().array_entry("x"), nullptr);
  EXPECT_EQ(m.type_index().array_entry("x")->merged.count, 2u);
  EXPECT_FALSE(m.is_live("b"));
}

// One row with an empty flag vector is refused with error::Error.
TEST(StoreMetaTest, FromLoadedRefusesMismatchedFlags) {
  OrderedMap<std::shared_ptr<DatasetSchema>> rows;
  rows.insert_or_assign("a", std::make_shared<DatasetSchema>());
  EXPECT_THROW(StoreMeta::from_loaded(3, Codec::Zstd, 0, std::move(rows), {}), error::Error);
}

// The number of set live flags, counted the long way.
uint64_t flags_set(const StoreMeta& m) {
  uint64_t n = 0;
  for (bool l : m.live_mask()) n += l ? 1 : 0;
  return n;
}

// Each step runs one operation and then checks live_count against the expected value, the set
// flags of live_mask and the number of live names. The reported count is thus checked against the
// rows themselves after every kind of change.
TEST(StoreMetaTest, LiveCountFollowsEveryChangeOfTheRows) {
  StoreMeta m(Codec::Zstd);
  struct Step {
    const char* name;
    std::function<void()> run;
    uint64_t live;
  };
  // Trace: a, b, c and the pushed d give 4; re-adding live b and pushing an existing a leave 4;
  // deleting b gives 3; recreating it reuses row 1, giving 4.
  const Step steps[] = {
      {"create a", [&] { m.add_dataset("a"); }, 1},
      {"create b", [&] { m.add_dataset("b"); }, 2},
      {"create c", [&] { m.add_dataset("c"); }, 3},
      {"push d", [&] { m.push_new("d", DatasetSchema{}); }, 4},
      {"push a again (refused)",
       [&] { EXPECT_THROW(m.push_new("a", DatasetSchema{}), error::Error); }, 4},
      {"create live b again", [&] { m.add_dataset("b"); }, 4},
      {"delete b", [&] { EXPECT_NE(m.unrecord_dataset("b"), nullptr); }, 3},
      {"delete b again", [&] { EXPECT_EQ(m.unrecord_dataset("b"), nullptr); }, 3},
      {"delete unknown", [&] { EXPECT_EQ(m.unrecord_dataset("zz"), nullptr); }, 3},
      {"record on tombstone (refused)",
       [&] { EXPECT_THROW(m.record_array("b", "x", array_of(DType(K::Int8))), error::Error); },
       3},
      {"recreate b", [&] { EXPECT_EQ(m.add_dataset("b"), 1u); }, 4},
      {"delete a and c",
       [&] {
         m.unrecord_dataset("a");
         m.unrecord_dataset("c");
       },
       2},
      {"compact", [&] { m.drop_tombstones(); }, 2},
      {"compact without tombstones", [&] { m.drop_tombstones(); }, 2},
      {"recreate a", [&] { EXPECT_EQ(m.add_dataset("a"), 2u); }, 3},
      {"reload",
       [&] {
         // Rows are copied while "d" is still live, and the mask is read after deleting it.
         // Compaction has left rows b, d, a, so the reloaded catalogue has d as a tombstone and
         // two live rows.
         OrderedMap<std::shared_ptr<DatasetSchema>> rows = m.datasets();
         m.unrecord_dataset("d");
         m = StoreMeta::from_loaded(3, Codec::Zstd, 1, std::move(rows), m.live_mask());
       },
       2},
      {"copy, then delete b in the copy",
       [&] {
         // Deleting in the clone changes only the clone's count; the original stays at 2.
         StoreMeta copy = m.clone();
         copy.unrecord_dataset("b");
         EXPECT_EQ(copy.live_count(), 1u);
       },
       2},
      {"delete everything",
       [&] {
         m.unrecord_dataset("a");
         m.unrecord_dataset("b");
       },
       0},
      {"compact to nothing", [&] { m.drop_tombstones(); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(m.live_count(), step.live);
    EXPECT_EQ(m.live_count(), flags_set(m));
    EXPECT_EQ(m.live_count(), m.live_names().size());
  }
  // After deleting a and b and compacting, no row remains at all.
  EXPECT_EQ(m.row_count(), 0u);
}

// Every entry of `m`'s type index under the given names equals that of a rebuild.
void expect_index_as_rebuilt(const StoreMeta& m, const std::string& where) {
  // The clone is rebuilt from its rows, so the original's incrementally kept index can be compared
  // entry by entry for the fixed names below.
  StoreMeta rebuilt = m.clone();
  rebuilt.rebuild_index();
  const TypeIndex& got = m.type_index();
  const TypeIndex& want = rebuilt.type_index();
  for (const char* array : {"a", "b", "c", "z"}) {
    const ArrayEntry* g = got.array_entry(array);
    const ArrayEntry* w = want.array_entry(array);
    // Presence must agree before contents are compared, and the ASSERT ends the helper at the
    // first mismatch.
    ASSERT_EQ(g == nullptr, w == nullptr) << where << " array " << array;
    if (g != nullptr) {
      EXPECT_EQ(*g, *w) << where << " array " << array;
    }
    for (const char* key : {"u", "v"}) {
      const MergedType* ga = got.array_attr_entry(array, key);
      const MergedType* wa = want.array_attr_entry(array, key);
      ASSERT_EQ(ga == nullptr, wa == nullptr) << where << " " << array << "." << key;
      if (ga != nullptr) {
      EXPECT_EQ(*ga, *wa) << where << " " << array << "." << key;
    }
    }
  }
  for (const char* key : {"g", "h"}) {
    const MergedType* g = got.global_attr_entry(key);
    const MergedType* w = want.global_attr_entry(key);
    ASSERT_EQ(g == nullptr, w == nullptr) << where << " attribute " << key;
    if (g != nullptr) {
      EXPECT_EQ(*g, *w) << where << " attribute " << key;
    }
  }
}

// Seeded runs of definitions, deletions, revivals, sealing and tombstone drops, with types
// whose widening does not depend on order: after every step the index is what a rebuild from
// the rows gives.
TEST(StoreMetaTest, TypeIndexFollowsInterleavedDeletionsExactly) {
  const char* datasets[] = {"d0", "d1", "d2", "d3", "d4", "d5"};
  const char* arrays[] = {"a", "b", "c"};
  const Codec codecs[] = {Codec::Zstd, Codec::Lz4, Codec::Uncompressed};
  const K types[] = {K::Int8, K::Int16, K::Int32};
  // Thirty fixed seeds keep each run reproducible, and each seed runs 200 random steps.
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    StoreMeta m(Codec::Zstd);
    for (int step = 0; step < 200; ++step) {
      const std::string ds = datasets[pick(6)];
      const size_t array = pick(3);
      const DType dtype(types[pick(3)]);
      const size_t op = pick(10);
      // A step on a dataset that is not live creates it instead, since records on it would be
      // refused. Op 0 calls add_dataset even on a live name.
      if (op == 0 || !m.is_live(ds)) {
        m.add_dataset(ds);
      } else if (op <= 3) {
        m.record_array(ds, arrays[array], array_of(dtype, codecs[array]));
      } else if (op == 4) {
        m.record_global_attr(ds, pick(2) == 0 ? "g" : "h", dtype);
      } else if (op == 5) {
        // One in four array attributes goes to "z", an array no dataset defines.
        m.record_array_attr(ds, pick(4) == 0 ? "z" : arrays[array], pick(2) == 0 ? "u" : "v",
                            dtype);
      } else if (op <= 7) {
        m.unrecord_dataset(ds);
      } else if (op == 8) {
        m.seal_dataset(ds);
      } else {
        m.drop_tombstones();
      }
      expect_index_as_rebuilt(m, "seed " + std::to_string(seed) + " step " +
                                     std::to_string(step));
      // Stops at the first failure so the report names a single seed and step.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Deleting a dataset leaves a name declared in several types or codecs folded again in row
// order, conflicts and the first codec included.
TEST(StoreMetaTest, DeletionRefoldsNamesLeftInSeveralTypes) {
  // Dataset d<row> declares array "a", dataset attribute "g" and array attribute a.u, all of the
  // row's kind. After one row is deleted, the index must equal a rebuild.
  struct Decl {
    K kind;
    Codec codec;
  };
  struct Case {
    const char* what;
    std::vector<Decl> rows;  // one dataset per row, each declaring "a"
    size_t deleted;
  };
  // For example, in "two types widen", deleting d0 (String, Lz4) leaves Int8, Int16 and Int8.
  // These must be folded again so that neither the String nor its Lz4 codec still counts.
  const Case cases[] = {
      {"two types widen", {{K::String, Codec::Lz4}, {K::Int8, Codec::Zstd}, {K::Int16, Codec::Zstd},
                           {K::Int8, Codec::Zstd}}, 0},
      {"a conflict stays", {{K::Int8, Codec::Zstd}, {K::String, Codec::Lz4},
                            {K::Int16, Codec::Lz4}, {K::String, Codec::Zstd}}, 0},
      {"codecs differ", {{K::Int8, Codec::Lz4}, {K::Int8, Codec::Uncompressed},
                         {K::Int8, Codec::Zstd}}, 0},
      {"the middle row", {{K::Int8, Codec::Lz4}, {K::String, Codec::Lz4},
                          {K::TimestampNs, Codec::Lz4}}, 1},
      {"one type left", {{K::Float32, Codec::Lz4}, {K::Int64, Codec::Lz4}}, 1},
  };
  for (const auto& c : cases) {
    StoreMeta m(Codec::Zstd);
    for (size_t row = 0; row < c.rows.size(); ++row) {
      const std::string ds = "d" + std::to_string(row);
      m.add_dataset(ds);
      m.record_array(ds, "a", array_of(DType(c.rows[row].kind), c.rows[row].codec));
      m.record_global_attr(ds, "g", DType(c.rows[row].kind));
      m.record_array_attr(ds, "a", "u", DType(c.rows[row].kind));
    }
    // The deleted row must have been live, so a schema comes back.
    ASSERT_NE(m.unrecord_dataset("d" + std::to_string(c.deleted)), nullptr) << c.what;
    expect_index_as_rebuilt(m, c.what);
  }
}

// The record of bases: a flush's record of the same tag keeps what a compaction recorded of
// it; another tag is a base of no known origin; an empty tag leaves the file unrecorded.
TEST(StoreMetaTest, TheRecordOfBasesKeepsACompactionsOriginOnlyForItsTag) {
  using Base = StoreMeta::RecordedBase;
  // Trace: a first compaction with nothing before gives ("t1", "", 0), dropping its 3. A second
  // records t1 and 5 as origin. record_base with the same tag t2 keeps that origin, while another
  // tag t3 clears it. An empty tag removes "x".
  StoreMeta m(Codec::Zstd);
  EXPECT_EQ(m.recorded_base("x"), std::nullopt);
  m.record_compacted_base("x", "t1", 3);  // nothing recorded to come from
  EXPECT_EQ(m.recorded_base("x"), (Base{"t1", "", 0}));
  m.record_compacted_base("x", "t2", 5);
  EXPECT_EQ(m.recorded_base("x"), (Base{"t2", "t1", 5}));
  m.record_base("x", "t2");
  EXPECT_EQ(m.recorded_base("x"), (Base{"t2", "t1", 5}));
  m.record_base("x", "t3");
  EXPECT_EQ(m.recorded_base("x"), (Base{"t3", "", 0}));
  m.record_base("y", "u1");
  m.record_base("x", "");
  EXPECT_EQ(m.recorded_base("x"), std::nullopt);
  m.set_recorded_base("z", Base{"v2", "v1", 9});
  // A base with an empty first field removes "y", so only "z" is left.
  m.set_recorded_base("y", Base{"", "u0", 1});
  EXPECT_EQ(m.recorded_bases(), (std::map<std::string, Base>{{"z", Base{"v2", "v1", 9}}}));
  // A clone carries the record of bases.
  EXPECT_EQ(m.clone().recorded_base("z"), (Base{"v2", "v1", 9}));
}

// A plain model of the catalogue's type answers: the rows in order, and per name a merged
// type that declarations widen in the order they come, that a deletion of one of its
// declarations folds again over every live row in row order, and that a changed type or a
// removed array folds again everywhere.
class TypeModel {
 public:
  // One row per created name, in creation order. A deleted row stays, with live false and its
  // schema, until it is recreated or compacted away.
  struct Row {
    std::string name;
    bool live = true;
    DatasetSchema schema;
  };
  // The codec is taken from the first declaration only. For attributes it stays at Zstd and is
  // never compared.
  struct Entry {
    MergedType merged;
    Codec codec = Codec::Zstd;
  };
  // Namespace 0: arrays, 1: dataset attributes, 2: array attributes ("array/key").
  using Key = std::pair<int, std::string>;

  // Row order equals the catalogue's, since revival reuses the row and compaction erases in place.
  std::vector<Row> rows;
  // A key is present only while at least one declaration contributes to it.
  std::map<Key, Entry> index;

  // Returns the dtype that s declares under k, or nullptr, and writes an array's codec when asked.
  // Array attribute keys are split at the first slash, so "a/k" looks up attribute "k" of array
  // "a".
  static const DType* declared(const DatasetSchema& s, const Key& k, Codec* codec = nullptr) {
    if (k.first == 0) {
      const ArraySchema* a = s.arrays.find(k.second);
      if (a != nullptr && codec != nullptr) *codec = a->codec;
      return a == nullptr ? nullptr : &a->dtype;
    }
    if (k.first == 1) return s.global_attrs.find(k.second);
    const size_t slash = k.second.find('/');
    const AttrTypes* inner = s.array_attrs.find(k.second.substr(0, slash));
    return inner == nullptr ? nullptr : inner->find(k.second.substr(slash + 1));
  }
  // Lists every key the schema declares: arrays, then dataset attributes, then array attributes as
  // "array/key".
  static std::vector<Key> keys_of(const DatasetSchema& s) {
    std::vector<Key> out;
    for (const auto& [n, a] : s.arrays) out.emplace_back(0, n);
    for (const auto& [n, t] : s.global_attrs) out.emplace_back(1, n);
    for (const auto& [a, attrs] : s.array_attrs) {
      for (const auto& [n, t] : attrs) out.emplace_back(2, a + "/" + n);
    }
    return out;
  }
  // Only a live row answers; a tombstone of the same name gives nullptr.
  Row* live(const std::string& name) {
    for (Row& r : rows) {
      if (r.name == name && r.live) return &r;
    }
    return nullptr;
  }
  // Folds k from scratch over live rows in row order, taking the codec from the first live
  // declaration. If none remains, the key is erased, so presence matches the catalogue.
  void refold(const Key& k) {
    Entry e;
    bool any = false;
    for (const Row& r : rows) {
      Codec codec = Codec::Zstd;
      const DType* t = r.live ? declared(r.schema, k, &codec) : nullptr;
      if (t == nullptr) continue;
      if (!any) e.codec = codec;
      any = true;
      e.merged.add(*t);
    }
    if (any) {
      index[k] = e;
    } else {
      index.erase(k);
    }
  }
  // Keys come from the old index and from every row, dead ones included, before clearing. Names
  // that vanished are thereby erased by refold; a duplicate key just folds twice to the same
  // result.
  void rebuild() {
    std::vector<Key> all;
    for (const auto& [k, e] : index) all.push_back(k);
    for (const Row& r : rows) {
      for (const Key& k : keys_of(r.schema)) all.push_back(k);
    }
    index.clear();
    for (const Key& k : all) refold(k);
  }
  // A first declaration fixes the codec; later ones only widen the merged type, in arrival order.
  void add(const Key& k, const DType& t, Codec codec) {
    auto [it, fresh] = index.try_emplace(k);
    if (fresh) it->second.codec = codec;
    it->second.merged.add(t);
  }
  // Answers what the other live datasets give k. When the merged count equals the asker's own
  // share (1 if it declares k, else 0), no one else declares it. Without a conflict the merged
  // dtype is returned as is, the asker's share included. With a conflict, the others are folded
  // afresh in row order, and a failed widening keeps the accumulator.
  std::optional<DType> other(const std::string& dataset, const Key& k) {
    const Row* own = live(dataset);
    const bool self = own != nullptr && declared(own->schema, k) != nullptr;
    auto it = index.find(k);
    if (it == index.end()) return std::nullopt;
    const MergedType& m = it->second.merged;
    if (m.count == (self ? 1u : 0u)) return std::nullopt;
    if (!m.conflict) return m.dtype;
    std::optional<DType> acc;
    for (const Row& r : rows) {
      const DType* t = r.live && r.name != dataset ? declared(r.schema, k) : nullptr;
      if (t == nullptr) continue;
      if (!acc) {
        acc = *t;
      } else if (auto w = widen_dtype(*acc, *t)) {
        acc = std::move(w);
      }
    }
    return acc;
  }
};

// The catalogue answers what the plain model answers after every step of random operations:
// the type the other datasets give each name, the index's entries and constraints, and the
// codec of each array's file.
TEST(StoreMetaTest, TypeAnswersEqualThePlainModel) {
  const char* names[] = {"d0", "d1", "d2", "d3", "d4", "d5", "d6"};
  const char* arrays[] = {"a", "b"};
  const char* keys[] = {"k", "j"};
  // Lists and a fixed-size list are mixed with scalars so that some widenings fail and conflicts
  // arise.
  const DType types[] = {K::Int8,
                         K::UInt16,
                         K::Float32,
                         K::Int64,
                         K::UInt8,
                         K::String,
                         K::TimestampNs,
                         K::Bool,
                         DType::list(K::Int8),
                         DType::list(K::UInt8),
                         DType::list(K::String),
                         DType::fixed_size_list(K::Int8, 2)};
  const Codec codecs[] = {Codec::Zstd, Codec::Lz4};
  // Sixty seeds of 300 steps each. After every step, every asker and name answer and every index
  // entry is compared with the model.
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    StoreMeta m(Codec::Zstd);
    TypeModel model;
    std::string trace;
    for (int step = 0; step < 300; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const std::string name = names[pick(std::size(names))];
      const std::string array = arrays[pick(2)];
      const std::string key = keys[pick(2)];
      const DType& t = types[pick(std::size(types))];
      const Codec codec = codecs[pick(2)];
      TypeModel::Row* row = model.live(name);
      const size_t op = pick(9);
      // The ops so far are kept as text and attached to merged-type mismatches, so a failing
      // sequence can be replayed.
      trace += " [" + std::to_string(op) + " " + name + " " + array + " " + key + " " + t.debug() +
               " " + std::to_string(static_cast<int>(codec)) + "]";
      switch (op) {
        case 0: {  // create
          // A live name is skipped. A known tombstone is revived in place with an empty schema, as
          // the catalogue reuses the row.
          if (row != nullptr) break;
          m.add_dataset(name);
          bool known = false;
          for (TypeModel::Row& r : model.rows) {
            if (r.name == name) {
              r.live = true;
              r.schema = DatasetSchema{};
              known = true;
            }
          }
          if (!known) model.rows.push_back({name, true, {}});
          break;
        }
        case 1: {  // delete
          if (row == nullptr) break;
          ASSERT_NE(m.unrecord_dataset(name), nullptr) << where;
          row->live = false;
          // Only the keys the deleted row declared are folded again.
          for (const auto& k : TypeModel::keys_of(row->schema)) model.refold(k);
          break;
        }
        case 2: {  // define (or redefine) an array
          if (row == nullptr) break;
          m.record_array(name, array, array_of(t, codec));
          const ArraySchema* existing = row->schema.arrays.find(array);
          // A new name widens the entry as `add` does, and a changed dtype folds every key again.
          // A same-type redefinition leaves the model's index alone, matching the catalogue
          // keeping the first codec.
          const bool retyped = existing != nullptr && !(existing->dtype == t);
          const bool fresh = existing == nullptr;
          row->schema.arrays.insert_or_assign(array, array_of(t, codec));
          if (fresh) model.add({0, array}, t, codec);
          if (retyped) model.rebuild();
          break;
        }
        case 3:
        case 4: {  // dataset attribute
          if (row == nullptr) break;
          m.record_global_attr(name, key, t);
          const DType* existing = row->schema.global_attrs.find(key);
          const bool retyped = existing != nullptr && !(*existing == t);
          const bool fresh = existing == nullptr;
          row->schema.global_attrs.insert_or_assign(key, t);
          if (fresh) model.add({1, key}, t, Codec::Zstd);
          if (retyped) model.rebuild();
          break;
        }
        case 5: {  // array attribute
          if (row == nullptr) break;
          m.record_array_attr(name, array, key, t);
          // try_insert yields the array's existing attribute map, or a new empty one.
          AttrTypes& inner = *row->schema.array_attrs.try_insert(array, AttrTypes{}).first;
          const DType* existing = inner.find(key);
          const bool retyped = existing != nullptr && !(*existing == t);
          const bool fresh = existing == nullptr;
          inner.insert_or_assign(key, t);
          if (fresh) model.add({2, array + "/" + key}, t, Codec::Zstd);
          if (retyped) model.rebuild();
          break;
        }
        case 6: {  // delete an array
          if (row == nullptr) break;
          m.unrecord_array(name, array);
          row->schema.arrays.erase(array);
          // Removing an array also drops its attributes, and then every key is folded again.
          row->schema.array_attrs.erase(array);
          model.rebuild();
          break;
        }
        case 7: {  // compaction
          // Compaction runs on only one in four of these steps.
          if (pick(4) != 0) break;
          m.drop_tombstones();
          // Without a tombstone nothing changes.
          if (std::erase_if(model.rows, [](const TypeModel::Row& r) { return !r.live; }) > 0) {
            model.rebuild();
          }
          break;
        }
        case 8:
          // Sealing changes no type answer, so the model is left as it is.
          m.seal_dataset(name);
          break;
      }
      // Every name is asked, tombstoned and never-created ones included; those count as having no
      // own declaration.
      for (const char* asker : names) {
        for (const char* a : arrays) {
          ASSERT_EQ(m.other_array_dtype(asker, a), model.other(asker, {0, a}))
              << where << " asker " << asker << " array " << a;
          for (const char* k : keys) {
            ASSERT_EQ(m.other_array_attr_dtype(asker, a, k),
                      model.other(asker, {2, std::string(a) + "/" + k}))
                << where << " asker " << asker << " array attribute " << a << "/" << k;
          }
        }
        for (const char* k : keys) {
          ASSERT_EQ(m.other_global_attr_dtype(asker, k), model.other(asker, {1, k}))
              << where << " asker " << asker << " attribute " << k;
        }
      }
      for (const char* a : arrays) {
        const auto it = model.index.find({0, a});
        const ArrayEntry* got = m.type_index().array_entry(a);
        // Presence must agree before the merged types and file codecs are compared.
        ASSERT_EQ(got != nullptr, it != model.index.end()) << where << " array " << a;
        if (got == nullptr) continue;
        ASSERT_EQ(got->merged, it->second.merged) << where << " array " << a << trace;
        EXPECT_EQ(m.array_file_codec(a), it->second.codec) << where << " array " << a;
        for (const char* k : keys) {
          const auto ik = model.index.find({2, std::string(a) + "/" + k});
          const MergedType* g = m.type_index().array_attr_entry(a, k);
          ASSERT_EQ(g != nullptr, ik != model.index.end()) << where << " " << a << "/" << k;
          if (g != nullptr) {
            EXPECT_EQ(*g, ik->second.merged) << where << " " << a << "/" << k;
          }
        }
      }
      // Dataset attributes are checked the same way, without a codec.
      for (const char* k : keys) {
        const auto it = model.index.find({1, k});
        const MergedType* g = m.type_index().global_attr_entry(k);
        ASSERT_EQ(g != nullptr, it != model.index.end()) << where << " attribute " << k;
        if (g != nullptr) {
          EXPECT_EQ(*g, it->second.merged) << where << " attribute " << k;
        }
      }
    }
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
