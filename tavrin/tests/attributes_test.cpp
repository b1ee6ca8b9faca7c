/*
 * Tests Attributes, a key-sorted list of integer key and value pairs held in the narrowest of
 * three widths that fits every entry. upsert inserts in key order or replaces the value of an
 * existing key, and widens the whole list when a key or value outgrows the current form. get and
 * at report entries as 64-bit values whatever the form. The list never narrows back.
 */
#include "tavrin/attributes.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using Pairs16 = Attributes::Pairs<uint16_t>;

// A new Attributes starts in the 16-bit form. upsert inserts in sorted position regardless of
// arrival order.
TEST(AttributesTest, UpsertKeepsKeyOrder) {
  Attributes a;
  EXPECT_EQ(a.form(), Attributes::Form::U16);
  a.upsert(5, 50);
  a.upsert(1, 10);
  a.upsert(3, 30);
  EXPECT_EQ(std::get<Pairs16>(a.pairs), (Pairs16{{1, 10}, {3, 30}, {5, 50}}));
  // An existing key is updated in place, so the size stays 3.
  a.upsert(3, 33);
  EXPECT_EQ(std::get<Pairs16>(a.pairs), (Pairs16{{1, 10}, {3, 33}, {5, 50}}));
  // Keys below and above all present keys land at the front and the back.
  a.upsert(0, 1);
  a.upsert(9, 2);
  EXPECT_EQ(std::get<Pairs16>(a.pairs), (Pairs16{{0, 1}, {1, 10}, {3, 33}, {5, 50}, {9, 2}}));
}

TEST(AttributesTest, Get) {
  Attributes a;
  EXPECT_EQ(a.get(0), std::nullopt);
  // Keys 2, 4, 6, 8 and 10, with values ten times the key.
  for (uint64_t k : {2, 4, 6, 8, 10}) a.upsert(k, k * 10);
  // Misses between keys, below the smallest, above the largest, and beyond what 16 bits hold
  // (70000) all give nullopt.
  const std::pair<uint64_t, std::optional<uint64_t>> cases[] = {
      {0, std::nullopt},     {2, 20}, {3, std::nullopt}, {6, 60}, {10, 100}, {11, std::nullopt},
      {70000, std::nullopt},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(a.get(key), value) << key;
}

TEST(AttributesTest, WideIdsWidenTheWholeList) {
  Attributes a;
  a.upsert(7, 1);
  // The value 65536, not a key, exceeds 16 bits here, so values widen the list as well as keys.
  a.upsert(2, 65536);
  EXPECT_EQ(a.form(), Attributes::Form::U32);
  EXPECT_EQ(a.get(7), 1u);
  EXPECT_EQ(a.get(2), 65536u);
  // 2^32 is one past the 32-bit range and moves every entry to the 64-bit form.
  a.upsert(uint64_t{1} << 32, 3);
  EXPECT_EQ(a.form(), Attributes::Form::U64);
  ASSERT_EQ(a.size(), 3u);
  // Index 0 is key 2, the smallest; index 2 is the largest key, 2^32.
  EXPECT_EQ(a.at(0), (std::pair<uint64_t, uint64_t>{2, 65536}));
  EXPECT_EQ(a.at(2), (std::pair<uint64_t, uint64_t>{uint64_t{1} << 32, 3}));
  // Narrow ids never narrow the list back.
  a.upsert(1, 1);
  EXPECT_EQ(a.form(), Attributes::Form::U64);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
