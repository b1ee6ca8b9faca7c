/*
 * Stores one pruning-statistics column sparsely. It keeps sorted row lists for the present and
 * stats-valid bits, and sorted entries only for rows that hold counts or bounds, beside the row
 * count and the two bitmap lengths. It converts to and from the DenseColumn form, whose bitmaps
 * may be shorter or longer than the row count; no row at or past a bitmap's length is marked in
 * it. Setters insert at the sorted place, append_row expects rising rows, and summarize walks the
 * lists together to fold the live rows' bounds in one common kind.
 */
#include "zerlo/pruning/column.hpp"

#include <algorithm>
#include <compare>
#include <utility>

#include "tavrin/stat_value.hpp"
#include "zerlo/pruning/common_kind.hpp"

namespace zerlo::pruning {
namespace {

bool contains(const std::vector<uint64_t>& rows, uint64_t row) {
  return std::binary_search(rows.begin(), rows.end(), row);
}

// Appends when the row is past the last one, as with rows set in rising order, and otherwise
// inserts it at its sorted place; a row already held is not added twice.
void insert_row(std::vector<uint64_t>& rows, uint64_t row) {
  if (rows.empty() || rows.back() < row) {
    rows.push_back(row);
    return;
  }
  auto it = std::lower_bound(rows.begin(), rows.end(), row);
  if (it == rows.end() || *it != row) rows.insert(it, row);
}

void erase_row(std::vector<uint64_t>& rows, uint64_t row) {
  auto it = std::lower_bound(rows.begin(), rows.end(), row);
  if (it != rows.end() && *it == row) rows.erase(it);
}

auto entry_at_or_after(const std::vector<StatColumn::Entry>& entries, uint64_t row) {
  return std::lower_bound(entries.begin(), entries.end(), row,
                          [](const StatColumn::Entry& e, uint64_t r) { return e.row < r; });
}

// Rows whose entry would hold nothing get no entry at all.
bool holds_nothing(const StatColumn::Entry& e) {
  return e.row_count == 0 && e.null_count == 0 && !e.min && !e.max;
}

// Keeps the elements whose row is below n.
template <class T, class RowOf>
void cut_at(std::vector<T>& v, uint64_t n, RowOf row_of) {
  auto it = std::lower_bound(v.begin(), v.end(), n,
                             [&](const T& x, uint64_t r) { return row_of(x) < r; });
  v.erase(it, v.end());
}

// Rows past the end of the mask count as unmarked.
bool marked(const std::vector<bool>& rows, uint64_t row) {
  return row < rows.size() && rows[row];
}

}  // namespace

StatColumn::StatColumn(uint64_t n) : rows_(n), present_len_(n), valid_len_(n) {}

// The row count is taken from the min vector. Shorter count, null-count and max vectors read as
// zero or absent past their ends. Lengths are set before rows are appended so append_row checks
// against the dense bitmaps.
StatColumn StatColumn::from_dense(const DenseColumn& dense) {
  StatColumn column(dense.min.size());
  column.set_bitmap_lengths(dense.present.len, dense.stats_valid.len);
  for (uint64_t r = 0; r < column.rows(); ++r) {
    column.append_row(r, dense.present.get(r), dense.stats_valid.get(r),
                      r < dense.row_count.size() ? dense.row_count[r] : 0,
                      r < dense.null_count.size() ? dense.null_count[r] : 0, dense.min[r],
                      r < dense.max.size() ? dense.max[r] : std::nullopt);
  }
  return column;
}

bool StatColumn::present(uint64_t row) const { return contains(present_, row); }

bool StatColumn::stats_valid(uint64_t row) const { return contains(valid_, row); }

const StatColumn::Entry* StatColumn::entry(uint64_t row) const {
  auto it = entry_at_or_after(entries_, row);
  return it != entries_.end() && it->row == row ? &*it : nullptr;
}

// Writable form of entry(), sharing its lookup.
StatColumn::Entry* StatColumn::find_entry(uint64_t row) {
  return const_cast<Entry*>(std::as_const(*this).entry(row));
}

// Returns the row's entry, making an empty one at its sorted place when there is none; the tail
// check turns calls in rising row order into appends.
StatColumn::Entry& StatColumn::entry_for(uint64_t row) {
  if (entries_.empty() || entries_.back().row < row) {
    entries_.push_back(Entry{row, 0, 0, std::nullopt, std::nullopt});
    return entries_.back();
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), row,
                             [](const Entry& e, uint64_t r) { return e.row < r; });
  if (it == entries_.end() || it->row != row) {
    it = entries_.insert(it, Entry{row, 0, 0, std::nullopt, std::nullopt});
  }
  return *it;
}

