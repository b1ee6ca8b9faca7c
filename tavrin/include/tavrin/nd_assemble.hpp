#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/bytes.hpp"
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

// Reads one chunk of fixed-width elements: given its grid coordinates, its stored bytes (its
// elements in row-major order of its box, little-endian), or none when its elements are all
// the fill.
template <typename F>
concept StoredChunkReader = std::invocable<F&, std::span<const uint32_t>> &&
    std::same_as<std::invoke_result_t<F&, std::span<const uint32_t>>, std::optional<Bytes>>;

namespace assemble_detail {

// The window cut to the array: [min(start, n), min(end, n)) per axis, or [0, n) without a
// window. A window of another rank than the array, or with a range that ends before it
// starts, is Error::InvalidFooter.
std::vector<Range> clamp_window(std::span<const size_t> extents, const Window& window);

// Error::Io (ENOMEM) for a result of these extents of `element_size`-byte elements that
// cannot be allocated: Error::cannot_allocate() for "a slice of shape [...]", or "cannot
// allocate 2^64 bytes or more ..." when the size itself overflows.
error::Error too_large(std::span<const size_t> extents, size_t element_size);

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

// The result of an assembly: the clamped window's extents, every element `fill`.
template <typename T>
NdArray<T> filled_result(std::span<const Range> win, const T& fill) {
  std::vector<size_t> result_shape = range_lengths(win);
  check_allocatable(result_shape, sizeof(T));
  try {
    return NdArray<T>::filled(std::move(result_shape), fill);
  } catch (const std::bad_alloc&) {
    throw too_large(range_lengths(win), sizeof(T));
  }
}

// Checks that `bytes` stored bytes decode to exactly the elements of a box of `box_shape`,
// as NdArray::from_vector checks a decoded chunk: Error::InvalidFooter with its text if not.
void check_stored_count(std::span<const size_t> box_shape, size_t bytes, size_t element_size);

// Copies the elements of `src`, the little-endian bytes of a dense row-major box of
// `box_shape`, that lie in `part` (box-local ranges, the extents of `dst`) onto `dst`, one
// row at a time.
template <typename T>
void copy_stored(const NdView<T>& dst, const uint8_t* src, std::span<const size_t> box_shape,
                 std::span<const Range> part) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::vector<size_t>& shape = dst.shape();
  const size_t nd = shape.size();
  const std::vector<size_t> src_strides = nd_detail::row_major_strides(box_shape);
  size_t s_off = 0;
  for (size_t d = 0; d < nd; ++d) s_off += part[d].start * src_strides[d];
  if (nd == 0) {
    array::detail::copy_from_le(dst.base(), src, 1, sizeof(T));
    return;
  }
  if (std::find(shape.begin(), shape.end(), size_t{0}) != shape.end()) return;
  const size_t inner = shape[nd - 1];
  const size_t ds = dst.strides()[nd - 1];
  std::vector<size_t> index(nd, 0);  // the outer axes' position
  size_t d_off = 0;
  while (true) {
    T* d = dst.base() + d_off;
    const uint8_t* s = src + s_off * sizeof(T);
    if (ds == 1) {
      array::detail::copy_from_le(d, s, inner, sizeof(T));
    } else {
      for (size_t i = 0; i < inner; ++i) {
        array::detail::copy_from_le(d + i * ds, s + i * sizeof(T), 1, sizeof(T));
      }
    }
    size_t axis = nd - 1;
    while (true) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < shape[axis]) {
        d_off += dst.strides()[axis];
        s_off += src_strides[axis];
        break;
      }
      d_off -= (shape[axis] - 1) * dst.strides()[axis];
      s_off -= (shape[axis] - 1) * src_strides[axis];
      index[axis] = 0;
    }
  }
}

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
  NdArray<T> result = assemble_detail::filled_result(win, fill);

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

// assemble_nd for chunks of fixed-width elements read as their stored bytes, which are copied
// into the result row by row without being decoded into a chunk first. A chunk read as none
// keeps the fill. Results and errors as assemble_nd's with a reader decoding the bytes (a
// trailing part of an element is ignored).
//
// Before the result is allocated, `prepare` is called once with the chunks that meet the
// window, in list order (up to the first one of another rank, whose error the reading then
// raises); what it returns is kept until the assembly ends, so it may start reading ahead of
// the copying (see ArrayFile::warm_chunks). It reads nothing that `read_stored` would not.
template <typename T, StoredChunkReader ReadStored, typename Prepare>
requires std::is_trivially_copyable_v<T> && std::invocable<Prepare&, std::span<const Coord>>
    NdArray<T> assemble_nd_stored(std::span<const uint32_t> shape,
                                  std::span<const uint32_t> chunk_shape,
                                  std::span<const Coord> chunks, const Window& window,
                                  const T& fill, ReadStored&& read_stored, Prepare&& prepare) {
  std::vector<size_t> extents, chunk_extents;
  assemble_detail::widen(shape, chunk_shape, extents, chunk_extents);
  const std::vector<Range> win = assemble_detail::clamp_window(extents, window);

  std::vector<Range> box, part;
  std::vector<Coord> inside;
  for (const Coord& coord : chunks) {
    if (coord.size() != extents.size()) break;
    if (assemble_detail::chunk_part(coord, extents, chunk_extents, win, box, part)) {
      inside.push_back(coord);
    }
  }
  [[maybe_unused]] const auto prepared = prepare(std::span<const Coord>(inside));
  NdArray<T> result = assemble_detail::filled_result(win, fill);

  for (const Coord& coord : chunks) {
    if (!assemble_detail::chunk_part(coord, extents, chunk_extents, win, box, part)) continue;
    const std::optional<Bytes> stored = read_stored(std::span<const uint32_t>(coord));
    if (!stored) continue;  // its elements are the fill the result starts with
    const std::vector<size_t> box_shape = range_lengths(box);
    assemble_detail::check_stored_count(box_shape, stored->size(), sizeof(T));
    std::vector<Range> local_part;  // the part in the box's own coordinates
    local_part.reserve(part.size());
    for (size_t d = 0; d < part.size(); ++d) {
      local_part.push_back({part[d].start - box[d].start, part[d].end - box[d].start});
    }
    assemble_detail::copy_stored(result.slice(assemble_detail::local_slices(part, win)),
                                 stored->data(), box_shape, local_part);
  }
  return result;
}

// assemble_nd_stored with nothing prepared.
template <typename T, StoredChunkReader ReadStored>
requires std::is_trivially_copyable_v<T> NdArray<T> assemble_nd_stored(
    std::span<const uint32_t> shape, std::span<const uint32_t> chunk_shape,
    std::span<const Coord> chunks, const Window& window, const T& fill, ReadStored&& read_stored) {
  return assemble_nd_stored<T>(shape, chunk_shape, chunks, window, fill,
                               std::forward<ReadStored>(read_stored),
                               [](std::span<const Coord>) { return 0; });
}

}  // namespace tavrin::nd
