/*
 * Encodes the pruning index records as MessagePack and decodes them back. Writing goes through a
 * `Writer`: a struct becomes a map keyed by its field names, a union becomes a one-entry map from
 * variant name to payload, and byte vectors become arrays of small integers. Reading goes through
 * a `Decoder` that accepts a struct as a map, a positional array or a byte string, caps nesting at
 * `kMaxLevels`, and reports each failure as a `DecodeError` with fixed wording. `Src` lets one
 * byte of a byte string stand in for a field or element value. Each public `encode`/`decode_*`
 * call uses a fresh writer or decoder.
 */
#include "zerlo/pruning/records.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <string>
#include <string_view>

#include "zerlo/wire/error.hpp"
#include "zerlo/wire/msgpack.hpp"
#include "zerlo/wire/value.hpp"

namespace zerlo::pruning::records {
namespace {

using wire::DecodeError;
using wire::msgpack::Token;
using wire::msgpack::Writer;
using K = wire::Value::Kind;

// Indexed by `v.value.index()` when writing, and `stat_val` maps decoded indices 0..4 back to
// Int..TimestampNs, so the order must follow the variant alternatives.
constexpr std::array<const char*, 5> kStatValNames = {"Int", "UInt", "Float", "Bytes",
                                                      "TimestampNs"};
// Indexed by the numeric value of `ColumnKey::Kind`; `key` treats index 2 as the two-string
// ArrayAttr form.
constexpr std::array<const char*, 3> kKeyNames = {"Array", "GlobalAttr", "ArrayAttr"};
// The index `variant_id` finds is cast straight to `Codec`, so this order must follow the enum's
// values.
constexpr std::array<const char*, 3> kCodecNames = {"Zstd", "Lz4", "Uncompressed"};

// ---- Writing ----

void put_byte_vector(Writer& w, std::span<const uint8_t> bytes) {
  // Written as an array with one integer per byte; `byte_vector` accepts that form as well as a
  // bin string.
  w.begin_array(bytes.size());
  w.byte_uints(bytes);
  w.end_array();
}

void put_u64s(Writer& w, const std::vector<uint64_t>& values) {
  w.begin_array(values.size());
  for (uint64_t v : values) w.uint(v);
  w.end_array();
}

// A one-entry map from variant name to payload; TimestampNs writes only its nanosecond count, as a
// signed integer.
void put(Writer& w, const StatVal& v) {
  w.begin_map(1);
  w.key(kStatValNames[v.value.index()]);
  switch (v.kind()) {
    case StatVal::Kind::Int:
      w.sint(std::get<0>(v.value));
      break;
    case StatVal::Kind::UInt:
      w.uint(std::get<1>(v.value));
      break;
    case StatVal::Kind::Float:
      w.f64(std::get<2>(v.value));
      break;
    case StatVal::Kind::Bytes:
      put_byte_vector(w, std::get<3>(v.value));
      break;
    case StatVal::Kind::TimestampNs:
      w.sint(std::get<4>(v.value).ns);
      break;
  }
  w.end_map();
}

// An absent value is written as nil, which `optional_stat_val` recognises by peeking at the marker
// byte.
void put_optional(Writer& w, const std::optional<StatVal>& v) {
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}

void put_stat_vals(Writer& w, const std::vector<StatVal>& values) {
  w.begin_array(values.size());
  for (const StatVal& v : values) put(w, v);
  w.end_array();
}

// ArrayAttr carries a two-element array `[name, key]`; the other variants carry just the name
// string.
void put(Writer& w, const ColumnKey& k) {
  w.begin_map(1);
  w.key(kKeyNames[static_cast<size_t>(k.kind)]);
  if (k.kind == ColumnKey::Kind::ArrayAttr) {
    w.begin_array(2);
    w.str(k.name);
    w.str(k.key);
    w.end_array();
  } else {
    w.str(k.name);
  }
  w.end_map();
}

void put(Writer& w, const Bitmap& b) {
  w.begin_map(2);
  w.key("bits");
  put_byte_vector(w, b.bits);
  w.key("len");
  w.uint(b.len);
  w.end_map();
}

// Keys follow `kSummaryFields`; the decoder accepts them in any order.
void put(Writer& w, const ColumnSummary& s) {
  w.begin_map(3);
  w.key("min");
  put_optional(w, s.min);
  w.key("max");
  put_optional(w, s.max);
  w.key("present_count");
  w.uint(s.present_count);
  w.end_map();
}

// Keys follow `kBlockFields` in order, so the map form and the array form line up field for field.
void put(Writer& w, const ColumnBlock& b) {
  w.begin_map(6);
  w.key("present");
  put(w, b.present);
  w.key("stats_valid");
  put(w, b.stats_valid);
  w.key("min");
  put_stat_vals(w, b.min);
  w.key("max");
  put_stat_vals(w, b.max);
  w.key("row_count");
  put_u64s(w, b.row_count);
  w.key("null_count");
  put_u64s(w, b.null_count);
  w.end_map();
}

void put(Writer& w, const ColumnDirEntry& e) {
  w.begin_map(4);
  w.key("key");
  put(w, e.key);
  w.key("offset");
  w.uint(e.offset);
  w.key("compressed_len");
  w.uint(e.compressed_len);
  w.key("summary");
  put(w, e.summary);
  w.end_map();
}

// Keys follow `kFooterFields`; the column directory is written inline as an array of entry maps.
void put(Writer& w, const IndexFooter& f) {
  w.begin_map(5);
  w.key("version");
  w.uint(f.version);
  w.key("meta_epoch");
  w.uint(f.meta_epoch);
  w.key("row_count");
  w.uint(f.row_count);
  w.key("codec");
  w.str(printed_name(f.codec));
  w.key("columns");
  w.begin_array(f.columns.size());
  for (const ColumnDirEntry& e : f.columns) put(w, e);
  w.end_array();
  w.end_map();
}

// One top-level value per buffer, taken from a fresh writer.
template <typename T>
std::vector<uint8_t> encode_one(const T& v) {
  Writer w;
  put(w, v);
  return w.take();
}

// ---- Reading ----

// The levels of nested arrays, maps and extension values a document may open.
constexpr size_t kMaxLevels = 1023;
// The most a sequence reserves before its elements arrive; it never reserves more elements
// than the input has bytes left either.
constexpr size_t kReserveBytes = size_t{1} << 20;

// The MessagePack marker of a first byte, as messages name it.
std::string marker_name(uint8_t m) {
  // Fixed-size markers hold their count or value in the low bits, e.g. 0x93 gives "FixArray(3)"
  // and 0xa5 gives "FixStr(5)".
  if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
  if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
  // Read as a signed byte, so 0xff gives "FixNeg(-1)".
  if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<int8_t>(m)) + ")";
  // One name for each byte from 0xc0 to 0xdf in order; the earlier branches leave only that range,
  // so `m - 0xc0` is always 0..31.
  static constexpr std::array<const char*, 32> kNames = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  return kNames[m - 0xc0];
}

// The decoding error of invalid UTF-8 as the standard library of the original reader words
// it: where the valid prefix ends and how many bytes the bad sequence has.
std::string utf8_error_text(std::span<const uint8_t> s) {
  // Walks whole sequences until the first bad one. It runs only after `is_utf8` has already
  // refused the input, so the final fallback message is reached only if this scan disagrees.
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b0 = s[i];
    size_t n = 1;
    // Bounds for the second byte; they are narrowed after E0, ED, F0 and F4 to exclude overlong
    // forms, surrogates and code points above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xbf;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      n = 3;
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      n = 4;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    } else {
      // Continuation bytes and bytes that can never start a sequence fail as a one-byte sequence.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (size_t k = 1; k < n; ++k) {
      // The sequence runs past the end of the input.
      if (i + k >= s.size())
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const uint8_t b = s[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
      if (!ok) {
        // `k` is the count of bytes accepted so far. For "a\xE2\x28": at i=1, n=3, and k=1 fails
        // on 0x28, giving "invalid utf-8 sequence of 1 bytes from index 1".
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += n;
  }
  return "invalid utf-8";
}

// E.g. {"Zstd", "Lz4"} gives "one of `Zstd`, `Lz4`".
std::string one_of(std::span<const char* const> names) {
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A view, not a copy; it stays valid only while `b`'s bytes do.
std::string_view text_of(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Where a value comes from: the next value of the document, or one byte of a byte string
// read as a sequence of integers.
struct Src {
  bool is_byte = false;
  uint8_t byte = 0;
};
// The default source: read the next value from the input.
constexpr Src kStream{};

// Decodes one document from its start. `rd_` advances through the input and `depth_` counts the
// arrays, maps and extension values currently open.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data), rd_(data) {}

  IndexFooter footer(Src src);
  ColumnDirEntry dir_entry(Src src);
  ColumnSummary summary(Src src);
  ColumnBlock block(Src src);
  Bitmap bitmap(Src src);
  StatVal stat_val(Src src);
  ColumnKey key(Src src);

 private:
  // Describes one struct type for `record`: the error texts, the field names in positional order,
  // and which fields the map form may leave out.
  struct RecordDef {
    const char* expected;         // "struct Bitmap"
    const char* expected_length;  // "struct Bitmap with 2 elements"
    std::span<const char* const> fields;
    uint32_t optional_fields;  // bit i: field i may be left out of the map form
  };

  // Every decoding failure leaves through here as a `DecodeError`.
  [[noreturn]] static void fail(std::string message) { throw DecodeError(std::move(message)); }

  // The end of input and the reserved marker are checked before the reader runs so that each gets
  // its own message; any other reader error is reported as a truncated read.
  Token next() {
    if (rd_.at_end()) fail("IO error while reading marker: failed to fill whole buffer");
    if (data_[rd_.offset()] == 0xc1) fail("wrong msgpack marker Reserved");
    try {
      return rd_.next();
    } catch (const DecodeError&) {
      fail("IO error while reading data: failed to fill whole buffer");
    }
  }

  // Allows at most `kMaxLevels` open levels; the call that would open level 1024 fails.
  void enter() {
    if (depth_ >= kMaxLevels) fail("depth limit exceeded");
    ++depth_;
  }
  void leave() { --depth_; }

  // Copies the token into a `wire::Value` so that `wire::describe` can word it; only a string
  // token's bytes are carried over.
  static std::string found(const Token& t) {
    wire::Value v;
    v.kind = t.kind;
    v.boolean = t.boolean;
    v.uint = t.uint;
    v.sint = t.sint;
    v.real = t.real;
    if (t.kind == K::Str) v.bytes.assign(text_of(t.bytes));
    return wire::describe(v);
  }

  [[noreturn]] static void invalid_type(const std::string& found_text, std::string_view expected) {
    fail("invalid type: " + found_text + ", expected " + std::string(expected));
  }
  // Refuses `t`; an array, map or extension value is entered first, so that the depth limit
  // takes precedence as it does when such a value is read.
  [[noreturn]] void refuse(const Token& t, std::string_view expected) {
    if (t.kind == K::Array || t.kind == K::Map || t.kind == K::Ext) enter();
    invalid_type(found(t), expected);
  }
  [[noreturn]] static void refuse_byte(Src src, std::string_view expected) {
    invalid_type("integer `" + std::to_string(src.byte) + "`", expected);
  }
  // Names the first byte of the token, as taken from the raw input at `t.offset`.
  [[noreturn]] void wrong_marker(const Token& t) {
    fail("wrong msgpack marker " + marker_name(data_[t.offset]));
  }

  // Accepts either integer encoding as long as the value lies in 0..`max`. For example, 4294967296
  // for a "u32" field, or -1 for any field, fails as an invalid value.
  uint64_t unsigned_value(Src src, const char* expected, uint64_t max) {
    if (src.is_byte) return src.byte;  // every field takes at least 0..255
    const Token t = next();
    switch (t.kind) {
      case K::UInt:
        if (t.uint > max)
          fail("invalid value: integer `" + std::to_string(t.uint) + "`, expected " + expected);
        return t.uint;
      case K::Int:
        if (t.sint < 0 || static_cast<uint64_t>(t.sint) > max) {
          fail("invalid value: integer `" + std::to_string(t.sint) + "`, expected " + expected);
        }
        return static_cast<uint64_t>(t.sint);
      case K::Nil:
      case K::Bool:
      case K::Float:
        // Nil, booleans and floats are reported as the wrong type; strings, binaries, arrays, maps
        // and extension values are reported by their marker instead.
        invalid_type(found(t), expected);
      default:
        wrong_marker(t);
    }
  }

  // A UInt above INT64_MAX, e.g. 2^63, fails; negative and positive Int encodings pass as they
  // are.
  int64_t signed_value(Src src) {
    if (src.is_byte) return src.byte;
    const Token t = next();
    switch (t.kind) {
      case K::Int:
        return t.sint;
      case K::UInt:
        if (t.uint > static_cast<uint64_t>(INT64_MAX)) {
          fail("invalid value: integer `" + std::to_string(t.uint) + "`, expected i64");
        }
        return static_cast<int64_t>(t.uint);
      case K::Nil:
      case K::Bool:
      case K::Float:
        invalid_type(found(t), "i64");
      default:
        wrong_marker(t);
    }
  }

  // Integers are converted to double, which rounds magnitudes above 2^53.
  double float_value(Src src) {
    if (src.is_byte) return src.byte;
    const Token t = next();
    switch (t.kind) {
      case K::Float:
        return t.real;
      case K::UInt:
        return static_cast<double>(t.uint);
      case K::Int:
        return static_cast<double>(t.sint);
      case K::Nil:
      case K::Bool:
        invalid_type(found(t), "f64");
      default:
        wrong_marker(t);
    }
  }

  // Accepts a bin string as it is, or an array of integers that each must fit in 0..255.
  std::vector<uint8_t> byte_vector(Src src) {
    if (src.is_byte) refuse_byte(src, "a sequence");
    const Token t = next();
    if (t.kind == K::Bin) return {t.bytes.begin(), t.bytes.end()};
    if (t.kind != K::Array) refuse(t, "a sequence");
    enter();
    std::vector<uint8_t> out;
    // Capped by the declared count, the bytes left in the input and `kReserveBytes`, so a large
    // declared count in a short input does not allocate much in advance.
    out.reserve(std::min<size_t>({t.count, rd_.remaining(), kReserveBytes}));
    for (uint32_t i = 0; i < t.count; ++i) {
      uint8_t b = 0;
      // When `read_byte_uint` does not supply the byte, the element is decoded in full and bounded
      // to 0..255.
      if (!rd_.read_byte_uint(b)) b = static_cast<uint8_t>(unsigned_value(kStream, "u8", 0xff));
      out.push_back(b);
    }
    leave();
    return out;
  }

  // A sequence whose elements `element(Src)` reads into `out`.
  template <typename T, typename F>
  std::vector<T> sequence(Src src, F&& element) {
    // A byte from an enclosing byte string cannot itself be a sequence.
    if (src.is_byte) refuse_byte(src, "a sequence");
    const Token t = next();
    std::vector<T> out;
    if (t.kind == K::Bin) {
      // In bin form each byte becomes one element through a byte `Src`, e.g. a three-byte bin read
      // as u64s gives three values in 0..255; element types that need a structured value refuse
      // the byte.
      out.reserve(std::min(t.bytes.size(), kReserveBytes / sizeof(T)));
      for (uint8_t b : t.bytes) out.push_back(element(Src{true, b}));
      return out;
    }
    if (t.kind != K::Array) refuse(t, "a sequence");
    enter();
    // Same cap as `byte_vector`, counted in elements of `T`.
    out.reserve(std::min<size_t>({t.count, rd_.remaining(), kReserveBytes / sizeof(T)}));
    for (uint32_t i = 0; i < t.count; ++i) out.push_back(element(kStream));
    leave();
    return out;
  }

  // A Str token with bad UTF-8 gets a detailed message; a Bin token is also accepted as a string
  // if its bytes are valid UTF-8.
  std::string string_value(Src src) {
    if (src.is_byte) refuse_byte(src, "a string");
    const Token t = next();
    if (t.kind == K::Str) {
      if (!wire::is_utf8(text_of(t.bytes))) {
        fail("string found to be invalid utf8: " + utf8_error_text(t.bytes));
      }
      return std::string(text_of(t.bytes));
    }
    if (t.kind == K::Bin) {
      if (!wire::is_utf8(text_of(t.bytes))) fail("invalid value: byte array, expected a string");
      return std::string(text_of(t.bytes));
    }
    refuse(t, "a string");
  }

  // Skips one value whatever it holds; every level it opens counts towards the limit.
  void skip() {
    const Token t = next();
    if (t.kind == K::Array || t.kind == K::Map) {
      enter();
      // A map of n entries holds 2n values, a key and a value for each entry.
      const uint64_t n = t.kind == K::Map ? uint64_t{t.count} * 2 : t.count;
      for (uint64_t i = 0; i < n; ++i) skip();
      leave();
    } else if (t.kind == K::Ext) {
      // An extension value is entered and left straight away, so it counts against the depth limit
      // without any further reading.
      enter();
      leave();
    }
  }

  // The field a map key names, or none for a key to skip.
  std::optional<size_t> field_id(std::span<const char* const> fields) {
    const Token t = next();
    if (t.kind == K::Str || t.kind == K::Bin) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (text_of(t.bytes) == fields[i]) return i;
      }
      return std::nullopt;
    }
    if (t.kind == K::UInt) {
      if (t.uint < fields.size()) return static_cast<size_t>(t.uint);
      return std::nullopt;
    }
    refuse(t, "field identifier");
  }

  // The variant `t` names.
  size_t variant_id(const Token& t, std::span<const char* const> names) {
    if (t.kind == K::Str || t.kind == K::Bin) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (text_of(t.bytes) == names[i]) return i;
      }
      fail("unknown variant `" + wire::utf8_lossy(text_of(t.bytes)) + "`, expected " +
           one_of(names));
    }
    if (t.kind == K::UInt) {
      if (t.uint < names.size()) return static_cast<size_t>(t.uint);
      fail("invalid value: integer `" + std::to_string(t.uint) +
           "`, expected variant index 0 <= i < " + std::to_string(names.size()));
    }
    refuse(t, "variant identifier");
  }

  // Reads the one-entry map header of a union and its variant. A value that is not a map is
  // a bare variant name: it is identified, then refused as carrying no data.
  size_t union_header(std::span<const char* const> names,
                      const char* (*unit_refusal)(size_t variant)) {
    const Token t = next();
    // Every union handled here carries data, so a bare variant name is valid input only for
    // identifying the variant; it is then refused with the text `unit_refusal` picks.
    if (t.kind != K::Map) {
      const size_t v = variant_id(t, names);
      invalid_type("unit variant", unit_refusal(v));
    }
    // A union map must hold exactly one entry.
    if (t.count != 1) fail("array had incorrect length, expected " + std::to_string(t.count));
    return variant_id(next(), names);
  }

  // Codec variants carry no data. A bare name is accepted, and in map form the value must be nil,
  // e.g. {"Lz4": nil} gives Lz4; any other marker after the name fails.
  Codec codec(Src src) {
    if (src.is_byte) refuse_byte(src, "enum Codec");
    const Token t = next();
    if (t.kind != K::Map) return static_cast<Codec>(variant_id(t, kCodecNames));
    if (t.count != 1) fail("array had incorrect length, expected " + std::to_string(t.count));
    const auto v = static_cast<Codec>(variant_id(next(), kCodecNames));
    if (rd_.at_end()) fail("IO error while reading marker: failed to fill whole buffer");
    const uint8_t m = data_[rd_.offset()];
    if (m != 0xc0) fail("wrong msgpack marker " + marker_name(m));
    next();
    return v;
  }

  // Peeks at the marker: nil means absent, and anything else, including the end of input, goes to
  // `stat_val`, which reports the problem.
  std::optional<StatVal> optional_stat_val(Src src) {
    if (src.is_byte) refuse_byte(src, "option");
    if (!rd_.at_end() && data_[rd_.offset()] == 0xc0) {
      next();
      return std::nullopt;
    }
    return stat_val(kStream);
  }

  // Reads a record in map, array or byte-string form; `field(i, src)` reads field i.
  template <typename F>
  void record(Src src, const RecordDef& def, F&& field) {
    if (src.is_byte) refuse_byte(src, def.expected);
    const size_t n = def.fields.size();
    const Token t = next();
    if (t.kind == K::Map) {
      enter();
      // Eight bits are enough for the largest record here, which has six fields.
      std::bitset<8> seen;
      for (uint32_t e = 0; e < t.count; ++e) {
        const auto id = field_id(def.fields);
        if (!id) {
          skip();
          continue;
        }
        if (seen[*id]) fail("duplicate field `" + std::string(def.fields[*id]) + "`");
        seen[*id] = true;
        field(*id, kStream);
      }
      leave();
      for (size_t i = 0; i < n; ++i) {
        if (!seen[i] && !(def.optional_fields & (1u << i))) {
          fail("missing field `" + std::string(def.fields[i]) + "`");
        }
      }
      return;
    }
    if (t.kind == K::Array || t.kind == K::Bin) {
      const bool bytes = t.kind == K::Bin;
      const uint64_t count = bytes ? t.bytes.size() : t.count;
      if (!bytes) enter();
      for (size_t i = 0; i < n; ++i) {
        // Earlier fields have already been read when this fails, e.g. a two-element array for
        // `ColumnSummary` fails at i=2 with "invalid length 2".
        if (i >= count) {
          fail("invalid length " + std::to_string(i) + ", expected " + def.expected_length);
        }
        field(i, bytes ? Src{true, t.bytes[i]} : kStream);
      }
      // Extra elements are rejected only after all `n` fields have been read.
      if (count > n) fail("array had incorrect length, expected " + std::to_string(n));
      if (!bytes) leave();
      return;
    }
    refuse(t, def.expected);
  }

  // Kept next to `rd_` so that the raw byte at `rd_.offset()` can be peeked without consuming it.
  std::span<const uint8_t> data_;
  wire::msgpack::Reader rd_;
  size_t depth_ = 0;
};

