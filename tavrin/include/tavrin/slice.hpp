#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/error.hpp"
#include "tavrin/fill.hpp"
#include "tavrin/layout.hpp"
#include "tavrin/nd.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/nd_assemble.hpp"

namespace tavrin::slice {

// What the slice read needs of an array file, for element type T:
//   get_array(name) -> const ArrayMeta&        newest live entry, else Error::ArrayNotFound
//   get_chunked_schema(name) -> a schema with  dtype (DType), shape and chunk_shape
//                                              (vector<uint32_t>), chunks (vector<nd::Coord>,
//                                              each chunk holding data once); errors as above
//   read_chunk<T>(name, span<const uint32_t>)  the chunk's elements in row-major order of its
//       -> std::vector<T>                      box, or its box's worth of fill elements when
//                                              no layer holds it
// None of them may change the file. A file may also offer, for fixed-width T,
//   read_chunk_stored<T>(name, span<const uint32_t>)  the bytes read_chunk<T> would decode
//       -> std::optional<Bytes>                        (checked as it checks them), or none
//                                                      where it gives the fill
// which the read then uses instead of read_chunk, and
//   get_chunked_schema(name, nd::Window)               as above, `chunks` holding at least
//       -> a schema                                    those that meet the window and hold
//                                                      data (others read as the fill)
// which the read then uses instead of the whole listing, and, with read_chunk_stored,
//   warm_chunks(name, span<const nd::Coord>)           called once with the chunks that meet
//       -> a value kept while the chunks are read       the window before any is read, to
//                                                      start loading them ahead; it must
//                                                      neither fail nor change what the
//                                                      reads give or raise
template <typename F, typename T>
concept SliceSource = requires(const F& file, std::string_view name,
                               std::span<const uint32_t> coord) {
  { file.get_array(name) } -> std::convertible_to<const ArrayMeta&>;
  { file.get_chunked_schema(name).dtype } -> std::convertible_to<const DType&>;
  { file.get_chunked_schema(name).shape } -> std::convertible_to<std::span<const uint32_t>>;
  { file.get_chunked_schema(name).chunk_shape } -> std::convertible_to<std::span<const uint32_t>>;
  { file.get_chunked_schema(name).chunks } -> std::convertible_to<std::span<const nd::Coord>>;
  { file.template read_chunk<T>(name, coord) } -> std::same_as<std::vector<T>>;
};

// The window of a read of an array of `extents`: [start[d], start[d] + shape[d]) per axis. A
// start or shape whose length is not the rank counts as not given (zeros, or the extents).
// The end saturates at 2^64 - 1, so a window reaching past the array is cut back like any
// other by the assembly.
std::vector<nd::Range> make_window(std::span<const uint32_t> extents,
                                   std::span<const uint64_t> start,
                                   std::span<const uint64_t> shape);

// The window of array `name` read into one array of T: the elements in the window, or the
// whole array when start and shape are both empty, in row-major order; elements never
// written read as the array's fill element (tavrin::fill_element). The window is cut at the
// array's end; a start at or past the end gives an axis of length 0. Only chunks holding data
// that meet the window are read, one at a time, in the schema's list order (a file may load
// their stored blocks ahead in the background, see warm_chunks above).
//
// Errors, in the order they can arise: ArrayNotFound (from get_array when start or shape is
// given, else from the schema); DTypeMismatch "dtype mismatch: expected {stored}, got {T}"
// when the array's element type is not T's kind; then whatever assemble_nd reports (a chunk
// read's error unchanged, InvalidFooter for a chunk whose count is not its box's, Io when the
// result cannot be allocated). Nothing of a partly built result is returned.
template <array::Element T, SliceSource<T> File>
NdArray<T> read_array(const File& file, std::string_view name, std::vector<uint64_t> start,
                      std::vector<uint64_t> shape) {
  nd::Window window;
  if (!start.empty() || !shape.empty()) {
    const ArrayMeta& meta = file.get_array(name);
    window = make_window(meta.layout.shape, start, shape);
  }

  const auto schema = [&] {
    if constexpr (requires { file.get_chunked_schema(name, window); }) {
      return file.get_chunked_schema(name, window);
    } else {
      return file.get_chunked_schema(name);
    }
  }();
  if (schema.dtype.kind() != array::ArrayElement<T>::kKind) {
    throw error::Error::dtype_mismatch(schema.dtype, array::ArrayElement<T>::dtype());
  }
  // Taken as a value: nothing refers into the file's metadata while chunks are read.
  const T fill = tavrin::fill_element<T>(file.get_array(name).fill_value);
  if constexpr (std::is_trivially_copyable_v<T> && requires(std::span<const uint32_t> coord) {
                  {
                    file.template read_chunk_stored<T>(name, coord)
                    } -> std::same_as<std::optional<Bytes>>;
                }) {
    // The stored bytes go straight into the result: no chunk is decoded on its own.
    auto read_stored = [&](std::span<const uint32_t> coord) {
      return file.template read_chunk_stored<T>(name, coord);
    };
    if constexpr (requires(std::span<const nd::Coord> coords) { file.warm_chunks(name, coords); }) {
      // The blocks of the chunks in the window load in the background while the result is
      // allocated and the chunks are copied in order.
      return nd::assemble_nd_stored<T>(
          schema.shape, schema.chunk_shape, schema.chunks, window, fill, read_stored,
          [&](std::span<const nd::Coord> inside) { return file.warm_chunks(name, inside); });
    }
    return nd::assemble_nd_stored<T>(schema.shape, schema.chunk_shape, schema.chunks, window, fill,
                                     read_stored);
  }
  return nd::assemble_nd<T>(
      schema.shape, schema.chunk_shape, schema.chunks, window, fill,
      [&](std::span<const uint32_t> coord) { return file.template read_chunk<T>(name, coord); });
}

}  // namespace tavrin::slice
