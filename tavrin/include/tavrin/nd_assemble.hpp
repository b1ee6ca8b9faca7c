#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/nd.hpp"
#include "tavrin/nd_array.hpp"

namespace tavrin::nd {

// The part of an array a read asks for: one half-open element range per axis, or none for
// the whole array.
using Window = std::optional<std::vector<Range>>;

// Reads one chunk: given its grid coordinates, its elements in row-major order of its box.
template <typename F, typename T>
concept ChunkReader = std::invocable<F&, std::span<const uint32_t>> &&
    std::same_as<std::invoke_result_t<F&, std::span<const uint32_t>>, std::vector<T>>;

namespace assemble_detail {

// The window cut to the array: [min(start, n), min(end, n)) per axis, or [0, n) without a
// window. A window of another rank than the array, or with a range that ends before it
// starts, is Error::InvalidFooter.
std::vector<Range> clamp_window(std::span<const size_t> extents, const Window& window);

// Error::Io (ENOMEM) for a result of these extents that cannot be allocated.
error::Error too_large(std::span<const size_t> extents);

// Throws too_large() unless product(extents) * element_size fits one allocation.
void check_allocatable(std::span<const size_t> extents, size_t element_size);

// Fills `box` with the element ranges chunk `coord` covers (cut at the array's end) and
// `part` with the part of it inside `window`; false when that part is empty. A coordinate of
// another length than the array's rank is Error::InvalidFooter.
bool chunk_part(std::span<const uint32_t> coord, std::span<const size_t> extents,
                std::span<const size_t> chunk_extents, std::span<const Range> window,
                std::vector<Range>& box, std::vector<Range>& part);

// Validates the array's geometry and widens it: Error::InvalidFooter when the chunk shape has
// fewer axes than the shape (only the first ndim entries of a longer one count).
void widen(std::span<const uint32_t> shape, std::span<const uint32_t> chunk_shape,
           std::vector<size_t>& extents, std::vector<size_t>& chunk_extents);

// [r.start - origin[d], r.end - origin[d]) per axis, as slice descriptions.
std::vector<SliceInfo> local_slices(std::span<const Range> ranges, std::span<const Range> origins);

}  // namespace assemble_detail

// The window of an array of extents `shape` cut into chunks of `chunk_shape`, assembled into
// one dense row-major array: every element starts as `fill`, then each chunk of `chunks` (in
// list order) that meets the clamped window is read once with `read_chunk` and the part
// inside the window copied over. Chunks outside the window are never read, and at most one
// chunk's elements are held at a time.
//
// Errors: whatever `read_chunk` throws, unchanged; Error::InvalidFooter for a chunk whose
// element count is not its box's (the container's shape error text), for a coordinate whose
// length is not the rank, for a chunk shape shorter than the shape and for a malformed
// window; Error::Io (ENOMEM) when the result cannot be allocated.
template <typename T, ChunkReader<T> ReadChunk>
NdArray<T> assemble_nd(std::span<const uint32_t> shape, std::span<const uint32_t> chunk_shape,
                       std::span<const Coord> chunks, const Window& window, const T& fill,
                       ReadChunk&& read_chunk) {
  std::vector<size_t> extents, chunk_extents;
  assemble_detail::widen(shape, chunk_shape, extents, chunk_extents);
  const std::vector<Range> win = assemble_detail::clamp_window(extents, window);
  std::vector<size_t> result_shape = range_lengths(win);
  assemble_detail::check_allocatable(result_shape, sizeof(T));
  NdArray<T> result;
  try {
    result = NdArray<T>::filled(std::move(result_shape), fill);
  } catch (const std::bad_alloc&) {
    throw assemble_detail::too_large(range_lengths(win));
  }

  std::vector<Range> box, part;
  for (const Coord& coord : chunks) {
    if (!assemble_detail::chunk_part(coord, extents, chunk_extents, win, box, part)) continue;
    NdArray<T> chunk;
    try {
      chunk =
          NdArray<T>::from_vector(range_lengths(box), read_chunk(std::span<const uint32_t>(coord)));
    } catch (const ShapeError& e) {
      throw error::Error::invalid_footer(e.what());
    }
    assign(result.slice(assemble_detail::local_slices(part, win)),
           std::as_const(chunk).slice(assemble_detail::local_slices(part, box)));
  }
  return result;
}

}  // namespace tavrin::nd