// Field order is both the positional order of the array form and the meaning of numeric map keys,
// so it must match the order the `put` functions write.
constexpr std::array<const char*, 2> kBitmapFields = {"bits", "len"};
constexpr std::array<const char*, 3> kSummaryFields = {"min", "max", "present_count"};
constexpr std::array<const char*, 6> kBlockFields = {"present", "stats_valid", "min",
                                                     "max",     "row_count",   "null_count"};
constexpr std::array<const char*, 4> kEntryFields = {"key", "offset", "compressed_len", "summary"};
constexpr std::array<const char*, 5> kFooterFields = {"version", "meta_epoch", "row_count", "codec",
                                                      "columns"};

Bitmap Decoder::bitmap(Src src) {
  Bitmap out;
  // Both fields are required; with `optional_fields` set to 0, a map without "len" fails.
  record(src, {"struct Bitmap", "struct Bitmap with 2 elements", kBitmapFields, 0},
         [&](size_t i, Src s) {
           if (i == 0) {
             out.bits = byte_vector(s);
           } else {
             out.len = unsigned_value(s, "usize", UINT64_MAX);
           }
         });
  return out;
}

// Reads the union header, then decodes the payload type that the variant index selects.
StatVal Decoder::stat_val(Src src) {
  if (src.is_byte) refuse_byte(src, "enum StatVal");
  const size_t v =
      union_header(kStatValNames, [](size_t) -> const char* { return "newtype variant"; });
  switch (v) {
    case 0:
      return StatVal::Int(signed_value(kStream));
    case 1:
      return StatVal::UInt(unsigned_value(kStream, "u64", UINT64_MAX));
    case 2:
      return StatVal::Float(float_value(kStream));
    case 3:
      return StatVal::Bytes(byte_vector(kStream));
    default:
      // Only index 4 (TimestampNs) reaches here, because `variant_id` returns an index below 5.
      return StatVal::TimestampNs(signed_value(kStream));
  }
}

