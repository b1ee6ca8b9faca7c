#include "zerlo/ordered_map.hpp"

#include <gtest/gtest.h>

#include "zerlo/meta/merged_type.hpp"
#include "zerlo/meta/schema.hpp"

namespace zerlo {
namespace {

std::vector<std::string> keys(const OrderedMap<int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(OrderedMapTest, InsertionOrderReplaceAndErase) {
  OrderedMap<int> m;
  EXPECT_TRUE(m.insert_or_assign("b", 1));
  EXPECT_TRUE(m.insert_or_assign("a", 2));
  EXPECT_TRUE(m.insert_or_assign("c", 3));
  EXPECT_FALSE(m.insert_or_assign("b", 9));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*m.find("b"), 9);
  EXPECT_EQ(m.find("z"), nullptr);

  auto [value, inserted] = m.try_insert("a", 7);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*value, 2);

  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(m.index_of("c"), 1u);
  m.insert_or_assign("b", 4);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(OrderedMapTest, EqualityIgnoresOrder) {
  OrderedMap<int> a, b;
  a.insert_or_assign("x", 1);
  a.insert_or_assign("y", 2);
  b.insert_or_assign("y", 2);
  b.insert_or_assign("x", 1);
  EXPECT_EQ(a, b);
  b.insert_or_assign("x", 3);
  EXPECT_NE(a, b);
}

TEST(SchemaTypesTest, DatasetSchemaEqualityIgnoresArrayOrder) {
  using meta::DatasetSchema;
  using schema::ArraySchema;
  ArraySchema x{tavrin::DType::Kind::Int8, {4}, {4}, {"t"}, Codec::Zstd};
  ArraySchema y{tavrin::DType::Kind::Float32, {2, 3}, {1, 3}, {"a", "b"}, Codec::Lz4};
  DatasetSchema s1, s2;
  s1.arrays.insert_or_assign("x", x.clone());
  s1.arrays.insert_or_assign("y", y.clone());
  s2.arrays.insert_or_assign("y", y.clone());
  s2.arrays.insert_or_assign("x", x.clone());
  EXPECT_EQ(s1, s2);
  s2.global_attrs.insert_or_assign("k", tavrin::DType::Kind::String);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(meta::MergedSchema{}, meta::MergedSchema{});
  EXPECT_EQ(meta::MergedType{}.count, 0u);
}

}  // namespace
}  // namespace zerlo
