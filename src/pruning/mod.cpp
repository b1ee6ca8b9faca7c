#include "zerlo/pruning/mod.hpp"

#include <algorithm>

#include "tavrin/stat_value.hpp"

namespace zerlo::pruning {

PruningIndex PruningIndex::with_rows(uint64_t n) {
  PruningIndex index;
  index.rows = n;
  return index;
}

void PruningIndex::grow_to(uint64_t n) { rows = std::max(rows, n); }

void PruningIndex::cut_to(uint64_t n) {
  if (rows <= n) return;
  for (auto& [key, held] : columns) {
    brought_up(held).resize(n);
    held.rows_seen = n;
  }
  rows = n;
  resets_applied();
}

void PruningIndex::ensure_column(const ColumnKey& key) {
  if (StatColumn* column = find(key)) {
    column->resize(rows);
    return;
  }
  columns.emplace(key, Held{StatColumn(rows), rows, resets_});
  order.push_back(key);
}

void PruningIndex::insert_column(ColumnKey key, StatColumn column) {
  auto it = columns.find(key);
  if (it != columns.end()) {
    it->second = Held{std::move(column), rows, resets_};
    return;
  }
  order.push_back(key);
  columns.emplace(std::move(key), Held{std::move(column), rows, resets_});
}

void PruningIndex::set_present(const ColumnKey& key, uint64_t row) {
  StatColumn* column = find(key);
  if (column == nullptr) return;
  column->resize(rows);
  column->set_present(row);
}

void PruningIndex::set_stats(const ColumnKey& key, uint64_t row,
                             const std::optional<tavrin::StatValue>& min_value,
                             const std::optional<tavrin::StatValue>& max_value,
                             uint64_t rows_in_array, uint64_t nulls_in_array) {
  StatColumn* column = find(key);
  if (column == nullptr) return;
  column->resize(rows);
  column->set_stats(row, min_value, max_value, rows_in_array, nulls_in_array);
}

void PruningIndex::reset_row(uint64_t row) {
  if (row >= rows || columns.empty()) return;
  reset_at_[row] = ++resets_;
}

void PruningIndex::clear_rows(const std::vector<bool>& rows_to_clear) {
  for (auto& [key, held] : columns) brought_up(held).clear_rows(rows_to_clear);
  resets_applied();
}

void PruningIndex::resets_applied() {
  reset_at_.clear();
  for (auto& [key, held] : columns) held.resets_seen = resets_;
}

void PruningIndex::set_dataset_names(std::vector<std::optional<std::string>> names) {
  names.resize(rows);
  dataset_names = std::move(names);
}

const StatColumn* PruningIndex::column(const ColumnKey& key) const {
  auto it = columns.find(key);
  return it == columns.end() ? nullptr : &brought_up(it->second);
}

std::vector<std::pair<const ColumnKey*, const StatColumn*>> PruningIndex::iter_columns() const {
  std::vector<std::pair<const ColumnKey*, const StatColumn*>> out;
  out.reserve(order.size());
  for (const ColumnKey& key : order) {
    if (const StatColumn* c = column(key)) out.emplace_back(&key, c);
  }
  return out;
}

StatColumn* PruningIndex::find(const ColumnKey& key) {
  auto it = columns.find(key);
  return it == columns.end() ? nullptr : &brought_up(it->second);
}

StatColumn& PruningIndex::brought_up(const Held& held) const {
  // An up-to-date column is not written to, so that reading an index that has not grown
  // since changes nothing.
  if (held.resets_seen != resets_) {
    // The rows reset since the column was last brought up; a row reset again later than that
    // counts once.
    held.column.clear_rows_where([&](uint64_t row) {
      auto it = reset_at_.find(row);
      return it != reset_at_.end() && it->second > held.resets_seen;
    });
    held.resets_seen = resets_;
  }
  if (held.rows_seen < rows) {
    // Rows were added one at a time since; for the column that is the same as resizing it to
    // one row past the count it last saw and then straight to `rows`.
    held.column.resize(held.rows_seen + 1);
    held.column.resize(rows);
    held.rows_seen = rows;
  }
  return held.column;
}

}  // namespace zerlo::pruning
