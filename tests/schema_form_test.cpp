/*
 * Checks that the schema records (array, dataset, merged array, merged schema) survive writing and
 * reading in both JSON and MsgPack, including exact written bytes, the order of map entries, and
 * the exact error messages for bad input. Small helpers turn a writer callback into bytes, parse
 * those bytes back into a wire value and run a reader on it with a matching ReadContext, so each
 * test can compare whole records. The JSON tests cover both the keyed-object form and the
 * positional-sequence form. The MsgPack test builds raw documents by hand to reach key forms that
 * the writer never emits.
 */
#include "zerlo/meta/schema_form.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "zerlo/schema/dtype.hpp"

namespace zerlo::meta {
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

// Both formats end up as a byte vector, so round trips can go through the same
// wire::parse_document path whichever format is chosen.
std::vector<uint8_t> bytes_of(Format f, const std::function<void(wire::Emitter&)>& write) {
  if (f == Format::MsgPack) return msgpack_of(write);
  std::string text = json_of(write);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Parses the bytes with the format's parser and hands the tree to the reader with a ReadContext of
// the same format, so any format-specific reading rules apply.
template <typename T>
T read_as(Format f, const std::vector<uint8_t>& bytes,
          T (*reader)(const ReadContext&, const wire::Value&)) {
  return reader(ReadContext(f), wire::parse_document(f, bytes));
}

// Skips parse_document and feeds JSON text straight to wire::json::parse, for tests that write
// their input by hand.
template <typename T>
T read_json(std::string_view text, T (*reader)(const ReadContext&, const wire::Value&)) {
  return reader(ReadContext(Format::Json), wire::json::parse(text));
}

// Runs the read only for its failure; decode_error captures the message, and strip_position lets
// the expected strings below leave out where in the text the failure happened.
template <typename T>
std::string json_error(std::string_view text, T (*reader)(const ReadContext&, const wire::Value&)) {
  return strip_position(decode_error([&] { read_json(text, reader); }));
}

// Fields in written order: dtype, shape, chunk_shape, dimension_names, codec, here a 100 by 3
// float array cut into 10 by 3 chunks.
ArraySchema temp_array() {
  return ArraySchema{K::Float32, {100, 3}, {10, 3}, {"time", "axis"}, Codec::Lz4};
}

// Entries are inserted out of alphabetical order so the round trip can show that insertion order
// is kept; "at" has empty shape, chunk shape and names.
DatasetSchema sample_schema() {
  DatasetSchema s;
  s.arrays.insert_or_assign("temp", temp_array());
  s.arrays.insert_or_assign(
      "tags", ArraySchema{DType::list(K::String), {7}, {7}, {"row"}, Codec::Uncompressed});
  s.arrays.insert_or_assign("at", ArraySchema{K::TimestampNs, {}, {}, {}, Codec::Zstd});
  s.global_attrs.insert_or_assign("site", K::String);
  s.global_attrs.insert_or_assign("elevation", K::Float64);
  // try_insert returns the map already stored for "temp" on the second call, so "units" and
  // "scale" end up in the same attribute map, in that order.
  s.array_attrs.try_insert("temp", {}).first->insert_or_assign("units", K::String);
  s.array_attrs.try_insert("temp", {}).first->insert_or_assign("scale", K::UInt8);
  s.array_attrs.try_insert("at", {}).first->insert_or_assign("zone", K::String);
  return s;
}

// MergedArray fields are dtype, dimension_names, then attributes; "y" is left with no names and no
// attributes to cover the empty case.
MergedSchema sample_merged() {
  MergedSchema m;
  MergedArray a{K::Int16, {"t"}, {}};
  a.attributes.insert_or_assign("units", K::String);
  m.arrays.insert_or_assign("x", a);
  m.arrays.insert_or_assign("y", MergedArray{DType::fixed_size_list(K::Int8, 2), {}, {}});
  m.global_attributes.insert_or_assign("site", K::String);
  return m;
}

// Lists keys in the map's iteration order, which lets the tests check order separately from the
// equality operator.
template <typename M>
std::vector<std::string> keys(const M& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// Equality alone would accept reordered maps, so each comparison is followed by an explicit
// key-order check.
TEST(SchemaFormTest, RoundTripKeepsValuesAndOrder) {
  for (Format f : {Format::Json, Format::MsgPack}) {
    DatasetSchema s = sample_schema();
    auto bytes = bytes_of(f, [&](wire::Emitter& w) { write_dataset_schema(w, s); });
    DatasetSchema back = read_as(f, bytes, read_dataset_schema);
    EXPECT_EQ(back, s);
    EXPECT_EQ(keys(back.arrays), (std::vector<std::string>{"temp", "tags", "at"}));
    EXPECT_EQ(keys(back.global_attrs), (std::vector<std::string>{"site", "elevation"}));
    EXPECT_EQ(keys(*back.array_attrs.find("temp")), (std::vector<std::string>{"units", "scale"}));

    MergedSchema m = sample_merged();
    bytes = bytes_of(f, [&](wire::Emitter& w) { write_merged_schema(w, m); });
    MergedSchema merged = read_as(f, bytes, read_merged_schema);
    EXPECT_EQ(merged, m);
    EXPECT_EQ(keys(merged.arrays), (std::vector<std::string>{"x", "y"}));

    // An all-empty merged schema must also survive, not just populated ones.
    bytes = bytes_of(f, [&](wire::Emitter& w) { write_merged_schema(w, MergedSchema{}); });
    EXPECT_EQ(read_as(f, bytes, read_merged_schema), MergedSchema{});
  }
}

// Pins the exact text and bytes: the five fields always appear in declaration order, the dtype is
// an object tagged by "type", and the codec is a bare variant name.
TEST(SchemaFormTest, ArraySchemaWrittenForms) {
  ArraySchema a{K::UInt16, {300}, {300}, {"x"}, Codec::Zstd};
  EXPECT_EQ(json_of([&](wire::Emitter& w) { write_array_schema(w, a); }),
            "{\n"
            "  \"dtype\": {\n"
            "    \"type\": \"u_int16\"\n"
            "  },\n"
            "  \"shape\": [\n"
            "    300\n"
            "  ],\n"
            "  \"chunk_shape\": [\n"
            "    300\n"
            "  ],\n"
            "  \"dimension_names\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"codec\": \"Zstd\"\n"
            "}");
  EXPECT_EQ(hex(msgpack_of([&](wire::Emitter& w) { write_array_schema(w, a); })),
            // 85, "dtype" {"type": "u_int16"}
            "85 a5 64 74 79 70 65 81 a4 74 79 70 65 a7 75 5f 69 6e 74 31 36 "
            // "shape" [300]
            "a5 73 68 61 70 65 91 cd 01 2c "
            // "chunk_shape" [300]
            "ab 63 68 75 6e 6b 5f 73 68 61 70 65 91 cd 01 2c "
            // "dimension_names" ["x"]
            "af 64 69 6d 65 6e 73 69 6f 6e 5f 6e 61 6d 65 73 91 a1 78 "
            // "codec" "Zstd"
            "a5 63 6f 64 65 63 a4 5a 73 74 64");
}

// Empty maps are still written under their keys rather than left out, in both formats.
TEST(SchemaFormTest, EmptyRecordsWrittenForms) {
  EXPECT_EQ(json_of([](wire::Emitter& w) { write_dataset_schema(w, DatasetSchema{}); }),
            "{\n  \"arrays\": {},\n  \"global_attrs\": {},\n  \"array_attrs\": {}\n}");
  EXPECT_EQ(hex(msgpack_of([](wire::Emitter& w) { write_dataset_schema(w, DatasetSchema{}); })),
            "83 a6 61 72 72 61 79 73 80 ac 67 6c 6f 62 61 6c 5f 61 74 74 72 73 80 ab 61 72 72 61 "
            "79 5f 61 74 74 72 73 80");
  EXPECT_EQ(json_of([](wire::Emitter& w) { write_merged_schema(w, MergedSchema{}); }),
            "{\n  \"arrays\": {},\n  \"global_attributes\": {}\n}");
  EXPECT_EQ(hex(msgpack_of([](wire::Emitter& w) { write_merged_schema(w, MergedSchema{}); })),
            "82 a6 61 72 72 61 79 73 80 b1 67 6c 6f 62 61 6c 5f 61 74 74 72 69 62 75 74 65 73 80");
  // A merged array with no names or attributes still writes all three fields.
  MergedArray a{K::Bool, {}, {}};
  EXPECT_EQ(hex(msgpack_of([&](wire::Emitter& w) { write_merged_array(w, a); })),
            "83 a5 64 74 79 70 65 81 a4 74 79 70 65 a4 62 6f 6f 6c af 64 69 6d 65 6e 73 69 6f 6e "
            "5f 6e 61 6d 65 73 90 aa 61 74 74 72 69 62 75 74 65 73 80");
}

// The same record as temp_array() in the keyed JSON form.
constexpr const char* kTemp = R"({"dtype":{"type":"float32"},"shape":[100,3],"chunk_shape":[10,3],)"
                              R"("dimension_names":["time","axis"],"codec":"Lz4"})";

// The dataset and merged schemas accept missing fields, which default to empty maps, while
// ArraySchema needs all five fields, given either by name or by position.
TEST(SchemaFormTest, JsonReadingRules) {
  EXPECT_EQ(read_json("{}", read_dataset_schema), DatasetSchema{});
  // An empty sequence also reads as all defaults, because no positional field is required.
  EXPECT_EQ(read_json("[]", read_dataset_schema), DatasetSchema{});
  EXPECT_EQ(read_json("{}", read_merged_schema), MergedSchema{});
  EXPECT_EQ(read_json(kTemp, read_array_schema), temp_array());
  EXPECT_EQ(
      read_json(R"([{"type":"float32"},[100,3],[10,3],["time","axis"],"Lz4"])", read_array_schema),
      temp_array());
  // Keys in another order, unknown keys at every level.
  EXPECT_EQ(read_json(R"({"codec":{"Lz4":null},"x":{"y":[1]},"dimension_names":["time","axis"],)"
                      R"("chunk_shape":[10,3],"shape":[100,3],"dtype":{"type":"float32","z":0}})",
                      read_array_schema),
            temp_array());
  // The duplicate key "a" inside the arrays map is not an error, unlike a repeated struct field,
  // and the unknown top-level "extra" is skipped.
  DatasetSchema s =
      read_json(std::string(R"({"extra":1,"arrays":{"a":)") + kTemp + R"(,"b":)" + kTemp +
                    R"(,"a":)" + R"({"dtype":{"type":"int8"},"shape":[],"chunk_shape":[],)" +
                    R"("dimension_names":[],"codec":"Zstd"}}})",
                read_dataset_schema);
  // The second "a" does not add a third entry.
  EXPECT_EQ(keys(s.arrays), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.arrays.find("a")->dtype, DType(K::Int8));  // later value, earlier place
  EXPECT_TRUE(s.global_attrs.empty());

  // attributes is optional and defaults to empty, while dtype and dimension_names are required.
  MergedArray a =
      read_json(R"({"dtype":{"type":"int8"},"dimension_names":["t"]})", read_merged_array);
  EXPECT_EQ(a, (MergedArray{K::Int8, {"t"}, {}}));
  // A two-element sequence is accepted and the missing trailing attributes default to empty, even
  // though shorter sequences are refused with a "3 elements" message.
  EXPECT_EQ(read_json(R"([{"type":"int8"},["t"]])", read_merged_array), a);
}

// Each bad input must fail with exactly the expected message, so any change to message wording
// breaks these cases.
TEST(SchemaFormTest, JsonRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string no_codec =
      R"({"dtype":{"type":"int8"},"shape":[],"chunk_shape":[],"dimension_names":[]})";
  // Covers missing and repeated fields, sequences that are too short or too long, a wrong
  // top-level type, negative or fractional dimensions, wrong element types and codec names, which
  // are case-sensitive ("lz4" is refused where "Lz4" is read).
  const Case array_cases[] = {
      {no_codec, "missing field `codec`"},
      {R"({"shape":[],"chunk_shape":[],"dimension_names":[],"codec":"Zstd"})",
       "missing field `dtype`"},
      {R"({"dtype":{"type":"int8"},"dtype":{"type":"int8"}})", "duplicate field `dtype`"},
      {R"([{"type":"int8"},[],[],[]])",
       "invalid length 4, expected struct ArraySchema with 5 elements"},
      {R"([{"type":"int8"},[],[],[],"Zstd",1])",
       "invalid length 6, expected struct ArraySchema with 5 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ArraySchema"},
      {R"({"dtype":{"type":"int8"},"shape":[-1],"chunk_shape":[],"dimension_names":[],)"
       R"("codec":"Zstd"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"dtype":{"type":"int8"},"shape":[1.5],"chunk_shape":[],"dimension_names":[],)"
       R"("codec":"Zstd"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"dtype":{"type":"int8"},"shape":{},"chunk_shape":[],"dimension_names":[],)"
       R"("codec":"Zstd"})",
       "invalid type: map, expected a sequence"},
      {R"({"dtype":{"type":"int8"},"shape":[],"chunk_shape":[],"dimension_names":[1],)"
       R"("codec":"Zstd"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"dtype":{"type":"int8"},"shape":[],"chunk_shape":[],"dimension_names":[],)"
       R"("codec":"lz4"})",
       "unknown variant `lz4`, expected one of `Zstd`, `Lz4`, `Uncompressed`"},
  };
  // The input text is streamed into the failure output so the failing case can be identified.
  for (const auto& c : array_cases) {
    EXPECT_EQ(json_error(c.text, read_array_schema), c.message) << c.text;
  }
  // Failures deep inside nested maps come out as the inner message unchanged, and an attribute
  // dtype must be the tagged object, not a bare kind name.
  const Case dataset_cases[] = {
      {R"({"arrays":{"a":)" + no_codec + "}}", "missing field `codec`"},
      {R"({"arrays":[]})", "invalid type: sequence, expected a map"},
      {R"({"global_attrs":{"k":"int8"}})",
       "invalid type: string \"int8\", expected adjacently tagged enum DTypeRepr"},
      {R"({"array_attrs":{"a":{"k":{"type":"int9"}}}})",
       "unknown variant `int9`, expected one of `bool`, `int8`, `int16`, `int32`, `int64`, "
       "`u_int8`, `u_int16`, `u_int32`, `u_int64`, `float32`, `float64`, `string`, `binary`, "
       "`timestamp_nanoseconds`, `fixed_size_list`, `list`"},
      {R"({"arrays":{},"arrays":{}})", "duplicate field `arrays`"},
      {R"([{},{},{},{}])", "invalid length 4, expected struct DatasetSchema with 3 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct DatasetSchema"},
  };
  for (const auto& c : dataset_cases) {
    EXPECT_EQ(json_error(c.text, read_dataset_schema), c.message) << c.text;
  }
  // These cover merged records: dimension_names is required, sequences are measured against three
  // elements, and JSON null is reported as a unit value.
  EXPECT_EQ(json_error(R"({"dtype":{"type":"int8"}})", read_merged_array),
            "missing field `dimension_names`");
  EXPECT_EQ(json_error(R"([{"type":"int8"}])", read_merged_array),
            "invalid length 1, expected struct MergedArray with 3 elements");
  EXPECT_EQ(json_error(R"({"arrays":{"x":{"dimension_names":[]}}})", read_merged_schema),
            "missing field `dtype`");
  EXPECT_EQ(json_error(R"(null)", read_merged_schema),
            "invalid type: unit value, expected struct MergedSchema");
  EXPECT_EQ(json_error(R"([])", read_merged_array),
            "invalid length 0, expected struct MergedArray with 3 elements");
}

// Under a MsgPack context, bin values may stand in for sequences and for strings, and map keys may
// be field positions as well as names.
TEST(SchemaFormTest, MsgPackReadingRules) {
  ReadContext ctx(Format::MsgPack);
  auto parse = [](const std::vector<uint8_t>& b) { return wire::msgpack::parse(b); };
  // An empty bin stands for an empty sequence of field values.
  EXPECT_EQ(read_dataset_schema(ctx, parse(unhex("c4 00"))), DatasetSchema{});
  EXPECT_EQ(read_merged_schema(ctx, parse(unhex("c4 00"))), MergedSchema{});
  EXPECT_EQ(decode_error([&] { read_array_schema(ctx, parse(unhex("c4 00"))); }),
            "invalid length 0, expected struct ArraySchema with 5 elements");
  // A non-empty bin is read as a sequence of integers, so its first element fails where the first
  // field's map is expected.
  EXPECT_EQ(decode_error([&] { read_dataset_schema(ctx, parse(unhex("c4 01 05"))); }),
            "invalid type: integer `5`, expected a map");

  // Keys as field positions and as bin; an out-of-range position is skipped.
  wire::msgpack::Writer w;
  // Six key/value pairs; the positions used show the field order: 1 is shape, 3 is
  // dimension_names, 4 is codec, and position 9 is beyond the five fields, so that entry is
  // skipped.
  w.begin_map(6);
  w.uint(4);
  w.str("Lz4");
  w.uint(9);
  w.str("ignored");
  w.bin(std::vector<uint8_t>{'d', 't', 'y', 'p', 'e'});
  schema::dtype::write_dtype(w, DType(K::Float32));
  w.uint(1);
  w.begin_array(2);
  w.uint(100);
  // A signed integer is accepted as a shape dimension as long as it is not negative.
  w.sint(3);
  w.str("chunk_shape");
  w.begin_array(2);
  w.uint(10);
  w.uint(3);
  w.uint(3);
  w.begin_array(2);
  // A bin element inside the names sequence is read as a string.
  w.bin(std::vector<uint8_t>{'t', 'i', 'm', 'e'});
  w.str("axis");
  EXPECT_EQ(read_array_schema(ctx, parse(w.take())), temp_array());

  // Unlike a position that is too large, a key that is not a valid field identifier at all is
  // refused.
  EXPECT_EQ(decode_error([&] { read_merged_schema(ctx, parse(unhex("81 ff 80"))); }),
            "invalid type: integer `-1`, expected field identifier");
  // The same field given twice by position is a duplicate, just as a repeated name is in JSON.
  EXPECT_EQ(decode_error([&] { read_merged_schema(ctx, parse(unhex("82 00 80 00 80"))); }),
            "duplicate field `arrays`");
  // A name that is not UTF-8.
  EXPECT_EQ(decode_error([&] {
              // The bad name sits inside the nested arrays map, and its error comes up through
              // read_merged_schema unchanged.
              read_merged_schema(ctx, parse(unhex("81 01 81 a1 ff 81 a4 74 79 "
                                                  "70 65 a4 62 6f 6f 6c")));
            }),
            "invalid value: byte array, expected a string");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
