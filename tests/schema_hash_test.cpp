/*
 * Pins the digests of schema_hash and checks how they behave: it depends on insertion order, it is
 * deterministic, and every field of an array schema changes it. unordered_schema_hash is checked
 * to ignore only the order of entries while still telling apart schemas that differ in content.
 * hash_dtype is checked by feeding a SipHasher13 directly and comparing it against a hand-built
 * sequence of write_u64/write_u32 calls, which shows its walk order, including on a very deep
 * nested chain.
 */
#include "zerlo/meta/schema_hash.hpp"

#include <gtest/gtest.h>

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;

// Expected digests come from an independent re-implementation fed the byte sequences by
// hand.
TEST(SchemaHashTest, EmptySchemaHashesThreeZeroCounts) {
  EXPECT_EQ(schema_hash(DatasetSchema{}), 0xf9003207cf9e4d4cULL);
}

// A fixed digest for a small schema, so any change to how fields are fed to the hasher shows up
// here.
TEST(SchemaHashTest, KnownSchema) {
  DatasetSchema s;
  s.arrays.insert_or_assign("x", ArraySchema{K::Int8, {10}, {5}, {"t"}, Codec::Zstd});
  s.global_attrs.insert_or_assign("units", K::String);
  s.array_attrs.try_insert("x", {}).first->insert_or_assign("scale", K::Float64);
  EXPECT_EQ(schema_hash(s), 0x28ff65268225ce2cULL);
}

TEST(SchemaHashTest, NestedListTypes) {
  DatasetSchema s;
  s.global_attrs.insert_or_assign(
      "k", DType::fixed_size_list(DType::list(DType::fixed_size_list(K::Int8, 3)), 5));
  EXPECT_EQ(schema_hash(s), 0xdf797ef3d3dd6a49ULL);
}

// ab and ba compare equal yet hash differently, so schema_hash does not match equality: it depends
// on the order in which entries were inserted.
TEST(SchemaHashTest, HashFollowsDefinitionOrder) {
  const ArraySchema a{K::TimestampNs, {4, 6}, {2, 3}, {"y", "x"}, Codec::Lz4};
  const ArraySchema b{DType::list(K::String), {4, 6}, {2, 3}, {"y", "x"}, Codec::Uncompressed};
  DatasetSchema ab, ab_again, ba;
  ab.arrays.insert_or_assign("a", a);
  ab.arrays.insert_or_assign("b", b);
  ab_again.arrays.insert_or_assign("a", a);
  ab_again.arrays.insert_or_assign("b", b);
  ba.arrays.insert_or_assign("b", b);
  ba.arrays.insert_or_assign("a", a);
  EXPECT_EQ(schema_hash(ab), 0x2837dbabe9422798ULL);
  EXPECT_EQ(schema_hash(ab_again), schema_hash(ab));
  EXPECT_EQ(schema_hash(ba), 0x5cdb42225349ef10ULL);
  EXPECT_EQ(ab, ba);
}

