/*
 * Tests OrderedMap, a string-keyed map that iterates in insertion order, and the equality of
 * schema types built on it. insert_or_assign reports whether the key was new and leaves a replaced
 * key in place, erase closes the gap so later positions from index_of shift down, and a
 * re-inserted key goes to the end. Equality compares contents regardless of order. Larger maps,
 * copies and moves are checked for the same order and lookups.
 */
#include "zerlo/ordered_map.hpp"

#include <gtest/gtest.h>

#include "zerlo/meta/merged_type.hpp"
#include "zerlo/meta/schema.hpp"

namespace zerlo {
namespace {
namespace ZERLO_TEST_FILE {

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
  // Assigning to an existing key returns false, and b stays first.
  EXPECT_FALSE(m.insert_or_assign("b", 9));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*m.find("b"), 9);
  EXPECT_EQ(m.find("z"), nullptr);

  // try_insert never overwrites: it returns the value already there together with false.
  auto [value, inserted] = m.try_insert("a", 7);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*value, 2);

  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "c"}));
  // After b is erased, c moves from position 2 to 1.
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
  // The same keys with a different value for x make the maps unequal.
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
  // The arrays went in opposite orders yet compare equal, while the extra global attribute below
  // breaks equality.
  EXPECT_EQ(s1, s2);
  s2.global_attrs.insert_or_assign("k", tavrin::DType::Kind::String);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(meta::MergedSchema{}, meta::MergedSchema{});
  EXPECT_EQ(meta::MergedType{}.count, 0u);
}

// Maps past the size at which keys are found through a table behave as small ones: order,
// lookups, replacement and erasure from any place.
TEST(OrderedMapTest, LargeMapsKeepOrderAcrossErasure) {
  for (const size_t n : {8u, 16u, 17u, 100u, 1000u}) {
    OrderedMap<size_t> m;
    std::vector<std::string> want;
    for (size_t i = 0; i < n; ++i) {
      // The keys are scrambled so that insertion order differs from sorted order, and only keys
      // the map reports as new go into want.
      const std::string key = "key" + std::to_string(i * 7919 % 1009);
      if (m.insert_or_assign(key, i)) want.push_back(key);
    }
    // Erases every third key by insertion position, starting with the first, so removals hit the
    // front and places throughout.
    for (size_t i = 0; i < want.size(); i += 3) {
      ASSERT_TRUE(m.erase(want[i])) << n;
      EXPECT_FALSE(m.contains(want[i])) << n;
    }
    // Drops the erased keys from want, leaving the order the map should keep.
    std::erase_if(want, [&](const std::string& k) { return !m.contains(k); });
    std::vector<std::string> got;
    for (const auto& [k, v] : m) got.push_back(k);
    EXPECT_EQ(got, want) << n;
    for (size_t i = 0; i < want.size(); ++i) {
      // Positions must shift down past each erased key, so index_of equals the place in iteration.
      EXPECT_EQ(m.index_of(want[i]), i) << n << " " << want[i];
    }
    // Replacing the last key returns false and keeps the size, which shrink_to_fit must also
    // preserve.
    EXPECT_FALSE(m.insert_or_assign(want.back(), 5)) << n;
    EXPECT_EQ(*m.find(want.back()), 5u) << n;
    EXPECT_EQ(m.find("absent"), nullptr) << n;
    m.shrink_to_fit();
    EXPECT_EQ(m.size(), want.size()) << n;
  }
}

TEST(OrderedMapTest, CopiesFindEveryKeyAndStayApart) {
  // Sizes include an empty map and maps on both sides of 16 entries.
  for (const size_t n : {0u, 3u, 16u, 17u, 200u}) {
    OrderedMap<size_t> m;
    for (size_t i = 0; i < n; ++i) m.insert_or_assign("k" + std::to_string(i), i);
    OrderedMap<size_t> built(m);
    OrderedMap<size_t> assigned;
    assigned.insert_or_assign("old", 1);
    // Assigning over a map that holds old must discard that entry.
    assigned = m;
    for (OrderedMap<size_t>* copy : {&built, &assigned}) {
      EXPECT_EQ(*copy, m) << n;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(copy->index_of("k" + std::to_string(i)), i) << n;
      }
      EXPECT_FALSE(copy->contains("old")) << n;
      // Adding to a copy must not reach the source.
      copy->insert_or_assign("extra", n);
      EXPECT_TRUE(copy->contains("extra")) << n;
      EXPECT_FALSE(m.contains("extra")) << n;
    }
    // built holds n keys plus extra, and after the move extra is still found at index n.
    OrderedMap<size_t> moved(std::move(built));
    EXPECT_EQ(moved.index_of("extra"), n) << n;
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo
