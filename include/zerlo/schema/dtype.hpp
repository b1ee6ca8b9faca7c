#pragma once

#include <cstdint>
#include <vector>

#include "tavrin/dtype.hpp"
#include "zerlo/ordered_map.hpp"
#include "zerlo/wire/emitter.hpp"
#include "zerlo/wire/record.hpp"
#include "zerlo/wire/shape.hpp"

namespace zerlo::schema::dtype {

// In memory a schema's element type is simply the array-file DType.
using DTypeS = tavrin::DType;

// The metadata file's form of an element type. Its variant numbers differ from DType's in
// the last three kinds: TimestampNs 13, FixedSizeList 14, List 15. A value is held as the
// chain of its levels, outermost first: every level but the last is a list kind (with its
// size for FixedSizeList), the last is one of the kinds 0 to 13.
class DTypeRepr {
 public:
  enum class Tag : uint8_t {
    Bool = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float32 = 9,
    Float64 = 10,
    String = 11,
    Binary = 12,
    TimestampNs = 13,
    FixedSizeList = 14,
    List = 15,
  };
  static constexpr uint8_t kVariants = 16;

  struct Level {
    Tag tag;
    uint32_t size = 0;  // FixedSizeList only.
    friend bool operator==(const Level&, const Level&) = default;
  };

  // The repr of the same kind; never fails.
  static DTypeRepr from(const tavrin::DType& d);
  // The inverse of from.
  tavrin::DType to_dtype() const;

  const std::vector<Level>& levels() const { return levels_; }

  friend bool operator==(const DTypeRepr&, const DTypeRepr&) = default;

 private:
  friend class DTypeReader;
  std::vector<Level> levels_;
};

// The wire name of a variant ("u_int16", "timestamp_nanoseconds", ...).
const char* wire_name(DTypeRepr::Tag tag);
// The variant's own name ("UInt16", "TimestampNs", ...), used only in messages.
const char* variant_name(DTypeRepr::Tag tag);

// Writes a type as {"type": name} or {"type": name, "args": {"child": ..., "size": n}}.
void write_dtype(wire::Emitter& out, const DTypeS& d);
// Reads a type in map form (keys in either order, others skipped) or as a [tag, content]
// sequence. Throws wire::DecodeError with the deserializer's texts.
DTypeS read_dtype(const wire::ReadContext& ctx, const wire::Value& v);

// A map of names to types, entry by entry in iteration order.
void write_dtype_map(wire::Emitter& out, const OrderedMap<DTypeS>& map);
OrderedMap<DTypeS> read_dtype_map(const wire::ReadContext& ctx, const wire::Value& v);

// What read_dtype and read_dtype_map look at, for a parser to leave out the rest: "type" and
// "args" of a type, "child" and "size" of its "args".
extern const wire::Shape kDTypeShape;
extern const wire::Shape kDTypeMapShape;

}  // namespace zerlo::schema::dtype
