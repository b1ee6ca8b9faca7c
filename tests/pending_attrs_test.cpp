/*
 * Tests PendingAttrs, a buffer of attribute values keyed by array name, dataset name and key,
 * which pools equal values and interns name strings. set writes under an (array, dataset) pair,
 * get hands back a copy, drain_all returns every pair and empties the buffer, and remove,
 * remove_dataset and clear drop pairs and prune pooled values and strings nothing else uses. The
 * pooled_values and pooled_strings counters let the tests watch sharing and pruning step by step,
 * and content_hash is pinned against fixed digests so that the pool's hashing cannot drift.
 */
#include "zerlo/dataset/pending_attrs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

using schema::Attr;
using K = Attr::Kind;

// Short builders for String and Float64 attributes, which most cases use.
Attr text(std::string s) { return Attr::make<K::String>(std::move(s)); }
Attr f64(double v) { return Attr::make<K::Float64>(v); }

// One pinned digest: the label names the case on failure, and hash is the value content_hash must
// return.
struct HashCase {
  const char* label;
  Attr value;
  uint64_t hash;
};

// The digests of the kind number and payload bytes, computed apart from this code.
TEST(PendingAttrsTest, ContentHashes) {
  // The cases cover scalars, text, bytes, a timestamp and each list kind, including +0 and -0,
  // which must hash apart.
  const std::vector<HashCase> cases = {
      {"Bool true", Attr::make<K::Bool>(true), 0xc8d92d1fe77b6f16ULL},
      {"Int16 -2", Attr::make<K::Int16>(int16_t{-2}), 0x01ae9c52eea007c9ULL},
      {"UInt32 7", Attr::make<K::UInt32>(uint32_t{7}), 0xe73d628d5c07346cULL},
      {"Float64 +0", f64(0.0), 0xef5cdd0b5b7170d7ULL},
      {"Float64 -0", f64(-0.0), 0xe6f38be13c30aea5ULL},
      {"String m", text("m"), 0x370250c27adf29daULL},
      {"Binary", Attr::make<K::Binary>(tavrin::ByteVec{1, 2, 3}), 0x97deac358be5f44fULL},
      {"timestamp", Attr::make<K::TimestampNs>(tavrin::TimestampNs{1'500'000'000}),
       0xa660772c86a43c0aULL},
      {"list of Bool", Attr::make<K::BoolList>(std::vector<bool>{true, false}),
       0x0a2cecd628cbe74cULL},
      {"list of UInt8", Attr::make<K::UInt8List>(std::vector<uint8_t>{7}), 0x534828578365a602ULL},
      {"list of Int64", Attr::make<K::Int64List>(std::vector<int64_t>{-1}), 0xc62b6ade7a9ab4c2ULL},
      {"list of Float32", Attr::make<K::Float32List>(std::vector<float>{1.5f, -0.0f}),
       0x4a6bdc88e8697bd2ULL},
      {"list of String", Attr::make<K::StringList>(std::vector<std::string>{"a", "bc"}),
       0x1c2cd23d8bf289c1ULL},
      {"list of Binary",
       Attr::make<K::BinaryList>(std::vector<tavrin::ByteVec>{tavrin::ByteVec{1}, {}}),
       0x65cd51453b87e3c4ULL},
  };
  // The label is streamed into the failure so that a mismatch names its case.
  for (const HashCase& c : cases) EXPECT_EQ(content_hash(c.value), c.hash) << c.label;
}

// Re-setting a key replaces its value but keeps its first position, and lookups compare array and
// dataset names exactly, so case differences miss.
TEST(PendingAttrsTest, LastSetWinsAndKeysKeepTheirFirstPlace) {
  PendingAttrs p;
  // A lookup in an empty buffer gives nullopt rather than throwing.
  EXPECT_EQ(p.get("a", "d", "k1"), std::nullopt);
  p.set("a", "d", "k1", text("one"));
  p.set("a", "d", "k2", text("two"));
  // k1 is overwritten after k2 was added; the drain below shows k1 still comes first.
  p.set("a", "d", "k1", text("three"));
  EXPECT_EQ(p.get("a", "d", "k1")->value, text("three").value);
  EXPECT_EQ(p.get("a", "D", "k1"), std::nullopt);
  EXPECT_EQ(p.get("A", "d", "k1"), std::nullopt);
  // One (array, dataset) pair gives one DrainedAttrs entry, whatever its number of keys.
  std::vector<DrainedAttrs> drained = p.drain_all();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].array, "a");
  EXPECT_EQ(drained[0].dataset, "d");
  ASSERT_EQ(drained[0].attrs.size(), 2u);
  EXPECT_EQ(drained[0].attrs[0].first, "k1");
  // The drained value is held through a handle, hence the arrow, and it holds the last value set.
  EXPECT_EQ(drained[0].attrs[0].second->value, text("three").value);
  EXPECT_EQ(drained[0].attrs[1].first, "k2");
}