ColumnKey Decoder::key(Src src) {
  if (src.is_byte) refuse_byte(src, "enum ColumnKey");
  // A bare name is refused as "tuple variant" for ArrayAttr and as "newtype variant" for the
  // others.
  const size_t v = union_header(kKeyNames, [](size_t variant) -> const char* {
    return variant == 2 ? "tuple variant" : "newtype variant";
  });
  if (v == 0) return ColumnKey::Array(string_value(kStream));
  if (v == 1) return ColumnKey::GlobalAttr(string_value(kStream));

  static constexpr const char* kTuple = "tuple variant ColumnKey::ArrayAttr";
  static constexpr const char* kTupleLength = "tuple variant ColumnKey::ArrayAttr with 2 elements";
  const Token t = next();
  // ArrayAttr's payload is an array of exactly two strings. In byte-string form each element is a
  // single byte, which `string_value` refuses.
  if (t.kind != K::Array && t.kind != K::Bin) refuse(t, kTuple);
  const bool bytes = t.kind == K::Bin;
  const uint64_t count = bytes ? t.bytes.size() : t.count;
  if (!bytes) enter();
  std::string parts[2];
  for (size_t i = 0; i < 2; ++i) {
    if (i >= count) fail("invalid length " + std::to_string(i) + ", expected " + kTupleLength);
    parts[i] = string_value(bytes ? Src{true, t.bytes[i]} : kStream);
  }
  if (count > 2) fail("array had incorrect length, expected 2");
  if (!bytes) leave();
  return ColumnKey::ArrayAttr(std::move(parts[0]), std::move(parts[1]));
}

