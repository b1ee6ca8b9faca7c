/*
 * Counts the elements of one chunk as the product of its extents along each axis, each extent
 * clipped where the array ends.
 */
#include "tavrin/fill.hpp"

#include <algorithm>
#include <string>

#include "tavrin/error.hpp"

namespace tavrin {

using tavrin::error::Error;

uint64_t chunk_region_size(std::span<const uint32_t> shape, std::span<const uint32_t> chunk_shape,
                           std::span<const uint32_t> coords) {
  if (shape.size() != chunk_shape.size() || coords.size() != chunk_shape.size()) {
    throw Error::serialization("chunk of " + std::to_string(coords.size()) +
                               " coordinates in an array of " + std::to_string(shape.size()) +
                               " axes with a chunk shape of " + std::to_string(chunk_shape.size()) +
                               " axes");
  }
  // With no axes the count stays 1.
  uint64_t count = 1;
  for (size_t axis = 0; axis < chunk_shape.size(); ++axis) {
    // Two u32 factors: the product always fits in u64.
    const uint64_t start = uint64_t{coords[axis]} * chunk_shape[axis];
    // Shape 10, chunk 4, coordinate 2: start 8, remaining 2, extent 2. A chunk starting past the
    // end gets extent 0, so the count is 0.
    const uint64_t remaining = start < shape[axis] ? shape[axis] - start : 0;
    const uint64_t extent = std::min<uint64_t>(chunk_shape[axis], remaining);
    const auto next = checked_mul(count, extent);
    if (!next) throw Error::serialization("chunk holds more than 2^64 elements");
    count = *next;
  }
  return count;
}

}  // namespace tavrin
