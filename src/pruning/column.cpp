#include "zerlo/pruning/column.hpp"

#include <compare>

#include "tavrin/stat_value.hpp"

namespace zerlo::pruning {

StatColumn::StatColumn(uint64_t n)
    : present(Bitmap::zeros(n)),
      stats_valid(Bitmap::zeros(n)),
      min(n),
      max(n),
      row_count(n, 0),
      null_count(n, 0) {}

void StatColumn::resize(uint64_t n) {
  present.grow_to(n);
  stats_valid.grow_to(n);
  present.clear_from(n);
  stats_valid.clear_from(n);
  min.resize(n);
  max.resize(n);
  row_count.resize(n, 0);
  null_count.resize(n, 0);
}

void StatColumn::clear_row(uint64_t row) {
  if (row >= rows()) return;
  present.set(row, false);
  stats_valid.set(row, false);
  min[row].reset();
  max[row].reset();
  row_count[row] = 0;
  null_count[row] = 0;
}

void StatColumn::set_stats(uint64_t row, const std::optional<tavrin::StatValue>& min_value,
                           const std::optional<tavrin::StatValue>& max_value,
                           uint64_t rows_in_array, uint64_t nulls_in_array) {
  if (row >= rows()) return;
  present.set(row, true);
  row_count[row] = rows_in_array;
  null_count[row] = nulls_in_array;
  if (min_value && max_value) {
    min[row] = StatVal::from(*min_value);
    max[row] = StatVal::from(*max_value);
    stats_valid.set(row, true);
  } else {
    min[row].reset();
    max[row].reset();
    stats_valid.set(row, false);
  }
}

ColumnSummary StatColumn::summarize(const std::vector<bool>& live) const {
  ColumnSummary out;
  bool unordered = false;  // two folded values had no common order
  for (uint64_t r = 0; r < rows(); ++r) {
    if (r >= live.size() || !live[r] || !present.get(r)) continue;
    ++out.present_count;
    if (unordered || !stats_valid.get(r)) continue;
    if (const auto& v = min[r]) {
      if (!out.min) {
        out.min = *v;
      } else if (auto o = compare_common(*v, *out.min)) {
        if (*o < 0) out.min = *v;
      } else {
        unordered = true;
      }
    }
    if (const auto& v = max[r]) {
      if (!out.max) {
        out.max = *v;
      } else if (auto o = compare_common(*v, *out.max)) {
        if (*o > 0) out.max = *v;
      } else {
        unordered = true;
      }
    }
  }
  if (unordered) {
    out.min.reset();
    out.max.reset();
  }
  return out;
}

std::vector<bool> StatColumn::present_mask() const {
  std::vector<bool> out(rows());
  for (uint64_t r = 0; r < rows(); ++r) out[r] = present.get(r);
  return out;
}

std::vector<bool> StatColumn::stats_valid_mask() const {
  std::vector<bool> out(rows());
  for (uint64_t r = 0; r < rows(); ++r) out[r] = stats_valid.get(r);
  return out;
}

}  // namespace zerlo::pruning
