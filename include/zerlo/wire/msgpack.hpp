#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zerlo/wire/emitter.hpp"
#include "zerlo/wire/shape.hpp"
#include "zerlo/wire/value.hpp"

namespace zerlo::wire::msgpack {

// Levels of nested arrays and maps a reader accepts; the outermost value is level 1.
inline constexpr size_t kMaxDepth = 1023;

// Appends MessagePack to a byte buffer, every integer, string, binary, array and map header
// in its smallest form. begin_array/begin_map write the header for the given count; the
// caller writes exactly that many elements (entries: key then value). Throws EncodeError for
// a string or binary of 2^32 bytes or more, a count of 2^32 or more, a string that is not
// UTF-8, or nesting beyond kMaxDepth (which no reader would accept).
class Writer : public Emitter {
 public:
  Writer() = default;

  void begin_map(size_t entries) override;
  void end_map() override;
  void begin_array(size_t elements) override;
  void end_array() override;
  void key(std::string_view name) override { str(name); }
  void str(std::string_view text) override;
  void uint(uint64_t v) override;
  void null() override;

  void boolean(bool v);
  // Non-negative values take the unsigned forms, negative ones the smallest signed form.
  void sint(int64_t v);
  void f32(float v);
  void f64(double v);
  void bin(std::span<const uint8_t> data);
  // Each byte as uint(b) writes it, in one pass.
  void byte_uints(std::span<const uint8_t> data);

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void open();
  void put(uint8_t b) { out_.push_back(b); }
  template <typename T>
  void put_be(T v);
  void length_header(uint64_t n, uint8_t fix_base, uint8_t fix_limit, uint8_t m8, uint8_t m16,
                     uint8_t m32);

  std::vector<uint8_t> out_;
  size_t depth_ = 0;
};

// One header or scalar read by Reader::next.
struct Token {
  Value::Kind kind = Value::Kind::Nil;
  bool boolean = false;
  uint64_t uint = 0;
  int64_t sint = 0;  // Int; the type code of an Ext.
  double real = 0;
  std::span<const uint8_t> bytes;  // Str, Bin, Ext: the payload inside the input.
  uint32_t count = 0;              // Array: elements; Map: entries (each a key and a value).
  size_t offset = 0;               // Offset of the first byte.
};

// A cursor over MessagePack bytes. Every length is checked against the remaining input
// before it is used; nothing is allocated from a stored count. Throws DecodeError.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // The next header or scalar. For Array and Map the elements follow and are read by
  // further calls.
  Token next();
  // Skips one whole value, arrays and maps included, within kMaxDepth levels.
  void skip();

  // Typed reads; any other kind fails with "invalid type: {found}, expected {what}".
  void read_nil();
  bool read_bool();
  uint64_t read_uint();         // Also a non-negative value in a signed format.
  int64_t read_int();           // Any integer that fits i64.
  double read_f64();            // f32 or f64.
  std::string_view read_str();  // Must be UTF-8.
  std::span<const uint8_t> read_bin();
  uint32_t read_array_header();
  uint32_t read_map_header();

  // Reads an unsigned integer below 256 when one comes next as a positive fixint or a uint 8
  // (true); otherwise moves nothing (false).
  bool read_byte_uint(uint8_t& out);

  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> take(uint64_t n);
  template <typename T>
  T take_be();

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Parses one value at the start of `data` into a tree, nesting limited to kMaxDepth levels
// ("depth limit exceeded"). Bytes after the value are not looked at; `consumed`, when given,
// receives the value's length. What `shape` says no reader looks at is checked as the rest,
// but left out of the tree; the elements of a streamed sequence go to `sink` when one is
// given.
Value parse(std::span<const uint8_t> data, size_t* consumed = nullptr,
            const Shape* shape = nullptr, const ElementSink* sink = nullptr);

}  // namespace zerlo::wire::msgpack
