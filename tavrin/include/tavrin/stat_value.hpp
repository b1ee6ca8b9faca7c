#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "tavrin/attribute_value.hpp"
#include "tavrin/timestamp.hpp"
#include "tavrin/variant_copy.hpp"

namespace tavrin {

// A minimum or maximum of an array's statistics. The variant index is the stored tag:
// 0 Int, 1 UInt, 2 Float, 3 Bytes, 4 TimestampNs.
struct StatValue {
  enum class Kind : uint8_t { Int = 0, UInt = 1, Float = 2, Bytes = 3, TimestampNs = 4 };
  using Payload = std::variant<int64_t, uint64_t, double, ByteVec, TimestampNs>;

  Payload value;

  StatValue() = default;
  StatValue(Payload v) : value(std::move(v)) {}  // NOLINT: implicit, as for an aggregate
  // A copy that memory cannot hold throws std::bad_alloc and leaves nothing behind.
  StatValue(const StatValue& other) : value(copy_variant(other.value)) {}
  StatValue(StatValue&&) noexcept = default;
  StatValue& operator=(const StatValue& other) {
    value = copy_variant(other.value);
    return *this;
  }
  StatValue& operator=(StatValue&&) noexcept = default;
  ~StatValue() = default;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

}  // namespace tavrin
