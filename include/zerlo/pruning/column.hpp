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

// A column with one entry per row: the two bitmaps, an optional minimum and maximum and the
// two counts of every row. The row count is the length of `min`.
struct DenseColumn {
  Bitmap present;
  Bitmap stats_valid;
  std::vector<std::optional<StatVal>> min;
  std::vector<std::optional<StatVal>> max;
  std::vector<uint64_t> row_count;
  std::vector<uint64_t> null_count;

  friend bool operator==(const DenseColumn&, const DenseColumn&) = default;
};

// The statistics of one column over every row of the index, held sparsely: an absent row
// costs nothing, a present one its row number, and a row with counts or bounds one entry
// more. Each bitmap has a length of its own, at least the row count (only a column decoded
// from a damaged file holds a shorter one, whose missing bits read false); no bit is set at
// or past the row count. A row's minimum and maximum are set only where its `stats_valid`
// bit is.
class StatColumn {
 public:
  // One row's counts and bounds; kept only for a row with a nonzero count or a bound.
  struct Entry {
    uint64_t row = 0;
    uint64_t row_count = 0;
    uint64_t null_count = 0;
    std::optional<StatVal> min;
    std::optional<StatVal> max;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // n absent rows.
  explicit StatColumn(uint64_t n = 0);
  // The column of a dense form: its rows, bitmap lengths and every row's values. Bits at or
  // past the row count are dropped, and so are the values of rows past a vector's end.
  static StatColumn from_dense(const DenseColumn& dense);

  uint64_t rows() const { return rows_; }
  uint64_t present_len() const { return present_len_; }
  uint64_t stats_valid_len() const { return valid_len_; }
  // The rows whose `present` (resp. `stats_valid`) bit is set, ascending.
  const std::vector<uint64_t>& present_rows() const { return present_; }
  const std::vector<uint64_t>& stats_valid_rows() const { return valid_; }
  // The rows with a count or a bound, ascending.
  const std::vector<Entry>& entries() const { return entries_; }

  bool present(uint64_t row) const;
  bool stats_valid(uint64_t row) const;
  // The row's entry, or null when it has no count and no bound.
  const Entry* entry(uint64_t row) const;

  // Sets the row count to n. The bitmaps never get shorter, and a dropped row is forgotten,
  // so that growing again later yields absent rows.
  void resize(uint64_t n);
  // Forgets everything about `row`; nothing happens for a row at or past the row count.
  void clear_row(uint64_t row);
  // Forgets every row r with rows[r] true (entries past its end are false).
  void clear_rows(const std::vector<bool>& rows);
  // Forgets every row for which `cleared(row)` holds; costs what the column holds.
  template <typename Pred>
  void clear_rows_where(Pred cleared) {
    std::erase_if(present_, [&](uint64_t r) { return cleared(r); });
    std::erase_if(valid_, [&](uint64_t r) { return cleared(r); });
    std::erase_if(entries_, [&](const Entry& e) { return cleared(e.row); });
  }
  // Sets the row's `present` bit; nothing happens for a row at or past the row count or
  // the bitmap's length.
  void set_present(uint64_t row);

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

  // Builds a column row by row from ascending rows: the two bitmap lengths first, then each
  // row once with its bits and values, rows in increasing order. A row at or past the row
  // count, or a bit at or past its bitmap's length, is not stored.
  void set_bitmap_lengths(uint64_t present_len, uint64_t stats_valid_len);
  void append_row(uint64_t row, bool present, bool stats_valid, uint64_t rows_in_array,
                  uint64_t nulls_in_array, std::optional<StatVal> min_value,
                  std::optional<StatVal> max_value);

  // The summary over the rows r with live[r] true and bit r of `present` set (rows past
  // the end of `live` are not live). Its bounds are those of the rows with valid statistics,
  // in the common kind of their bounds (KindCensus), each row's bounds converted as
  // bound_as() converts them; where that kind cannot hold a row's bound, both are left
  // empty, so that they are true bounds of every row.
  ColumnSummary summarize(const std::vector<bool>& live) const;

  // One flag per row: bit r of `present` (resp. `stats_valid`), false past a bitmap's end.
  std::vector<bool> present_mask() const;
  std::vector<bool> stats_valid_mask() const;
  // One entry per row.
  DenseColumn dense() const;

  friend bool operator==(const StatColumn&, const StatColumn&) = default;

 private:
  Entry* find_entry(uint64_t row);
  // The row's entry, made when missing.
  Entry& entry_for(uint64_t row);
  // Drops the row's entry when it holds nothing.
  void prune_entry(uint64_t row);

  uint64_t rows_ = 0;
  uint64_t present_len_ = 0;
  uint64_t valid_len_ = 0;
  std::vector<uint64_t> present_;
  std::vector<uint64_t> valid_;
  std::vector<Entry> entries_;
};

}  // namespace zerlo::pruning
