#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/nd.hpp"

namespace tavrin {

// A shape that does not fit the elements given for it, or too many elements to hold; a slice
// outside its array; an assignment between views of different shapes.
class ShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace nd_detail {

// "[2, 3]".
std::string shape_text(std::span<const size_t> shape);

// "shape [2, 3] holds 6 elements, got {got}": a shape given the wrong number of elements.
std::string count_mismatch_text(std::span<const size_t> shape, size_t n, size_t got);

// The product of the extents. Throws ShapeError when it, or it times `element_size` bytes,
// exceeds what one allocation can hold.
size_t element_count(std::span<const size_t> shape, size_t element_size);

// Asks the kernel to back a large allocation with huge pages where it can, which makes
// faulting a fresh result in several times cheaper; a no-op for small sizes or elsewhere.
void advise_huge_pages(void* data, size_t bytes);

// Row-major strides in elements (last axis 1). Saturates where an empty array's strides would
// overflow; they are never used to address an element then.
std::vector<size_t> row_major_strides(std::span<const size_t> shape);

// Extents and offset of a slice of an array of `shape` and `strides`: each SliceInfo must
// satisfy start <= end <= extent and step >= 1, else ShapeError. Fills `extents` and
// `view_strides`; returns the first element's offset (0 when the slice is empty).
size_t slice_layout(std::span<const size_t> shape, std::span<const size_t> strides,
                    std::span<const nd::SliceInfo> slices, std::vector<size_t>& extents,
                    std::vector<size_t>& view_strides);

}  // namespace nd_detail

// A strided window onto the elements of an NdArray (T, or const T for a read-only view). It
// does not own the elements and is valid while its array lives and is not resized.
template <typename T>
class NdView {
 public:
  NdView(T* base, std::vector<size_t> shape, std::vector<size_t> strides)
      : base_(base), shape_(std::move(shape)), strides_(std::move(strides)) {}

  // A writable view is also a read-only one.
  operator NdView<const T>() const  // NOLINT: implicit by design
      requires(!std::is_const_v<T>) {
    return NdView<const T>(base_, shape_, strides_);
  }

  T* base() const { return base_; }
  const std::vector<size_t>& shape() const { return shape_; }
  // In elements.
  const std::vector<size_t>& strides() const { return strides_; }
  size_t ndim() const { return shape_.size(); }

 private:
  T* base_;
  std::vector<size_t> shape_;
  std::vector<size_t> strides_;
};

// Copies every element of `src` onto the element at the same index of `dst`, each by one
// assignment (a string gets its own copy). Throws ShapeError unless the shapes are equal.
// The two views must not overlap.
template <typename T>
void assign(const NdView<T>& dst, const NdView<const std::type_identity_t<T>>& src) {
  if (dst.shape() != src.shape()) {
    throw ShapeError("cannot assign a view of shape " + nd_detail::shape_text(src.shape()) +
                     " to one of shape " + nd_detail::shape_text(dst.shape()));
  }
  const std::vector<size_t>& shape = dst.shape();
  const size_t nd = shape.size();
  if (nd == 0) {
    *dst.base() = *src.base();
    return;
  }
  if (std::find(shape.begin(), shape.end(), size_t{0}) != shape.end()) return;
  const size_t inner = shape[nd - 1];
  const size_t ds = dst.strides()[nd - 1];
  const size_t ss = src.strides()[nd - 1];
  std::vector<size_t> index(nd, 0);  // the outer axes' position
  size_t d_off = 0;
  size_t s_off = 0;
  while (true) {
    T* d = dst.base() + d_off;
    const T* s = src.base() + s_off;
    if (ds == 1 && ss == 1) {
      std::copy_n(s, inner, d);
    } else {
      for (size_t i = 0; i < inner; ++i) d[i * ds] = s[i * ss];
    }
    // Next row: the last outer axis fastest.
    size_t axis = nd - 1;
    while (true) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < shape[axis]) {
        d_off += dst.strides()[axis];
        s_off += src.strides()[axis];
        break;
      }
      d_off -= (shape[axis] - 1) * dst.strides()[axis];
      s_off -= (shape[axis] - 1) * src.strides()[axis];
      index[axis] = 0;
    }
  }
}

// A dense N-dimensional array of T in row-major order (last axis fastest) that owns its
// elements in one std::vector. A 0-d array (empty shape) holds exactly one element.
template <typename T>
class NdArray {
 public:
  using value_type = T;

  // An empty 1-d array (shape [0]).
  NdArray() : shape_{0}, strides_{1} {}

  // Every element a copy of `value`. Throws ShapeError when the elements cannot be held.
  static NdArray filled(std::vector<size_t> shape, const T& value) {
    const size_t n = nd_detail::element_count(shape, sizeof(T));
    std::vector<T> data;
    data.reserve(n);
    nd_detail::advise_huge_pages(data.data(), n * sizeof(T));
    data.assign(n, value);
    return NdArray(std::move(shape), std::move(data));
  }

