#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/attribute_value.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/timestamp.hpp"
#include "tavrin/variant_copy.hpp"

namespace zerlo::schema {

// An attribute value as the store handles it: the 13 scalar kinds in the order of the first
// 13 DType kinds, a timestamp in nanoseconds, then a list of each scalar (list tag = scalar
// tag + 14). The variant index is the tag (0..26). Binary and UInt8List share a C++ type,
// so the payload is always addressed by index, never by type.
struct Attr {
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
    TimestampNs,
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
  static constexpr uint8_t kMaxTag = 26;

  using Payload = std::variant<
      bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float, double,
      std::string, tavrin::ByteVec, tavrin::TimestampNs, std::vector<bool>, std::vector<int8_t>,
      std::vector<int16_t>, std::vector<int32_t>, std::vector<int64_t>, std::vector<uint8_t>,
      std::vector<uint16_t>, std::vector<uint32_t>, std::vector<uint64_t>, std::vector<float>,
      std::vector<double>, std::vector<std::string>, std::vector<tavrin::ByteVec>>;

  Payload value;

  Attr() = default;
  Attr(Payload v) : value(std::move(v)) {}  // NOLINT: implicit, as for an aggregate
  // A copy that memory cannot hold throws std::bad_alloc and leaves nothing behind.
  Attr(const Attr& other) : value(tavrin::copy_variant(other.value)) {}
  Attr(Attr&&) noexcept = default;
  Attr& operator=(const Attr& other) {
    value = tavrin::copy_variant(other.value);
    return *this;
  }
  Attr& operator=(Attr&&) noexcept = default;
  ~Attr() = default;

  template <Kind K, typename T>
  static Attr make(T&& v) {
    return Attr{Payload(std::in_place_index<static_cast<size_t>(K)>, std::forward<T>(v))};
  }
  template <Kind K>
  const auto& get() const {
    return std::get<static_cast<size_t>(K)>(value);
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }

  // The element type this value declares: the scalar DType of the same number for tags
  // 0..12, TimestampNs for a timestamp, List of the element's DType for a list (never
  // FixedSizeList).
  tavrin::DType dtype() const;

  // The store form of a value read from an array file; never fails. A String whose whole
  // text is an RFC 3339 date-time within the i64 nanosecond range becomes a TimestampNs;
  // every other value keeps its kind (lists move up one tag) and its payload, which is moved.
  static Attr from(tavrin::AttributeValue&& value);
  // The same, told the type recorded for the value: a String becomes a TimestampNs only when
  // `recorded` is TimestampNs (and its text parses as above); null converts no text.
  static Attr from(tavrin::AttributeValue&& value, const tavrin::DType* recorded);
};

// The bytes the payload of `attr` holds: a scalar's width, a text's or binary's length, the
// sum of a list's items (a bool item counts 1); what error texts give as the value's size.
uint64_t attr_bytes(const Attr& attr);

// The array-file form of `attr`, whose payload is moved; never fails. A TimestampNs becomes
// the String of its RFC 3339 text (see format_rfc3339), lists move down one tag.
tavrin::AttributeValue to_attribute_value(Attr&& attr);

}  // namespace zerlo::schema
