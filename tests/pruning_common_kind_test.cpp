/*
 * Checks how pruning picks one value kind for a column's bounds and converts bounds into it. A
 * KindCensus is fed each value of a column and then reports the common kind. bound_as converts one
 * bound to a target kind: a minimum is rounded down and a maximum up when the conversion is
 * inexact, and it gives nullopt when the conversion cannot keep order. unify_bounds applies this
 * to every row of a DenseColumn. Each test walks a table of named cases under SCOPED_TRACE, so a
 * failure names its case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zerlo/pruning/common_kind.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

using Kind = StatVal::Kind;
using Opt = std::optional<StatVal>;

// Extremes of the integer kinds, used to sit at the edge of what each kind holds.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// 2^63 and 2^64 as doubles, both exact: the nearest doubles above INT64_MAX and UINT64_MAX, and so
// where those maxima land when rounded up.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The next double toward minus infinity. below(kTwo63) is the largest double under 2^63, where
// INT64_MAX lands when rounded down as a minimum.
double below(double d) { return std::nextafter(d, -std::numeric_limits<double>::infinity()); }

struct CensusCase {
  const char* name;
  std::vector<StatVal> values;
  // nullopt means the values have no common kind, as when none were added.
  std::optional<Kind> expected;
};

TEST(KindCensusTest, CommonKind) {
  // Integers merge into the narrowest kind that holds every value. Int(0) with UInt(kU64Max) fits
  // UInt, but Int(-1) with UInt(kU64Max) fits neither integer kind, so the result is Float.
  // Timestamps read as Int beside integers, and Bytes wins over every number kind.
  const CensusCase cases[] = {
      {"nothing", {}, std::nullopt},
      {"int alone", {StatVal::Int(-3)}, Kind::Int},
      {"uint alone, above the signed range", {StatVal::UInt(kU64Max)}, Kind::UInt},
      {"float alone", {StatVal::Float(1.5)}, Kind::Float},
      {"bytes alone", {StatVal::Bytes({0x61})}, Kind::Bytes},
      {"timestamps alone", {StatVal::TimestampNs(-5)}, Kind::TimestampNs},
      {"int with uint that fits", {StatVal::Int(-7), StatVal::UInt(kI64Max)}, Kind::Int},
      {"non-negative int with uint that fits", {StatVal::Int(0), StatVal::UInt(4)}, Kind::UInt},
      {"positive int with uint", {StatVal::Int(kI64Max), StatVal::UInt(1)}, Kind::UInt},
      {"non-negative int with uint above", {StatVal::Int(0), StatVal::UInt(kU64Max)}, Kind::UInt},
      {"negative int with uint above", {StatVal::Int(-1), StatVal::UInt(kU64Max)}, Kind::Float},
      {"int with float", {StatVal::Int(1), StatVal::Float(0.5)}, Kind::Float},
      {"uint with float", {StatVal::UInt(1), StatVal::Float(0.5)}, Kind::Float},
      {"timestamp with int", {StatVal::TimestampNs(-9), StatVal::Int(4)}, Kind::Int},
      {"timestamp with uint that fits", {StatVal::TimestampNs(9), StatVal::UInt(4)}, Kind::Int},
      {"negative timestamp with uint above",
       {StatVal::TimestampNs(-9), StatVal::UInt(kU64Max)},
       Kind::Float},
      {"timestamp with float", {StatVal::TimestampNs(9), StatVal::Float(4)}, Kind::Float},
      {"bytes with timestamp", {StatVal::TimestampNs(9), StatVal::Bytes({})}, Kind::Bytes},
      {"bytes with float", {StatVal::Float(9), StatVal::Bytes({})}, Kind::Bytes},
  };
  for (const CensusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh census per case, so no kind carries over from an earlier case.
    KindCensus census;
    for (const StatVal& v : c.values) census.add(v);
    EXPECT_EQ(census.common(), c.expected);
  }
}

struct BoundCase {
  const char* name;
  StatVal value;
  // The target kind. min and max are the expected results of converting value as a minimum and as
  // a maximum.
  Kind kind;
  Opt min;  // as a minimum
  Opt max;  // as a maximum
};

TEST(BoundAsTest, ConvertsExactlyOrOutward) {
  // Int(2^53+1) lies between the doubles 2^53 and 2^53+2. As a minimum it rounds down to
  // 9007199254740992, and as a maximum up to 9007199254740994. Float into Int, numbers into Bytes
  // and Bytes into Float give nullopt on both sides.
  const BoundCase cases[] = {
      {"same kind unchanged", StatVal::Bytes({0x62}), Kind::Bytes, StatVal::Bytes({0x62}),
       StatVal::Bytes({0x62})},
      {"uint into int", StatVal::UInt(kI64Max), Kind::Int, StatVal::Int(kI64Max),
       StatVal::Int(kI64Max)},
      {"uint above the signed range into int", StatVal::UInt(1ull << 63), Kind::Int, std::nullopt,
       std::nullopt},
      {"timestamp into int", StatVal::TimestampNs(-12), Kind::Int, StatVal::Int(-12),
       StatVal::Int(-12)},
      {"int into uint", StatVal::Int(12), Kind::UInt, StatVal::UInt(12), StatVal::UInt(12)},
      {"negative int into uint", StatVal::Int(-1), Kind::UInt, std::nullopt, std::nullopt},
      {"small int into float, exact", StatVal::Int(-7), Kind::Float, StatVal::Float(-7.0),
       StatVal::Float(-7.0)},
      {"largest int into float", StatVal::Int(kI64Max), Kind::Float, StatVal::Float(below(kTwo63)),
       StatVal::Float(kTwo63)},
      {"smallest int into float, exact", StatVal::Int(kI64Min), Kind::Float,
       StatVal::Float(-kTwo63), StatVal::Float(-kTwo63)},
      {"int just above a power of two", StatVal::Int((int64_t{1} << 53) + 1), Kind::Float,
       StatVal::Float(9007199254740992.0), StatVal::Float(9007199254740994.0)},
      {"negative int just below", StatVal::Int(-(int64_t{1} << 53) - 1), Kind::Float,
       StatVal::Float(-9007199254740994.0), StatVal::Float(-9007199254740992.0)},
      {"largest uint into float", StatVal::UInt(kU64Max), Kind::Float,
       StatVal::Float(below(kTwo64)), StatVal::Float(kTwo64)},
      {"timestamp into float", StatVal::TimestampNs(kI64Max), Kind::Float,
       StatVal::Float(below(kTwo63)), StatVal::Float(kTwo63)},
      {"timestamp into float, exact", StatVal::TimestampNs(1000), Kind::Float,
       StatVal::Float(1000.0), StatVal::Float(1000.0)},
      {"float into int", StatVal::Float(1.0), Kind::Int, std::nullopt, std::nullopt},
      {"number into bytes", StatVal::Int(1), Kind::Bytes, std::nullopt, std::nullopt},
      {"bytes into float", StatVal::Bytes({0x61}), Kind::Float, std::nullopt, std::nullopt},
      {"int into timestamp", StatVal::Int(5), Kind::TimestampNs, StatVal::TimestampNs(5),
       StatVal::TimestampNs(5)},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value is converted both ways, since an inexact conversion differs between the sides.
    EXPECT_EQ(bound_as(c.value, c.kind, BoundSide::Min), c.min);
    EXPECT_EQ(bound_as(c.value, c.kind, BoundSide::Max), c.max);
  }
}

// A dense column of the given per-row bounds, every row present and valid where bounded.
DenseColumn column_of(const std::vector<std::pair<Opt, Opt>>& rows) {
  DenseColumn c;
  // Both bitmaps are sized to the row count first, so set(r, …) stays in range.
  c.present = Bitmap::zeros(rows.size());
  c.stats_valid = Bitmap::zeros(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    c.present.set(r, true);
    // Validity follows whether a minimum was given, so a row with no minimum starts not valid.
    c.stats_valid.set(r, rows[r].first.has_value());
    c.min.push_back(rows[r].first);
    c.max.push_back(rows[r].second);
    // Fixed counts that unify_bounds must leave as they are; checked after the call.
    c.row_count.push_back(4);
    c.null_count.push_back(0);
  }
  return c;
}

struct UnifyCase {
  const char* name;
  std::vector<std::pair<Opt, Opt>> rows;
  // Expected bounds per row after unification. valid is the expected stats_valid bit of each row.
  std::vector<std::pair<Opt, Opt>> expected;
  std::vector<bool> valid;
};

TEST(UnifyBoundsTest, EveryRowKeepsATrueBoundOrNone) {
  // UInt(kU64Max) beside Int(kI64Min + 1) forces Float. The maximum rounds up to 2^64, and the
  // minimum, -(2^63 - 1), rounds down to -2^63. Rows that cannot convert to the common kind, as
  // numbers beside Bytes, lose both bounds and their validity.
  const UnifyCase cases[] = {
      {"one kind untouched",
       {{StatVal::UInt(3), StatVal::UInt(9)}, {std::nullopt, std::nullopt}},
       {{StatVal::UInt(3), StatVal::UInt(9)}, {std::nullopt, std::nullopt}},
       {true, false}},
      {"unsigned beside negative signed reads signed",
       {{StatVal::UInt(0), StatVal::UInt(5)}, {StatVal::Int(-100), StatVal::Int(-3)}},
       {{StatVal::Int(0), StatVal::Int(5)}, {StatVal::Int(-100), StatVal::Int(-3)}},
       {true, true}},
      {"unsigned beside non-negative signed reads unsigned",
       {{StatVal::UInt(0), StatVal::UInt(5)}, {StatVal::Int(0), StatVal::Int(kI64Max)}},
       {{StatVal::UInt(0), StatVal::UInt(5)},
        {StatVal::UInt(0), StatVal::UInt(static_cast<uint64_t>(kI64Max))}},
       {true, true}},
      {"unsigned above the signed range beside negative reads float, outward",
       {{StatVal::UInt(1), StatVal::UInt(kU64Max)}, {StatVal::Int(kI64Min + 1), StatVal::Int(-7)}},
       {{StatVal::Float(1.0), StatVal::Float(kTwo64)},
        {StatVal::Float(-kTwo63), StatVal::Float(-7.0)}},
       {true, true}},
      {"timestamps beside float",
       {{StatVal::TimestampNs(kI64Max), StatVal::TimestampNs(kI64Max)},
        {StatVal::Float(0.5), StatVal::Float(2.5)}},
       {{StatVal::Float(below(kTwo63)), StatVal::Float(kTwo63)},
        {StatVal::Float(0.5), StatVal::Float(2.5)}},
       {true, true}},
      {"bytes beside numbers: the number rows lose their bounds",
       {{StatVal::Float(1.5), StatVal::Float(2.5)},
        {StatVal::Bytes({0x61}), StatVal::Bytes({0x62})},
        {StatVal::TimestampNs(3), StatVal::TimestampNs(4)}},
       {{std::nullopt, std::nullopt},
        {StatVal::Bytes({0x61}), StatVal::Bytes({0x62})},
        {std::nullopt, std::nullopt}},
       {false, true, false}},
  };
  for (const UnifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    DenseColumn column = column_of(c.rows);
    // A copy taken before the call, to show that only bounds and validity change.
    const DenseColumn before = column;
    unify_bounds(column);
    // Stops the case before indexing past the end if rows were added or dropped.
    ASSERT_EQ(column.min.size(), c.expected.size());
    for (size_t r = 0; r < c.expected.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(column.min[r], c.expected[r].first);
      EXPECT_EQ(column.max[r], c.expected[r].second);
      EXPECT_EQ(column.stats_valid.get(r), c.valid[r]);
    }
    EXPECT_EQ(column.present, before.present);
    EXPECT_EQ(column.row_count, before.row_count);
    EXPECT_EQ(column.null_count, before.null_count);
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
