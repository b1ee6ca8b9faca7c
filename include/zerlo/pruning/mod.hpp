#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zerlo/config.hpp"
#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/column_key.hpp"

namespace zerlo::pruning {

// The in-memory pruning index of a store: one row per catalogue row (tombstoned rows
// included), one `StatColumn` per column key. No operation does I/O or fails: an operation
// on a missing column, or on a row past a column's end, does nothing. Growing the index
// costs nothing per column: a column is brought up to date with `rows` when it is next read
// or written through the index, so reading an index that has grown writes to it, and one
// lock guards both.
class PruningIndex {
 public:
  // A column as held, possibly behind the index's `rows`.
  struct Held {
    mutable StatColumn column;
    // The index's `rows` when `column` was last brought up to date with it.
    mutable uint64_t rows_seen = 0;
    // The index's count of row resets when `column` was last brought up to date with it.
    mutable uint64_t resets_seen = 0;
  };

  // Every key that has a column, in the order its column was first added.
  std::vector<ColumnKey> order;
  // Per row: false for a tombstoned row. Set by the store; not stored in the file.
  std::vector<bool> live;
  // Per row: the dataset's name, empty for a tombstoned row. Not stored in the file.
  std::vector<std::optional<std::string>> dataset_names;
  // The columns as held, possibly behind `rows`: read them through `column` or
  // `iter_columns`.
  std::unordered_map<ColumnKey, Held> columns;
  // Set by `with_rows`, `grow_to` and `cut_to` alone.
  uint64_t rows = 0;
  uint64_t meta_epoch = 0;

  PruningIndex() = default;
  // An index of n rows and no columns.
  static PruningIndex with_rows(uint64_t n);

  // Raises `rows` to n; never lowers. Every column grows with it, a row at a time, when it
  // is next read or written: the call costs the same whatever the number of columns.
  void grow_to(uint64_t n);
  // Lowers `rows` to n and cuts every column to it, its bitmap lengths kept; never raises.
  void cut_to(uint64_t n);
  // Makes sure the key has a column of `rows` rows.
  void ensure_column(const ColumnKey& key);
  // Adds or replaces a column as it comes (not resized until the index grows or writes to
  // it); a new key goes to the end of `order`, a replaced one keeps its place.
  void insert_column(ColumnKey key, StatColumn column);
  // Marks `row` present in the key's column, if the key has one.
  void set_present(const ColumnKey& key, uint64_t row);
  // Stores one row's statistics in the key's column, if the key has one.
  void set_stats(const ColumnKey& key, uint64_t row,
                 const std::optional<tavrin::StatValue>& min_value,
                 const std::optional<tavrin::StatValue>& max_value, uint64_t rows_in_array,
                 uint64_t nulls_in_array);
  template <ArrayStatsLike S>
  void set_stats(const ColumnKey& key, uint64_t row, const S& stats) {
    set_stats(key, row, stats.min, stats.max, stats.row_count, stats.null_count);
  }
  // Clears `row` in every column that holds it. Costs the same whatever the number of
  // columns: a column forgets the row when it is next read or written through the index.
  void reset_row(uint64_t row);
  // Clears every row r with rows_to_clear[r] true in every column; costs what the columns
  // hold, not rows times columns.
  void clear_rows(const std::vector<bool>& rows_to_clear);
  void set_live(std::vector<bool> flags) { live = std::move(flags); }
  // Replaces `dataset_names`, cut or padded with empty entries to `rows`.
  void set_dataset_names(std::vector<std::optional<std::string>> names);

  // The column of the key brought up to date, or null. The pointer is valid until the index
  // changes.
  const StatColumn* column(const ColumnKey& key) const;
  // Each key of `order` with its column brought up to date, in `order`.
  std::vector<std::pair<const ColumnKey*, const StatColumn*>> iter_columns() const;

  // The bytes of the index file "pruning.idx" for this index, written for `epoch` (not the
  // `meta_epoch` field), blocks framed with `codec`, summaries computed over `live_rows`.
  // Throws MetaEncode or the codec's error.
  std::vector<uint8_t> encode(uint64_t epoch, Codec codec,
                              const std::vector<bool>& live_rows) const;
  // The index a whole index file holds: the footer's epoch and every column of its
  // directory, over the footer's rows or the first `max_rows` of them when it has more (the
  // rows past the catalogue's hold no dataset); `live` and `dataset_names` are empty. Throws
  // CorruptPruningIndex or the codec's error; memory that cannot be had is out_of_memory
  // ("loading", ...), or footer_out_of_memory while the footer is read.
  static PruningIndex decode(std::span<const uint8_t> bytes, uint64_t max_rows);

 private:
  // The column of the key brought up to date, or null.
  StatColumn* find(const ColumnKey& key);
  // Brings `held` up to date with `rows` and the row resets.
  StatColumn& brought_up(const Held& held) const;
  // After every column has been brought up to date: the resets need no keeping any more.
  void resets_applied();

  // Row -> the number of resets made when it was last reset, for the columns behind them.
  std::unordered_map<uint64_t, uint64_t> reset_at_;
  uint64_t resets_ = 0;
};

}  // namespace zerlo::pruning
