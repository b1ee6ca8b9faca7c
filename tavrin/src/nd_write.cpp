// Cutting an N-d block along an array's chunk grid, merging the chunks it covers only in part
// with their current contents, and encoding every touched chunk.

#include "tavrin/nd_write.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "chunk_text.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/error.hpp"
#include "tavrin/fill.hpp"

namespace tavrin::nd {

using tavrin::error::Error;

std::vector<uint64_t> write_region_ends(std::string_view name, std::span<const uint32_t> shape,
                                        std::span<const uint64_t> start,
                                        std::span<const size_t> block) {
  const size_t rank = shape.size();
  if (start.size() != rank || block.size() != rank) {
    throw Error::invalid_footer("'" + std::string(name) + "' has " + std::to_string(rank) +
                                " dimensions but offset has " + std::to_string(start.size()) +
                                " and data has " + std::to_string(block.size()));
  }
  std::vector<uint64_t> ends;
  ends.reserve(rank);
  for (size_t i = 0; i < rank; ++i) {
    const std::optional<uint64_t> end = checked_add(start[i], block[i]);
    if (!end) throw Error::invalid_footer("offset overflow on axis " + std::to_string(i));
    if (*end > shape[i]) {
      throw Error::invalid_footer("write region [" + std::to_string(start[i]) + ", " +
                                  std::to_string(*end) + ") exceeds array size " +
                                  std::to_string(shape[i]) + " on axis " + std::to_string(i));
    }
    ends.push_back(*end);
  }
  return ends;
}

namespace {

// Calls row(src, dst, n) for every run of n elements along the last axis of a window of
// extents `lengths` (none empty): src is the byte offset of the run's first element in the
// block, whose strides are `src_strides` bytes and where the window starts at `src_origin`;
// dst is its element index in a dense chunk of row-major `dst_strides` elements, where the
// window starts at `dst_origin`. With no axes, one run of one element.
template <typename Row>
void for_each_row(std::span<const size_t> lengths, size_t src_origin,
                  std::span<const size_t> src_strides, size_t dst_origin,
                  std::span<const size_t> dst_strides, Row&& row) {
  const size_t nd = lengths.size();
  if (nd == 0) {
    row(src_origin, dst_origin, size_t{1});
    return;
  }
  const size_t inner = lengths[nd - 1];
  std::vector<size_t> index(nd, 0);  // the outer axes' position
  size_t s = src_origin;
  size_t d = dst_origin;
  while (true) {
    row(s, d, inner);
    size_t axis = nd - 1;
    while (true) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < lengths[axis]) {
        s += src_strides[axis];
        d += dst_strides[axis];
        break;
      }
      s -= (lengths[axis] - 1) * src_strides[axis];
      d -= (lengths[axis] - 1) * dst_strides[axis];
      index[axis] = 0;
    }
  }
}

// One touched chunk: where the block's part of it lies in the block and in the chunk.
struct ChunkPart {
  bool full = false;                // the block covers the chunk's whole region
  uint64_t count = 0;               // elements of the chunk's region
  std::vector<size_t> lengths;      // extents of the block's part
  size_t src_origin = 0;            // byte offset of the part's first element in the block
  size_t dst_origin = 0;            // element index of that element in the chunk
  std::vector<size_t> dst_strides;  // row-major strides of the chunk's region, in elements
};

// The array's geometry and the block's window in it, as one write uses them.
struct Grid {
  std::vector<size_t> shape;
  std::vector<size_t> chunk_shape;
  std::vector<Range> window;
};

// The part of chunk `coord` the block covers, or none when it covers no element of it.
template <array::Element T>
std::optional<ChunkPart> chunk_part(const Grid& grid, const Block<T>& block,
                                    std::span<const uint32_t> coord) {
  const std::vector<Range> region = chunk_extent(coord, grid.chunk_shape, grid.shape);
  const std::vector<Range> overlap = intersect_ranges(region, grid.window);
  if (std::any_of(overlap.begin(), overlap.end(), [](const Range& r) { return r.empty(); })) {
    return std::nullopt;
  }
  ChunkPart part;
  part.full = overlap == region;
  part.lengths = range_lengths(overlap);
  const std::vector<size_t> extents = range_lengths(region);
  part.dst_strides = nd_detail::row_major_strides(extents);
  for (size_t d = 0; d < overlap.size(); ++d) {
    part.src_origin += (overlap[d].start - grid.window[d].start) * block.strides()[d];
    part.dst_origin += (overlap[d].start - region[d].start) * part.dst_strides[d];
  }
  return part;
}

