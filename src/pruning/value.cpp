/*
 * Defines equality and ordering for `StatVal` and converts `tavrin::StatValue` into it. Values of
 * the same variant compare directly, with floats in IEEE total order and byte strings in
 * lexicographic order. Int, UInt and Float values also compare with each other exactly, without
 * converting one side to the other's type. Any other pair of different variants has no order, so
 * `compare_common` returns nullopt and `min_with`/`max_with` keep their own value.
 */
#include "zerlo/pruning/value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tavrin/stat_value.hpp"

namespace zerlo::pruning {
namespace {

// Maps a double onto a signed integer whose order is the IEEE 754 total order.
int64_t total_order_key(double d) {
  // For a negative value, all bits except the sign are flipped, so a larger magnitude sorts lower;
  // non-negative values keep their bits. E.g. -0.0 has the bits 0x8000000000000000 and becomes -1,
  // below +0.0's key of 0.
  const int64_t b = std::bit_cast<int64_t>(d);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

// Compares bytes as unsigned values; when one string is a prefix of the other, the shorter comes
// first, e.g. {1,2} < {1,2,0}.
std::strong_ordering compare_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  return a.size() <=> b.size();
}

// Order of one variant; both values must hold the same variant.
std::strong_ordering compare_same(const StatVal& a, const StatVal& b) {
  switch (a.kind()) {
    case StatVal::Kind::Int:
      return std::get<0>(a.value) <=> std::get<0>(b.value);
    case StatVal::Kind::UInt:
      return std::get<1>(a.value) <=> std::get<1>(b.value);
    case StatVal::Kind::Float:
      // Total order, so -0.0 < +0.0 and NaNs with identical bits compare equal.
      return total_order_key(std::get<2>(a.value)) <=> total_order_key(std::get<2>(b.value));
    case StatVal::Kind::Bytes:
      return compare_bytes(std::get<3>(a.value), std::get<3>(b.value));
    case StatVal::Kind::TimestampNs:
      return std::get<4>(a.value).ns <=> std::get<4>(b.value).ns;
  }
  return std::strong_ordering::equal;
}

// Both powers of two are exactly representable as doubles.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// Exact order of a signed integer against a double. NaN lies below every number when its
// sign bit is set and above every number otherwise.
std::strong_ordering compare_int_float(int64_t i, double x) {
  if (std::isnan(x)) {
    return std::signbit(x) ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // 2^63 and above exceed every int64; -2^63 itself falls through and truncates exactly.
  if (x >= kTwoPow63) return std::strong_ordering::less;
  if (x < -kTwoPow63) return std::strong_ordering::greater;
  const double t = std::trunc(x);
  const auto ti = static_cast<int64_t>(t);  // in [-2^63, 2^63): exact
  // Differing integer parts decide; otherwise the fraction does, e.g. i=3 and x=3.5 gives less,
  // while i=-3 and x=-3.5 (t=-3, frac=-0.5) gives greater.
  if (i != ti) return i <=> ti;
  const double frac = x - t;  // exact for a double
  if (frac > 0) return std::strong_ordering::less;
  if (frac < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_uint_float(uint64_t u, double x) {
  if (std::isnan(x)) {
    return std::signbit(x) ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // -0.0 is not below zero, so it truncates to 0 and compares equal to u=0.
  if (x < 0) return std::strong_ordering::greater;
  if (x >= kTwoPow64) return std::strong_ordering::less;
  const double t = std::trunc(x);
  const auto tu = static_cast<uint64_t>(t);  // in [0, 2^64): exact
  if (u != tu) return u <=> tu;
  // `x` is non-negative here, so any fraction makes `x` the greater value.
  return x > t ? std::strong_ordering::less : std::strong_ordering::equal;
}

std::strong_ordering compare_int_uint(int64_t i, uint64_t u) {
  // A negative int lies below every uint; otherwise the cast is exact.
  if (i < 0) return std::strong_ordering::less;
  return static_cast<uint64_t>(i) <=> u;
}

// Flips the result of a comparison whose arguments were passed in swapped order.
std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

bool is_numeric(StatVal::Kind k) {
  return k == StatVal::Kind::Int || k == StatVal::Kind::UInt || k == StatVal::Kind::Float;
}

}  // namespace

StatVal StatVal::from(const tavrin::StatValue& v) {
  switch (v.kind()) {
    case tavrin::StatValue::Kind::Int:
      return Int(std::get<0>(v.value));
    case tavrin::StatValue::Kind::UInt:
      return UInt(std::get<1>(v.value));
    case tavrin::StatValue::Kind::Float:
      return Float(std::get<2>(v.value));
    case tavrin::StatValue::Kind::Bytes:
      return Bytes(std::get<3>(v.value));
    case tavrin::StatValue::Kind::TimestampNs:
      return TimestampNs(std::get<4>(v.value).ns);
  }
  // Reached only for a kind outside the enum.
  return Int(0);
}

StatVal StatVal::min_with(StatVal other) && {
  // When the kinds differ, or the values are equal, `*this` is kept.
  if (kind() == other.kind() && compare_same(other, *this) < 0) return other;
  return std::move(*this);
}

StatVal StatVal::max_with(StatVal other) && {
  if (kind() == other.kind() && compare_same(other, *this) > 0) return other;
  return std::move(*this);
}

bool operator==(const StatVal& a, const StatVal& b) {
  if (a.kind() != b.kind()) return false;
  // Floats are equal only if their bits match, so a NaN equals a NaN with the same bits, while
  // -0.0 and +0.0 differ.
  if (a.kind() == StatVal::Kind::Float) {
    return std::bit_cast<uint64_t>(std::get<2>(a.value)) ==
           std::bit_cast<uint64_t>(std::get<2>(b.value));
  }
  return a.value == b.value;
}

std::optional<std::strong_ordering> compare_common(const StatVal& a, const StatVal& b) {
  using K = StatVal::Kind;
  if (a.kind() == b.kind()) return compare_same(a, b);
  // A mismatch involving Bytes or TimestampNs has no order, e.g. Int(1) against TimestampNs(1).
  if (!is_numeric(a.kind()) || !is_numeric(b.kind())) return std::nullopt;
  switch (a.kind()) {
    case K::Int:
      // E.g. Int(-1) against UInt(0) gives less.
      return b.kind() == K::UInt ? compare_int_uint(std::get<0>(a.value), std::get<1>(b.value))
                                 : compare_int_float(std::get<0>(a.value), std::get<2>(b.value));
    case K::UInt:
      return b.kind() == K::Int
                 ? reverse(compare_int_uint(std::get<0>(b.value), std::get<1>(a.value)))
                 : compare_uint_float(std::get<1>(a.value), std::get<2>(b.value));
    case K::Float:
      return b.kind() == K::Int
                 ? reverse(compare_int_float(std::get<0>(b.value), std::get<2>(a.value)))
                 : reverse(compare_uint_float(std::get<1>(b.value), std::get<2>(a.value)));
    default:
      return std::nullopt;
  }
}

}  // namespace zerlo::pruning
