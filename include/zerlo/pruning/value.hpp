#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/stat_value.hpp"
#include "tavrin/timestamp.hpp"
#include "tavrin/variant_copy.hpp"

namespace zerlo::pruning {

// One minimum or maximum of a pruning column. The variant index is the index the index
// file uses: 0 Int, 1 UInt, 2 Float, 3 Bytes, 4 TimestampNs. Copies are deep.
struct StatVal {
  enum class Kind : uint8_t { Int = 0, UInt = 1, Float = 2, Bytes = 3, TimestampNs = 4 };
  using Payload =
      std::variant<int64_t, uint64_t, double, std::vector<uint8_t>, tavrin::TimestampNs>;

  Payload value;

  StatVal() = default;
  StatVal(Payload v) : value(std::move(v)) {}  // NOLINT: implicit, as for an aggregate
  // A copy that memory cannot hold throws std::bad_alloc and leaves nothing behind.
  StatVal(const StatVal& other) : value(tavrin::copy_variant(other.value)) {}
  StatVal(StatVal&&) noexcept = default;
  StatVal& operator=(const StatVal& other) {
    value = tavrin::copy_variant(other.value);
    return *this;
  }
  StatVal& operator=(StatVal&&) noexcept = default;
  ~StatVal() = default;

  static StatVal Int(int64_t v) { return {Payload(std::in_place_index<0>, v)}; }
  static StatVal UInt(uint64_t v) { return {Payload(std::in_place_index<1>, v)}; }
  static StatVal Float(double v) { return {Payload(std::in_place_index<2>, v)}; }
  static StatVal Bytes(std::vector<uint8_t> v) {
    return {Payload(std::in_place_index<3>, std::move(v))};
  }
  static StatVal TimestampNs(int64_t ns) {
    return {Payload(std::in_place_index<4>, tavrin::TimestampNs{ns})};
  }
  // The value of the same variant and payload as an array file's statistic.
  static StatVal from(const tavrin::StatValue& v);

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // The smaller (resp. larger) of the two under the order of their common variant; on a
  // tie, or when the variants differ, `*this` wins. Floats follow the IEEE 754 total order
  // (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN); Bytes compare bytewise, then by
  // length.
  StatVal min_with(StatVal other) &&;
  StatVal max_with(StatVal other) &&;

  // Equality by variant and payload; floats by bit pattern (NaN equals the same NaN,
  // -0.0 differs from +0.0).
  friend bool operator==(const StatVal& a, const StatVal& b);
};

// The order of two values of one variant, or of two numeric values (Int, UInt, Float) of
// different variants compared exactly on the real line (NaN below or above every number
// by its sign; -0.0 and +0.0 equal an integer 0). None when the two have no common order
// (Bytes or TimestampNs against any other variant).
std::optional<std::strong_ordering> compare_common(const StatVal& a, const StatVal& b);

}  // namespace zerlo::pruning
