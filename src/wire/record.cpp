/*
 * Turns parsed `Value` trees into typed results and reports failures as `DecodeError`.
 * `parse_document` picks the JSON or MessagePack parser. `ReadContext` methods then check kinds
 * and ranges and throw with a message. For JSON the message ends with the line and column of the
 * value's end; for MessagePack there is no position. Some rules depend on the format: only
 * MessagePack lets binary stand in for strings and record arrays, and only MessagePack accepts
 * unsigned integer field keys.
 */
#include "zerlo/wire/record.hpp"

#include "zerlo/wire/error.hpp"
#include "zerlo/wire/json.hpp"
#include "zerlo/wire/msgpack.hpp"

namespace zerlo::wire {

Value parse_document(Format format, std::span<const uint8_t> bytes, const Shape* shape,
                     const ElementSink* sink) {
  // Any format other than `Json` is parsed as MessagePack, with no consumed-length output.
  return format == Format::Json ? json::parse(bytes, shape, sink)
                                : msgpack::parse(bytes, nullptr, shape, sink);
}

void ReadContext::fail(const Value& at, const std::string& message) const {
  // JSON values carry `end` positions, so only that format can point at where the bad value ended.
  if (format_ == Format::Json) {
    throw DecodeError(message + " at line " + std::to_string(at.end.line) + " column " +
                      std::to_string(at.end.column));
  }
  throw DecodeError(message);
}

void ReadContext::invalid_type(const Value& at, std::string_view expected) const {
  fail(at, "invalid type: " + describe(at) + ", expected " + std::string(expected));
}

void ReadContext::invalid_value(const Value& at, const std::string& found,
                                std::string_view expected) const {
  fail(at, "invalid value: " + found + ", expected " + std::string(expected));
}

void ReadContext::invalid_length(const Value& at, uint64_t n, std::string_view expected) const {
  fail(at, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void ReadContext::missing_field(const Value& at, std::string_view name) const {
  fail(at, "missing field `" + std::string(name) + "`");
}

void ReadContext::duplicate_field(const Value& at, std::string_view name) const {
  fail(at, "duplicate field `" + std::string(name) + "`");
}

void ReadContext::unknown_variant(const Value& at, std::string_view name,
                                  std::string_view expected) const {
  fail(at, "unknown variant `" + std::string(name) + "`, expected " + std::string(expected));
}

uint64_t ReadContext::read_u64(const Value& v) const {
  if (v.kind == Value::Kind::UInt) return v.uint;
  if (v.kind == Value::Kind::Int) {
    if (v.sint < 0) invalid_value(v, describe(v), "u64");
    return static_cast<uint64_t>(v.sint);
  }
  invalid_type(v, "u64");
}

uint32_t ReadContext::read_u32(const Value& v) const {
  if (v.kind != Value::Kind::UInt && v.kind != Value::Kind::Int) invalid_type(v, "u32");
  // Signed and unsigned kinds are checked separately: Int -1 and UInt 4294967296 both fail as
  // invalid values, while Int 7 gives 7.
  if (v.kind == Value::Kind::Int && (v.sint < 0 || v.sint > int64_t{UINT32_MAX})) {
    invalid_value(v, describe(v), "u32");
  }
  if (v.kind == Value::Kind::UInt && v.uint > UINT32_MAX) invalid_value(v, describe(v), "u32");
  return static_cast<uint32_t>(v.kind == Value::Kind::UInt ? v.uint
                                                           : static_cast<uint64_t>(v.sint));
}

std::string ReadContext::read_string(const Value& v) const {
  // MessagePack binary is accepted as a string only if it is valid UTF-8; otherwise it is reported
  // as a byte array.
  if (v.kind == Value::Kind::Str || (msgpack() && v.kind == Value::Kind::Bin)) {
    if (!is_utf8(v.bytes)) invalid_value(v, "byte array", "a string");
    return v.bytes;
  }
  invalid_type(v, "a string");
}

void ReadContext::read_seq(const Value& v, const std::function<void(const Value&)>& element) const {
  if (v.kind != Value::Kind::Array) invalid_type(v, "a sequence");
  // A streamed array has no items here, because its elements already went to the sink. It goes to
  // `streamed_` instead, and is passed over with no elements if that callback is unset.
  if (v.streamed) {
    if (streamed_) streamed_(v);
    return;
  }
  for (const Value& item : v.items) element(item);
}

std::vector<uint64_t> ReadContext::read_u64_list(const Value& v) const {
  std::vector<uint64_t> out;
  read_seq(v, [&](const Value& item) { out.push_back(read_u64(item)); });
  return out;
}

std::vector<std::string> ReadContext::read_string_list(const Value& v) const {
  std::vector<std::string> out;
  read_seq(v, [&](const Value& item) { out.push_back(read_string(item)); });
  return out;
}

// The returned pointer refers into `key`, so it is valid only while `key` is.
const std::string* ReadContext::name_of(const Value& key, bool allow_bin) {
  if (key.kind == Value::Kind::Str || (allow_bin && key.kind == Value::Kind::Bin)) {
    return &key.bytes;
  }
  return nullptr;
}

void ReadContext::read_record(const Value& v, std::string_view struct_name,
                              std::span<const Field> fields,
                              const std::function<void(size_t, const Value&)>& field) const {
  const std::string with_count =
      "struct " + std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements";
  // Fields from the elements in order; `element(i)` gives element i of `count`.
  auto read_sequence = [&](size_t count, const std::function<const Value&(size_t)>& element) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < count) {
        field(i, element(i));
      } else if (fields[i].required) {
        invalid_length(v, count, with_count);
      }
    }
    if (count > fields.size()) invalid_length(v, count, with_count);
  };

  if (v.kind == Value::Kind::Array) {
    read_sequence(v.items.size(), [&](size_t i) -> const Value& { return v.items[i]; });
    return;
  }
  // MessagePack binary is read as a sequence of byte-valued unsigned integers. One `byte` value is
  // reused, so a field must not keep a reference to it.
  if (msgpack() && v.kind == Value::Kind::Bin) {
    Value byte;
    byte.kind = Value::Kind::UInt;
    read_sequence(v.bytes.size(), [&](size_t i) -> const Value& {
      byte.uint = static_cast<uint8_t>(v.bytes[i]);
      return byte;
    });
    return;
  }
  if (v.kind != Value::Kind::Map) invalid_type(v, "struct " + std::string(struct_name));

  // Tracks which fields have been set, so that a repeated key fails and absent required fields can
  // be found after the loop.
  std::vector<bool> seen(fields.size(), false);
  for (size_t e = 0; e < v.map_size(); ++e) {
    const Value& key = v.map_key(e);
    size_t index = fields.size();
    if (const std::string* name = name_of(key, msgpack())) {
      for (size_t i = 0; i < fields.size(); ++i) {
        // The loop does not stop at a match, so if two fields share a name the later one wins.
        if (*name == fields[i].name) index = i;
      }
    } else if (msgpack() && key.kind == Value::Kind::UInt) {
      if (key.uint < fields.size()) index = static_cast<size_t>(key.uint);
    } else {
      invalid_type(key, "field identifier");
    }
    // Unknown names, and unsigned keys past the last field, are skipped without error.
    if (index == fields.size()) continue;
    if (seen[index]) duplicate_field(key, fields[index].name);
    seen[index] = true;
    field(index, v.map_value(e));
  }
  // Only required fields are checked; optional ones that are absent are simply never passed to
  // `field`.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) missing_field(v, fields[i].name);
  }
}

}  // namespace zerlo::wire
