#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/attribute_value.hpp"
#include "tavrin/nd.hpp"
#include "tavrin/nd_array.hpp"

namespace tavrin {
class ArrayFile;
}  // namespace tavrin

namespace tavrin::nd {

// A read-only N-d block of elements of T in memory its caller owns, as a write takes it: the
// address of its first element, its extents and, per axis, the distance in bytes from one
// element to the next. Numbers and timestamps are in the host's byte order and are read with
// memcpy, so their memory need not be aligned for T. The memory must stay valid and unchanged
// while a write reads it; a block never copies or changes it.
template <array::Element T>
class Block {
 public:
  // Any view of T elements, whatever its strides.
  Block(const NdView<const T>& view)  // NOLINT: implicit by design
      : base_(reinterpret_cast<const uint8_t*>(view.base())), shape_(view.shape()) {
    strides_.reserve(view.strides().size());
    for (size_t s : view.strides()) strides_.push_back(s * sizeof(T));
  }
  Block(const NdArray<T>& array) : Block(array.view()) {}  // NOLINT: implicit by design

  // The elements of `bytes`, back to back in row-major order (C-contiguous) at any alignment.
  // ShapeError unless `bytes` holds exactly the elements of `shape`.
  static Block contiguous(std::span<const uint8_t> bytes, std::vector<size_t> shape)
    requires std::is_trivially_copyable_v<T>
  {
    const size_t n = nd_detail::element_count(shape, sizeof(T));
    if (bytes.size() != n * sizeof(T)) {
      throw ShapeError(nd_detail::count_mismatch_text(shape, n, bytes.size() / sizeof(T)) +
                       " (" + std::to_string(bytes.size()) + " bytes)");
    }
    std::vector<size_t> strides = nd_detail::row_major_strides(shape);
    for (size_t& s : strides) s *= sizeof(T);
    return Block(bytes.data(), std::move(shape), std::move(strides));
  }

  const uint8_t* base() const { return base_; }
  const std::vector<size_t>& shape() const { return shape_; }
  // In bytes.
  const std::vector<size_t>& strides() const { return strides_; }
  size_t ndim() const { return shape_.size(); }

 private:
  Block(const uint8_t* base, std::vector<size_t> shape, std::vector<size_t> strides)
      : base_(base), shape_(std::move(shape)), strides_(std::move(strides)) {}

  const uint8_t* base_;
  std::vector<size_t> shape_;
  std::vector<size_t> strides_;
};

// One chunk as a write stores it: its grid coordinates, its encoded elements, and whether the
// write covered only part of the chunk's region.
struct EncodedChunk {
  Coord coords;
  ByteVec bytes;
  bool partial = false;
};

// The end start[i] + block[i] on every axis of a write of a block of extents `block` at
// `start` into the array `name` of extents `shape`, after these checks, in this order, each
// failing with Error::InvalidFooter carrying its message:
//   start or block of another rank than shape
//       "'{name}' has {rank} dimensions but offset has {start rank} and data has {block rank}"
//   then, axis by axis from the first:
//   start + block overflows 64 bits     "offset overflow on axis {i}"
//   the end lies beyond the extent      "write region [{start}, {end}) exceeds array size
//                                        {extent} on axis {i}"
std::vector<uint64_t> write_region_ends(std::string_view name, std::span<const uint32_t> shape,
                                        std::span<const uint64_t> start,
                                        std::span<const size_t> block);

// Every chunk of the live array `name` that the block placed at `start` touches, encoded with
// its new contents, in row-major order of the chunk grid (last axis fastest). A chunk the
// block covers whole (its region cut at the array's end) is cut from the block alone; any
// other is read back (the pending delta, then the committed layers, else its fill contents),
// the block's part laid over it, and encoded whole. Reads the file and changes nothing.
//
// Errors, in the order they can arise: ArrayNotFound for a name that is not live;
// DTypeMismatch "dtype mismatch: expected {stored}, got {T}" when the array's element kind is
// not T's; the checks of write_region_ends(); then, for a block that touches some element:
// Error::InvalidFooter for a chunk shape that is not one positive extent per axis; a chunk's
// read-back error unchanged (InvalidFooter for a stored chunk that is not its region's
// elements); Error::Serialization for a chunk whose encoding a chunk entry cannot record
// (4 GiB or more); Error::Codec for a string chunk whose strings total 2^32 bytes or more;
// Error::Io (ENOMEM) "cannot allocate {n} bytes (...) for chunk [{coords}]" when memory cannot
// give a chunk's encoded form (Error::cannot_allocate). A block with an extent of 0 touches
// nothing and gives no chunk.
template <array::Element T>
std::vector<EncodedChunk> encode_write(const ArrayFile& file, std::string_view name,
                                       std::span<const uint64_t> start, const Block<T>& block);

// Writes the block into the live array `name` at `start`: every touched chunk is encoded
// (encode_write) before the first is stored, then all are stored into the pending delta in
// that order (ArrayFile::write_chunks_raw). A write that fails leaves the file as it was.
template <array::Element T>
void write_nd(ArrayFile& file, std::string_view name, std::span<const uint64_t> start,
              const Block<T>& block);

}  // namespace tavrin::nd
