/*
 * Checks and geometry for assembling a window of an N-d array from its chunks. It clamps an
 * optional window to the array, refuses or reports slices too large to allocate, and finds a
 * chunk's box and the part of it inside the window. It also widens 32-bit shapes to size_t, makes
 * window ranges local to a chunk, and checks that a stored chunk holds exactly its box's element
 * count. Rank mismatches and reversed ranges throw invalid_footer. A ShapeError from the count
 * check is rethrown as invalid_footer.
 */
#include "tavrin/nd_assemble.hpp"

#include <cerrno>
#include <limits>
#include <string>

#include "chunk_text.hpp"
#include "tavrin/checked.hpp"

namespace tavrin::nd::assemble_detail {

namespace {

std::string axes(size_t n) { return std::to_string(n) + (n == 1 ? " axis" : " axes"); }

}  // namespace

std::vector<Range> clamp_window(std::span<const size_t> extents, const Window& window) {
  // An absent window means the whole array.
  if (!window) return full_ranges(extents);
  if (window->size() != extents.size()) {
    throw error::Error::invalid_footer("window of " + axes(window->size()) + " for an array of " +
                                       axes(extents.size()));
  }
  for (size_t d = 0; d < extents.size(); ++d) {
    const Range& r = (*window)[d];
    // Reversed ranges are refused here; clamp_ranges then trims ends that lie past the extents.
    if (r.start > r.end) {
      throw error::Error::invalid_footer("window range " + std::to_string(r.start) + ".." +
                                         std::to_string(r.end) + " on axis " + std::to_string(d) +
                                         " ends before it starts");
    }
  }
  return clamp_ranges(*window, extents);
}

error::Error too_large(std::span<const size_t> extents, size_t element_size) {
  const std::string what = "a slice of shape " + nd_detail::shape_text(extents);
  const std::optional<uint64_t> n = checked_product(extents);
  const std::optional<uint64_t> bytes = n ? checked_mul(*n, element_size) : std::nullopt;
  // A product past 64 bits is reported as an io error with ENOMEM; otherwise, the byte count goes
  // into cannot_allocate.
  if (!bytes) {
    return error::Error::io("cannot allocate 2^64 bytes or more for " + what, ENOMEM);
  }
  return error::Error::cannot_allocate(*bytes, what);
}

void check_allocatable(std::span<const size_t> extents, size_t element_size) {
  const std::optional<uint64_t> n = checked_product(extents);
  const std::optional<uint64_t> bytes = n ? checked_mul(*n, element_size) : std::nullopt;
  // The same limit element_count applies: the byte size must fit in ptrdiff_t.
  if (!bytes || *bytes > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw too_large(extents, element_size);
  }
}

bool chunk_part(std::span<const uint32_t> coord, std::span<const size_t> extents,
                std::span<const size_t> chunk_extents, std::span<const Range> window,
                std::vector<Range>& box, std::vector<Range>& part) {
  const size_t nd = extents.size();
  if (coord.size() != nd) {
    throw error::Error::invalid_footer("chunk coordinate " + coord_text(coord) + " has " +
                                       axes(coord.size()) + ", the array " + axes(nd));
  }
  box.resize(nd);
  part.resize(nd);
  bool empty = false;
  for (size_t d = 0; d < nd; ++d) {
    // Both factors are below 2^32: neither the product nor the sum overflows.
    const uint64_t lo = uint64_t{coord[d]} * chunk_extents[d];
    const uint64_t hi = std::min<uint64_t>(lo + chunk_extents[d], extents[d]);
    // max keeps a chunk past the array's end from getting a reversed box: coord 3, chunk 4, extent
    // 10 gives lo 12, hi 10, and the box 12..12.
    box[d] = {lo, std::max(lo, hi)};
    // The window's overlap with the chunk; if any axis of it is empty, the function returns false.
    part[d] = {std::max(window[d].start, lo), std::min(window[d].end, hi)};
    empty = empty || part[d].empty();
  }
  return !empty;
}

void widen(std::span<const uint32_t> shape, std::span<const uint32_t> chunk_shape,
           std::vector<size_t>& extents, std::vector<size_t>& chunk_extents) {
  if (chunk_shape.size() < shape.size()) {
    throw error::Error::invalid_footer("chunk shape of " + axes(chunk_shape.size()) +
                                       " for an array of " + axes(shape.size()));
  }
  extents.assign(shape.begin(), shape.end());
  // The chunk shape may have more axes than the array; only the first shape.size() are kept.
  chunk_extents.assign(chunk_shape.begin(), chunk_shape.begin() + shape.size());
}

std::vector<SliceInfo> local_slices(std::span<const Range> ranges, std::span<const Range> origins) {
  std::vector<Range> local;
  local.reserve(ranges.size());
  for (size_t d = 0; d < ranges.size(); ++d) {
    // Unsaturated subtraction: every range must start at or after its origin's start.
    local.push_back({ranges[d].start - origins[d].start, ranges[d].end - origins[d].start});
  }
  return make_si(local);
}

void check_stored_count(std::span<const size_t> box_shape, size_t bytes, size_t element_size) {
  try {
    const size_t n = nd_detail::element_count(box_shape, element_size);
    // Integer division drops any trailing partial element, so got counts whole elements only.
    const size_t got = bytes / element_size;
    if (got != n) throw ShapeError(nd_detail::count_mismatch_text(box_shape, n, got));
  } catch (const ShapeError& e) {
    throw error::Error::invalid_footer(e.what());
  }
}

}  // namespace tavrin::nd::assemble_detail
