/*
 * Picks one kind that every bound of a column can be expressed in, and converts bounds into it.
 * Conversions to float are rounded outward, so a converted minimum never rises and a maximum never
 * falls. KindCensus records which kinds appeared, whether any Int or timestamp was negative and
 * whether any UInt exceeded the Int64 range. common() chooses from that record, and bound_as
 * converts a value or reports that it cannot be held.
 */
#include "zerlo/pruning/common_kind.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace zerlo::pruning {
namespace {

using Kind = StatVal::Kind;

constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// `exact` as a double, moved one step outward where the nearest double is on the wrong side
// of it.
double outward(const StatVal& exact, double nearest, BoundSide side) {
  // Example: Int 2^53 + 1 rounds to the double 2^53. As a maximum that lies below the exact value,
  // so the bound moves up to 2^53 + 2, while as a minimum 2^53 stands. An incomparable result
  // keeps the nearest double.
  const std::optional<std::strong_ordering> o = compare_common(exact, StatVal::Float(nearest));
  if (side == BoundSide::Min && o && *o < 0) {
    return std::nextafter(nearest, -std::numeric_limits<double>::infinity());
  }
  if (side == BoundSide::Max && o && *o > 0) {
    return std::nextafter(nearest, std::numeric_limits<double>::infinity());
  }
  return nearest;
}

std::optional<StatVal> as_float(const StatVal& v, BoundSide side) {
  switch (v.kind()) {
    case Kind::Int: {
      const int64_t i = std::get<0>(v.value);
      return StatVal::Float(outward(v, static_cast<double>(i), side));
    }
    case Kind::TimestampNs: {
      const int64_t i = std::get<4>(v.value).ns;
      // The nanoseconds are compared as an Int value.
      return StatVal::Float(outward(StatVal::Int(i), static_cast<double>(i), side));
    }
    case Kind::UInt: {
      const uint64_t u = std::get<1>(v.value);
      return StatVal::Float(outward(v, static_cast<double>(u), side));
    }
    case Kind::Float:
      return v;
    case Kind::Bytes:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void KindCensus::add(const StatVal& v) {
  switch (v.kind()) {
    case Kind::Int:
      int_ = true;
      negative_ |= std::get<0>(v.value) < 0;
      break;
    case Kind::UInt:
      uint_ = true;
      above_int64_ |= std::get<1>(v.value) > kInt64Max;
      break;
    case Kind::Float:
      float_ = true;
      break;
    case Kind::Bytes:
      bytes_ = true;
      break;
    case Kind::TimestampNs:
      timestamp_ = true;
      negative_ |= std::get<4>(v.value).ns < 0;
      break;
  }
}

// Example: Int -3 with UInt 5 gives Int, Int 3 with UInt 2^63 gives UInt, and Int -3 with UInt
// 2^63 gives Float. Bytes beside any other kind gives Bytes, into which the others do not convert.
std::optional<StatVal::Kind> KindCensus::common() const {
  const int kinds = int{int_} + int{uint_} + int{float_} + int{bytes_} + int{timestamp_};
  if (kinds == 0) return std::nullopt;
  if (kinds == 1) {
    if (int_) return Kind::Int;
    if (uint_) return Kind::UInt;
    if (float_) return Kind::Float;
    if (bytes_) return Kind::Bytes;
    return Kind::TimestampNs;
  }
  if (bytes_) return Kind::Bytes;
  if (float_) return Kind::Float;
  // Unsigned values beside signed ones none of which is negative: every value is exact as an
  // unsigned one.
  if (uint_ && !negative_ && !timestamp_) return Kind::UInt;
  if (!above_int64_) return Kind::Int;
  if (!negative_) return Kind::UInt;
  return Kind::Float;
}

// Returns nullopt where the value has no form in `kind`, such as a negative value as UInt, a UInt
// above the Int64 range as Int, or Bytes as anything else. Numbers and timestamps always convert
// to Float, rounded outward.
std::optional<StatVal> bound_as(const StatVal& v, StatVal::Kind kind, BoundSide side) {
  if (v.kind() == kind) return v;
  switch (kind) {
    case Kind::Float:
      return as_float(v, side);
    case Kind::Int:
      if (v.kind() == Kind::TimestampNs) return StatVal::Int(std::get<4>(v.value).ns);
      if (v.kind() == Kind::UInt && std::get<1>(v.value) <= kInt64Max) {
        return StatVal::Int(static_cast<int64_t>(std::get<1>(v.value)));
      }
      return std::nullopt;
    case Kind::UInt: {
      int64_t i = 0;
      if (v.kind() == Kind::Int) {
        i = std::get<0>(v.value);
      } else if (v.kind() == Kind::TimestampNs) {
        i = std::get<4>(v.value).ns;
      } else {
        return std::nullopt;
      }
      if (i < 0) return std::nullopt;
      return StatVal::UInt(static_cast<uint64_t>(i));
    }
    case Kind::TimestampNs:
      if (v.kind() == Kind::Int) return StatVal::TimestampNs(std::get<0>(v.value));
      return std::nullopt;
    case Kind::Bytes:
      return std::nullopt;
  }
  return std::nullopt;
}

// A row whose bounds cannot convert loses both and is marked as not having valid stats, rather
// than keeping a bound in another kind. The census covers every row's bounds, valid or not, and
// both bound vectors are padded to one length.
void unify_bounds(DenseColumn& column) {
  KindCensus census;
  for (const std::optional<StatVal>& v : column.min) {
    if (v) census.add(*v);
  }
  for (const std::optional<StatVal>& v : column.max) {
    if (v) census.add(*v);
  }
  const std::optional<StatVal::Kind> kind = census.common();
  if (!kind) return;
  const size_t rows = std::max(column.min.size(), column.max.size());
  column.min.resize(rows);
  column.max.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    std::optional<StatVal>& lo = column.min[r];
    std::optional<StatVal>& hi = column.max[r];
    if (!lo && !hi) continue;
    if ((!lo || lo->kind() == *kind) && (!hi || hi->kind() == *kind)) continue;
    std::optional<StatVal> new_lo = lo ? bound_as(*lo, *kind, BoundSide::Min) : std::nullopt;
    std::optional<StatVal> new_hi = hi ? bound_as(*hi, *kind, BoundSide::Max) : std::nullopt;
    if ((lo && !new_lo) || (hi && !new_hi)) {
      lo.reset();
      hi.reset();
      column.stats_valid.set(r, false);
      continue;
    }
    lo = std::move(new_lo);
    hi = std::move(new_hi);
  }
}

}  // namespace zerlo::pruning