  // Takes `data` over without copying its elements. Throws ShapeError unless its length is
  // the product of the extents.
  static NdArray from_vector(std::vector<size_t> shape, std::vector<T> data) {
    const size_t n = nd_detail::element_count(shape, sizeof(T));
    if (data.size() != n) {
      throw ShapeError(nd_detail::count_mismatch_text(shape, n, data.size()));
    }
    return NdArray(std::move(shape), std::move(data));
  }

  const std::vector<size_t>& shape() const { return shape_; }
  // Row-major, in elements.
  const std::vector<size_t>& strides() const { return strides_; }
  size_t ndim() const { return shape_.size(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::span<T> values() { return data_; }
  std::span<const T> values() const { return data_; }
  // Row-major iteration over every element.
  T* begin() { return data_.data(); }
  T* end() { return data_.data() + data_.size(); }
  const T* begin() const { return data_.data(); }
  const T* end() const { return data_.data() + data_.size(); }

  // The element at row-major position `flat`; unchecked.
  T& operator[](size_t flat) { return data_[flat]; }
  const T& operator[](size_t flat) const { return data_[flat]; }

  // The element at `index`, one entry per axis. Throws std::out_of_range for an index of the
  // wrong length or outside the array.
  T& at(std::span<const size_t> index) { return data_[checked_offset(index)]; }
  const T& at(std::span<const size_t> index) const { return data_[checked_offset(index)]; }
  T& at(std::initializer_list<size_t> index) { return at(std::span(index.begin(), index.size())); }
  const T& at(std::initializer_list<size_t> index) const {
    return at(std::span(index.begin(), index.size()));
  }

  // The whole array as a view.
  NdView<T> view() { return NdView<T>(data_.data(), shape_, strides_); }
  NdView<const T> view() const { return NdView<const T>(data_.data(), shape_, strides_); }

  // The view of one SliceInfo per axis. Throws ShapeError for a slice of the wrong rank, a
  // step of 0 or a range outside the array.
  NdView<T> slice(std::span<const nd::SliceInfo> slices) {
    std::vector<size_t> extents, strides;
    const size_t at = nd_detail::slice_layout(shape_, strides_, slices, extents, strides);
    return NdView<T>(data_.data() + at, std::move(extents), std::move(strides));
  }
  NdView<const T> slice(std::span<const nd::SliceInfo> slices) const {
    std::vector<size_t> extents, strides;
    const size_t at = nd_detail::slice_layout(shape_, strides_, slices, extents, strides);
    return NdView<const T>(data_.data() + at, std::move(extents), std::move(strides));
  }

  // The box of one half-open range per axis (step 1); errors as slice().
  NdView<T> box(std::span<const nd::Range> ranges) { return slice(nd::make_si(ranges)); }
  NdView<const T> box(std::span<const nd::Range> ranges) const {
    return slice(nd::make_si(ranges));
  }

  // Hands the elements over in row-major order without copying them; the array is left
  // empty with shape [0].
  std::vector<T> into_vector() && {
    std::vector<T> out = std::move(data_);
    data_.clear();
    shape_ = {0};
    strides_ = {1};
    return out;
  }

  friend bool operator==(const NdArray& a, const NdArray& b) {
    return a.shape_ == b.shape_ && a.data_ == b.data_;
  }

 private:
  NdArray(std::vector<size_t> shape, std::vector<T> data)
      : shape_(std::move(shape)),
        strides_(nd_detail::row_major_strides(shape_)),
        data_(std::move(data)) {}

  size_t checked_offset(std::span<const size_t> index) const {
    if (index.size() != shape_.size()) {
      throw std::out_of_range("index of " + std::to_string(index.size()) +
                              " axes into an array of " + std::to_string(shape_.size()));
    }
    size_t offset = 0;
    for (size_t d = 0; d < index.size(); ++d) {
      if (index[d] >= shape_[d]) {
        throw std::out_of_range("index " + std::to_string(index[d]) + " on axis " +
                                std::to_string(d) + " of extent " + std::to_string(shape_[d]));
      }
      offset += index[d] * strides_[d];
    }
    return offset;
  }

  std::vector<size_t> shape_;
  std::vector<size_t> strides_;
  std::vector<T> data_;
};

// Copies the box `src_box` of `src` onto the box `dst_box` of `dst` (one range per axis,
// equal lengths). Throws ShapeError for a box outside its array or boxes of different shapes.
template <typename T>
void copy_box(const NdArray<T>& src, std::span<const nd::Range> src_box, NdArray<T>& dst,
              std::span<const nd::Range> dst_box) {
  assign(dst.box(dst_box), src.box(src_box));
}

}  // namespace tavrin
