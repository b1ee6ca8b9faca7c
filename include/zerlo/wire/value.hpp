#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zerlo::wire {

// Where a value starts or ends in a JSON text: 1-based line, 1-based byte column.
// MessagePack values leave it zero.
struct Position {
  uint64_t line = 0;
  uint64_t column = 0;
};

// One parsed JSON or MessagePack value. Integers keep the family they were written in:
// UInt for non-negative JSON numbers and MessagePack's unsigned formats, Int for negative
// JSON numbers and MessagePack's signed formats (whatever the sign of the value).
struct Value {
  enum class Kind : uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Ext, Array, Map };

  Kind kind = Kind::Nil;
  bool boolean = false;
  // An Array or Map whose elements went to an element sink: it holds none, and `uint` is its
  // number among the streamed containers.
  bool streamed = false;
  uint64_t uint = 0;
  int64_t sint = 0;  // Int; the type code of an Ext.
  double real = 0;
  std::string bytes;  // Str (UTF-8 not yet checked for MessagePack), Bin, Ext data.
  // Array: the elements. Map: keys and values alternating, in stored order, duplicates kept.
  std::vector<Value> items;
  Position start;
  Position end;

  size_t map_size() const { return items.size() / 2; }
  const Value& map_key(size_t i) const { return items[2 * i]; }
  const Value& map_value(size_t i) const { return items[2 * i + 1]; }
};

// The value as a deserializer names an unexpected input: "integer `5`", "string \"x\"",
// "floating point `1.5`", "boolean `true`", "byte array", "unit value", "sequence", "map".
std::string describe(const Value& v);

// True when `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

// `s` as text, every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace zerlo::wire
