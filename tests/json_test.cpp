/*
 * Tests the JSON writer and parser against exact expected text. On the writer side it checks the
 * pretty layout, string escaping, the nesting limit, and that a count-only writer gives the same
 * length as a real one. On the parser side it checks value kinds, whole error messages with line
 * and column, the nesting limit, and parsing filtered by a shape. Shape cases use kOuterShape and
 * compare testing::render output, so each expected tree string shows exactly what the shape kept.
 */
#include "zerlo/wire/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.hpp"

namespace zerlo::wire::json {
namespace {
namespace ZERLO_TEST_FILE {

using testing::decode_error;
using testing::kOuterShape;
using K = Value::Kind;

// Returns the message decode_error reports for parsing `text`, with the position left in, so the
// Refusals cases pin both line and column.
std::string parse_error(std::string_view text) {
  return decode_error([&] { parse(text); });
}

// Empty containers print as [] or {} on one line, while non-empty ones put each element on its own
// line, indented two spaces per level. UINT64_MAX checks that all twenty digits of the unsigned
// path are written.
TEST(JsonWriterTest, PrettyLayout) {
  Writer w;
  w.begin_map();
  w.key("version");
  w.uint(3);
  w.key("list");
  w.begin_array();
  w.sint(-1);
  w.boolean(true);
  w.null();
  w.begin_array();
  w.end_array();
  w.begin_map();
  w.key("a");
  w.str("b");
  w.end_map();
  w.end_array();
  w.key("empty");
  w.begin_map();
  w.end_map();
  w.key("max");
  w.uint(UINT64_MAX);
  w.end_map();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"version\": 3,\n"
            "  \"list\": [\n"
            "    -1,\n"
            "    true,\n"
            "    null,\n"
            "    [],\n"
            "    {\n"
            "      \"a\": \"b\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"max\": 18446744073709551615\n"
            "}");
}

TEST(JsonWriterTest, StringEscapes) {
  Writer w;
  // Covers the named escapes, and control bytes 0x01 and 0x1f written as u00XX escapes. DEL, slash
  // and multi-byte UTF-8 pass through unchanged. sizeof minus one drops the array's terminating
  // zero.
  const char raw[] = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f /\xC3\xA9\xF0\x9F\x98\x80";
  w.str(std::string_view(raw, sizeof(raw) - 1));
  EXPECT_EQ(w.text(),
            "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f /\xC3\xA9\xF0\x9F\x98\x80\"");
  Writer bad;
  // A lone 0xff byte is not valid UTF-8, so the writer throws rather than emit text the parser
  // refuses with an invalid code point error.
  EXPECT_THROW(bad.str("\xff"), EncodeError);
}

TEST(JsonWriterTest, RefusesNestingNoReaderAccepts) {
  Writer w;
  // The writer opens kMaxDepth arrays and throws on the next one, keeping its output within the
  // parser's recursion limit.
  for (size_t i = 0; i < kMaxDepth; ++i) w.begin_array();
  EXPECT_THROW(w.begin_array(), EncodeError);
}

TEST(JsonParserTest, Values) {
  // Integers that fit u64 become UInt and negative ones that fit i64 become Int. A fraction, an
  // exponent, or a value past UINT64_MAX (UINT64_MAX + 1 here) becomes Float. The surrogate-pair
  // escape becomes one four-byte UTF-8 sequence.
  Value v = parse(R"( {"a": [1, -2, 18446744073709551615, -9223372036854775808, 1.5, 2e3,
                      18446744073709551616, true, false, null, "x\u00e9\ud83d\ude00\n\/"]} )");
  ASSERT_EQ(v.kind, K::Map);
  ASSERT_EQ(v.map_size(), 1u);
  EXPECT_EQ(v.map_key(0).bytes, "a");
  const auto& items = v.map_value(0).items;
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(items[0].kind, K::UInt);
  EXPECT_EQ(items[0].uint, 1u);
  EXPECT_EQ(items[1].kind, K::Int);
  EXPECT_EQ(items[1].sint, -2);
  EXPECT_EQ(items[2].uint, UINT64_MAX);
  EXPECT_EQ(items[3].sint, INT64_MIN);
  EXPECT_EQ(items[4].kind, K::Float);
  EXPECT_EQ(items[4].real, 1.5);
  EXPECT_EQ(items[5].kind, K::Float);
  EXPECT_EQ(items[5].real, 2000.0);
  EXPECT_EQ(items[6].kind, K::Float);
  EXPECT_EQ(items[6].real, 18446744073709551616.0);
  // describe keeps a trailing .0 on whole floats, so 2e3 reads as 2000.0 and not as the integer
  // 2000.
  EXPECT_EQ(describe(items[4]), "floating point `1.5`");
  EXPECT_EQ(describe(items[5]), "floating point `2000.0`");
  EXPECT_TRUE(items[7].boolean);
  EXPECT_EQ(items[8].kind, K::Bool);
  EXPECT_EQ(items[9].kind, K::Nil);
  EXPECT_EQ(items[10].bytes, "x\xC3\xA9\xF0\x9F\x98\x80\n/");
}

TEST(JsonParserTest, NegativeZeroIsAFloat) {
  Value v = parse("-0");
  EXPECT_EQ(v.kind, K::Float);
  EXPECT_EQ(describe(v), "floating point `-0.0`");
}

TEST(JsonParserTest, DuplicateKeysAreKept) {
  // Both pairs are kept in order rather than the later one overwriting the first.
  Value v = parse(R"({"k":1,"k":2})");
  ASSERT_EQ(v.map_size(), 2u);
  EXPECT_EQ(v.map_value(1).uint, 2u);
}

