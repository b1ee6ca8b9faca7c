#include "zerlo/meta/row_set.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <string>

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

uint64_t first_of(const std::set<uint64_t>& model, uint64_t except) {
  for (const uint64_t row : model) {
    if (row != except) return row;
  }
  return RowSet::kNone;
}

// Random insertions and erasures over row ranges of several widths, so that sets cross between
// sorted rows and a bitmap both ways; every answer as a std::set gives it.
TEST(RowSetTest, AnswersAsASortedSet) {
  for (const uint64_t width : {4u, 40u, 200u, 5000u}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::mt19937_64 rng(seed);
      RowSet set;
      std::set<uint64_t> model;
      for (int step = 0; step < 600; ++step) {
        const uint64_t row = rng() % width;
        // Grow more than shrink in the first half, the other way in the second.
        const bool add = (rng() % 10) < (step < 300 ? 7u : 3u);
        const std::string where = std::to_string(width) + " seed " + std::to_string(seed) +
                                  " step " + std::to_string(step);
        if (add) {
          ASSERT_EQ(set.insert(row), model.insert(row).second) << where;
        } else {
          ASSERT_EQ(set.erase(row), model.erase(row) == 1) << where;
        }
        ASSERT_EQ(set.size(), model.size()) << where;
        ASSERT_EQ(set.empty(), model.empty()) << where;
        ASSERT_EQ(set.first(), first_of(model, RowSet::kNone)) << where;
        const uint64_t probe = rng() % width;
        ASSERT_EQ(set.contains(probe), model.count(probe) == 1) << where;
        ASSERT_EQ(set.first_except(set.first()), first_of(model, set.first())) << where;
        ASSERT_EQ(set.first_except(probe), first_of(model, probe)) << where;
      }
    }
  }
}

TEST(RowSetTest, EmptyAndLargeRows) {
  RowSet set;
  EXPECT_EQ(set.first(), RowSet::kNone);
  EXPECT_EQ(set.first_except(0), RowSet::kNone);
  EXPECT_FALSE(set.erase(3));
  for (uint64_t row = 0; row < 40; ++row) set.insert(row * 1000003);
  EXPECT_EQ(set.first_except(0), 1000003u);
  EXPECT_TRUE(set.contains(39 * 1000003));
  for (uint64_t row = 0; row < 39; ++row) set.erase(row * 1000003);
  EXPECT_EQ(set.first(), 39u * 1000003);
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
