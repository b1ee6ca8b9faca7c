/*
 * Tests for merging dataset schemas. merge_type folds one attribute type into an ordered map from
 * name to type, and compute_merged folds a range of DatasetSchema values or pointers into one
 * MergedSchema. The tests build schemas with array_of and with global or per-array attribute maps,
 * merge them, and check the resulting types, the first-seen order of keys, and which dimension
 * names and attributes survive. Widening is checked through pairs such as Int8 and UInt8 becoming
 * Int16, while pairs that do not widen keep the type seen first.
 */
#include "zerlo/meta/merge.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;

// Gives every dimension a length of 4 and passes the same vector to both shape fields, so a schema
// with no dimensions, as z below, gets two empty shapes.
ArraySchema array_of(DType dtype, std::vector<std::string> dims) {
  std::vector<uint64_t> shape(dims.size(), 4);
  return ArraySchema{std::move(dtype), shape, shape, std::move(dims), Codec::Zstd};
}

// Collects keys in iteration order, so the tests can compare key order as well as contents.
std::vector<std::string> keys_of(const AttrTypes& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(MergeTypeTest, WidensKeepsOrAppends) {
  AttrTypes map;
  merge_type(map, "a", K::Int8);
  merge_type(map, "b", K::String);
  merge_type(map, "a", K::UInt8);        // widens in place
  merge_type(map, "b", K::Int8);         // cannot widen: keeps String, no error
  merge_type(map, "c", K::TimestampNs);  // appended at the end
  merge_type(map, "c", K::String);
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"a", "b", "c"}));
  // Int8 covers -128..127 and UInt8 covers 0..255, so Int16 is the narrowest type that holds both
  // ranges.
  EXPECT_EQ(*map.find("a"), DType(K::Int16));
  EXPECT_EQ(*map.find("b"), DType(K::String));
  // c went from TimestampNs to String and ends as String, while b, which started as String,
  // ignored the later Int8.
  EXPECT_EQ(*map.find("c"), DType(K::String));
}

