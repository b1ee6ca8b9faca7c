/*
 * Tests how a DType is numbered, written and read back in JSON and MessagePack. It covers the
 * numbered levels of DTypeRepr, the exact written text and bytes, the many input shapes the reader
 * accepts, and the precise message for each refusal. The helpers below turn text or bytes into a
 * DType through read_dtype with a ReadContext of the matching format, and capture the thrown
 * decode message. The file ends with the nesting depth limits of both readers and the writer, and
 * a round trip of a name-to-type map that keeps its order.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "zerlo/schema/dtype.hpp"

namespace zerlo::schema::dtype {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;
using testing::decode_error;
using testing::hex;
using testing::json_of;
using testing::msgpack_of;
using testing::strip_position;
using testing::unhex;
using wire::Format;
using wire::ReadContext;

DType from_json(std::string_view text) {
  return read_dtype(ReadContext(Format::Json), wire::json::parse(text));
}

DType from_msgpack(const std::vector<uint8_t>& bytes) {
  return read_dtype(ReadContext(Format::MsgPack), wire::msgpack::parse(bytes));
}

// The position is stripped so cases compare only the message; JsonErrorsCarryPosition checks
// positions on their own. msgpack_error compares the whole text, since the MessagePack cases
// expect none.
std::string json_error(std::string_view text) {
  return strip_position(decode_error([&] { from_json(text); }));
}

std::string msgpack_error(const std::vector<uint8_t>& bytes) {
  return decode_error([&] { from_msgpack(bytes); });
}

// The names are in tag order: numeric tag 3 reads as int32, 10 as float64, 13 as
// timestamp_nanoseconds, and 16 is refused as out of range "0 <= i < 16".
const std::string kAllNames =
    "one of `bool`, `int8`, `int16`, `int32`, `int64`, `u_int8`, `u_int16`, `u_int32`, "
    "`u_int64`, `float32`, `float64`, `string`, `binary`, `timestamp_nanoseconds`, "
    "`fixed_size_list`, `list`";

// Each nesting level becomes one Level. Only fixed_size_list carries a number, its size. The wire
// name comes from the outermost level's tag.
TEST(DTypeReprTest, NumberingAndConversions) {
  struct Case {
    DType dtype;
    std::vector<DTypeRepr::Level> levels;
    const char* wire;
  };
  using T = DTypeRepr::Tag;
  const Case cases[] = {
      {K::Bool, {{T::Bool}}, "bool"},
      {K::UInt16, {{T::UInt16}}, "u_int16"},
      {K::Binary, {{T::Binary}}, "binary"},
      {K::TimestampNs, {{T::TimestampNs}}, "timestamp_nanoseconds"},
      {DType::fixed_size_list(K::Float32, 3),
       {{T::FixedSizeList, 3}, {T::Float32}},
       "fixed_size_list"},
      {DType::list(DType::list(K::Int8)), {{T::List}, {T::List}, {T::Int8}}, "list"},
  };
  for (const auto& c : cases) {
    DTypeRepr repr = DTypeRepr::from(c.dtype);
    EXPECT_EQ(repr.levels(), c.levels) << c.dtype.debug();
    EXPECT_STREQ(wire_name(repr.levels()[0].tag), c.wire);
    EXPECT_EQ(repr.to_dtype(), c.dtype);
  }
  // 13 matches TimestampNs's place in kAllNames and the numeric tag accepted in MsgPackAccepted.
  EXPECT_EQ(static_cast<int>(T::TimestampNs), 13);
  EXPECT_STREQ(variant_name(T::TimestampNs), "TimestampNs");
}

// Kind values 0 to 12 are cast directly. TimestampNs and nested forms are added by name; the fixed
// size 70000 needs the widest MessagePack size form.
std::vector<DType> all_kinds() {
  std::vector<DType> out;
  for (uint8_t k = 0; k <= 12; ++k) out.emplace_back(static_cast<K>(k));
  out.emplace_back(K::TimestampNs);
  out.push_back(DType::fixed_size_list(K::Float32, 3));
  out.push_back(DType::list(K::TimestampNs));
  out.push_back(DType::list(DType::fixed_size_list(DType::list(K::UInt64), 70000)));
  return out;
}

TEST(DTypeFormTest, RoundTripBothFormats) {
  for (const DType& d : all_kinds()) {
    std::string json = json_of([&](wire::Emitter& w) { write_dtype(w, d); });
    EXPECT_EQ(from_json(json), d) << json;
    auto bytes = msgpack_of([&](wire::Emitter& w) { write_dtype(w, d); });
    EXPECT_EQ(from_msgpack(bytes), d) << hex(bytes);
  }
}

// The output uses a two-space indent, "type" comes before "args" and "child" before "size", and
// scalar kinds have no "args" key at all.
TEST(DTypeFormTest, JsonWrittenForm) {
  struct Case {
    DType dtype;
    const char* json;
  };
  const Case cases[] = {
      {K::Int32, "{\n  \"type\": \"int32\"\n}"},
      {K::UInt8, "{\n  \"type\": \"u_int8\"\n}"},
      {K::TimestampNs, "{\n  \"type\": \"timestamp_nanoseconds\"\n}"},
      {DType::fixed_size_list(K::Float32, 3),
       "{\n  \"type\": \"fixed_size_list\",\n  \"args\": {\n    \"child\": {\n      \"type\": "
       "\"float32\"\n    },\n    \"size\": 3\n  }\n}"},
      {DType::list(K::TimestampNs),
       "{\n  \"type\": \"list\",\n  \"args\": {\n    \"child\": {\n      \"type\": "
       "\"timestamp_nanoseconds\"\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_of([&](wire::Emitter& w) { write_dtype(w, c.dtype); }), c.json);
  }
}

TEST(DTypeFormTest, MsgPackWrittenForm) {
  struct Case {
    DType dtype;
    const char* hex;
  };
  const Case cases[] = {
      {K::Int32, "81 a4 74 79 70 65 a5 69 6e 74 33 32"},
      {K::Bool, "81 a4 74 79 70 65 a4 62 6f 6f 6c"},
      // {"type":"list","args":{"child":{"type":"int8"}}}
      {DType::list(K::Int8),
       "82 a4 74 79 70 65 a4 6c 69 73 74 a4 61 72 67 73 81 a5 63 68 69 6c 64 81 a4 74 79 70 65 "
       "a4 69 6e 74 38"},
      // size 200 as uint 8
      {DType::fixed_size_list(K::Int8, 200),
       "82 a4 74 79 70 65 af 66 69 78 65 64 5f 73 69 7a 65 5f 6c 69 73 74 a4 61 72 67 73 82 a5 "
       "63 68 69 6c 64 81 a4 74 79 70 65 a4 69 6e 74 38 a4 73 69 7a 65 cc c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(msgpack_of([&](wire::Emitter& w) { write_dtype(w, c.dtype); })), c.hex);
  }
  // The bytes of the size, after the "size" key.
  auto size_bytes = [](uint32_t size) {
    // rfind finds the last "size" key; +12 skips its four bytes, each written as two hex digits
    // and a space.
    std::string h = hex(msgpack_of(
        [&](wire::Emitter& w) { write_dtype(w, DType::fixed_size_list(K::Int8, size)); }));
    return h.substr(h.rfind("73 69 7a 65 ") + 12);
  };
  // 127, 128, 65535 and 70000 sit where the encoded size grows from one byte to a marker followed
  // by one, two and then four bytes.
  EXPECT_EQ(size_bytes(127), "7f");
  EXPECT_EQ(size_bytes(128), "cc 80");
  EXPECT_EQ(size_bytes(65535), "cd ff ff");
  EXPECT_EQ(size_bytes(70000), "ce 00 01 11 70");
}

// Keys may come in any order, and "args" may be null for scalars. The two-element array form [tag,
// args] is accepted, unknown keys are ignored at both levels (even "size" inside list args), a tag
// may be a one-key map whose value is null, and size may be as large as the u32 maximum.
TEST(DTypeFormTest, JsonAccepted) {
  struct Case {
    const char* json;
    DType dtype;
  };
  const Case cases[] = {
      {R"({"args":{"child":{"type":"int8"}},"type":"list"})", DType::list(K::Int8)},
      {R"({"type":"int32","args":null})", K::Int32},
      {R"(["int32",null])", K::Int32},
      {R"({"type":"int32","note":[1,2,3]})", K::Int32},
      {R"({"note":{"type":5},"type":"int32"})", K::Int32},
      {R"({"type":{"int64":null}})", K::Int64},
      {R"(["list",{"child":["u_int16",null]}])", DType::list(K::UInt16)},
      {R"({"type":"fixed_size_list","args":{"size":4294967295,"child":{"type":"bool"}}})",
       DType::fixed_size_list(K::Bool, 4294967295u)},
      {R"({"type":"list","args":{"child":{"type":"bool"},"size":5,"x":1}})", DType::list(K::Bool)},
      {R"({"args":{"child":{"args":{"child":{"type":"binary"}},"type":"list"}},"type":"list"})",
       DType::list(DType::list(K::Binary))},
      {R"({"args":{"child":{"type":{"string":null}}},"type":"list"})", DType::list(K::String)},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json(c.json), c.dtype) << c.json;
}

TEST(DTypeFormTest, JsonRefused) {
  struct Case {
    const char* json;
    std::string message;
  };
  // A top-level tag that is neither a string nor a one-key map fails with a bare "expected value".
  // The same tag nested under an "args" that came before "type" is held back and reports "expected
  // string or map" or "map with a single key" instead.
  const Case cases[] = {
      {R"(["int32"])", "invalid length 1, expected adjacently tagged enum DTypeRepr"},
      {R"([])", "invalid length 0, expected adjacently tagged enum DTypeRepr"},
      {R"(["int32",null,null])", "invalid length 3, expected adjacently tagged enum DTypeRepr"},
      {R"({"type":"int32","args":5})",
       "invalid type: integer `5`, expected unit variant DTypeRepr::Int32"},
      {R"({"type":"Int32"})", "unknown variant `Int32`, expected " + kAllNames},
      {R"("int32")", "invalid type: string \"int32\", expected adjacently tagged enum DTypeRepr"},
      {R"(3)", "invalid type: integer `3`, expected adjacently tagged enum DTypeRepr"},
      {R"(null)", "invalid type: unit value, expected adjacently tagged enum DTypeRepr"},
      {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum DTypeRepr"},
      {R"({"type":"fixed_size_list"})", "missing field `args`"},
      {R"({"type":"list"})", "missing field `args`"},
      {R"({"args":null})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"fixed_size_list","args":{"child":{"type":"int8"}}})", "missing field `size`"},
      {R"({"type":"fixed_size_list","args":{"size":2}})", "missing field `child`"},
      {R"({"type":"fixed_size_list","args":{"child":{"type":"int8"},"size":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"fixed_size_list","args":{"child":{"type":"int8"},"size":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"fixed_size_list","args":{"child":{"type":"int8"},"size":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"list","args":[{"type":"bool"}]})",
       "invalid type: sequence, expected struct variant DTypeRepr::List"},
      {R"({"type":"fixed_size_list","args":"x"})",
       "invalid type: string \"x\", expected struct variant DTypeRepr::FixedSizeList"},
      {R"({"type":"list","args":{"child":{"type":"int8"},"child":{"type":"int8"}}})",
       "duplicate field `child`"},
      {R"({"type":"int32","type":"int64"})", "duplicate field `type`"},
      {R"({"args":null,"args":null})", "duplicate field `args`"},
      {R"({"type":"int32","args":null,"args":null})", "duplicate field `args`"},
      {R"({"type":3})", "expected value"},
      {R"({"type":{"int32":null,"int64":null}})", "expected value"},
      {R"({"type":{"int32":1}})", "invalid type: integer `1`, expected unit"},
      {R"([{"int32":null},null])", "expected value"},
      {R"({"type":"list","args":{"child":{"type":"nope"}}})",
       "unknown variant `nope`, expected " + kAllNames},
      // A nested tag inside "args" held back until "type" arrives.
      {R"({"args":{"child":{"type":{"a":null,"b":null}}},"type":"list"})",
       "invalid value: map, expected map with a single key"},
      {R"({"args":{"child":{"type":7}},"type":"list"})",
       "invalid type: integer `7`, expected string or map"},
      {R"({"args":{"child":{"type":"int8","args":1}},"type":"list"})",
       "invalid type: integer `1`, expected unit variant DTypeRepr::Int8"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error(c.json), c.message) << c.json;
}

// Columns count from 1. For "{}", column 2 is the closing brace, where the missing field is
// noticed.
TEST(DTypeFormTest, JsonErrorsCarryPosition) {
  EXPECT_EQ(decode_error([] { from_json("{\n  \"type\": \"int32\",\n  \"type\": \"int8\"\n}"); }),
            "duplicate field `type` at line 3 column 8");
  EXPECT_EQ(decode_error([] { from_json("{}"); }), "missing field `type` at line 1 column 2");
}

// Writes raw MessagePack through the low-level writer, so tests can build forms that write_dtype
// never emits: numeric keys, bin strings and signed integers.
std::vector<uint8_t> mp(const std::function<void(wire::msgpack::Writer&)>& write) {
  wire::msgpack::Writer w;
  write(w);
  return w.take();
}

TEST(DTypeFormTest, MsgPackAccepted) {
  using W = wire::msgpack::Writer;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    DType dtype;
  };
  const std::vector<uint8_t> type_bin{'t', 'y', 'p', 'e'};
  const std::vector<uint8_t> int16_bin{'i', 'n', 't', '1', '6'};
  const Case cases[] = {
      {"numeric tag", mp([](W& w) {
         w.begin_map(1);
         w.str("type");
         w.uint(3);
       }),
       K::Int32},
      {"numeric tag 13", mp([](W& w) {
         w.begin_map(1);
         w.str("type");
         w.uint(13);
       }),
       K::TimestampNs},
      {"bin key and bin tag", mp([&](W& w) {
         w.begin_map(1);
         w.bin(type_bin);
         w.bin(int16_bin);
       }),
       K::Int16},
      {"numeric keys", mp([](W& w) {
         // Numeric keys stand for field positions: 0 is "type" and 1 is "args" at the top, 0 is
         // "child" inside args, and the tag 15 is list.
         w.begin_map(2);
         w.uint(1);
         w.begin_map(1);
         w.uint(0);
         w.begin_map(1);
         w.uint(0);
         w.str("int8");
         w.uint(0);
         w.uint(15);
       }),
       DType::list(K::Int8)},
      {"fixed size list with numeric keys", mp([](W& w) {
         w.begin_map(2);
         w.str("type");
         w.str("fixed_size_list");
         w.str("args");
         // Inside fixed_size_list args, key 1 is the size and key 0 the child, here in array form.
         // Key 7 is unknown and skipped together with its null value.
         w.begin_map(3);
         w.uint(1);
         w.uint(9);
         w.uint(7);
         w.null();
         w.uint(0);
         w.begin_array(2);
         w.str("bool");
         w.null();
       }),
       DType::fixed_size_list(K::Bool, 9)},
      {"one-entry map tag by number", mp([](W& w) {
         w.begin_map(1);
         w.str("type");
         w.begin_map(1);
         w.uint(10);
         w.null();
       }),
       K::Float64},
      {"unknown keys skipped", mp([](W& w) {
         // Unknown keys, numeric or text, are skipped together with their values, whatever their
         // type.
         w.begin_map(3);
         w.uint(7);
         w.f64(1.5);
         w.str("zzz");
         w.begin_array(1);
         w.null();
         w.str("type");
         w.str("binary");
       }),
       K::Binary},
      {"size in a signed format", mp([](W& w) {
         w.begin_map(2);
         w.str("type");
         w.str("fixed_size_list");
         w.str("args");
         w.begin_map(2);
         w.str("child");
         w.begin_map(1);
         w.str("type");
         w.str("bool");
         w.str("size");
         w.sint(0);  // positive fixint
       }),
       DType::fixed_size_list(K::Bool, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(from_msgpack(c.bytes), c.dtype) << c.what;
  // A signed-format size: 0xd0 0x05.
  auto bytes = unhex(
      "82 a4 74 79 70 65 af 66 69 78 65 64 5f 73 69 7a 65 5f 6c 69 73 74 a4 61 72 67 73 82 a5 "
      "63 68 69 6c 64 81 a4 74 79 70 65 a4 69 6e 74 38 a4 73 69 7a 65 d0 05");
  EXPECT_EQ(from_msgpack(bytes), DType::fixed_size_list(K::Int8, 5));
}

// The size field accepts signed formats, but a tag in a signed format is refused even when its
// value is 3. Outer keys must be strings or unsigned integers. The invalid byte in the bin tag
// shows as the replacement character in the message.
TEST(DTypeFormTest, MsgPackRefused) {
  using W = wire::msgpack::Writer;
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::vector<uint8_t> bad_bin{'i', 'n', 't', 0xff};
  const Case cases[] = {
      {mp([](W& w) {
         w.begin_map(1);
         w.str("type");
         w.uint(16);
       }),
       "invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {mp([](W& w) {
         w.begin_map(1);
         w.str("type");
         w.sint(-1);
       }),
       "invalid type: integer `-1`, expected variant identifier"},
      {unhex("81 a4 74 79 70 65 d0 03"),  // 3 in a signed format
       "invalid type: integer `3`, expected variant identifier"},
      {mp([](W& w) {
         w.begin_map(1);
         w.str("type");
         w.boolean(true);
       }),
       "invalid type: boolean `true`, expected variant identifier"},
      {mp([&](W& w) {
         w.begin_map(1);
         w.str("type");
         w.bin(bad_bin);
       }),
       "unknown variant `int\xEF\xBF\xBD`, expected " + kAllNames},
      {mp([](W& w) {
         w.begin_map(1);
         w.sint(-1);
         w.str("int8");
       }),
       "invalid type: integer `-1`, expected \"type\", \"args\", or other ignored fields"},
      {mp([](W& w) {
         w.begin_map(1);
         w.null();
         w.str("int8");
       }),
       "invalid type: unit value, expected \"type\", \"args\", or other ignored fields"},
      {mp([](W& w) { w.bin(std::vector<uint8_t>{1}); }),
       "invalid type: byte array, expected adjacently tagged enum DTypeRepr"},
      {mp([](W& w) { w.str("int32"); }),
       "invalid type: string \"int32\", expected adjacently tagged enum DTypeRepr"},
      {mp([](W& w) {
         w.begin_map(2);
         w.str("type");
         w.str("list");
         w.str("args");
         w.begin_map(1);
         w.sint(-2);
         w.null();
       }),
       "invalid type: integer `-2`, expected field identifier"},
      {mp([](W& w) {
         w.begin_map(2);
         w.str("args");
         w.begin_map(1);
         w.str("child");
         w.begin_map(1);
         w.str("type");
         w.uint(3);
         w.str("type");
         w.str("list");
       }),
       "invalid type: integer `3`, expected string or map"},
      {mp([](W& w) {
         w.begin_map(2);
         w.str("type");
         w.str("list");
         w.str("args");
         w.begin_map(1);
         w.str("child");
         w.begin_map(1);
         w.str("type");
         w.begin_map(2);
         w.str("int8");
         w.null();
         w.str("int16");
         w.null();
       }),
       "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(msgpack_error(c.bytes), c.message) << hex(c.bytes);
}

// The JSON form nests 2 × lists + 1 maps: 63 lists make 127 levels and are read, while 64 lists
// make 129 levels and are refused. The MessagePack writer emits 511 lists (1023 levels) but throws
// EncodeError on one more. The hand-built input nested 1024 deep then tests the reader's own depth
// limit.
TEST(DTypeFormTest, DeepNestingHitsReaderLimits) {
  // Each list level adds two nested maps.
  auto nested_json = [](int lists) {
    std::string s;
    for (int i = 0; i < lists; ++i) s += R"({"type":"list","args":{"child":)";
    s += R"({"type":"int8"})";
    for (int i = 0; i < lists; ++i) s += "}}";
    return s;
  };
  DType deep(K::Int8);
  for (int i = 0; i < 63; ++i) deep = DType::list(std::move(deep));
  EXPECT_EQ(from_json(nested_json(63)), deep);  // 127 levels
  EXPECT_EQ(json_error(nested_json(64)), "recursion limit exceeded");

  DType deeper(K::Int8);
  for (int i = 0; i < 511; ++i) deeper = DType::list(std::move(deeper));
  auto bytes = msgpack_of([&](wire::Emitter& w) { write_dtype(w, deeper); });  // 1023 levels
  EXPECT_EQ(from_msgpack(bytes), deeper);
  deeper = DType::list(std::move(deeper));
  EXPECT_THROW(msgpack_of([&](wire::Emitter& w) { write_dtype(w, deeper); }), wire::EncodeError);
  std::vector<uint8_t> too_deep(1024, 0x91);
  too_deep.push_back(0xc0);
  EXPECT_EQ(msgpack_error(too_deep), "depth limit exceeded");
}

// entry_at(0) being "units" and entry_at(2) being "at" shows insertion order is kept; sorted order
// would put "at" first. JSON text is copied into bytes so both formats go through parse_document.
TEST(DTypeFormTest, AttributeTypeMap) {
  OrderedMap<DType> types;
  types.insert_or_assign("units", K::String);
  types.insert_or_assign("scale", K::Float64);
  types.insert_or_assign("at", K::TimestampNs);
  for (Format f : {Format::Json, Format::MsgPack}) {
    std::vector<uint8_t> bytes;
    if (f == Format::Json) {
      std::string text = json_of([&](wire::Emitter& w) { write_dtype_map(w, types); });
      bytes.assign(text.begin(), text.end());
    } else {
      bytes = msgpack_of([&](wire::Emitter& w) { write_dtype_map(w, types); });
    }
    auto back = read_dtype_map(ReadContext(f), wire::parse_document(f, bytes));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.entry_at(0).first, "units");
    EXPECT_EQ(back.entry_at(2).first, "at");
    EXPECT_EQ(back, types);
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::schema::dtype
