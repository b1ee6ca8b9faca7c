#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace zerlo::wire {

struct Shape;
struct Value;

// One field of a record: its name, whether a reader may leave it out, and the shape of its
// value (null: any value).
struct Field {
  std::string_view name;
  bool required = false;
  const Shape* shape = nullptr;
};

// What the readers of a document will look at, given to a parser so that it leaves out of
// the tree what no reader reads: the values of record keys that name no field. A null
// shape, or Kind::Any, keeps a value whole. A value of another kind than its shape expects
// is kept whole, for its reader to refuse.
struct Shape {
  enum class Kind : uint8_t {
    Any,
    // A map keyed by field name (MessagePack: also by field position). Entries whose key
    // names no field are dropped, their values only checked to be well-formed; a key that
    // cannot name a field (an array, say) is kept for the reader to refuse, but not its
    // contents, nor its value. In the sequence form, element i takes field i's shape.
    Record,
    // A sequence whose every element takes `element`.
    Seq,
    // A map with string keys whose every value takes `element`; a key that is no string
    // keeps neither its contents nor its value.
    Map,
  };

  Kind kind = Kind::Any;
  std::span<const Field> fields;  // Record
  const Shape* element = nullptr;  // Seq, Map
  // Seq: each element, once parsed, goes to the parse's element sink instead of the tree;
  // Map: each entry, as a sequence of its key and its value (without a sink the value is kept
  // as any other).
  bool streamed = false;

  // The index of the field named `name`, or fields.size() when none is.
  size_t field_index(std::string_view name) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) return i;
    }
    return fields.size();
  }
};

// Receives each element of a streamed sequence or map (see Shape::streamed) as soon as it is
// parsed: the container's shape, its number among the streamed containers of the document
// (from 0, in document order), and the element.
using ElementSink = std::function<void(const Shape& shape, uint64_t sequence, Value&& element)>;

}  // namespace zerlo::wire