void StatColumn::prune_entry(uint64_t row) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), row,
                             [](const Entry& e, uint64_t r) { return e.row < r; });
  if (it != entries_.end() && it->row == row && holds_nothing(*it)) entries_.erase(it);
}

// Bitmap lengths only grow here. Shrinking drops every present, valid and entry row at or past
// `n`, while the lengths stay as they were.
void StatColumn::resize(uint64_t n) {
  present_len_ = std::max(present_len_, n);
  valid_len_ = std::max(valid_len_, n);
  if (n < rows_) {
    auto row_of = [](uint64_t r) { return r; };
    cut_at(present_, n, row_of);
    cut_at(valid_, n, row_of);
    cut_at(entries_, n, [](const Entry& e) { return e.row; });
  }
  rows_ = n;
}

// Unmarks the row in both lists and drops its entry; the row count and lengths stay.
void StatColumn::clear_row(uint64_t row) {
  if (row >= rows_) return;
  erase_row(present_, row);
  erase_row(valid_, row);
  auto it = entry_at_or_after(entries_, row);
  if (it != entries_.end() && it->row == row) entries_.erase(it);
}

// Clears every row marked in `rows`, with one pass per list.
void StatColumn::clear_rows(const std::vector<bool>& rows) {
  std::erase_if(present_, [&](uint64_t r) { return marked(rows, r); });
  std::erase_if(valid_, [&](uint64_t r) { return marked(rows, r); });
  std::erase_if(entries_, [&](const Entry& e) { return marked(rows, e.row); });
}

// Ignored for rows past the row count or past the present bitmap's length.
void StatColumn::set_present(uint64_t row) {
  if (row >= rows_ || row >= present_len_) return;
  insert_row(present_, row);
}

// With both bounds given, the row becomes present, and also valid when within the valid length,
// and its entry takes the counts and bounds. With either bound missing, the row is present but not
// valid, keeps the counts and loses any bounds.
void StatColumn::set_stats(uint64_t row, const std::optional<tavrin::StatValue>& min_value,
                           const std::optional<tavrin::StatValue>& max_value,
                           uint64_t rows_in_array, uint64_t nulls_in_array) {
  if (row >= rows_) return;
  if (min_value && max_value) {
    // The values are made before anything changes, so that a failure leaves the row as it was.
    StatVal lo = StatVal::from(*min_value);
    StatVal hi = StatVal::from(*max_value);
    set_present(row);
    Entry& e = entry_for(row);
    e.row_count = rows_in_array;
    e.null_count = nulls_in_array;
    e.min = std::move(lo);
    e.max = std::move(hi);
    if (row < valid_len_) insert_row(valid_, row);
    return;
  }
  set_present(row);
  erase_row(valid_, row);
  if (Entry* e = find_entry(row)) {
    e->row_count = rows_in_array;
    e->null_count = nulls_in_array;
    e->min.reset();
    e->max.reset();
    prune_entry(row);
  } else if (rows_in_array != 0 || nulls_in_array != 0) {
    Entry& made = entry_for(row);
    made.row_count = rows_in_array;
    made.null_count = nulls_in_array;
  }
}

void StatColumn::set_bitmap_lengths(uint64_t present_len, uint64_t stats_valid_len) {
  present_len_ = present_len;
  valid_len_ = stats_valid_len;
}