ColumnSummary Decoder::summary(Src src) {
  ColumnSummary out;
  // The mask 0b011 lets "min" and "max" be left out of the map form, which keeps them at their
  // default; "present_count" is required.
  record(src,
         {"struct ColumnSummary", "struct ColumnSummary with 3 elements", kSummaryFields, 0b011},
         [&](size_t i, Src s) {
           if (i == 0) {
             out.min = optional_stat_val(s);
           } else if (i == 1) {
             out.max = optional_stat_val(s);
           } else {
             out.present_count = unsigned_value(s, "u64", UINT64_MAX);
           }
         });
  return out;
}

ColumnBlock Decoder::block(Src src) {
  ColumnBlock out;
  // Helpers that read the list fields in array or bin form through `sequence`.
  auto stat_vals = [&](Src s) { return sequence<StatVal>(s, [&](Src e) { return stat_val(e); }); };
  auto u64s = [&](Src s) {
    return sequence<uint64_t>(s, [&](Src e) { return unsigned_value(e, "u64", UINT64_MAX); });
  };
  // All six fields are required.
  record(src, {"struct ColumnBlock", "struct ColumnBlock with 6 elements", kBlockFields, 0},
         [&](size_t i, Src s) {
           switch (i) {
             case 0:
               out.present = bitmap(s);
               break;
             case 1:
               out.stats_valid = bitmap(s);
               break;
             case 2:
               out.min = stat_vals(s);
               break;
             case 3:
               out.max = stat_vals(s);
               break;
             case 4:
               out.row_count = u64s(s);
               break;
             default:
               out.null_count = u64s(s);
               break;
           }
         });
  return out;
}

