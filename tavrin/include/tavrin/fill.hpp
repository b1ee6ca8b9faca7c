#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "tavrin/array.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/fill_value.hpp"
#include "tavrin/timestamp.hpp"

namespace tavrin {

// The fill contents of a chunk that no layer holds: as many elements as the chunk's region
// inside the array, each the array's fill value converted to the element type.

namespace detail {

// `v` limited to T's range and cut toward zero; NaN gives 0.
template <typename T>
T saturate_to_integer(double v) {
  static_assert(std::is_integral_v<T>);
  if (std::isnan(v)) return 0;
  // Both bounds are powers of two (or 0), so exact as doubles.
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi_excl = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi_excl) return std::numeric_limits<T>::max();
  return static_cast<T>(v);  // in range once cut toward zero
}

// `v` rounded to the nearest f32, ties to even; beyond the f32 range gives the infinity of
// its sign, NaN stays NaN.
inline float nearest_float(double v) {
  // The smallest magnitude that rounds past the largest finite f32: that value plus half of
  // its last place. Every magnitude below it rounds to a finite f32.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace detail

// The fill element of an array of element type T whose fill value is `fill`:
//   integers   Int and UInt: the payload's 64 bits cut to T's width; Float: saturated
//              (NaN gives 0); Bool: 1 or 0 for unsigned T, 0 for signed T; other kinds and
//              no fill: 0
//   f32, f64   Int, UInt and Float: the nearest value of T, ties to even (an f64 beyond the
//              f32 range gives an infinity); other kinds (Bool included) and no fill: +0.0
//   TimestampNs  Int and TimestampNs: the payload; other kinds and no fill: 0 ns
//   String     always the empty string
template <array::Element T>
T fill_element(const std::optional<FillValue>& fill) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string();
  } else {
    if (!fill) return T{};
    const FillValue::Payload& v = fill->value;
    if constexpr (std::is_same_v<T, TimestampNs>) {
      if (const auto* i = std::get_if<int64_t>(&v)) return TimestampNs{*i};
      if (const auto* t = std::get_if<TimestampNs>(&v)) return *t;
      return TimestampNs{};
    } else if constexpr (std::is_integral_v<T>) {
      if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<T>(*i);
      if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<T>(*u);
      if (const auto* f = std::get_if<double>(&v)) return detail::saturate_to_integer<T>(*f);
      if constexpr (std::is_unsigned_v<T>) {
        if (const auto* b = std::get_if<bool>(&v)) return *b ? T{1} : T{0};
      }
      return T{};
    } else if constexpr (std::is_same_v<T, float>) {
      if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<float>(*i);
      if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<float>(*u);
      if (const auto* f = std::get_if<double>(&v)) return detail::nearest_float(*f);
      return 0.0f;
    } else {
      static_assert(std::is_same_v<T, double>);
      if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
      if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
      if (const auto* f = std::get_if<double>(&v)) return *f;
      return 0.0;
    }
  }
}

// The number of elements of chunk `coords` inside an array of `shape` cut into chunks of
// `chunk_shape`: per axis of the chunk shape, the part of [c * k, c * k + k) below the
// extent; the product over the axes (1 with no axes, 0 when the chunk starts at or past the
// end on some axis). Throws Error::Serialization when `shape` or `coords` has another number
// of axes than `chunk_shape`, or when the product does not fit in u64.
uint64_t chunk_region_size(std::span<const uint32_t> shape, std::span<const uint32_t> chunk_shape,
                           std::span<const uint32_t> coords);

// The most bytes one stored chunk can hold (a chunk entry records its length as u32).
inline constexpr uint64_t kMaxChunkBytes = std::numeric_limits<uint32_t>::max();

// The bytes that `count` elements of T take in their chunk encoding (for strings, the
// offsets alone), or none when that does not fit in u64.
template <array::Element T>
std::optional<uint64_t> encoded_size(uint64_t count) {
  if constexpr (std::is_same_v<T, std::string>) {
    const auto offsets = count == 0 ? std::optional<uint64_t>(0) : checked_add(count, 1);
    return offsets ? checked_mul(*offsets, 4) : std::nullopt;
  } else {
    return checked_mul(count, sizeof(T));
  }
}

}  // namespace tavrin