// Appends without searching, so rows must come in rising order with none repeated. Marks past a
// bitmap's length and entries holding nothing are dropped.
void StatColumn::append_row(uint64_t row, bool present, bool stats_valid, uint64_t rows_in_array,
                            uint64_t nulls_in_array, std::optional<StatVal> min_value,
                            std::optional<StatVal> max_value) {
  if (row >= rows_) return;
  if (present && row < present_len_) present_.push_back(row);
  if (stats_valid && row < valid_len_) valid_.push_back(row);
  Entry e{row, rows_in_array, nulls_in_array, std::move(min_value), std::move(max_value)};
  if (!holds_nothing(e)) entries_.push_back(std::move(e));
}

// Counts the live present rows, and folds bounds only from those that are also valid and have an
// entry with a bound. The cursors only move forward, which relies on every list being sorted.
// Example: live present rows 1 and 3, with only row 3 valid with Int bounds 2 to 9, give
// present_count 2, min 2 and max 9.
ColumnSummary StatColumn::summarize(const std::vector<bool>& live) const {
  ColumnSummary out;
  // The bounds of the live present rows with valid statistics, folded in their common kind.
  std::vector<const Entry*> bounded;
  KindCensus census;
  auto valid = valid_.begin();
  auto entry = entries_.begin();
  for (uint64_t r : present_) {
    if (!marked(live, r)) continue;
    ++out.present_count;
    while (valid != valid_.end() && *valid < r) ++valid;
    if (valid == valid_.end() || *valid != r) continue;
    while (entry != entries_.end() && entry->row < r) ++entry;
    if (entry == entries_.end() || entry->row != r) continue;
    if (!entry->min && !entry->max) continue;
    if (entry->min) census.add(*entry->min);
    if (entry->max) census.add(*entry->max);
    bounded.push_back(&*entry);
  }
  const std::optional<StatVal::Kind> kind = census.common();
  // No bound seen means no common kind, and the summary carries only the count.
  if (!kind) return out;
  std::optional<StatVal> lo;
  std::optional<StatVal> hi;
  for (const Entry* e : bounded) {
    std::optional<StatVal> row_lo =
        e->min ? bound_as(*e->min, *kind, BoundSide::Min) : std::nullopt;
    std::optional<StatVal> row_hi =
        e->max ? bound_as(*e->max, *kind, BoundSide::Max) : std::nullopt;
    // A row whose bounds the common kind cannot hold leaves the column without a bound
    // rather than with one that excludes that row's values.
    if ((e->min && !row_lo) || (e->max && !row_hi)) return out;
    // Folds each converted bound into the running minimum and maximum.
    if (row_lo) lo = lo ? std::move(*lo).min_with(std::move(*row_lo)) : std::move(row_lo);
    if (row_hi) hi = hi ? std::move(*hi).max_with(std::move(*row_hi)) : std::move(row_hi);
  }
  out.min = std::move(lo);
  out.max = std::move(hi);
  return out;
}

// One flag per row; every present row is below the row count, as the setters and resize keep it.
std::vector<bool> StatColumn::present_mask() const {
  std::vector<bool> out(rows_);
  for (uint64_t r : present_) out[r] = true;
  return out;
}

std::vector<bool> StatColumn::stats_valid_mask() const {
  std::vector<bool> out(rows_);
  for (uint64_t r : valid_) out[r] = true;
  return out;
}

// Bitmaps are rebuilt at their own lengths. The bound and count vectors are rows_ long, with
// absent bounds and zeros where no entry is held.
DenseColumn StatColumn::dense() const {
  DenseColumn out;
  out.present = Bitmap::zeros(present_len_);
  out.stats_valid = Bitmap::zeros(valid_len_);
  for (uint64_t r : present_) out.present.set(r, true);
  for (uint64_t r : valid_) out.stats_valid.set(r, true);
  out.min.resize(rows_);
  out.max.resize(rows_);
  out.row_count.assign(rows_, 0);
  out.null_count.assign(rows_, 0);
  for (const Entry& e : entries_) {
    out.min[e.row] = e.min;
    out.max[e.row] = e.max;
    out.row_count[e.row] = e.row_count;
    out.null_count[e.row] = e.null_count;
  }
  return out;
}

}  // namespace zerlo::pruning