Error oversized(std::string_view name, std::span<const uint32_t> coord, uint64_t bytes) {
  return Error::serialization(chunk_text(name, coord) + " encodes to " + std::to_string(bytes) +
                              " bytes, more than a chunk entry can record (" +
                              std::to_string(kMaxChunkBytes) + ")");
}

// Appends `n` elements of `width` bytes lying `step` bytes apart from `src` onto `out`, in
// their little-endian form.
void append_row(ByteVec& out, const uint8_t* src, size_t n, size_t step, size_t width) {
  const size_t at = out.size();
  if (step == width) {
    out.insert(out.end(), src, src + n * width);
  } else {
    for (size_t k = 0; k < n; ++k) out.insert(out.end(), src + k * step, src + k * step + width);
  }
  array::detail::to_le_in_place(out.data() + at, n, width);
}

// As append_row, onto the bytes at `dst`.
void copy_row(uint8_t* dst, const uint8_t* src, size_t n, size_t step, size_t width) {
  if (step == width) {
    std::memcpy(dst, src, n * width);
  } else {
    for (size_t k = 0; k < n; ++k) std::memcpy(dst + k * width, src + k * step, width);
  }
  array::detail::to_le_in_place(dst, n, width);
}

// The encoded chunk of fixed-width T. A chunk the block covers whole is cut from it alone;
// any other is its current bytes (read back, or the fill) with the block's part laid over.
template <array::Element T>
ByteVec encode_fixed(const ArrayFile& file, std::string_view name, const Block<T>& block,
                     std::span<const uint32_t> coord, const ChunkPart& part, const T& fill) {
  constexpr size_t W = sizeof(T);
  const std::optional<uint64_t> size = encoded_size<T>(part.count);
  if (!size || *size > kMaxChunkBytes) {
    throw oversized(name, coord, size.value_or(UINT64_MAX));
  }
  const size_t step = block.ndim() == 0 ? W : block.strides().back();
  ByteVec out;
  if (part.full) {
    // The rows come in the chunk's own order: each is appended, nothing written twice.
    out.reserve(*size);
    for_each_row(part.lengths, part.src_origin, block.strides(), 0, part.dst_strides,
                 [&](size_t s, size_t, size_t n) {
                   append_row(out, block.base() + s, n, step, W);
                 });
    return out;
  }
  if (std::optional<Bytes> stored = file.read_chunk_stored<T>(name, coord)) {
    out.assign(stored->begin(), stored->end());
  } else {
    const ByteVec one = array::ArrayElement<T>::encode_chunk(std::span<const T>(&fill, 1));
    out.resize(*size);
    if (std::any_of(one.begin(), one.end(), [](uint8_t b) { return b != 0; })) {
      for (uint64_t i = 0; i < part.count; ++i) std::memcpy(out.data() + i * W, one.data(), W);
    }
  }
  for_each_row(part.lengths, part.src_origin, block.strides(), part.dst_origin, part.dst_strides,
               [&](size_t s, size_t d, size_t n) {
                 copy_row(out.data() + d * W, block.base() + s, n, step, W);
               });
  return out;
}

// The encoded string chunk: its current strings (read back, or empty strings, unless the
// block covers it whole) with the block's part laid over them. No string is copied before
// the encoding.
ByteVec encode_strings(const ArrayFile& file, std::string_view name,
                       const Block<std::string>& block, std::span<const uint32_t> coord,
                       const ChunkPart& part) {
  const std::optional<uint64_t> offsets = encoded_size<std::string>(part.count);
  if (!offsets || *offsets > kMaxChunkBytes) {
    throw oversized(name, coord, offsets.value_or(UINT64_MAX));
  }
  std::vector<std::string> current;
  if (!part.full) current = file.read_chunk<std::string>(name, coord);
  std::vector<std::string_view> views(current.begin(), current.end());
  views.resize(static_cast<size_t>(part.count));
  const size_t step = block.ndim() == 0 ? 0 : block.strides().back();
  for_each_row(part.lengths, part.src_origin, block.strides(), part.dst_origin, part.dst_strides,
               [&](size_t s, size_t d, size_t n) {
                 const uint8_t* src = block.base() + s;
                 for (size_t k = 0; k < n; ++k) {
                   views[d + k] = *reinterpret_cast<const std::string*>(src + k * step);
                 }
               });
  ByteVec out = array::encode_offsets(views);
  if (out.size() > kMaxChunkBytes) throw oversized(name, coord, out.size());
  return out;
}

}  // namespace

