/*
 * Checks StatColumn, the per-row statistics of one array across datasets. Each row has a present
 * bit, a stats-valid bit, min and max bounds, and row and null counts, all held in a dense form of
 * bitmaps and vectors. Only rows below rows() can be written, and rows with valid statistics show
 * up in entries(). summarize folds the bounds of the live present rows into one minimum and
 * maximum of a common kind and counts those rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavrin/stat_value.hpp"
#include "zerlo/pruning/column.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

using P = tavrin::StatValue::Payload;

// The statistics of one array as an array file reports them.
struct Stats {
  std::string name;
  std::optional<tavrin::StatValue> min;
  std::optional<tavrin::StatValue> max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;
};

// Each helper picks a Payload alternative by index: 0 signed, 1 unsigned, 2 double, 3 bytes, 4
// timestamp. The summary cases depend on these being distinct kinds.
tavrin::StatValue sv_int(int64_t v) { return {P(std::in_place_index<0>, v)}; }
tavrin::StatValue sv_uint(uint64_t v) { return {P(std::in_place_index<1>, v)}; }
tavrin::StatValue sv_float(double v) { return {P(std::in_place_index<2>, v)}; }
tavrin::StatValue sv_bytes(std::vector<uint8_t> v) {
  return {P(std::in_place_index<3>, std::move(v))};
}
tavrin::StatValue sv_ts(int64_t v) { return {P(std::in_place_index<4>, tavrin::TimestampNs{v})}; }

// full takes the row count before the null count, while Stats stores nulls before rows. With the
// defaults, the row has both bounds, 10 rows and one null.
Stats full(tavrin::StatValue lo, tavrin::StatValue hi, uint64_t rows = 10, uint64_t nulls = 1) {
  return {"a", std::move(lo), std::move(hi), nulls, rows};
}

TEST(StatColumnTest, NewColumnIsAbsentEverywhere) {
  const StatColumn c(10);
  EXPECT_EQ(c.rows(), 10u);
  // Ten rows take two zero bytes in each bitmap.
  EXPECT_EQ(c.dense().present, (Bitmap{{0, 0}, 10}));
  EXPECT_EQ(c.dense().stats_valid, (Bitmap{{0, 0}, 10}));
  EXPECT_EQ(c.dense().min, std::vector<std::optional<StatVal>>(10));
  EXPECT_EQ(c.dense().row_count, std::vector<uint64_t>(10, 0));
  EXPECT_EQ(c.present_mask(), std::vector<bool>(10, false));
  EXPECT_TRUE(StatColumn(0).present_mask().empty());
}

TEST(StatColumnTest, SetStatsStoresRow) {
  StatColumn c(3);
  c.set_stats(1, full(sv_int(-5), sv_int(300), 7, 2));
  EXPECT_EQ(c.present_mask(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(c.stats_valid_mask(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(c.dense().min[1], StatVal::Int(-5));
  EXPECT_EQ(c.dense().max[1], StatVal::Int(300));
  EXPECT_EQ(c.dense().row_count[1], 7u);
  EXPECT_EQ(c.dense().null_count[1], 2u);
}

TEST(StatColumnTest, SetStatsWithOneBoundDropsIt) {
  StatColumn c(2);
  c.set_stats(0, full(sv_int(1), sv_int(2)));
  // A lone minimum leaves the row present but not stats-valid and drops both bounds left by the
  // earlier call. The counts 4 and 9 are still taken.
  c.set_stats(0, Stats{"a", sv_int(3), std::nullopt, 4, 9});
  EXPECT_TRUE(c.present(0));
  EXPECT_FALSE(c.stats_valid(0));
  EXPECT_FALSE(c.dense().min[0].has_value());
  EXPECT_FALSE(c.dense().max[0].has_value());
  EXPECT_EQ(c.dense().row_count[0], 9u);
  EXPECT_EQ(c.dense().null_count[0], 4u);
}

TEST(StatColumnTest, RowsPastTheEndAreIgnored) {
  StatColumn c(4);
  // Bitmaps longer than rows() do not widen the writable range, so set_stats and clear_row ignore
  // rows 4 and 9 alike.
  c.set_bitmap_lengths(16, 4);  // a longer bitmap must not make row 9 writable
  const StatColumn before = c;
  c.set_stats(9, full(sv_int(1), sv_int(2)));
  c.set_stats(4, full(sv_int(1), sv_int(2)));
  c.clear_row(4);
  EXPECT_EQ(c, before);
}

TEST(StatColumnTest, ClearRowForgetsEverything) {
  StatColumn c(2);
  c.set_stats(1, full(sv_bytes({1}), sv_bytes({2})));
  c.clear_row(1);
  EXPECT_EQ(c, StatColumn(2));
}

TEST(StatColumnTest, ShrinkingResizeClearsDroppedRows) {
  StatColumn c(10);
  for (uint64_t r = 0; r < 10; ++r) c.set_stats(r, full(sv_int(0), sv_int(1)));
  // Shrinking to 4 rows leaves the bitmaps 10 bits long with bits 4 to 9 cleared: 0x0f in byte 0
  // and 0 in byte 1.
  c.resize(4);
  EXPECT_EQ(c.rows(), 4u);
  EXPECT_EQ(c.present_len(), 10u);
  EXPECT_EQ(c.dense().present.bits, (std::vector<uint8_t>{0x0f, 0}));
  EXPECT_EQ(c.dense().stats_valid.bits, (std::vector<uint8_t>{0x0f, 0}));
  // Growing back to 12 shows rows 4 to 11 empty, not the values the shrink dropped.
  c.resize(12);
  EXPECT_EQ(c.present_len(), 12u);
  EXPECT_EQ(c.present_mask(), (std::vector<bool>{true, true, true, true, false, false, false, false,
                                                 false, false, false, false}));
  EXPECT_EQ(c.stats_valid_mask(), c.present_mask());
  for (uint64_t r = 4; r < 12; ++r) {
    EXPECT_FALSE(c.dense().min[r].has_value());
    EXPECT_FALSE(c.dense().max[r].has_value());
    EXPECT_EQ(c.dense().row_count[r], 0u);
  }
}

TEST(StatColumnTest, ClearRowsForgetsTheMarkedRowsOnly) {
  StatColumn c(6);
  for (uint64_t r = 0; r < 6; ++r) c.set_stats(r, full(sv_int(int64_t(r)), sv_int(9), r + 1, 0));
  StatColumn expected(6);
  for (uint64_t r : {0, 3, 4}) expected.set_stats(r, full(sv_int(int64_t(r)), sv_int(9), r + 1, 0));
  // The mask covers eight entries for six rows, and the entries past row 5 touch nothing. Rows 1,
  // 2 and 5 are cleared, and rows 0, 3 and 4 stay equal to a fresh write.
  c.clear_rows({false, true, true, false, false, true, true, true});
  EXPECT_EQ(c, expected);
  EXPECT_EQ(c.present_rows(), (std::vector<uint64_t>{0, 3, 4}));
  EXPECT_EQ(c.entries().size(), 3u);
}

TEST(StatColumnTest, AbsentRowsHoldNothing) {
  // Three rows are present but only one has valid statistics. present_rows lists rows by their
  // present bit, while entries holds only the stats-valid rows.
  StatColumn c(1'000'000);
  c.set_present(7);
  c.set_stats(999'999, full(sv_int(1), sv_int(2)));
  c.set_stats(500, Stats{"a", std::nullopt, std::nullopt, 0, 0});  // present, no counts
  EXPECT_EQ(c.present_rows(), (std::vector<uint64_t>{7, 500, 999'999}));
  EXPECT_EQ(c.stats_valid_rows(), (std::vector<uint64_t>{999'999}));
  ASSERT_EQ(c.entries().size(), 1u);
  EXPECT_EQ(c.entries()[0].row, 999'999u);
  c.clear_row(999'999);
  EXPECT_TRUE(c.entries().empty());
  // from_dense rebuilds a column equal to the one the dense form came from.
  EXPECT_EQ(StatColumn::from_dense(c.dense()), c);
}

TEST(StatColumnTest, MasksOfShortBitmapsReadFalse) {
  DenseColumn dense = StatColumn(3).dense();
  // A one-bit present bitmap on a three-row column: rows past the bitmap read false.
  dense.present = Bitmap{{0x01}, 1};
  const StatColumn c = StatColumn::from_dense(dense);
  EXPECT_EQ(c.present_mask(), (std::vector<bool>{true, false, false}));
}

struct SummaryCase {
  const char* name;
  std::vector<Stats> rows;  // an empty name marks an absent row
  // Row r is live only if live[r] is true, so rows past the end of live take no part.
  std::vector<bool> live;
  ColumnSummary expected;
};

TEST(StatColumnTest, Summarize) {
  const Stats absent{};
  // A row that is present without bounds still counts as a live present row but adds no bounds.
  const Stats no_bounds{"a", std::nullopt, std::nullopt, 0, 5};
  // Signed and unsigned bounds stay Int while every unsigned value fits int64. Otherwise, or with
  // any float, all bounds become Float, rounded outward so the minimum never exceeds and the
  // maximum never falls below the exact value. For example, int64 max 9223372036854775807 as a
  // minimum becomes the double just below 2^63. Timestamps merge with Int, and bytes merge only
  // with bytes in lexicographic order. A clash of kinds leaves no bounds, but the rows are still
  // counted.
  const SummaryCase cases[] = {
      {"no rows", {}, {}, {std::nullopt, std::nullopt, 0}},
      {"no live present row",
       {absent, full(sv_int(1), sv_int(2))},
       {true, false},
       {std::nullopt, std::nullopt, 0}},
      {"min and max over live rows",
       {full(sv_int(3), sv_int(9)), full(sv_int(-5), sv_int(4)), full(sv_int(-100), sv_int(500))},
       {true, true, false},
       {StatVal::Int(-5), StatVal::Int(9), 2}},
      {"rows past live are not live",
       {full(sv_int(3), sv_int(9)), full(sv_int(-5), sv_int(40))},
       {true},
       {StatVal::Int(3), StatVal::Int(9), 1}},
      {"present without bounds counts only",
       {no_bounds, full(sv_float(1.5), sv_float(2.5))},
       {true, true},
       {StatVal::Float(1.5), StatVal::Float(2.5), 2}},
      {"int with uint and float in float",
       {full(sv_int(-3), sv_int(10)), full(sv_uint(0), sv_uint(1ull << 63)),
        full(sv_float(-7.5), sv_float(2.0))},
       {true, true, true},
       {StatVal::Float(-7.5), StatVal::Float(9223372036854775808.0), 3}},
      {"equal numeric values in float",
       {full(sv_uint(4), sv_uint(4)), full(sv_int(4), sv_float(4.0))},
       {true, true},
       {StatVal::Float(4.0), StatVal::Float(4.0), 2}},
      {"int with uint that fits in int",
       {full(sv_uint(0), sv_uint(5)), full(sv_int(-100), sv_int(-3))},
       {true, true},
       {StatVal::Int(-100), StatVal::Int(5), 2}},
      {"int with uint above the signed range in float, rounded outward",
       {full(sv_uint(1), sv_uint(std::numeric_limits<uint64_t>::max())),
        full(sv_int(-3), sv_int(std::numeric_limits<int64_t>::max()))},
       {true, true},
       {StatVal::Float(-3.0), StatVal::Float(18446744073709551616.0), 2}},
      {"rounding outward of a minimum",
       {full(sv_int(std::numeric_limits<int64_t>::max()),
             sv_int(std::numeric_limits<int64_t>::max())),
        full(sv_float(1e300), sv_float(1e300))},
       {true, true},
       {StatVal::Float(std::nextafter(9223372036854775808.0, 0.0)), StatVal::Float(1e300), 2}},
      {"timestamp with int in int",
       {full(sv_ts(-8), sv_ts(2)), full(sv_int(-3), sv_int(10))},
       {true, true},
       {StatVal::Int(-8), StatVal::Int(10), 2}},
      {"string with timestamp has no common kind",
       {full(sv_bytes({0x61}), sv_bytes({0x7a})), full(sv_ts(1), sv_ts(2)),
        full(sv_bytes({0x62}), sv_bytes({0x63}))},
       {true, true, true},
       {std::nullopt, std::nullopt, 3}},
      {"string with float has no common kind",
       {full(sv_float(1.5), sv_float(2.5)), full(sv_bytes({0x62}), sv_bytes({0x63}))},
       {true, true},
       {std::nullopt, std::nullopt, 2}},
      {"a dead row of another kind takes no part",
       {full(sv_bytes({0x62}), sv_bytes({0x63})), full(sv_float(1.5), sv_float(2.5))},
       {false, true},
       {StatVal::Float(1.5), StatVal::Float(2.5), 1}},
      {"bytes order",
       {full(sv_bytes({0x61, 0x62}), sv_bytes({0x61, 0x62, 0x63})),
        full(sv_bytes({0x62}), sv_bytes({0x62}))},
       {true, true},
       {StatVal::Bytes({0x61, 0x62}), StatVal::Bytes({0x62}), 2}},
      {"NaN takes part",
       {full(sv_float(std::numeric_limits<double>::quiet_NaN()), sv_float(1.0)),
        full(sv_float(-1.0), sv_float(std::numeric_limits<double>::quiet_NaN()))},
       {true, true},
       {StatVal::Float(-1.0), StatVal::Float(std::numeric_limits<double>::quiet_NaN()), 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatColumn col(c.rows.size());
    for (size_t r = 0; r < c.rows.size(); ++r) {
      // Rows with an empty name are never set, so they stay absent.
      if (!c.rows[r].name.empty()) col.set_stats(r, c.rows[r]);
    }
    // The third field of the summary is the number of live present rows, not the sum of their row
    // counts.
    EXPECT_EQ(col.summarize(c.live), c.expected);
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
