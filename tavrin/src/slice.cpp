/*
 * Turns an optional start and shape into one half-open range per dimension of an array with the
 * given extents.
 */
#include "tavrin/slice.hpp"

#include "tavrin/checked.hpp"

namespace tavrin::slice {

std::vector<nd::Range> make_window(std::span<const uint32_t> extents,
                                   std::span<const uint64_t> start,
                                   std::span<const uint64_t> shape) {
  const size_t rank = extents.size();
  // A start or shape of the wrong length is ignored and falls back to 0 and the full extent.
  // Extents {10, 20}, start {2, 3} and shape {4, 5} give {[2, 6), [3, 8)}.
  const bool has_start = start.size() == rank;
  const bool has_shape = shape.size() == rank;
  std::vector<nd::Range> window;
  window.reserve(rank);
  for (size_t d = 0; d < rank; ++d) {
    const uint64_t s = has_start ? start[d] : 0;
    const uint64_t n = has_shape ? shape[d] : extents[d];
    window.push_back({s, saturating_add(s, n)});
  }
  return window;
}

}  // namespace tavrin::slice