TEST(JsonParserTest, Refusals) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Lines count from 1, and columns count the bytes read so far on the line. An error at the first
  // byte is therefore column 1, and empty input is column 0. A leading byte-order mark is refused,
  // not skipped.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n}", "trailing characters at line 3 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(JsonParserTest, TrailingWhitespaceOnly) { EXPECT_EQ(parse("{}\n \t\r\n").kind, K::Map); }

TEST(JsonParserTest, NestingLimit) {
  // 127 nested arrays parse and 128 are refused; objects hit the same limit. strip_position drops
  // the location because only the message is under test here.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(parse(nested(127)).kind, K::Array);
  EXPECT_EQ(testing::strip_position(parse_error(nested(128))), "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(testing::strip_position(parse_error(objects)), "recursion limit exceeded");
}

TEST(JsonParserTest, ShapeLeavesOutWhatNoReaderReads) {
  struct Case {
    const char* text;
    const char* tree;
  };
  const Case cases[] = {
      {R"({"other": [1, {"keep": 2}], "keep": 3})", "{}"},
      {R"({"list": [{"keep": 1, "other": [2]}, 3, {"x": {}}]})", R"({"list":[{"keep":1},3,{}]})"},
      {R"({"map": {"a": {"other": 1, "keep": {"other": 2}}, "b": [4]}})",
       R"({"map":{"a":{"keep":{"other":2}},"b":[4]}})"},
      // The sequence form of a record: fields in order, then elements only counted.
      {R"({"inner": [{"other": 1}, [2, 3], "x"]})", R"({"inner":[{"other":1},[],""]})"},
      // Another kind than the shape expects is kept whole for its reader to refuse.
      {R"({"list": {"other": 1}, "map": [{"other": 2}], "inner": 5})",
       R"({"list":{"other":1},"map":[{"other":2}],"inner":5})"},
      {R"({"keep": 1, "keep": 2, "list": [], "list": []})", R"({"list":[],"list":[]})"},
  };
  for (const auto& c : cases) {
    // render prints the pruned value without spaces, so it can be compared as a plain string.
    EXPECT_EQ(testing::render(parse(c.text, &kOuterShape)), c.tree) << c.text;
    // Without a shape, the whole value.
    EXPECT_EQ(parse(c.text).kind, K::Map);
  }
}

// What a shape leaves out is checked as the rest, with the same errors at the same places.
TEST(JsonParserTest, WhatAShapeLeavesOutIsStillChecked) {
  // 127 levels alone are allowed, but inside the three levels of {"list":[{"other": ...}]} they
  // exceed the limit, even though the shape skips that subtree.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::pair<std::string, const char*> cases[] = {
      {R"({"other": [1,]})", "trailing comma"},
      {R"({"other": "\q"})", "invalid escape"},
      {"{\"other\": \"\xff\"}", "invalid unicode code point"},
      {R"({"other": 1e999})", "number out of range"},
      {"{\"list\": [{\"other\": " + deep + "}]}", "recursion limit exceeded"},
      {R"({"other": "a\n\u00e9", "inner": 1 x})", "expected `,` or `}`"},
  };
  for (const auto& [text, message] : cases) {
    // The full message, position included, must match the unshaped parse, so skipping a subtree
    // never moves where an error is reported.
    const std::string error = decode_error([&] { parse(text, &kOuterShape); });
    EXPECT_EQ(testing::strip_position(error), message) << text;
    EXPECT_EQ(error, parse_error(text)) << text;
  }
}

// The layout of a whole metadata record: an empty store is 173 bytes on 12 lines.
TEST(JsonWriterTest, EmptyStoreRecordLayout) {
  Writer w;
  w.begin_map();
  w.key("version");
  w.uint(3);
  w.key("codec");
  w.str("Zstd");
  w.key("schemas");
  w.begin_array();
  w.end_array();
  w.key("datasets");
  w.begin_map();
  w.end_map();
  w.key("deleted");
  w.begin_array();
  w.end_array();
  w.key("meta_epoch");
  w.uint(0);
  w.key("merged");
  w.begin_map();
  w.key("arrays");
  w.begin_map();
  w.end_map();
  w.key("global_attributes");
  w.begin_map();
  w.end_map();
  w.end_map();
  w.end_map();
  const std::string text = w.text();
  EXPECT_EQ(text.size(), 173u);
  // Eleven newlines make twelve lines, because the text ends at the closing brace with no newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_EQ(text.substr(text.size() - 33), "    \"global_attributes\": {}\n  }\n}");
}

// A counting writer tells the length of the text the same calls write, escapes included.
TEST(JsonWriterTest, CountingTellsTheLengthOfTheText) {
  const auto write = [](Writer& w) {
    w.begin_map();
    // The key holds a quote and a newline, and the string holds a control byte and a two-byte
    // character. Escaping makes these longer than the raw bytes, so the counter has to add the
    // escaped lengths.
    w.key("a\"b\n");
    w.begin_array();
    w.uint(18446744073709551615u);
    w.sint(-5);
    w.boolean(true);
    w.null();
    w.str(std::string("\x01\xc3\xa9", 3));
    w.end_array();
    w.key("empty");
    w.begin_map();
    w.end_map();
    w.end_map();
  };
  Writer counted(Writer::CountOnly{});
  write(counted);
  Writer written;
  write(written);
  EXPECT_EQ(counted.size(), written.text().size());
  EXPECT_EQ(counted.text(), "");
  const size_t n = written.size();
  // take_bytes hands over the written bytes, whose length equals size() read just before.
  EXPECT_EQ(written.take_bytes().size(), n);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::wire::json
