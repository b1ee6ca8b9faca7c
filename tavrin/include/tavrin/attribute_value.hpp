#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/variant_copy.hpp"

namespace tavrin {

// An owned byte string held in a record (Binary payloads, byte statistics).
using ByteVec = std::vector<uint8_t>;

// An attribute value as array files store it: 13 scalar kinds, then a list of each. The
// variant index is the stored tag (0..25). Binary and UInt8List share a C++ type, so the
// payload is always addressed by index, never by type.
struct AttributeValue {
  enum class Kind : uint8_t {
    Bool = 0,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    String,
    Binary,
    BoolList,
    Int8List,
    Int16List,
    Int32List,
    Int64List,
    UInt8List,
    UInt16List,
    UInt32List,
    UInt64List,
    Float32List,
    Float64List,
    StringList,
    BinaryList,
  };
  static constexpr uint8_t kMaxTag = 25;

  using Payload =
      std::variant<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
                   float, double, std::string, ByteVec, std::vector<bool>, std::vector<int8_t>,
                   std::vector<int16_t>, std::vector<int32_t>, std::vector<int64_t>,
                   std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>,
                   std::vector<uint64_t>, std::vector<float>, std::vector<double>,
                   std::vector<std::string>, std::vector<ByteVec>>;

  Payload value;

  AttributeValue() = default;
  AttributeValue(Payload v) : value(std::move(v)) {}  // NOLINT: implicit, as for an aggregate
  // A copy that memory cannot hold throws std::bad_alloc and leaves nothing behind.
  AttributeValue(const AttributeValue& other) : value(copy_variant(other.value)) {}
  AttributeValue(AttributeValue&&) noexcept = default;
  AttributeValue& operator=(const AttributeValue& other) {
    value = copy_variant(other.value);
    return *this;
  }
  AttributeValue& operator=(AttributeValue&&) noexcept = default;
  ~AttributeValue() = default;

  template <Kind K, typename T>
  static AttributeValue make(T&& v) {
    return AttributeValue{Payload(std::in_place_index<static_cast<size_t>(K)>, std::forward<T>(v))};
  }
  template <Kind K>
  const auto& get() const {
    return std::get<static_cast<size_t>(K)>(value);
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }

  // Same tag and same payload; floats compare by bit pattern (NaN equals the same NaN,
  // 0.0 differs from -0.0), lists element by element.
  bool eq(const AttributeValue& other) const;
  // A hash of tag and payload: values that are eq() hash alike.
  size_t hash() const;
};

}  // namespace tavrin
