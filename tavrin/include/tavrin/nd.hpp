#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::nd {

// Coordinate arithmetic of the regular chunk grid: along axis d an array of length shape[d]
// is cut into chunks of length cs[d], chunk c covering [c * cs[d], min(shape[d], (c + 1) *
// cs[d])). Windows and blocks are lists of half-open ranges, one per axis in axis order.
// Lengths from a layout (u32) are widened to size_t by the caller. Every list argument of one
// call has one entry per axis; a call whose lists differ in length throws
// Error::invalid_footer, as does a zero chunk length in chunk_index_ranges.

// [start, end) of element indices; empty when start >= end.
struct Range {
  size_t start = 0;
  size_t end = 0;
  bool empty() const { return start >= end; }
  friend bool operator==(const Range&, const Range&) = default;
};

// [start, end) of chunk indices.
struct ChunkRange {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// Chunk indices, one per axis.
using Coord = std::vector<uint32_t>;

// One axis of a sub-view of an N-d container: elements start, start + step, ... below end.
struct SliceInfo {
  size_t start = 0;
  size_t end = 0;
  size_t step = 1;
  friend bool operator==(const SliceInfo&, const SliceInfo&) = default;
};

// [0, n) for each length.
std::vector<Range> full_ranges(std::span<const size_t> lengths);

// [min(start, n), min(end, n)) per axis: a window reaching past the array is cut back.
std::vector<Range> clamp_ranges(std::span<const Range> ranges, std::span<const size_t> lengths);

// start[d] + shape[d] per axis (saturating): the exclusive end of a block placed at start.
std::vector<size_t> window_end(std::span<const size_t> start, std::span<const size_t> shape);

// end - start per axis (0 for an empty range).
std::vector<size_t> range_lengths(std::span<const Range> ranges);

// Chunk indices touched by the block [start, end) per axis:
// [floor(start / cs), min(ceil(end / cs), ceil(shape / cs))). Expects start <= end <= shape.
std::vector<ChunkRange> chunk_index_ranges(std::span<const size_t> start,
                                           std::span<const size_t> end,
                                           std::span<const size_t> shape,
                                           std::span<const size_t> cs);

// The element range of chunk `coord` per axis, cut at the array's end.
std::vector<Range> chunk_extent(std::span<const uint32_t> coord, std::span<const size_t> cs,
                                std::span<const size_t> shape);

// [max(a.start, b.start), min(a.end, b.end)) per axis; empty when they do not overlap.
std::vector<Range> intersect_ranges(std::span<const Range> a, std::span<const Range> b);

// [start - o, end - o) per axis, o the axis's origin. Expects o <= start <= end.
std::vector<Range> relative_ranges(std::span<const Range> ranges, std::span<const size_t> origins);

// The slice description of the ranges: same start and end, step 1.
std::vector<SliceInfo> make_si(std::span<const Range> ranges);

// Every coordinate of a box of chunk indices, in row-major order (last axis fastest). Zero
// axes yield exactly one empty coordinate; an empty axis yields nothing.
class CoordIter {
 public:
  explicit CoordIter(std::span<const ChunkRange> ranges);

  // The number of coordinates (product of the axis lengths, saturating at UINT64_MAX).
  uint64_t count() const { return count_; }
  // The next coordinate; none once all have been given.
  std::optional<Coord> next();

  class iterator {
   public:
    using value_type = Coord;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(CoordIter* owner) : owner_(owner), current_(owner->next()) {}
    const Coord& operator*() const { return *current_; }
    iterator& operator++() {
      current_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return !it.current_.has_value();
    }

   private:
    CoordIter* owner_ = nullptr;
    std::optional<Coord> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::vector<ChunkRange> ranges_;
  std::vector<uint32_t> lengths_;
  uint64_t count_ = 1;
  uint64_t next_ = 0;
};

CoordIter iter_nd_coords(std::span<const ChunkRange> ranges);

}  // namespace tavrin::nd
