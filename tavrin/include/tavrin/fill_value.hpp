#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tavrin/timestamp.hpp"
#include "tavrin/variant_copy.hpp"

namespace tavrin {

// An array's fill: the value that stands for elements of chunks never written. The
// variant index is the stored tag (0 Bool, 1 Int, 2 UInt, 3 Float, 4 String, 5 TimestampNs).
struct FillValue {
  enum class Kind : uint8_t { Bool = 0, Int = 1, UInt = 2, Float = 3, String = 4, TimestampNs = 5 };
  using Payload = std::variant<bool, int64_t, uint64_t, double, std::string, TimestampNs>;

  Payload value;

  FillValue() = default;
  FillValue(Payload v) : value(std::move(v)) {}  // NOLINT: implicit, as for an aggregate
  // A copy that memory cannot hold throws std::bad_alloc and leaves nothing behind.
  FillValue(const FillValue& other) : value(copy_variant(other.value)) {}
  FillValue(FillValue&&) noexcept = default;
  FillValue& operator=(const FillValue& other) {
    value = copy_variant(other.value);
    return *this;
  }
  FillValue& operator=(FillValue&&) noexcept = default;
  ~FillValue() = default;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
  friend bool operator==(const FillValue&, const FillValue&) = default;
};

}  // namespace tavrin
