#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zerlo/ordered_map.hpp"
#include "zerlo/wire/shape.hpp"
#include "zerlo/wire/value.hpp"

namespace zerlo::wire {

enum class Format : uint8_t { Json, MsgPack };

// Parses one document: JSON as json::parse (the whole text), MessagePack as msgpack::parse
// (one value, later bytes ignored), leaving out what `shape` says no reader looks at and
// handing the elements of streamed sequences to `sink` when one is given. Throws DecodeError.
Value parse_document(Format format, std::span<const uint8_t> bytes, const Shape* shape = nullptr,
                     const ElementSink* sink = nullptr);

// Reading rules shared by the records of both encodings. Every failure throws DecodeError;
// in JSON the message ends in " at line {} column {}" of the offending value.
class ReadContext {
 public:
  explicit ReadContext(Format format) : format_(format) {}
  Format format() const { return format_; }

  // Where a reader meets a streamed sequence or map (see Shape::streamed), whose elements went
  // to an element sink: read_seq and read_map call `check` with it, which throws what reading
  // its elements threw, and then read nothing.
  void on_streamed(std::function<void(const Value&)> check) { streamed_ = std::move(check); }
  bool msgpack() const { return format_ == Format::MsgPack; }

  // Throws `message`, positioned at the end of `at`.
  [[noreturn]] void fail(const Value& at, const std::string& message) const;
  // "invalid type: {describe(at)}, expected {expected}"
  [[noreturn]] void invalid_type(const Value& at, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}"
  [[noreturn]] void invalid_value(const Value& at, const std::string& found,
                                  std::string_view expected) const;
  // "invalid length {n}, expected {expected}"
  [[noreturn]] void invalid_length(const Value& at, uint64_t n, std::string_view expected) const;
  // "missing field `{name}`"
  [[noreturn]] void missing_field(const Value& at, std::string_view name) const;
  // "duplicate field `{name}`"
  [[noreturn]] void duplicate_field(const Value& at, std::string_view name) const;
  // "unknown variant `{name}`, expected {expected}"
  [[noreturn]] void unknown_variant(const Value& at, std::string_view name,
                                    std::string_view expected) const;

  // An unsigned integer (MessagePack: any integer format); negative gives invalid value.
  uint64_t read_u64(const Value& v) const;
  // As read_u64, and at most 2^32 - 1 ("invalid value: integer `{}`, expected u32").
  uint32_t read_u32(const Value& v) const;
  // A UTF-8 string (MessagePack: also bin holding UTF-8).
  std::string read_string(const Value& v) const;
  // The elements of a sequence, each read by `element` ("a sequence" otherwise).
  void read_seq(const Value& v, const std::function<void(const Value&)>& element) const;
  std::vector<uint64_t> read_u64_list(const Value& v) const;
  std::vector<std::string> read_string_list(const Value& v) const;
  // A map with string keys ("a map" otherwise); a repeated key keeps its first position and
  // takes its last value.
  template <typename V>
  OrderedMap<V> read_map(const Value& v, const std::function<V(const Value&)>& value) const {
    if (v.kind != Value::Kind::Map) invalid_type(v, "a map");
    OrderedMap<V> out;
    if (v.streamed) {
      if (streamed_) streamed_(v);
      return out;
    }
    for (size_t i = 0; i < v.map_size(); ++i) {
      std::string key = read_string(v.map_key(i));
      out.insert_or_assign(std::move(key), value(v.map_value(i)));
    }
    return out;
  }

  // One field of a record: its name, whether a reader may leave it out, and its value's
  // shape. A table of fields is also the record's Shape.
  using Field = wire::Field;
  // Reads a record given as a map of field names or as a sequence of field values in field
  // order (MessagePack: also bin, as a sequence of its bytes as integers). Map keys may also
  // be, in MessagePack, bin with the name's bytes or the field's position as an unsigned
  // integer; other keys are skipped with their values. A repeated field, a missing required
  // field, a too short or too long sequence, or another kind of value ("struct {name}")
  // fails. `field(i, value)` reads the value of field i.
  void read_record(const Value& v, std::string_view struct_name, std::span<const Field> fields,
                   const std::function<void(size_t, const Value&)>& field) const;

  // The text of a string or (MessagePack) bin key, or null for another kind.
  static const std::string* name_of(const Value& key, bool allow_bin);

 private:
  Format format_;
  std::function<void(const Value&)> streamed_;
};

}  // namespace zerlo::wire
