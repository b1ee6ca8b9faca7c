/*
 * Encodes and decodes MessagePack, and builds decoded input into a `Value` tree that a `Shape`
 * steers. `Writer` appends markers and big-endian payloads to `out_`, choosing the smallest
 * encoding for each number or length. It counts nesting in `depth_`, so each
 * `begin_map`/`begin_array` must be matched by its `end_` call. `Reader` walks a borrowed byte
 * span one `Token` at a time. Container tokens carry only their counts, and string, binary and ext
 * tokens point into the input. `build` recurses over those tokens, asking the placement helpers
 * what to keep, stub or drop for each element.
 */
#include "zerlo/wire/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "placement.hpp"
#include "zerlo/wire/error.hpp"

namespace zerlo::wire::msgpack {

namespace {

// The largest length a 32-bit length field can hold; every length header and `bin` refuses more.
constexpr uint64_t kMaxLength = UINT32_MAX;

[[noreturn]] void fail(std::string message) { throw DecodeError(std::move(message)); }

// Copies the token's scalars into a temporary `Value` so that `describe` can word the error. Only
// string bytes are copied, so the message can quote a string's text.
[[noreturn]] void invalid_type(const Token& t, const char* expected) {
  Value v;
  v.kind = t.kind;
  v.boolean = t.boolean;
  v.uint = t.uint;
  v.sint = t.sint;
  v.real = t.real;
  if (t.kind == Value::Kind::Str) v.bytes.assign(t.bytes.begin(), t.bytes.end());
  fail("invalid type: " + describe(v) + ", expected " + expected);
}

}  // namespace

// ---- Writer ----

template <typename T>
void Writer::put_be(T v) {
  // Most significant byte first: a `uint16_t` of 0x1234 becomes 0x12 then 0x34.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    put(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
  }
}

// Picks the shortest header for `n` items. For a string of 40 bytes, 40 is not below 32, so it
// writes 0xd9 and then 40. A map of 20 entries has no 8-bit form (`m8` is 0), so it gets 0xde and
// a 2-byte length.
void Writer::length_header(uint64_t n, uint8_t fix_base, uint8_t fix_limit, uint8_t m8, uint8_t m16,
                           uint8_t m32) {
  if (n > kMaxLength) throw EncodeError("length " + std::to_string(n) + " exceeds 2^32 - 1");
  if (n < fix_limit) {
    // The fix form stores `n` in the low bits of the marker, so `fix_limit` must fit within the
    // bits that `fix_base` leaves free.
    put(static_cast<uint8_t>(fix_base | n));
  } else if (m8 != 0 && n <= UINT8_MAX) {
    put(m8);
    put(static_cast<uint8_t>(n));
  } else if (n <= UINT16_MAX) {
    put(m16);
    put_be(static_cast<uint16_t>(n));
  } else {
    put(m32);
    put_be(static_cast<uint32_t>(n));
  }
}

void Writer::open() {
  // Checked before the header is written, so a refused container adds no bytes.
  if (depth_ >= kMaxDepth) throw EncodeError("depth limit exceeded");
  ++depth_;
}

void Writer::begin_map(size_t entries) {
  open();
  length_header(entries, 0x80, 16, 0, 0xde, 0xdf);
}

void Writer::end_map() { --depth_; }

void Writer::begin_array(size_t elements) {
  open();
  length_header(elements, 0x90, 16, 0, 0xdc, 0xdd);
}

void Writer::end_array() { --depth_; }

