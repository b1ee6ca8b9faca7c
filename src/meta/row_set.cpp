/*
 * Keeps a set of row numbers in one of three forms sharing `data_`: up to one row held only in
 * `first_`, a sorted vector while there are at most kSorted rows, and beyond that a bitmap of
 * 64-bit words, flagged by `bitmap_`. `first_` holds the smallest row, or kNone once emptied, and
 * `count_` holds the size. The set turns into a bitmap once it passes kSorted and back to sorted
 * rows when it falls below kSorted/4. The gap keeps a set near the threshold from switching form
 * on every call.
 */
#include "zerlo/meta/row_set.hpp"

#include <algorithm>
#include <bit>

namespace zerlo::meta {

bool RowSet::insert(uint64_t row) {
  if (!bitmap_) {
    // A single row is only `first_`.
    if (count_ == 0) {
      first_ = row;
      count_ = 1;
      return true;
    }
    if (count_ == 1) {
      if (row == first_) return false;
      data_.assign(1, first_);
    }
    auto at = std::lower_bound(data_.begin(), data_.end(), row);
    if (at != data_.end() && *at == row) return false;
    data_.insert(at, row);
    ++count_;
    first_ = data_.front();
    if (count_ > kSorted) to_bitmap();
    return true;
  }
  // Example: row 130 is word 2, bit 2, since 130 = 2 × 64 + 2.
  const uint64_t word = row / 64;
  const uint64_t bit = uint64_t{1} << (row % 64);
  if (word >= data_.size()) data_.resize(static_cast<size_t>(word) + 1, 0);
  if ((data_[word] & bit) != 0) return false;
  data_[word] |= bit;
  ++count_;
  first_ = std::min(first_, row);
  return true;
}

bool RowSet::erase(uint64_t row) noexcept {
  if (!bitmap_) {
    if (count_ <= 1) {
      if (count_ == 0 || row != first_) return false;
      count_ = 0;
      first_ = kNone;
      return true;
    }
    auto at = std::lower_bound(data_.begin(), data_.end(), row);
    if (at == data_.end() || *at != row) return false;
    data_.erase(at);
    --count_;
    first_ = data_.front();
    // With one row left, the set goes back to the `first_`-only form. Swapping with an empty
    // vector frees the storage, which clear() would keep.
    if (count_ == 1) std::vector<uint64_t>().swap(data_);
    return true;
  }
  if (!contains(row)) return false;
  data_[row / 64] &= ~(uint64_t{1} << (row % 64));
  --count_;
  if (row == first_) first_ = next_after(row);
  if (count_ < kSorted / 4) {
    // Sorted rows only save memory: a bitmap that cannot be turned into them stays one, so
    // that a removal never fails.
    try {
      to_sorted();
    } catch (...) {
    }
  }
  return true;
}

bool RowSet::contains(uint64_t row) const {
  if (count_ <= 1) return count_ == 1 && first_ == row;
  if (!bitmap_) return std::binary_search(data_.begin(), data_.end(), row);
  const uint64_t word = row / 64;
  return word < data_.size() && (data_[word] >> (row % 64) & 1) != 0;
}

// In sorted form the second entry is the next smallest. With one row, `data_` is empty and kNone
// comes back.
uint64_t RowSet::first_except(uint64_t except) const {
  if (first_ != except) return first_;
  if (!bitmap_) return data_.size() > 1 ? data_[1] : kNone;
  return next_after(except);
}

uint64_t RowSet::next_after(uint64_t row) const {
  if (row == kNone) return kNone;
  uint64_t word = (row + 1) / 64;
  if (word >= data_.size()) return kNone;
  uint64_t bits = data_[word] & (~uint64_t{0} << ((row + 1) % 64));
  while (bits == 0) {
    if (++word >= data_.size()) return kNone;
    bits = data_[word];
  }
  return word * 64 + static_cast<uint64_t>(std::countr_zero(bits));
}

void RowSet::to_bitmap() {
  std::vector<uint64_t> words(static_cast<size_t>(data_.back() / 64) + 1, 0);
  for (const uint64_t row : data_) words[row / 64] |= uint64_t{1} << (row % 64);
  data_ = std::move(words);
  bitmap_ = true;
}

void RowSet::to_sorted() {
  std::vector<uint64_t> rows;
  rows.reserve(static_cast<size_t>(count_));
  // Walks the bitmap before `bitmap_` flips. After reserve no push allocates, so a throw leaves
  // the bitmap whole.
  for (uint64_t row = first_; row != kNone; row = next_after(row)) rows.push_back(row);
  data_ = std::move(rows);
  bitmap_ = false;
  if (count_ == 1) std::vector<uint64_t>().swap(data_);
}

}  // namespace zerlo::meta