ColumnDirEntry Decoder::dir_entry(Src src) {
  ColumnDirEntry out;
  // All four fields are required; the key and summary are decoded as nested values.
  record(src, {"struct ColumnDirEntry", "struct ColumnDirEntry with 4 elements", kEntryFields, 0},
         [&](size_t i, Src s) {
           if (i == 0) {
             out.key = key(s);
           } else if (i == 1) {
             out.offset = unsigned_value(s, "u64", UINT64_MAX);
           } else if (i == 2) {
             out.compressed_len = unsigned_value(s, "u64", UINT64_MAX);
           } else {
             out.summary = summary(s);
           }
         });
  return out;
}

IndexFooter Decoder::footer(Src src) {
  IndexFooter out;
  record(src, {"struct IndexFooter", "struct IndexFooter with 5 elements", kFooterFields, 0},
         [&](size_t i, Src s) {
           switch (i) {
             case 0:
               // Bounded to 0..UINT32_MAX before narrowing, so the cast cannot truncate.
               out.version = static_cast<uint32_t>(unsigned_value(s, "u32", UINT32_MAX));
               break;
             case 1:
               out.meta_epoch = unsigned_value(s, "u64", UINT64_MAX);
               break;
             case 2:
               out.row_count = unsigned_value(s, "usize", UINT64_MAX);
               break;
             case 3:
               out.codec = codec(s);
               break;
             default:
               // Each directory entry is decoded in full; a bin form here fails on its first byte,
               // because an entry cannot be read from a byte.
               out.columns = sequence<ColumnDirEntry>(s, [&](Src e) { return dir_entry(e); });
               break;
           }
         });
  return out;
}

}  // namespace

