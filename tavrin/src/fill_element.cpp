/*
 * Turns an optional fill value into one element of a given type: no fill gives the type's default,
 * strings are always empty, and other types convert by the fill's kind, falling back to zero for
 * kinds they do not take. Integers take other integers modulo their width and floats by truncation
 * clamped to their range. Floats and doubles convert numbers, a float rounding to nearest. The
 * twelve explicit instantiations are the element types this file provides.
 */
#include "tavrin/fill_element.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tavrin::array {

namespace {

// `v` truncated toward zero and held to I's range; NaN gives 0.
template <typename I>
I saturate(double v) {
  // For int8: 200.7 truncates to 200, which is past 2^7, so 127; -3.9 gives -3; -1e300 gives -128.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  if (t <= static_cast<double>(lo)) return lo;
  // 2^digits is hi + 1, exact in a double.
  if (t >= std::ldexp(1.0, std::numeric_limits<I>::digits)) return hi;
  // Reached only when t lies inside I's range, so the cast is exact.
  return static_cast<I>(t);
}

// `v` rounded to the nearest float, ties to even; past the float range an infinity.
float nearest_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on the nearest is an infinity.
  const double kHalfway = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
  // A double beyond the float range is not cast directly, since that conversion is undefined.
  // Values between the largest float and the halfway point round down to it.
  if (std::isnan(v) || std::fabs(v) <= kMax) return static_cast<float>(v);
  // At exactly halfway the tie goes to even, which is 2^128, so infinity.
  if (std::fabs(v) >= kHalfway) {
    return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
}

template <typename T>
T convert(const FillValue& fill) {
  using Kind = FillValue::Kind;
  const auto& v = fill.value;
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string();
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    // A timestamp takes an Int fill as its count; kinds other than Int and TimestampNs give the
    // zero timestamp.
    if (fill.kind() == Kind::Int) return TimestampNs{std::get<int64_t>(v)};
    if (fill.kind() == Kind::TimestampNs) return std::get<TimestampNs>(v);
    return TimestampNs{};
  } else if constexpr (std::is_same_v<T, float>) {
    switch (fill.kind()) {
      case Kind::Int:
        return static_cast<float>(std::get<int64_t>(v));
      case Kind::UInt:
        return static_cast<float>(std::get<uint64_t>(v));
      case Kind::Float:
        return nearest_f32(std::get<double>(v));
      default:
        return 0.0f;
    }
  } else if constexpr (std::is_same_v<T, double>) {
    switch (fill.kind()) {
      case Kind::Int:
        return static_cast<double>(std::get<int64_t>(v));
      case Kind::UInt:
        return static_cast<double>(std::get<uint64_t>(v));
      case Kind::Float:
        return std::get<double>(v);
      default:
        return 0.0;
    }
  } else {
    static_assert(std::is_integral_v<T>);
    switch (fill.kind()) {
      case Kind::Bool:
        // Only the unsigned types take a bool fill.
        if constexpr (std::is_unsigned_v<T>) return std::get<bool>(v) ? 1 : 0;
        return 0;
      case Kind::Int:
        // Modular: the low bits, two's complement.
        return static_cast<T>(static_cast<uint64_t>(std::get<int64_t>(v)));
      case Kind::UInt:
        // Also modular: 300 into uint8 gives 44.
        return static_cast<T>(std::get<uint64_t>(v));
      case Kind::Float:
        return saturate<T>(std::get<double>(v));
      default:
        return 0;
    }
  }
}

}  // namespace

template <Element T>
T fill_element(const std::optional<FillValue>& fill) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string();
  } else {
    return fill ? convert<T>(*fill) : T{};
  }
}

template int8_t fill_element<int8_t>(const std::optional<FillValue>&);
template uint8_t fill_element<uint8_t>(const std::optional<FillValue>&);
template int16_t fill_element<int16_t>(const std::optional<FillValue>&);
template uint16_t fill_element<uint16_t>(const std::optional<FillValue>&);
template int32_t fill_element<int32_t>(const std::optional<FillValue>&);
template uint32_t fill_element<uint32_t>(const std::optional<FillValue>&);
template int64_t fill_element<int64_t>(const std::optional<FillValue>&);
template uint64_t fill_element<uint64_t>(const std::optional<FillValue>&);
template float fill_element<float>(const std::optional<FillValue>&);
template double fill_element<double>(const std::optional<FillValue>&);
template TimestampNs fill_element<TimestampNs>(const std::optional<FillValue>&);
template std::string fill_element<std::string>(const std::optional<FillValue>&);

}  // namespace tavrin::array