// The order-free hash agrees with equality: the same entries in any order hash equal, and a
// changed entry, an entry moved between maps or between arrays' attributes does not.
TEST(SchemaHashTest, UnorderedHashIgnoresOrderOnly) {
  const ArraySchema a{K::Int8, {4}, {2}, {"t"}, Codec::Zstd};
  const ArraySchema b{K::Float64, {4}, {2}, {"t"}, Codec::Zstd};
  DatasetSchema ab, ba;
  ab.arrays.insert_or_assign("a", a);
  ab.arrays.insert_or_assign("b", b);
  ab.global_attrs.insert_or_assign("k", K::String);
  ab.global_attrs.insert_or_assign("l", K::Int64);
  ab.array_attrs.try_insert("a", {}).first->insert_or_assign("u", K::String);
  ab.array_attrs.try_insert("b", {}).first->insert_or_assign("v", K::String);
  ba.array_attrs.try_insert("b", {}).first->insert_or_assign("v", K::String);
  ba.array_attrs.try_insert("a", {}).first->insert_or_assign("u", K::String);
  ba.global_attrs.insert_or_assign("l", K::Int64);
  ba.global_attrs.insert_or_assign("k", K::String);
  ba.arrays.insert_or_assign("b", b);
  ba.arrays.insert_or_assign("a", a);
  ASSERT_EQ(ab, ba);
  EXPECT_EQ(unordered_schema_hash(ab), unordered_schema_hash(ba));

  DatasetSchema swapped_attrs = ab;  // "u" on b, "v" on a
  swapped_attrs.array_attrs = {};
  swapped_attrs.array_attrs.try_insert("a", {}).first->insert_or_assign("v", K::String);
  swapped_attrs.array_attrs.try_insert("b", {}).first->insert_or_assign("u", K::String);
  DatasetSchema retyped = ab;
  retyped.arrays.insert_or_assign("b", ArraySchema{K::Float32, {4}, {2}, {"t"}, Codec::Zstd});
  DatasetSchema attr_moved = ab;  // "k" an attribute of array a instead of the dataset
  attr_moved.global_attrs = {};
  attr_moved.global_attrs.insert_or_assign("l", K::Int64);
  attr_moved.array_attrs.try_insert("a", {}).first->insert_or_assign("k", K::String);
  // Each variant must differ both under equality and under the unordered hash, so the hash does
  // not merge distinct schemas that share keys and types.
  for (const DatasetSchema* other : {&swapped_attrs, &retyped, &attr_moved}) {
    EXPECT_NE(*other, ab);
    EXPECT_NE(unordered_schema_hash(*other), unordered_schema_hash(ab));
  }
}

// Every field takes part in the hash.
TEST(SchemaHashTest, EachFieldCounts) {
  const ArraySchema base{K::Int32, {8}, {4}, {"t"}, Codec::Zstd};
  // Builds a one-array schema named "x" from the base record after applying one change, so each
  // comparison isolates a single field.
  auto with = [](auto change) {
    ArraySchema a{K::Int32, {8}, {4}, {"t"}, Codec::Zstd};
    change(a);
    DatasetSchema s;
    s.arrays.insert_or_assign("x", a);
    return schema_hash(s);
  };
  const uint64_t h = with([](ArraySchema&) {});
  EXPECT_NE(with([](ArraySchema& a) { a.dtype = K::UInt32; }), h);
  EXPECT_NE(with([](ArraySchema& a) { a.shape = {9}; }), h);
  // Same leading dimension but a different length, so the number of entries must also take part in
  // the hash.
  EXPECT_NE(with([](ArraySchema& a) { a.chunk_shape = {4, 1}; }), h);
  EXPECT_NE(with([](ArraySchema& a) { a.dimension_names = {"u"}; }), h);
  EXPECT_NE(with([](ArraySchema& a) { a.codec = Codec::Lz4; }), h);
  // The 0xFF after each string keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(with([](ArraySchema& a) {
              a.dimension_names = {"ab", "c"};
            }),
            with([](ArraySchema& a) {
              a.dimension_names = {"a", "bc"};
            }));
}

TEST(SchemaHashTest, HashDtypeFeed) {
  // FixedSizeList(List(FixedSizeList(Int8, 3)), 5): kinds 13, 14, 13, 1, then sizes 3, 5.
  SipHasher13 fed;
  // The walk feeds each kind from the outside in, then the fixed sizes from the innermost outward:
  // 3 before 5, and the list contributes only its kind.
  hash_dtype(DType::fixed_size_list(DType::list(DType::fixed_size_list(K::Int8, 3)), 5), fed);
  SipHasher13 raw;
  for (uint64_t k : {13, 14, 13, 1}) raw.write_u64(k);
  raw.write_u32(3);
  raw.write_u32(5);
  EXPECT_EQ(fed.finish(), raw.finish());
}

// A list chain 200,000 deep must hash to 200,000 list kinds followed by the Int8 kind, with no
// sizes because no fixed-size list appears.
TEST(SchemaHashTest, DeepDtypeChain) {
  DType d(K::Int8);
  for (int i = 0; i < 200'000; ++i) d = DType::list(std::move(d));
  SipHasher13 h;
  hash_dtype(d, h);
  SipHasher13 raw;
  for (int i = 0; i < 200'000; ++i) raw.write_u64(14);
  raw.write_u64(1);
  EXPECT_EQ(h.finish(), raw.finish());
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