void Writer::str(std::string_view text) {
  // Validated before anything is written, so a refused string leaves `out_` unchanged.
  if (!is_utf8(text)) throw EncodeError("string is not valid UTF-8");
  length_header(text.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
  out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::bin(std::span<const uint8_t> data) {
  if (data.size() > kMaxLength) {
    throw EncodeError("length " + std::to_string(data.size()) + " exceeds 2^32 - 1");
  }
  // Binary data has no fix form, so even an empty span takes two bytes: 0xc4 then 0.
  if (data.size() <= UINT8_MAX) {
    put(0xc4);
    put(static_cast<uint8_t>(data.size()));
  } else if (data.size() <= UINT16_MAX) {
    put(0xc5);
    put_be(static_cast<uint16_t>(data.size()));
  } else {
    put(0xc6);
    put_be(static_cast<uint32_t>(data.size()));
  }
  out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::uint(uint64_t v) {
  // Each range takes the narrowest form: 127 is one byte, 128 becomes 0xcc 0x80, and 300 becomes
  // 0xcd 0x01 0x2c.
  if (v < 128) {
    put(static_cast<uint8_t>(v));
  } else if (v <= UINT8_MAX) {
    put(0xcc);
    put(static_cast<uint8_t>(v));
  } else if (v <= UINT16_MAX) {
    put(0xcd);
    put_be(static_cast<uint16_t>(v));
  } else if (v <= UINT32_MAX) {
    put(0xce);
    put_be(static_cast<uint32_t>(v));
  } else {
    put(0xcf);
    put_be(v);
  }
}

// Writes each byte as its own unsigned integer, growing the buffer once rather than once per byte.
// For {0x05, 0x90} it writes 05, cc, 90.
void Writer::byte_uints(std::span<const uint8_t> data) {
  size_t extra = 0;
  // `b >> 7` is 1 exactly for bytes of 0x80 and above, which are the ones that need the 0xcc
  // prefix.
  for (uint8_t b : data) extra += b >> 7;
  size_t at = out_.size();
  out_.resize(at + data.size() + extra);
  for (uint8_t b : data) {
    if (b >= 0x80) out_[at++] = 0xcc;
    out_[at++] = b;
  }
}

void Writer::sint(int64_t v) {
  if (v >= 0) {
    uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // -32 through -1 are single bytes whose two's-complement value is itself the marker, 0xe0
    // through 0xff.
    put(static_cast<uint8_t>(v));
  } else if (v >= INT8_MIN) {
    put(0xd0);
    put(static_cast<uint8_t>(v));
  } else if (v >= INT16_MIN) {
    put(0xd1);
    put_be(static_cast<uint16_t>(v));
  } else if (v >= INT32_MIN) {
    put(0xd2);
    put_be(static_cast<uint32_t>(v));
  } else {
    put(0xd3);
    // Negative values are written as their two's-complement bit pattern.
    put_be(static_cast<uint64_t>(v));
  }
}

void Writer::null() { put(0xc0); }

void Writer::boolean(bool v) { put(v ? 0xc3 : 0xc2); }

void Writer::f32(float v) {
  put(0xca);
  // The IEEE bits are written unchanged, so NaN payloads and signed zero survive.
  put_be(std::bit_cast<uint32_t>(v));
}

void Writer::f64(double v) {
  put(0xcb);
  put_be(std::bit_cast<uint64_t>(v));
}

// ---- Reader ----

std::span<const uint8_t> Reader::take(uint64_t n) {
  // On short input it throws before moving `pos_`.
  if (n > remaining()) fail("unexpected end of MessagePack data");
  // The span borrows `data_`, so tokens and the views returned from them are valid only while the
  // input buffer lives.
  auto out = data_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

template <typename T>
T Reader::take_be() {
  auto b = take(sizeof(T));
  uint64_t v = 0;
  // Accumulates big-endian bytes into 64 bits before narrowing to `T`.
  for (uint8_t byte : b) v = (v << 8) | byte;
  return static_cast<T>(v);
}

// Reads a small unsigned integer without throwing. It accepts a positive fixint or 0xcc followed
// by its byte. On any other marker, on 0xcc with no byte after it, or at the end of input, it
// returns false and leaves `pos_` where it was.
bool Reader::read_byte_uint(uint8_t& out) {
  const size_t left = data_.size() - pos_;
  if (left == 0) return false;
  const uint8_t marker = data_[pos_];
  if (marker < 0x80) {
    out = marker;
    pos_ += 1;
    return true;
  }
  if (marker == 0xcc && left >= 2) {
    out = data_[pos_ + 1];
    pos_ += 2;
    return true;
  }
  return false;
}

// Decodes one marker and its payload. For arrays and maps only the count is read; their elements
// are left for later calls.
Token Reader::next() {
  Token t;
  t.offset = pos_;
  const uint8_t m = take(1)[0];
  using K = Value::Kind;
  auto sized = [&](K kind, uint64_t n) {
    t.kind = kind;
    // `take` bounds the declared length against the bytes left, so a header such as 0xdb claiming
    // 4 GiB with 3 bytes remaining fails here.
    t.bytes = take(n);
  };
  auto container = [&](K kind, uint32_t n) {
    t.kind = kind;
    t.count = n;
  };
  auto ext = [&](uint64_t n) {
    t.kind = K::Ext;
    // The ext type byte is signed and stored in `sint`, and the payload follows it.
    t.sint = static_cast<int8_t>(take(1)[0]);
    t.bytes = take(n);
  };
  // The ranges are tested in ascending order, so each later `else if` only sees markers above the
  // previous bound.
  if (m <= 0x7f) {
    t.kind = K::UInt;
    t.uint = m;
  } else if (m <= 0x8f) {
    container(K::Map, m & 0x0f);
  } else if (m <= 0x9f) {
    container(K::Array, m & 0x0f);
  } else if (m <= 0xbf) {
    sized(K::Str, m & 0x1f);
  } else if (m >= 0xe0) {
    t.kind = K::Int;
    t.sint = static_cast<int8_t>(m);
  } else {
    switch (m) {
      case 0xc0:
        t.kind = K::Nil;
        break;
      case 0xc2:
      case 0xc3:
        t.kind = K::Bool;
        t.boolean = m == 0xc3;
        break;
      case 0xc4:
        sized(K::Bin, take_be<uint8_t>());
        break;
      case 0xc5:
        sized(K::Bin, take_be<uint16_t>());
        break;
      case 0xc6:
        sized(K::Bin, take_be<uint32_t>());
        break;
      case 0xc7:
        ext(take_be<uint8_t>());
        break;
      case 0xc8:
        ext(take_be<uint16_t>());
        break;
      case 0xc9:
        ext(take_be<uint32_t>());
        break;
      case 0xca:
        t.kind = K::Float;
        t.real = std::bit_cast<float>(take_be<uint32_t>());
        break;
      case 0xcb:
        t.kind = K::Float;
        t.real = std::bit_cast<double>(take_be<uint64_t>());
        break;
      case 0xcc:
        t.kind = K::UInt;
        t.uint = take_be<uint8_t>();
        break;
      case 0xcd:
        t.kind = K::UInt;
        t.uint = take_be<uint16_t>();
        break;
      case 0xce:
        t.kind = K::UInt;
        t.uint = take_be<uint32_t>();
        break;
      case 0xcf:
        t.kind = K::UInt;
        t.uint = take_be<uint64_t>();
        break;
      case 0xd0:
        t.kind = K::Int;
        t.sint = static_cast<int8_t>(take_be<uint8_t>());
        break;
      case 0xd1:
        t.kind = K::Int;
        t.sint = static_cast<int16_t>(take_be<uint16_t>());
        break;
      case 0xd2:
        t.kind = K::Int;
        t.sint = static_cast<int32_t>(take_be<uint32_t>());
        break;
      case 0xd3:
        t.kind = K::Int;
        t.sint = static_cast<int64_t>(take_be<uint64_t>());
        break;
      case 0xd4:
        ext(1);
        break;
      case 0xd5:
        ext(2);
        break;
      case 0xd6:
        ext(4);
        break;
      case 0xd7:
        ext(8);
        break;
      case 0xd8:
        ext(16);
        break;
      case 0xd9:
        sized(K::Str, take_be<uint8_t>());
        break;
      case 0xda:
        sized(K::Str, take_be<uint16_t>());
        break;
      case 0xdb:
        sized(K::Str, take_be<uint32_t>());
        break;
      case 0xdc:
        container(K::Array, take_be<uint16_t>());
        break;
      case 0xdd:
        container(K::Array, take_be<uint32_t>());
        break;
      case 0xde:
        container(K::Map, take_be<uint16_t>());
        break;
      case 0xdf:
        container(K::Map, take_be<uint32_t>());
        break;
      default:
        pos_ = t.offset;
        // Every other marker from 0xc0 to 0xdf has a case above, so only 0xc1 gets here. `pos_` is
        // rewound so the reader stays at the bad marker.
        fail("invalid MessagePack marker 0xc1");
    }
  }
  return t;
}

void Reader::skip() {
  // Values still to read at each open level; iterative, so the depth limit alone bounds it.
  std::vector<uint64_t> pending;
  // `left` counts the values still owed at the innermost open level. It starts at 1 for the value
  // being skipped.
  uint64_t left = 1;
  for (;;) {
    while (left == 0) {
      if (pending.empty()) return;
      left = pending.back();
      pending.pop_back();
    }
    --left;
    Token t = next();
    if (t.kind == Value::Kind::Array || t.kind == Value::Kind::Map) {
      // A map of 3 entries owes 6 values, a key and a value for each entry.
      uint64_t n = t.kind == Value::Kind::Map ? uint64_t{t.count} * 2 : t.count;
      // `pending` holds one entry per open container, so its size is the current nesting depth.
      if (pending.size() + 1 > kMaxDepth) fail("depth limit exceeded");
      pending.push_back(left);
      left = n;
    }
  }
}

void Reader::read_nil() {
  Token t = next();
  if (t.kind != Value::Kind::Nil) invalid_type(t, "unit");
}

bool Reader::read_bool() {
  Token t = next();
  if (t.kind != Value::Kind::Bool) invalid_type(t, "a boolean");
  return t.boolean;
}

uint64_t Reader::read_uint() {
  Token t = next();
  if (t.kind == Value::Kind::UInt) return t.uint;
  if (t.kind == Value::Kind::Int) {
    // A signed token is accepted when it is not negative: 0xd0 0x05 reads as 5, while 0xd0 0xff
    // (-1) fails as an invalid value.
    if (t.sint < 0) fail("invalid value: integer `" + std::to_string(t.sint) + "`, expected u64");
    return static_cast<uint64_t>(t.sint);
  }
  invalid_type(t, "u64");
}

int64_t Reader::read_int() {
  Token t = next();
  if (t.kind == Value::Kind::Int) return t.sint;
  if (t.kind == Value::Kind::UInt) {
    // Values above `INT64_MAX`, such as 0xcf followed by eight 0xff bytes, fail as invalid values
    // rather than wrapping.
    if (t.uint > static_cast<uint64_t>(INT64_MAX)) {
      fail("invalid value: integer `" + std::to_string(t.uint) + "`, expected i64");
    }
    return static_cast<int64_t>(t.uint);
  }
  invalid_type(t, "i64");
}

double Reader::read_f64() {
  Token t = next();
  if (t.kind != Value::Kind::Float) invalid_type(t, "f64");
  return t.real;
}

std::string_view Reader::read_str() {
  Token t = next();
  if (t.kind != Value::Kind::Str) invalid_type(t, "a string");
  // The view points into the input buffer; nothing is copied.
  std::string_view s(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
  if (!is_utf8(s)) fail("invalid value: byte array, expected a string");
  return s;
}

std::span<const uint8_t> Reader::read_bin() {
  Token t = next();
  if (t.kind != Value::Kind::Bin) invalid_type(t, "a byte array");
  return t.bytes;
}

// Returns only the count; the caller must then read that many values.
uint32_t Reader::read_array_header() {
  Token t = next();
  if (t.kind != Value::Kind::Array) invalid_type(t, "a sequence");
  return t.count;
}

uint32_t Reader::read_map_header() {
  Token t = next();
  if (t.kind != Value::Kind::Map) invalid_type(t, "a map");
  // For a map, the caller reads twice the returned count: a key and then a value for each entry.
  return t.count;
}

// ---- Tree ----

namespace {

// The most elements a container reserves room for before they arrive; beyond, its storage
// grows with the elements actually read.
constexpr uint64_t kMaxReserve = 1024;

// How much of a value goes into the tree.
enum class Mode : uint8_t {
  Whole,    // everything, under the value's shape
  Shallow,  // kind, scalar and bytes; an array or map only as its kind
  Bare,     // kind and scalar only
};

// Reads past one value at `depth`, with the depth limit of build.
void skip(Reader& r, size_t depth) {
  // Recursive, with depth measured from `build`'s depth, so skipped and built parts of a value
  // share one depth limit.
  const Token t = r.next();
  if (t.kind != Value::Kind::Array && t.kind != Value::Kind::Map) return;
  if (depth + 1 > kMaxDepth) fail("depth limit exceeded");
  const uint64_t n = t.kind == Value::Kind::Map ? uint64_t{t.count} * 2 : t.count;
  for (uint64_t i = 0; i < n; ++i) skip(r, depth + 1);
}

// Where the elements of streamed sequences go, and how many of those were met.
struct Streams {
  const ElementSink* sink = nullptr;
  uint64_t count = 0;
};

// Fills `out` from the next value. `mode` limits what is stored, `shape` chooses what each element
// becomes, and `streams` routes streamed sequences and maps to the sink.
void build(Reader& r, Value& out, size_t depth, Mode mode, const Shape* shape, Streams& streams) {
  Token t = r.next();
  out.kind = t.kind;
  switch (t.kind) {
    case Value::Kind::Bool:
      out.boolean = t.boolean;
      break;
    case Value::Kind::UInt:
      out.uint = t.uint;
      break;
    case Value::Kind::Int:
    case Value::Kind::Ext:
      out.sint = t.sint;
      break;
    case Value::Kind::Float:
      out.real = t.real;
      break;
    default:
      break;
  }
  // `Bare` keeps scalars but not bytes, so a stubbed string records only that it was a string.
  if (mode != Mode::Bare &&
      (t.kind == Value::Kind::Str || t.kind == Value::Kind::Bin || t.kind == Value::Kind::Ext)) {
    out.bytes.assign(t.bytes.begin(), t.bytes.end());
  }
  if (t.kind != Value::Kind::Array && t.kind != Value::Kind::Map) return;
  if (depth + 1 > kMaxDepth) fail("depth limit exceeded");
  const uint64_t n = t.kind == Value::Kind::Map ? uint64_t{t.count} * 2 : t.count;
  if (mode != Mode::Whole) {
    // The contents are still read and depth-checked, so malformed input fails even where nothing
    // is stored.
    for (uint64_t i = 0; i < n; ++i) skip(r, depth + 1);
    return;
  }
  if (t.kind == Value::Kind::Array && streams.sink != nullptr && shape != nullptr &&
      shape->kind == Shape::Kind::Seq && shape->streamed) {
    out.streamed = true;
    // Stream ids count up from 0 across the whole parse in the order streamed containers are met.
    // The sink receives the id with each element, and the stub keeps it in `uint`.
    out.uint = streams.count++;
    for (uint64_t i = 0; i < n; ++i) {
      Value item;
      build(r, item, depth + 1, Mode::Whole, shape->element, streams);
      (*streams.sink)(*shape, out.uint, std::move(item));
    }
    return;
  }
  // Every element takes at least one byte, so the input bounds the reservation.
  out.items.reserve(static_cast<size_t>(std::min({n, uint64_t{r.remaining()}, kMaxReserve})));
  auto element = [&](const Placement& place) {
    Value item;
    // `Stub` builds the element `Bare`, and `Drop` never reaches here, so a stub keeps no bytes or
    // contents.
    build(r, item, depth + 1, place.action == Placement::Action::Keep ? Mode::Whole : Mode::Bare,
          place.shape, streams);
    return item;
  };
  if (t.kind == Value::Kind::Array) {
    for (uint64_t i = 0; i < n; ++i) {
      out.items.push_back(element(element_placement(shape, static_cast<size_t>(i))));
    }
    return;
  }
  // Keys are looked at by name or position only where the shape tells what they key.
  const bool named = shape != nullptr &&
                     (shape->kind == Shape::Kind::Record || shape->kind == Shape::Kind::Map);
  const bool streamed = streams.sink != nullptr && shape != nullptr &&
                        shape->kind == Shape::Kind::Map && shape->streamed;
  if (streamed) {
    out.streamed = true;
    out.uint = streams.count++;
  }
  for (uint32_t e = 0; e < t.count; ++e) {
    Value key;
    // Under a record or map shape, a container key keeps only its kind, which is enough for the
    // placement helpers to refuse it.
    build(r, key, depth + 1, named ? Mode::Shallow : Mode::Whole, nullptr, streams);
    Placement place;
    if (key.kind == Value::Kind::Str || key.kind == Value::Kind::Bin) {
      place = named_placement(shape, key.bytes);
    } else if (key.kind == Value::Kind::UInt) {
      place = position_placement(shape, key.uint);
    } else {
      place = unnamed_placement(shape);
    }
    if (place.action == Placement::Action::Drop) {
      // The dropped value is still parsed and depth-checked; only its storage is skipped.
      skip(r, depth + 1);
      continue;
    }
    if (streamed) {
      // A streamed map hands each entry to the sink as a two-element array of key and value.
      Value entry;
      entry.kind = Value::Kind::Array;
      entry.items.push_back(std::move(key));
      entry.items.push_back(element(place));
      (*streams.sink)(*shape, out.uint, std::move(entry));
      continue;
    }
    out.items.push_back(std::move(key));
    out.items.push_back(element(place));
  }
}

}  // namespace

Value parse(std::span<const uint8_t> data, size_t* consumed, const Shape* shape,
            const ElementSink* sink) {
  Reader r(data);
  Value v;
  Streams streams{sink, 0};
  build(r, v, 0, Mode::Whole, shape, streams);
  // `consumed` gets the byte length of the first value; any bytes after it are left unread.
  if (consumed != nullptr) *consumed = r.offset();
  return v;
}

}  // namespace zerlo::wire::msgpack