// "m" set under two pairs is pooled once, while the six names are interned separately as strings.
TEST(PendingAttrsTest, EqualValuesAreOneSharedValue) {
  PendingAttrs p;
  p.set("_global", "x", "units", text("m"));
  p.set("temp", "y", "label", text("m"));
  EXPECT_EQ(p.pooled_values(), 1u);
  // "_global", "x", "units", "temp", "y", "label"; "m" is a value, not a name.
  EXPECT_EQ(p.pooled_strings(), 6u);
  // Removing (_global, x) frees its three names, but "m" stays because (temp, y) still uses it:
  // one value, three strings.
  p.remove("_global", "x");
  EXPECT_EQ(p.pooled_values(), 1u);
  EXPECT_EQ(p.pooled_strings(), 3u);
  // The last user is gone, so both pools empty.
  p.remove("temp", "y");
  EXPECT_EQ(p.pooled_values(), 0u);
  EXPECT_EQ(p.pooled_strings(), 0u);
  EXPECT_TRUE(p.empty());

  p.set("_global", "x", "k", text("shared"));
  p.set("_global", "y", "k", text("shared"));
  std::vector<DrainedAttrs> drained = p.drain_all();
  ASSERT_EQ(drained.size(), 2u);
  // The handles are compared, not their contents, which proves both pairs point at one pooled
  // value.
  EXPECT_EQ(drained[0].attrs[0].second, drained[1].attrs[0].second);
}

TEST(PendingAttrsTest, ReplacedValuesStayPooledUntilAPrune) {
  PendingAttrs p;
  p.set("a", "d", "k", text("old"));
  p.set("a", "d", "k", text("new"));
  // set does not free the replaced "old", so both "old" and "new" are pooled.
  EXPECT_EQ(p.pooled_values(), 2u);
  EXPECT_EQ(p.get("a", "d", "k")->value, text("new").value);
  // Removing a pair that has nothing prunes nothing.
  p.remove("a", "other");
  p.remove_dataset("other");
  // Neither removal matched a pair, so nothing was pruned.
  EXPECT_EQ(p.pooled_values(), 2u);
  p.set("b", "d", "k", text("b"));
  // An actual removal prunes: "b" goes with its pair and the stale "old" goes too, leaving only
  // "new".
  p.remove("b", "d");
  EXPECT_EQ(p.pooled_values(), 1u);
}

// A key set over and over never lets the pool hold more than twice as many values as keys.
TEST(PendingAttrsTest, RepeatedSetsOfOneKeyKeepThePoolBounded) {
  // Nothing is ever removed here, so set itself must keep the pool within twice the two keys, that
  // is four values, even though each NaN is pooled on its own.
  PendingAttrs p;
  for (int i = 0; i < 1000; ++i) {
    p.set("a", "d", "k", Attr::make<K::Int64>(int64_t{i}));
    p.set("a", "d", "nan", f64(std::numeric_limits<double>::quiet_NaN()));
    ASSERT_LE(p.pooled_values(), 4u);
  }
  EXPECT_EQ(p.get("a", "d", "k")->value, Attr::make<K::Int64>(int64_t{999}).value);
  // The four names "a", "d", "k" and "nan" are each interned once however often they are set.
  EXPECT_EQ(p.pooled_strings(), 4u);
}

// remove_dataset matches the dataset name exactly and in every array; an array named "x" or a
// dataset "X" is untouched.
TEST(PendingAttrsTest, RemoveDatasetDropsEveryPairOfThatDatasetOnly) {
  PendingAttrs p;
  p.set("_global", "x", "k", text("1"));
  p.set("a", "x", "k", text("2"));
  p.set("x", "y", "k", text("3"));
  p.set("a", "X", "k", text("4"));
  p.remove_dataset("x");
  EXPECT_EQ(p.get("_global", "x", "k"), std::nullopt);
  EXPECT_EQ(p.get("a", "x", "k"), std::nullopt);
  EXPECT_EQ(p.get("x", "y", "k")->value, text("3").value);
  EXPECT_EQ(p.get("a", "X", "k")->value, text("4").value);
  std::map<std::string, std::string> left;
  // Each remaining pair is mapped from array to dataset, so the comparison does not depend on
  // drain order.
  for (const DrainedAttrs& d : p.drain_all()) left[d.array] = d.dataset;
  EXPECT_EQ(left, (std::map<std::string, std::string>{{"a", "X"}, {"x", "y"}}));
}

TEST(PendingAttrsTest, GetHandsOutACopy) {
  PendingAttrs p;
  p.set("a", "d", "list", Attr::make<K::StringList>(std::vector<std::string>{"x"}));
  // get returns an Attr by value, so the later set under the same key cannot change it.
  std::optional<Attr> got = p.get("a", "d", "list");
  p.set("a", "d", "list", Attr::make<K::StringList>(std::vector<std::string>{"y"}));
  EXPECT_EQ(got->get<K::StringList>(), std::vector<std::string>{"x"});
}

