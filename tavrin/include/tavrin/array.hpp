#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrin/attribute_value.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/timestamp.hpp"

namespace tavrin::array {

// The byte form of one chunk's elements. Numbers and timestamps are stored as their
// little-endian fixed-width values back to back, with no header and no count; strings as
// n + 1 unsigned 32-bit little-endian offsets followed by the strings' bytes.
//
// `ArrayElement<T>` exists for exactly the twelve element types with a data path: int8_t,
// uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double, TimestampNs
// and std::string. Each specialization offers:
//   kKind                     the DType kind an array of T declares
//   kReportedWidth            the bytes one element counts for in the size reported of a
//                             write: the encoded width, and 24 for every string whatever
//                             its length
//   dtype()                   that DType
//   encode_chunk(span<const T>) -> ByteVec
//   decode_chunk(span<const uint8_t>) -> std::vector<T>
template <typename T>
struct ArrayElement;

// Satisfied by the twelve element types.
template <typename T>
concept Element = requires {
  { ArrayElement<T>::kKind } -> std::convertible_to<DType::Kind>;
};

// The string layout: offsets 0 = o0 <= o1 <= ... <= on = total, each as u32 LE, then the
// bytes. Throws Error::codec when the strings total 2^32 bytes or more, before allocating.
ByteVec encode_offsets(std::span<const std::string_view> strings);

// Inverse of encode_offsets. Fewer than 8 bytes hold no strings. The count n is the first
// k >= 1 whose offset k equals the number of bytes after the k + 1 offsets. A chunk for which
// no such k exists, or whose offsets decrease or point past its end, throws Error::codec;
// nothing outside `chunk` is ever read.
std::vector<ByteVec> decode_offsets(std::span<const uint8_t> chunk);

namespace detail {

// Conversions between n values of `width` bytes in memory and their little-endian byte form
// (no-ops beyond the copy on little-endian hosts). Types of one width share these routines.
void to_le_in_place(uint8_t* bytes, size_t n, size_t width);
void copy_from_le(void* dst, const uint8_t* src, size_t n, size_t width);

template <typename T, DType::Kind K>
struct FixedWidthElement {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr DType::Kind kKind = K;
  static constexpr size_t kWidth = sizeof(T);
  static constexpr size_t kReportedWidth = sizeof(T);

  static DType dtype() { return DType(K); }

  // n elements give exactly n * kWidth bytes; never fails.
  static ByteVec encode_chunk(std::span<const T> values) {
    // One pass: the vector is built straight from the values' object representation.
    const auto* first = reinterpret_cast<const uint8_t*>(values.data());
    ByteVec out(first, first + values.size_bytes());
    to_le_in_place(out.data(), values.size(), kWidth);
    return out;
  }

  // floor(len / kWidth) elements; a trailing remainder is ignored. Never fails.
  static std::vector<T> decode_chunk(std::span<const uint8_t> bytes) {
    std::vector<T> out(bytes.size() / kWidth);
    copy_from_le(out.data(), bytes.data(), out.size(), kWidth);
    return out;
  }
};

}  // namespace detail

static_assert(sizeof(TimestampNs) == 8 && std::is_trivially_copyable_v<TimestampNs>);

template <>
struct ArrayElement<int8_t> : detail::FixedWidthElement<int8_t, DType::Kind::Int8> {};
template <>
struct ArrayElement<uint8_t> : detail::FixedWidthElement<uint8_t, DType::Kind::UInt8> {};
template <>
struct ArrayElement<int16_t> : detail::FixedWidthElement<int16_t, DType::Kind::Int16> {};
template <>
struct ArrayElement<uint16_t> : detail::FixedWidthElement<uint16_t, DType::Kind::UInt16> {};
template <>
struct ArrayElement<int32_t> : detail::FixedWidthElement<int32_t, DType::Kind::Int32> {};
template <>
struct ArrayElement<uint32_t> : detail::FixedWidthElement<uint32_t, DType::Kind::UInt32> {};
template <>
struct ArrayElement<int64_t> : detail::FixedWidthElement<int64_t, DType::Kind::Int64> {};
template <>
struct ArrayElement<uint64_t> : detail::FixedWidthElement<uint64_t, DType::Kind::UInt64> {};
template <>
struct ArrayElement<float> : detail::FixedWidthElement<float, DType::Kind::Float32> {};
template <>
struct ArrayElement<double> : detail::FixedWidthElement<double, DType::Kind::Float64> {};
template <>
struct ArrayElement<TimestampNs>
    : detail::FixedWidthElement<TimestampNs, DType::Kind::TimestampNs> {};

template <>
struct ArrayElement<std::string> {
  static constexpr DType::Kind kKind = DType::Kind::String;
  static constexpr size_t kReportedWidth = 24;

  static DType dtype() { return DType(kKind); }

  // encode_offsets of the strings' bytes; throws Error::codec when they total 2^32 bytes or
  // more.
  static ByteVec encode_chunk(std::span<const std::string> values);

  // decode_offsets, each string's bytes turned into UTF-8 text with every invalid sequence
  // replaced by U+FFFD. Throws Error::codec for a malformed chunk.
  static std::vector<std::string> decode_chunk(std::span<const uint8_t> bytes);
};

}  // namespace tavrin::array
