#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <vector>

#include "zerlo/pruning/bitmap.hpp"
#include "zerlo/pruning/value.hpp"

namespace zerlo::pruning {

// The fold of one column over its live present rows.
struct ColumnSummary {
  std::optional<StatVal> min;
  std::optional<StatVal> max;
  uint64_t present_count = 0;

  friend bool operator==(const ColumnSummary&, const ColumnSummary&) = default;
};

// An array file's statistics of one array, as `StatColumn::set_stats` reads them.
template <typename S>
concept ArrayStatsLike = requires(const S& s) {
  { s.min } -> std::convertible_to<const std::optional<tavrin::StatValue>&>;
  { s.max } -> std::convertible_to<const std::optional<tavrin::StatValue>&>;
  { s.row_count } -> std::convertible_to<uint64_t>;
  { s.null_count } -> std::convertible_to<uint64_t>;
};

// The statistics of one column over every row of the index. The row count is the length
// of `min`; `max`, `row_count` and `null_count` have the same length and both bitmaps are
// at least that long. Entry r of `min` and `max` is set exactly where bit r of
// `stats_valid` is set.
struct StatColumn {
  Bitmap present;      // the column exists in the row's dataset
  Bitmap stats_valid;  // the row holds a minimum and a maximum
  std::vector<std::optional<StatVal>> min;
  std::vector<std::optional<StatVal>> max;
  std::vector<uint64_t> row_count;
  std::vector<uint64_t> null_count;

  // n absent rows.
  explicit StatColumn(uint64_t n = 0);

  uint64_t rows() const { return min.size(); }

  // Sets the row count to n. The bitmaps never get shorter, but every bit of a dropped
  // row is cleared, so that growing again later yields absent rows.
  void resize(uint64_t n);
  // Forgets everything about `row`; nothing happens for a row at or past the row count.
  void clear_row(uint64_t row);

  // Stores one row's statistics: presence and both counts, and the minimum and maximum
  // (with `stats_valid`) only when both exist. Nothing happens for a row at or past the
  // row count.
  void set_stats(uint64_t row, const std::optional<tavrin::StatValue>& min_value,
                 const std::optional<tavrin::StatValue>& max_value, uint64_t rows_in_array,
                 uint64_t nulls_in_array);
  template <ArrayStatsLike S>
  void set_stats(uint64_t row, const S& stats) {
    set_stats(row, stats.min, stats.max, stats.row_count, stats.null_count);
  }

  // The summary over the rows r with live[r] true and bit r of `present` set (rows past
  // the end of `live` are not live). Its bounds are true bounds even when rows hold values
  // of different variants: Int, UInt and Float compare on one numeric order; where two
  // values have no common order, both bounds are left empty.
  ColumnSummary summarize(const std::vector<bool>& live) const;

  // One flag per row: bit r of `present` (resp. `stats_valid`), false past a bitmap's end.
  std::vector<bool> present_mask() const;
  std::vector<bool> stats_valid_mask() const;

  friend bool operator==(const StatColumn&, const StatColumn&) = default;
};

}  // namespace zerlo::pruning