// Each call returns a new buffer holding exactly one value.
std::vector<uint8_t> encode(const IndexFooter& footer) { return encode_one(footer); }
std::vector<uint8_t> encode(const ColumnDirEntry& entry) { return encode_one(entry); }
std::vector<uint8_t> encode(const ColumnSummary& summary) { return encode_one(summary); }
std::vector<uint8_t> encode(const ColumnBlock& block) { return encode_one(block); }
std::vector<uint8_t> encode(const Bitmap& bitmap) { return encode_one(bitmap); }
std::vector<uint8_t> encode(const StatVal& value) { return encode_one(value); }
std::vector<uint8_t> encode(const ColumnKey& key) { return encode_one(key); }

// Each call starts a new decoder at the first byte, with nesting depth zero.
IndexFooter decode_footer(std::span<const uint8_t> bytes) { return Decoder(bytes).footer(kStream); }
ColumnDirEntry decode_dir_entry(std::span<const uint8_t> bytes) {
  return Decoder(bytes).dir_entry(kStream);
}
ColumnSummary decode_summary(std::span<const uint8_t> bytes) {
  return Decoder(bytes).summary(kStream);
}
ColumnBlock decode_block(std::span<const uint8_t> bytes) { return Decoder(bytes).block(kStream); }
Bitmap decode_bitmap(std::span<const uint8_t> bytes) { return Decoder(bytes).bitmap(kStream); }
StatVal decode_stat_val(std::span<const uint8_t> bytes) { return Decoder(bytes).stat_val(kStream); }
ColumnKey decode_key(std::span<const uint8_t> bytes) { return Decoder(bytes).key(kStream); }

}  // namespace zerlo::pruning::records