template <array::Element T>
std::vector<EncodedChunk> encode_write(const ArrayFile& file, std::string_view name,
                                       std::span<const uint64_t> start, const Block<T>& block) {
  const ArrayMeta& meta = file.get_array(name);
  if (meta.dtype.kind() != array::ArrayElement<T>::kKind) {
    throw Error::dtype_mismatch(meta.dtype, array::ArrayElement<T>::dtype());
  }
  const std::vector<uint64_t> ends =
      write_region_ends(name, meta.layout.shape, start, block.shape());
  const auto& lengths = block.shape();
  if (std::find(lengths.begin(), lengths.end(), size_t{0}) != lengths.end()) return {};

  const std::vector<uint32_t> shape = meta.layout.shape;
  const std::vector<uint32_t> chunk_shape = meta.layout.chunk_shape;
  Grid grid;
  grid.shape.assign(shape.begin(), shape.end());
  grid.chunk_shape.assign(chunk_shape.begin(), chunk_shape.end());
  for (size_t d = 0; d < start.size(); ++d) grid.window.push_back({start[d], ends[d]});
  const std::vector<size_t> first(start.begin(), start.end());
  const std::vector<size_t> last(ends.begin(), ends.end());
  const std::vector<ChunkRange> ranges =
      chunk_index_ranges(first, last, grid.shape, grid.chunk_shape);

  T fill{};
  if constexpr (!std::is_same_v<T, std::string>) fill = fill_element<T>(meta.fill_value);

  std::vector<EncodedChunk> chunks;
  CoordIter coords = iter_nd_coords(ranges);
  while (std::optional<Coord> coord = coords.next()) {
    std::optional<ChunkPart> part = chunk_part(grid, block, *coord);
    if (!part) continue;
    part->count = chunk_region_size(shape, chunk_shape, *coord);
    ByteVec bytes;
    try {
      if constexpr (std::is_same_v<T, std::string>) {
        bytes = encode_strings(file, name, block, *coord, *part);
      } else {
        bytes = encode_fixed<T>(file, name, block, *coord, *part, fill);
      }
    } catch (const std::bad_alloc&) {
      // The chunk's encoded form is what the merge and the cut allocate.
      throw Error::cannot_allocate(encoded_size<T>(part->count).value_or(UINT64_MAX),
                                   "chunk " + coord_text(*coord));
    }
    chunks.push_back(EncodedChunk{std::move(*coord), std::move(bytes), !part->full});
  }
  return chunks;
}

template <array::Element T>
void write_nd(ArrayFile& file, std::string_view name, std::span<const uint64_t> start,
              const Block<T>& block) {
  std::vector<EncodedChunk> chunks = encode_write<T>(file, name, start, block);
  if (chunks.empty()) return;
  file.write_chunks_raw(name, std::move(chunks));
}

#define TAVRIN_WRITE_FOR(T)                                                            \
  template std::vector<EncodedChunk> encode_write<T>(const ArrayFile&, std::string_view, \
                                                     std::span<const uint64_t>,          \
                                                     const Block<T>&);                   \
  template void write_nd<T>(ArrayFile&, std::string_view, std::span<const uint64_t>,     \
                            const Block<T>&);

TAVRIN_WRITE_FOR(int8_t)
TAVRIN_WRITE_FOR(uint8_t)
TAVRIN_WRITE_FOR(int16_t)
TAVRIN_WRITE_FOR(uint16_t)
TAVRIN_WRITE_FOR(int32_t)
TAVRIN_WRITE_FOR(uint32_t)
TAVRIN_WRITE_FOR(int64_t)
TAVRIN_WRITE_FOR(uint64_t)
TAVRIN_WRITE_FOR(float)
TAVRIN_WRITE_FOR(double)
TAVRIN_WRITE_FOR(TimestampNs)
TAVRIN_WRITE_FOR(std::string)

#undef TAVRIN_WRITE_FOR

}  // namespace tavrin::nd
