#include "zerlo/pruning/mod.hpp"

#include "tavrin/stat_value.hpp"

namespace zerlo::pruning {

PruningIndex PruningIndex::with_rows(uint64_t n) {
  PruningIndex index;
  index.rows = n;
  return index;
}

void PruningIndex::grow_to(uint64_t n) {
  if (rows >= n) return;
  // Rows are added one at a time; for every column that is the same as resizing it to
  // one row past the old count and then straight to n.
  for (auto& [key, column] : columns) {
    column.resize(rows + 1);
    column.resize(n);
  }
  rows = n;
}

void PruningIndex::ensure_column(const ColumnKey& key) {
  if (StatColumn* column = find(key)) {
    column->resize(rows);
    return;
  }
  columns.emplace(key, StatColumn(rows));
  order.push_back(key);
}

void PruningIndex::insert_column(ColumnKey key, StatColumn column) {
  auto it = columns.find(key);
  if (it != columns.end()) {
    it->second = std::move(column);
    return;
  }
  order.push_back(key);
  columns.emplace(std::move(key), std::move(column));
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
  for (auto& [key, column] : columns) column.clear_row(row);
}

void PruningIndex::clear_rows(const std::vector<bool>& rows_to_clear) {
  for (auto& [key, column] : columns) column.clear_rows(rows_to_clear);
}

void PruningIndex::set_dataset_names(std::vector<std::optional<std::string>> names) {
  names.resize(rows);
  dataset_names = std::move(names);
}

const StatColumn* PruningIndex::column(const ColumnKey& key) const {
  auto it = columns.find(key);
  return it == columns.end() ? nullptr : &it->second;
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
  return it == columns.end() ? nullptr : &it->second;
}

}  // namespace zerlo::pruning
