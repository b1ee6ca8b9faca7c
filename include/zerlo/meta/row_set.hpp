#pragma once

#include <cstdint>
#include <vector>

namespace zerlo::meta {

// A set of row numbers that adds and removes a row, and tells its first row, in a time that
// does not grow with the rows it holds: a few rows are kept sorted, more as a bitmap.
class RowSet {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;

  // False when the row was held already (resp. was not held).
  bool insert(uint64_t row);
  bool erase(uint64_t row) noexcept;
  bool contains(uint64_t row) const;

  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The lowest row; kNone when empty.
  uint64_t first() const { return first_; }
  // The lowest row other than `except`; kNone when there is none.
  uint64_t first_except(uint64_t except) const;

  friend bool operator==(const RowSet&, const RowSet&) = default;

 private:
  // Past this many rows the set becomes a bitmap; below a quarter of it, sorted rows again.
  static constexpr uint64_t kSorted = 32;

  // The lowest held row above `row`, or kNone.
  uint64_t next_after(uint64_t row) const;
  void to_bitmap();
  void to_sorted();

  bool bitmap_ = false;
  // Sorted rows (none for a single row, which is `first_`), or the bitmap's words (row r at
  // bit r % 64 of word r / 64).
  std::vector<uint64_t> data_;
  uint64_t count_ = 0;
  uint64_t first_ = kNone;
};

}  // namespace zerlo::meta
