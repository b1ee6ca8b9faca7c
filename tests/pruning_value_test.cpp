/*
 * Checks StatVal ordering and conversion. min_with and max_with keep the smaller or larger value
 * within one variant, using a total order where -0.0 sits below +0.0, positive NaN above and
 * negative NaN below all other floats, and byte strings compare lexicographically as unsigned
 * bytes; a mismatched variant leaves self unchanged. Equality compares floats by bit pattern and
 * never equates different variants. compare_common orders Int, UInt and Float against each other
 * exactly, returns no value for the Bytes and TimestampNs pairings tested, and must flip its sign
 * when the operands are swapped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrin/stat_value.hpp"
#include "zerlo/pruning/value.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// min and max are the expected results of self.min_with(other) and self.max_with(other).
struct FoldCase {
  const char* name;
  StatVal self;
  StatVal other;
  StatVal min;
  StatVal max;
};

TEST(StatValTest, MinWithAndMaxWith) {
  const FoldCase cases[] = {
      {"variants differ: self wins", StatVal::Int(5), StatVal::UInt(3), StatVal::Int(5),
       StatVal::Int(5)},
      {"NaN is the largest", StatVal::Float(1.0), StatVal::Float(kNaN), StatVal::Float(1.0),
       StatVal::Float(kNaN)},
      {"negative NaN is the smallest", StatVal::Float(-kInf), StatVal::Float(-kNaN),
       StatVal::Float(-kNaN), StatVal::Float(-kInf)},
      {"-0.0 below +0.0", StatVal::Float(-0.0), StatVal::Float(0.0), StatVal::Float(-0.0),
       StatVal::Float(0.0)},
      {"+0.0 above -0.0", StatVal::Float(0.0), StatVal::Float(-0.0), StatVal::Float(-0.0),
       StatVal::Float(0.0)},
      {"unsigned order", StatVal::UInt(1), StatVal::UInt(1ull << 63), StatVal::UInt(1),
       StatVal::UInt(1ull << 63)},
      {"signed order", StatVal::Int(1), StatVal::Int(std::numeric_limits<int64_t>::min()),
       StatVal::Int(std::numeric_limits<int64_t>::min()), StatVal::Int(1)},
      {"timestamps signed", StatVal::TimestampNs(-3), StatVal::TimestampNs(2),
       StatVal::TimestampNs(-3), StatVal::TimestampNs(2)},
      {"prefix is smaller", StatVal::Bytes({0x61, 0x62}), StatVal::Bytes({0x61, 0x62, 0x63}),
       StatVal::Bytes({0x61, 0x62}), StatVal::Bytes({0x61, 0x62, 0x63})},
      {"first differing byte decides", StatVal::Bytes({0x62}), StatVal::Bytes({0x61, 0x62, 0x63}),
       StatVal::Bytes({0x61, 0x62, 0x63}), StatVal::Bytes({0x62})},
      {"bytes compare unsigned", StatVal::Bytes({0x7f}), StatVal::Bytes({0x80}),
       StatVal::Bytes({0x7f}), StatVal::Bytes({0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call works on a fresh copy of self, so both checks start from the same value.
    EXPECT_EQ(StatVal(c.self).min_with(c.other), c.min);
    EXPECT_EQ(StatVal(c.self).max_with(c.other), c.max);
  }
}

TEST(StatValTest, EqualityIsByBits) {
  EXPECT_EQ(StatVal::Float(kNaN), StatVal::Float(kNaN));
  EXPECT_NE(StatVal::Float(0.0), StatVal::Float(-0.0));
  EXPECT_NE(StatVal::Int(3), StatVal::TimestampNs(3));
  EXPECT_NE(StatVal::Int(3), StatVal::UInt(3));
}

// The payload's alternative index picks the variant: 0 Int, 1 UInt, 2 Float, 3 Bytes, 4
// TimestampNs.
TEST(StatValTest, FromStatValue) {
  using P = tavrin::StatValue::Payload;
  EXPECT_EQ(StatVal::from({P(std::in_place_index<0>, -4)}), StatVal::Int(-4));
  EXPECT_EQ(StatVal::from({P(std::in_place_index<1>, 4u)}), StatVal::UInt(4));
  EXPECT_EQ(StatVal::from({P(std::in_place_index<2>, 2.5)}), StatVal::Float(2.5));
  EXPECT_EQ(StatVal::from({P(std::in_place_index<3>, std::vector<uint8_t>{1, 2})}),
            StatVal::Bytes({1, 2}));
  EXPECT_EQ(StatVal::from({P(std::in_place_index<4>, tavrin::TimestampNs{9})}),
            StatVal::TimestampNs(9));
}

struct OrderCase {
  const char* name;
  StatVal a;
  StatVal b;
  int expected;  // -1, 0, 1; 2 for no common order
};

// Comparisons are exact rather than done through a double conversion. 2^53 + 1 would round to 2^53
// as a double and look equal, yet it compares above 9007199254740992.0. INT64_MAX converts to 2^63
// as a double but compares below it.
TEST(StatValTest, CompareCommon) {
  const OrderCase cases[] = {
      {"int below uint", StatVal::Int(-1), StatVal::UInt(0), -1},
      {"int equals uint", StatVal::Int(5), StatVal::UInt(5), 0},
      {"uint above int max", StatVal::UInt(1ull << 63),
       StatVal::Int(std::numeric_limits<int64_t>::max()), 1},
      {"int below float fraction", StatVal::Int(2), StatVal::Float(2.5), -1},
      {"int above negative fraction", StatVal::Int(-2), StatVal::Float(-2.5), 1},
      {"int equals float", StatVal::Int(-3), StatVal::Float(-3.0), 0},
      {"int equals negative zero", StatVal::Int(0), StatVal::Float(-0.0), 0},
      {"exact near 2^53", StatVal::Int((1ll << 53) + 1), StatVal::Float(9007199254740992.0), 1},
      {"int max below 2^63", StatVal::Int(std::numeric_limits<int64_t>::max()),
       StatVal::Float(9223372036854775808.0), -1},
      {"int min equals -2^63", StatVal::Int(std::numeric_limits<int64_t>::min()),
       StatVal::Float(-9223372036854775808.0), 0},
      {"float below int", StatVal::Float(-kInf), StatVal::Int(-7), -1},
      {"uint max below 2^64", StatVal::UInt(~0ull), StatVal::Float(18446744073709551616.0), -1},
      {"uint above negative float", StatVal::UInt(0), StatVal::Float(-0.5), 1},
      {"uint below fraction", StatVal::UInt(3), StatVal::Float(3.25), -1},
      {"float above uint", StatVal::Float(kInf), StatVal::UInt(~0ull), 1},
      {"NaN above every int", StatVal::Float(kNaN), StatVal::Int(1), 1},
      {"negative NaN below every uint", StatVal::Float(-kNaN), StatVal::UInt(0), -1},
      {"bytes and timestamps have none", StatVal::Bytes({1}), StatVal::TimestampNs(1), 2},
      {"int and timestamp have none", StatVal::Int(1), StatVal::TimestampNs(1), 2},
      {"bytes and float have none", StatVal::Float(1), StatVal::Bytes({1}), 2},
      {"same variant: total order", StatVal::Float(-0.0), StatVal::Float(0.0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = compare_common(c.a, c.b);
    if (c.expected == 2) {
      EXPECT_FALSE(o.has_value());
      continue;
    }
    ASSERT_TRUE(o.has_value());
    // Only the sign of the result is specified, so it is reduced to -1, 0 or 1 before the
    // comparison.
    const int got = *o < 0 ? -1 : (*o > 0 ? 1 : 0);
    EXPECT_EQ(got, c.expected);
    // Swapping the operands must flip the sign, which checks that the order is antisymmetric
    // across variants.
    const auto r = compare_common(c.b, c.a);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r < 0 ? -1 : (*r > 0 ? 1 : 0), -c.expected);
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