// +0 and -0 compare equal as doubles yet are pooled apart so that each keeps its sign, and a NaN
// never matches, not even another NaN.
TEST(PendingAttrsTest, SignedZerosAndNaNsAreNeverShared) {
  PendingAttrs p;
  p.set("a", "d", "pos", f64(0.0));
  p.set("a", "d", "neg", f64(-0.0));
  EXPECT_EQ(p.pooled_values(), 2u);
  EXPECT_TRUE(std::signbit(p.get("a", "d", "neg")->get<K::Float64>()));
  EXPECT_FALSE(std::signbit(p.get("a", "d", "pos")->get<K::Float64>()));

  p.set("a", "d", "n1", f64(std::numeric_limits<double>::quiet_NaN()));
  p.set("a", "d", "n2", f64(std::numeric_limits<double>::quiet_NaN()));
  // The two NaNs give two more values: four in all.
  EXPECT_EQ(p.pooled_values(), 4u);
  EXPECT_TRUE(std::isnan(p.get("a", "d", "n2")->get<K::Float64>()));
  // Equal payloads of different kinds are different values.
  p.set("a", "d", "i8", Attr::make<K::Int8>(int8_t{1}));
  p.set("a", "d", "u8", Attr::make<K::UInt8>(uint8_t{1}));
  // Int8 1 and UInt8 1 share payload bytes but differ in kind, so they bring the count to six.
  EXPECT_EQ(p.pooled_values(), 6u);
}

TEST(PendingAttrsTest, DrainEmptiesEverything) {
  PendingAttrs p;
  // Draining an empty buffer gives an empty vector rather than failing.
  EXPECT_TRUE(p.drain_all().empty());
  p.set("a", "d", "k", text("v"));
  EXPECT_EQ(p.drain_all().size(), 1u);
  EXPECT_EQ(p.get("a", "d", "k"), std::nullopt);
  EXPECT_EQ(p.pooled_values(), 0u);
  EXPECT_EQ(p.pooled_strings(), 0u);
  EXPECT_TRUE(p.empty());
  // After a drain the buffer takes new values as usual.
  p.set("a", "d", "k", text("again"));
  EXPECT_EQ(p.get("a", "d", "k")->value, text("again").value);
}

TEST(PendingAttrsTest, RemovalsDropWhatOnlyTheRemovedPairsUsed) {
  PendingAttrs p;
  p.set("a", "d", "k", text("shared"));
  p.set("_global", "d", "own", text("d only"));
  p.set("a", "e", "k", text("shared"));
  p.set("a", "e", "k2", text("e only"));
  // The pairs are (a, d), (_global, d) and (a, e); the values are "shared", "d only" and "e only".
  EXPECT_EQ(p.pairs(), 3u);
  EXPECT_EQ(p.keys(), 4u);
  // "a", "d", "k", "_global", "own", "e", "k2".
  EXPECT_EQ(p.pooled_strings(), 7u);
  EXPECT_EQ(p.pooled_values(), 3u);
  // Both pairs of dataset d go, leaving (a, e) with k and k2, the strings a, e, k and k2, and the
  // values "shared" and "e only".
  p.remove_dataset("d");
  EXPECT_EQ(p.pairs(), 1u);
  EXPECT_EQ(p.keys(), 2u);
  EXPECT_EQ(p.pooled_strings(), 4u);
  EXPECT_EQ(p.pooled_values(), 2u);
  EXPECT_EQ(p.get("a", "e", "k")->value, text("shared").value);
  // A value replaced in one pair is dropped by the removal of another.
  p.set("a", "e", "k", text("newer"));
  p.set("b", "f", "k", text("f"));
  // "newer" replaces "shared" without freeing it, and "f" makes four.
  EXPECT_EQ(p.pooled_values(), 4u);
  p.remove("b", "f");
  // Removing (b, f) prunes "f" and also the stale "shared" from (a, e), leaving "newer" and "e
  // only"; "k" stays because (a, e) still uses it.
  EXPECT_EQ(p.pooled_values(), 2u);
  EXPECT_EQ(p.pooled_strings(), 4u);
  // A value set again unchanged is no replacement, and one held twice by a pair goes with it.
  p.set("a", "e", "k2", text("newer"));
  p.remove("a", "e");
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.pairs(), 0u);
  EXPECT_EQ(p.pooled_values(), 0u);
  EXPECT_EQ(p.pooled_strings(), 0u);
}

TEST(PendingAttrsTest, ClearEmptiesEverythingAndTheBufferIsUsableAfter) {
  PendingAttrs p;
  for (int i = 0; i < 1000; ++i) {
    // A thousand distinct pairs, each with its own dataset name and Int64 value, so clear has real
    // work to do.
    p.set("_global", "d" + std::to_string(i), "k", Attr::make<K::Int64>(int64_t{i}));
  }
  EXPECT_EQ(p.pairs(), 1000u);
  p.clear();
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.pairs(), 0u);
  EXPECT_EQ(p.keys(), 0u);
  EXPECT_EQ(p.pooled_values(), 0u);
  EXPECT_EQ(p.pooled_strings(), 0u);
  // After clear the buffer accepts new pairs, and d2, which was cleared, is not revived.
  p.set("_global", "d1", "k", text("again"));
  EXPECT_EQ(p.get("_global", "d1", "k")->value, text("again").value);
  EXPECT_EQ(p.get("_global", "d2", "k"), std::nullopt);
  // copy_all returns one entry for the single pair that now exists.
  EXPECT_EQ(p.copy_all().size(), 1u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