TEST(ComputeMergedTest, ArrayTypes) {
  struct Case {
    DType a;
    DType b;
    DType merged;
  };
  // The second and third rows swap the same pair and each keeps the type that came first, so
  // without a widening the result depends on dataset order.
  const Case cases[] = {
      {K::Int8, K::UInt8, K::Int16},
      {K::String, K::Int8, K::String},
      {K::Int8, K::String, K::Int8},
      {K::TimestampNs, K::String, K::String},
  };
  for (const auto& c : cases) {
    DatasetSchema a, b;
    a.arrays.insert_or_assign("x", array_of(c.a, {"t"}));
    // The second dataset names the dimension differently, and the expectation below is that the
    // first dataset's name is kept.
    b.arrays.insert_or_assign("x", array_of(c.b, {"time"}));
    const std::vector<DatasetSchema> schemas{a, b};
    const MergedSchema merged = compute_merged(schemas);
    ASSERT_EQ(merged.arrays.size(), 1u);
    const MergedArray* x = merged.arrays.find("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->dtype, c.merged) << c.a.debug() << " then " << c.b.debug();
    EXPECT_EQ(x->dimension_names, std::vector<std::string>{"t"});
    // Neither dataset declared attributes, so both merged attribute maps stay empty.
    EXPECT_TRUE(x->attributes.empty());
    EXPECT_TRUE(merged.global_attributes.empty());
  }
}

// Neither an empty range nor one default dataset may create any array or attribute; both must
// equal a default MergedSchema.
TEST(ComputeMergedTest, EmptyInputGivesEmptySchema) {
  const std::vector<DatasetSchema> none;
  EXPECT_EQ(compute_merged(none), MergedSchema{});
  const std::vector<DatasetSchema> one_empty(1);
  EXPECT_EQ(compute_merged(one_empty), MergedSchema{});
}

// Keys appear in first-seen order over the rows; attribute types of an array the dataset
// does not declare are left out.
TEST(ComputeMergedTest, OrderAndAttributes) {
  auto a = std::make_shared<DatasetSchema>();
  a->arrays.insert_or_assign("y", array_of(K::Float32, {"r", "c"}));
  a->arrays.insert_or_assign("x", array_of(K::Int32, {"t"}));
  a->global_attrs.insert_or_assign("units", K::String);
  a->global_attrs.insert_or_assign("count", K::UInt8);
  // try_insert returns a pointer to the stored value first, so an attribute can be added to a new
  // or existing entry in one statement.
  a->array_attrs.try_insert("x", {}).first->insert_or_assign("scale", K::Float32);
  // ghost has attributes but no array in a, so it must not appear among the merged arrays.
  a->array_attrs.try_insert("ghost", {}).first->insert_or_assign("k", K::Int8);

  auto b = std::make_shared<DatasetSchema>();
  b->arrays.insert_or_assign("z", array_of(K::Bool, {}));
  b->arrays.insert_or_assign("x", array_of(K::Int64, {"time"}));
  b->global_attrs.insert_or_assign("origin", K::TimestampNs);
  // count is UInt8 in a and Int8 here, which must widen to Int16 just as merge_type does.
  b->global_attrs.insert_or_assign("count", K::Int8);
  AttrTypes* bx = b->array_attrs.try_insert("x", {}).first;
  bx->insert_or_assign("offset", K::Int16);
  bx->insert_or_assign("scale", K::Float64);
  // b has attributes for y but no array y, so these are dropped even though a declares y.
  b->array_attrs.try_insert("y", {}).first->insert_or_assign("k", K::Int8);

  // compute_merged is given shared pointers here, values in the tests above and raw pointers in
  // the test below.
  const std::vector<std::shared_ptr<DatasetSchema>> schemas{a, b};
  const MergedSchema merged = compute_merged(schemas);

  std::vector<std::string> names;
  for (const auto& [name, arr] : merged.arrays) names.push_back(name);
  // y and x come from a in a's order, and z is appended when b is reached.
  EXPECT_EQ(names, (std::vector<std::string>{"y", "x", "z"}));
  EXPECT_EQ(keys_of(merged.global_attributes),
            (std::vector<std::string>{"units", "count", "origin"}));
  EXPECT_EQ(*merged.global_attributes.find("count"), DType(K::Int16));

  const MergedArray* x = merged.arrays.find("x");
  ASSERT_NE(x, nullptr);
  // Int32 then Int64 widens to Int64, while the dimension name still comes from a.
  EXPECT_EQ(x->dtype, DType(K::Int64));
  EXPECT_EQ(x->dimension_names, std::vector<std::string>{"t"});
  // scale was first seen in a, so it stays ahead of offset even though b lists offset first.
  EXPECT_EQ(keys_of(x->attributes), (std::vector<std::string>{"scale", "offset"}));
  EXPECT_EQ(*x->attributes.find("scale"), DType(K::Float64));

  const MergedArray* y = merged.arrays.find("y");
  ASSERT_NE(y, nullptr);
  // b declares attributes for y without declaring y, so they are not merged.
  EXPECT_TRUE(y->attributes.empty());
  EXPECT_EQ(merged.arrays.find("ghost"), nullptr);
  EXPECT_EQ(merged.arrays.find("z")->dtype, DType(K::Bool));
}

TEST(ComputeMergedTest, AcceptsPointerRanges) {
  DatasetSchema a;
  a.arrays.insert_or_assign("x", array_of(K::UInt8, {"t"}));
  // The same dataset twice merges to its own types, since UInt8 with UInt8 needs no widening.
  const std::vector<const DatasetSchema*> schemas{&a, &a};
  const MergedSchema merged = compute_merged(schemas);
  EXPECT_EQ(merged.arrays.find("x")->dtype, DType(K::UInt8));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
