/*
 * Index arithmetic for N-dimensional arrays over half-open per-axis Ranges and chunk grids. It
 * clamps ranges to lengths, finds the chunk indices a window touches and the element box of each
 * chunk, and intersects ranges or shifts them to a local origin. It also builds step-1 SliceInfo.
 * Functions taking several per-axis spans first check that their ranks match and throw
 * invalid_footer otherwise. Overflow saturates, and chunk indices past 32 bits are rejected.
 * CoordIter walks every coordinate in a set of ChunkRanges in row-major order, last axis fastest.
 */
#include "tavrin/nd.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "tavrin/checked.hpp"
#include "tavrin/error.hpp"

namespace tavrin::nd {

namespace {

void same_rank(size_t a, size_t b) {
  if (a != b) {
    throw error::Error::invalid_footer("axis count mismatch: " + std::to_string(a) + " vs " +
                                       std::to_string(b));
  }
}

// Rounds up without computing a + b - 1, so it cannot overflow near the top of the range; for
// example, 10 and 4 give 2 + 1 = 3. A zero b is rejected by the caller.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

uint32_t chunk_index(uint64_t v, size_t axis) {
  if (v > std::numeric_limits<uint32_t>::max()) {
    throw error::Error::invalid_footer("chunk index " + std::to_string(v) + " on axis " +
                                       std::to_string(axis) + " exceeds 32 bits");
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::vector<Range> full_ranges(std::span<const size_t> lengths) {
  std::vector<Range> out;
  out.reserve(lengths.size());
  for (size_t n : lengths) out.push_back({0, n});
  return out;
}

std::vector<Range> clamp_ranges(std::span<const Range> ranges, std::span<const size_t> lengths) {
  same_rank(ranges.size(), lengths.size());
  std::vector<Range> out;
  out.reserve(ranges.size());
  for (size_t d = 0; d < ranges.size(); ++d) {
    // Both ends are clamped: 3..20 on length 10 becomes 3..10, and a range wholly past the end
    // becomes 10..10.
    out.push_back({std::min(ranges[d].start, lengths[d]), std::min(ranges[d].end, lengths[d])});
  }
  return out;
}

std::vector<size_t> window_end(std::span<const size_t> start, std::span<const size_t> shape) {
  same_rank(start.size(), shape.size());
  std::vector<size_t> out;
  out.reserve(start.size());
  // Saturates, so a window end never wraps below its start.
  for (size_t d = 0; d < start.size(); ++d) out.push_back(saturating_add(start[d], shape[d]));
  return out;
}

std::vector<size_t> range_lengths(std::span<const Range> ranges) {
  std::vector<size_t> out;
  out.reserve(ranges.size());
  // A range whose end lies below its start gives length 0 instead of wrapping.
  for (const Range& r : ranges) out.push_back(saturating_sub(r.end, r.start));
  return out;
}

std::vector<ChunkRange> chunk_index_ranges(std::span<const size_t> start,
                                           std::span<const size_t> end,
                                           std::span<const size_t> shape,
                                           std::span<const size_t> cs) {
  same_rank(start.size(), end.size());
  same_rank(start.size(), shape.size());
  same_rank(start.size(), cs.size());
  std::vector<ChunkRange> out;
  out.reserve(start.size());
  for (size_t d = 0; d < start.size(); ++d) {
    if (cs[d] == 0) {
      throw error::Error::invalid_footer("chunk length 0 on axis " + std::to_string(d));
    }
    // The first chunk is the one holding start. The exclusive last is the one past end, capped at
    // the axis's chunk count: start 5, end 17, chunk 4, shape 18 gives 1 and min(5, 5) = 5.
    uint64_t first = start[d] / cs[d];
    uint64_t last = std::min(ceil_div(end[d], cs[d]), ceil_div(shape[d], cs[d]));
    out.push_back({chunk_index(first, d), chunk_index(last, d)});
  }
  return out;
}

std::vector<Range> chunk_extent(std::span<const uint32_t> coord, std::span<const size_t> cs,
                                std::span<const size_t> shape) {
  same_rank(coord.size(), cs.size());
  same_rank(coord.size(), shape.size());
  std::vector<Range> out;
  out.reserve(coord.size());
  for (size_t d = 0; d < coord.size(); ++d) {
    // An overflowing product saturates. Clamping both ends to the shape makes the last chunk
    // partial (coord 4, chunk 4, shape 18 gives 16..18) and any chunk past the end empty.
    uint64_t begin = checked_mul(coord[d], cs[d]).value_or(UINT64_MAX);
    uint64_t end = saturating_add(begin, cs[d]);
    out.push_back({std::min<size_t>(begin, shape[d]), std::min<size_t>(end, shape[d])});
  }
  return out;
}

std::vector<Range> intersect_ranges(std::span<const Range> a, std::span<const Range> b) {
  same_rank(a.size(), b.size());
  std::vector<Range> out;
  out.reserve(a.size());
  for (size_t d = 0; d < a.size(); ++d) {
    // Where a and b do not overlap on an axis, the result's start is not below its end.
    out.push_back({std::max(a[d].start, b[d].start), std::min(a[d].end, b[d].end)});
  }
  return out;
}

std::vector<Range> relative_ranges(std::span<const Range> ranges, std::span<const size_t> origins) {
  same_rank(ranges.size(), origins.size());
  std::vector<Range> out;
  out.reserve(ranges.size());
  for (size_t d = 0; d < ranges.size(); ++d) {
    // Saturates, so positions before the origin become 0.
    out.push_back(
        {saturating_sub(ranges[d].start, origins[d]), saturating_sub(ranges[d].end, origins[d])});
  }
  return out;
}

std::vector<SliceInfo> make_si(std::span<const Range> ranges) {
  std::vector<SliceInfo> out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) out.push_back({r.start, r.end, 1});
  return out;
}

CoordIter::CoordIter(std::span<const ChunkRange> ranges) : ranges_(ranges.begin(), ranges.end()) {
  lengths_.reserve(ranges_.size());
  for (const ChunkRange& r : ranges_) {
    // A reversed range counts as length 0, and any zero length makes the product, and so the walk,
    // empty.
    uint32_t len = r.end > r.start ? r.end - r.start : 0;
    lengths_.push_back(len);
    count_ = checked_mul(count_, len).value_or(UINT64_MAX);
  }
}

std::optional<Coord> CoordIter::next() {
  if (next_ >= count_) return std::nullopt;
  Coord coord(ranges_.size());
  uint64_t r = next_;
  // Decodes the counter in mixed radix, last axis first: ranges 2..4 and 0..3 have lengths 2 and
  // 3, and counter 4 gives 4 % 3 = 1, then 1 % 2 = 1, so the coordinate is (3, 1).
  for (size_t d = ranges_.size(); d-- > 0;) {
    coord[d] = ranges_[d].start + static_cast<uint32_t>(r % lengths_[d]);
    r /= lengths_[d];
  }
  ++next_;
  return coord;
}

CoordIter iter_nd_coords(std::span<const ChunkRange> ranges) { return CoordIter(ranges); }

}  // namespace tavrin::nd
