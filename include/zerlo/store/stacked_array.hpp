#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/nd_array.hpp"
#include "tavrin/nd_assemble.hpp"
#include "zerlo/error.hpp"

namespace zerlo::store {

// The result of a stacked bulk read: one row-major array whose first axis runs over the
// datasets, its elements in one allocation made at its final size and never zero-filled.
template <class T>
class StackedArray {
 public:
  // Room for the elements of `shape`, uninitialised. Throws tavrin's "too large to allocate"
  // Io error when their size in bytes cannot be one allocation (checked, never wrapped), and
  // std::bad_alloc when memory cannot give it.
  explicit StackedArray(std::vector<size_t> shape) : shape_(std::move(shape)) {
    tavrin::nd::assemble_detail::check_allocatable(shape_, sizeof(T));
    size_ = 1;
    for (size_t e : shape_) size_ *= e;
    data_ = std::make_unique_for_overwrite<T[]>(size_);
  }

  const std::vector<size_t>& shape() const { return shape_; }
  size_t size() const { return size_; }
  std::span<T> values() { return {data_.get(), size_}; }
  std::span<const T> values() const { return {data_.get(), size_}; }

  // Hands the elements over; the array is left without any.
  std::unique_ptr<T[]> release() && {
    size_ = 0;
    return std::move(data_);
  }

 private:
  std::vector<size_t> shape_;
  size_t size_ = 0;
  std::unique_ptr<T[]> data_;
};

// Copies `row`, one dataset's slice, into row `index` of `buffer` (rows of `row_length`
// elements each) as one block copy. Refuses, writing nothing, with Error::Internal: a slice
// not in row-major layout ("per-dataset read returned non-contiguous array"; axes of extent 1
// may have any stride, and a slice without elements passes), then one whose element count is
// not `row_length`. A row outside `buffer` is the caller's fault: std::out_of_range.
template <class T>
void write_row(std::span<T> buffer, uint64_t index, uint64_t row_length,
               const tavrin::NdView<const T>& row) {
  const std::vector<size_t>& shape = row.shape();
  bool empty = false;
  for (size_t e : shape) empty = empty || e == 0;
  if (!empty) {
    size_t expected = 1;
    for (size_t d = shape.size(); d-- > 0;) {
      if (shape[d] == 1) continue;
      if (row.strides()[d] != expected) {
        throw error::Error::internal("per-dataset read returned non-contiguous array");
      }
      expected *= shape[d];
    }
  }
  uint64_t count = 1;
  for (size_t e : shape) count *= e;  // the elements exist, so the product fits
  const uint64_t start = index * row_length;
  if (row_length != 0 && (index >= buffer.size() / row_length)) {
    throw std::out_of_range("row " + std::to_string(index) + " outside the stacked buffer");
  }
  if (count != row_length) {
    throw error::Error::internal("per-dataset read returned " + std::to_string(count) +
                                 " elements where a row holds " + std::to_string(row_length));
  }
  if (row_length != 0) std::memcpy(buffer.data() + start, row.base(), row_length * sizeof(T));
}

}  // namespace zerlo::store
