/*
 * Tests a MessagePack encoder and decoder. Writer appends values in the shortest standard form and
 * take hands over the bytes; the helpers written and head run a write callback and return the
 * result as spaced hex. Reader is a cursor that reads headers and scalars or skips whole values,
 * while parse builds a Value tree, can report how many bytes it used and, given a shape, drops
 * parts no reader needs. Both sides enforce a nesting depth limit, and decoding failures are
 * checked by their exact DecodeError messages through decode_error.
 */
#include "zerlo/wire/msgpack.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"

namespace zerlo::wire::msgpack {
namespace {
namespace ZERLO_TEST_FILE {

using testing::decode_error;
using testing::hex;
using testing::kOuterShape;
using testing::unhex;
using K = Value::Kind;

// A fresh Writer per call keeps one case's bytes out of the next.
std::string written(const std::function<void(Writer&)>& write) {
  Writer w;
  write(w);
  return hex(w.take());
}

// The first `n` bytes of the encoding.
std::string head(const std::function<void(Writer&)>& write, size_t n) {
  Writer w;
  write(w);
  auto b = w.take();
  // Truncating with min leaves encodings shorter than n intact instead of padding them with zeros.
  b.resize(std::min(n, b.size()));
  return hex(b);
}

TEST(MsgPackWriterTest, ShortestForms) {
  struct Case {
    std::function<void(Writer&)> write;
    const char* hex;
  };
  // Neighbouring rows straddle form boundaries: 127 is a positive fixint but 128 needs the cc uint
  // 8 marker, 255 fits one byte while 256 moves to cd with two big-endian bytes, and the same step
  // repeats at 65536 and 2^32.
  const Case cases[] = {
      {[](Writer& w) { w.uint(0); }, "00"},
      {[](Writer& w) { w.uint(127); }, "7f"},
      {[](Writer& w) { w.uint(128); }, "cc 80"},
      {[](Writer& w) { w.uint(255); }, "cc ff"},
      {[](Writer& w) { w.uint(256); }, "cd 01 00"},
      {[](Writer& w) { w.uint(65535); }, "cd ff ff"},
      {[](Writer& w) { w.uint(65536); }, "ce 00 01 00 00"},
      {[](Writer& w) { w.uint(UINT32_MAX); }, "ce ff ff ff ff"},
      {[](Writer& w) { w.uint(uint64_t{1} << 32); }, "cf 00 00 00 01 00 00 00 00"},
      {[](Writer& w) { w.uint(UINT64_MAX); }, "cf ff ff ff ff ff ff ff ff"},
      {[](Writer& w) { w.sint(5); }, "05"},
      {[](Writer& w) { w.sint(-1); }, "ff"},
      {[](Writer& w) { w.sint(-32); }, "e0"},
      {[](Writer& w) { w.sint(-33); }, "d0 df"},
      {[](Writer& w) { w.sint(-129); }, "d1 ff 7f"},
      {[](Writer& w) { w.sint(-32769); }, "d2 ff ff 7f ff"},
      {[](Writer& w) { w.sint(INT64_MIN); }, "d3 80 00 00 00 00 00 00 00"},
      {[](Writer& w) { w.null(); }, "c0"},
      {[](Writer& w) { w.boolean(false); }, "c2"},
      {[](Writer& w) { w.boolean(true); }, "c3"},
      {[](Writer& w) { w.f64(1.0); }, "cb 3f f0 00 00 00 00 00 00"},
      {[](Writer& w) { w.f32(1.0f); }, "ca 3f 80 00 00"},
      {[](Writer& w) { w.str(""); }, "a0"},
      {[](Writer& w) { w.str("Zstd"); }, "a4 5a 73 74 64"},
      {[](Writer& w) {
         // Binary data uses the c4 bin 8 marker with a one-byte length, not a string form.
         w.bin(std::vector<uint8_t>{1, 2});
       },
       "c4 02 01 02"},
      {[](Writer& w) {
         // An empty map still costs its fixmap header byte 80, and the single expected byte shows
         // that end_map adds nothing.
         w.begin_map(0);
         w.end_map();
       },
       "80"},
      {[](Writer& w) {
         w.begin_array(0);
         w.end_array();
       },
       "90"},
  };
  // The sint rows show that non-negative values reuse the positive fixint, -1 through -32 take one
  // negative fixint byte, and -33 falls to d0 with the two's complement byte df.
  for (const auto& c : cases) EXPECT_EQ(written(c.write), c.hex);

  // Long payloads are checked by header only: 31 bytes still fit a fixstr, while 32 switch to d9
  // with the one-byte length 0x20.
  EXPECT_EQ(head([](Writer& w) { w.str(std::string(31, 'a')); }, 1), "bf");
  EXPECT_EQ(head([](Writer& w) { w.str(std::string(32, 'a')); }, 2), "d9 20");
  EXPECT_EQ(head([](Writer& w) { w.str(std::string(255, 'a')); }, 2), "d9 ff");
  // 256 bytes no longer fit a one-byte length, so da carries the length as 01 00.
  EXPECT_EQ(head([](Writer& w) { w.str(std::string(256, 'a')); }, 3), "da 01 00");
  EXPECT_EQ(head([](Writer& w) { w.str(std::string(65536, 'a')); }, 5), "db 00 01 00 00");
  EXPECT_EQ(head([](Writer& w) { w.begin_array(15); }, 1), "9f");
  EXPECT_EQ(head([](Writer& w) { w.begin_array(16); }, 3), "dc 00 10");
  EXPECT_EQ(head([](Writer& w) { w.begin_array(65536); }, 5), "dd 00 01 00 00");
  EXPECT_EQ(head([](Writer& w) { w.begin_map(15); }, 1), "8f");
  EXPECT_EQ(head([](Writer& w) { w.begin_map(16); }, 3), "de 00 10");
  // 70000 is 0x11170, above a 16-bit count, so the map 32 header carries 00 01 11 70.
  EXPECT_EQ(head([](Writer& w) { w.begin_map(70000); }, 5), "df 00 01 11 70");
  EXPECT_EQ(head([](Writer& w) { w.bin(std::vector<uint8_t>(256)); }, 3), "c5 01 00");
}

// byte_uints must match writing each byte through uint, so bytes of 0x80 and above cost two bytes
// each, as the expected hex shows.
TEST(MsgPackWriterTest, ByteUintsAreEachByteAsUint) {
  const std::vector<uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff, 0x05};
  const std::string one_by_one = written([&](Writer& w) {
    w.uint(0x01);
    for (uint8_t b : bytes) w.uint(b);
  });
  EXPECT_EQ(written([&](Writer& w) {
              w.uint(0x01);
              w.byte_uints(bytes);
            }),
            one_by_one);
  EXPECT_EQ(one_by_one, "01 00 7f cc 80 cc ff 05");
}

TEST(MsgPackWriterTest, Refusals) {
  Writer w;
  // A lone 0xC3 byte is not well-formed UTF-8, and str is expected to throw on it.
  EXPECT_THROW(w.str("\xC3"), EncodeError);
  // 2^32 elements is one more than a 32-bit array count can hold.
  EXPECT_THROW(w.begin_array(uint64_t{1} << 32), EncodeError);
  Writer deep;
  // Once kMaxDepth arrays are open, any further container, even an empty map, goes past the limit.
  for (size_t i = 0; i < kMaxDepth; ++i) deep.begin_array(1);
  EXPECT_THROW(deep.begin_map(0), EncodeError);
}

TEST(MsgPackReaderTest, ParsesEveryFamily) {
  // 9f declares fifteen elements, and parse returns without error although the ext and map bytes
  // after them stay unread.
  auto v = parse(
      unhex("9f 7f cc ff cd 01 00 ce 00 01 00 00 cf 00 00 00 01 00 00 00 00 ff d0 df d1 ff 7f 00 "
            "c0 c3 ca 3f 80 00 00 cb 3f f0 00 00 00 00 00 00 a1 78 c4 01 09 d4 05 aa 81 a1 6b 90"));
  ASSERT_EQ(v.kind, K::Array);
  ASSERT_EQ(v.items.size(), 15u);
  EXPECT_EQ(v.items[0].uint, 127u);
  EXPECT_EQ(v.items[1].uint, 255u);
  EXPECT_EQ(v.items[2].uint, 256u);
  EXPECT_EQ(v.items[3].uint, 65536u);
  EXPECT_EQ(v.items[4].uint, uint64_t{1} << 32);
  // ff is the negative fixint -1 and comes back as Int, whereas the 00 in item 8 is a positive
  // fixint and comes back as UInt.
  EXPECT_EQ(v.items[5].kind, K::Int);
  EXPECT_EQ(v.items[5].sint, -1);
  EXPECT_EQ(v.items[6].sint, -33);
  EXPECT_EQ(v.items[7].sint, -129);
  EXPECT_EQ(v.items[8].kind, K::UInt);
  EXPECT_EQ(v.items[9].kind, K::Nil);
  EXPECT_TRUE(v.items[10].boolean);
  // Both the float 32 and the float 64 form land in real.
  EXPECT_EQ(v.items[11].real, 1.0);
  EXPECT_EQ(v.items[12].real, 1.0);
  EXPECT_EQ(v.items[13].bytes, "x");
  EXPECT_EQ(v.items[14].kind, K::Bin);
  EXPECT_EQ(v.items[14].bytes, "\x09");
  // The ext and the map after the 15 elements are not part of the array.
  size_t consumed = 0;
  // d4 is fixext 1: the type byte 05 goes to sint, and with its one data byte the value uses three
  // bytes.
  auto ext = parse(unhex("d4 05 aa 81 a1 6b 90 ff ff"), &consumed);
  EXPECT_EQ(ext.kind, K::Ext);
  EXPECT_EQ(ext.sint, 5);
  EXPECT_EQ(consumed, 3u);
  // The map holds one key with an empty array; the trailing c1 markers are never reached, so only
  // four bytes are used.
  auto map = parse(unhex("81 a1 6b 90 c1 c1"), &consumed);
  EXPECT_EQ(map.map_size(), 1u);
  EXPECT_EQ(consumed, 4u);
}

TEST(MsgPackReaderTest, TruncationAndLengthsAreChecked) {
  // Empty input and the unused marker c1 each produce their own message.
  EXPECT_EQ(decode_error([] { parse({}); }), "unexpected end of MessagePack data");
  EXPECT_EQ(decode_error([] { parse(unhex("c1")); }), "invalid MessagePack marker 0xc1");
  // Declared lengths far beyond the input fail before anything is allocated for them.
  const char* huge[] = {"db ff ff ff ff 61", "c6 ff ff ff ff", "dd ff ff ff ff 01",
                        "df ff ff ff ff 01 01", "c9 ff ff ff ff 01"};
  // Each sample declares a 0xffffffff length for a string, bin, array, map or ext but supplies at
  // most two bytes after it, and must fail as truncated.
  for (const char* h : huge) {
    EXPECT_EQ(decode_error([&] { parse(unhex(h)); }), "unexpected end of MessagePack data") << h;
  }
  // Every strict prefix of a valid encoding fails cleanly.
  Writer w;
  // A map with a 40-byte string value and 64-bit integers gives many cut points inside multi-byte
  // headers and payloads.
  w.begin_map(2);
  w.str("shape");
  w.begin_array(3);
  w.uint(1);
  w.uint(300);
  w.uint(UINT64_MAX);
  w.str(std::string(40, 'n'));
  w.f64(2.5);
  auto full = w.take();
  EXPECT_EQ(parse(full).map_size(), 2u);
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // Both the tree builder and the skipping cursor must reject every cut, including the empty one
    // at n = 0.
    EXPECT_THROW(parse(part), DecodeError) << n;
    Reader r(part);
    EXPECT_THROW(r.skip(), DecodeError) << n;
  }
}

TEST(MsgPackReaderTest, DepthLimit) {
  auto nested = [](size_t levels) {
    // 0x91 is an array of one element, so `levels` copies followed by a nil nest that many arrays.
    std::vector<uint8_t> b(levels, 0x91);
    b.push_back(0xc0);
    return b;
  };
  // 1023 levels are the deepest accepted and 1024 fail, for parse and for skip alike.
  EXPECT_EQ(parse(nested(1023)).kind, K::Array);
  EXPECT_EQ(decode_error([&] { parse(nested(1024)); }), "depth limit exceeded");
  auto deepest = nested(1023);
  Reader ok(deepest);
  ok.skip();
  EXPECT_TRUE(ok.at_end());
  auto too_deep = nested(1024);
  Reader r(too_deep);
  EXPECT_EQ(decode_error([&] { r.skip(); }), "depth limit exceeded");
  std::vector<uint8_t> maps;
  // Maps count against the same limit: each 81 00 opens a map whose value is the next map.
  for (int i = 0; i < 1024; ++i) maps.insert(maps.end(), {0x81, 0x00});
  maps.push_back(0xc0);
  EXPECT_EQ(decode_error([&] { parse(maps); }), "depth limit exceeded");
}

TEST(MsgPackReaderTest, ByteUintsReadOnlyInTheirOwnForms) {
  // The first three values use the positive fixint or cc forms; cd is a uint 16 and d0 an int 8.
  const std::vector<uint8_t> data = unhex("05 cc 80 cc 07 cd 00 01 d0 01");
  Reader r(data);
  std::vector<int> got;
  uint8_t b = 0;
  while (r.read_byte_uint(b)) got.push_back(b);
  // Five bytes were used: one for 05 and two each for cc 80 and cc 07.
  EXPECT_EQ(got, (std::vector<int>{5, 0x80, 7}));
  EXPECT_EQ(r.offset(), 5u);  // a uint 16 is left to the other reads
  EXPECT_EQ(r.read_uint(), 1u);
  EXPECT_FALSE(r.read_byte_uint(b));  // an int 8
  EXPECT_EQ(r.offset(), 8u);
  const std::vector<uint8_t> cut = unhex("cc");
  Reader short_input(cut);
  // A cc marker without its data byte is refused by returning false, not by throwing, and the
  // offset does not move.
  EXPECT_FALSE(short_input.read_byte_uint(b));
  EXPECT_EQ(short_input.offset(), 0u);
}

TEST(MsgPackReaderTest, CursorReads) {
  Writer w;
  // Three entries: n maps to 7, skip to an array holding a map and a bin, and neg to -5.
  w.begin_map(3);
  w.str("n");
  w.uint(7);
  w.str("skip");
  w.begin_array(2);
  w.begin_map(1);
  w.str("x");
  w.null();
  w.bin(std::vector<uint8_t>{1, 2, 3});
  w.str("neg");
  w.sint(-5);
  auto bytes = w.take();
  Reader r(bytes);
  EXPECT_EQ(r.read_map_header(), 3u);
  EXPECT_EQ(r.read_str(), "n");
  EXPECT_EQ(r.read_uint(), 7u);
  EXPECT_EQ(r.read_str(), "skip");
  // skip passes over the whole array, nested map and bin included, and lands on the next key.
  r.skip();
  EXPECT_EQ(r.read_str(), "neg");
  EXPECT_EQ(decode_error([&] {
              // The failing read runs on a copy, so r still points at -5 for the read_int below.
              Reader copy = r;
              copy.read_uint();
            }),
            "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(r.read_int(), -5);
  EXPECT_TRUE(r.at_end());

  auto str_x = unhex("a1 78");
  Reader s(str_x);
  // A header read on the wrong kind names both the value found and the kind wanted.
  EXPECT_EQ(decode_error([&] { s.read_array_header(); }),
            "invalid type: string \"x\", expected a sequence");
  auto bad_str = unhex("a1 ff");
  Reader t(bad_str);
  // a1 declares a one-byte string, but ff is not valid UTF-8, so it is reported as a byte array.
  EXPECT_EQ(decode_error([&] { t.read_str(); }), "invalid value: byte array, expected a string");
}

TEST(MsgPackReaderTest, ShapeLeavesOutWhatNoReaderReads) {
  struct Case {
    const char* what;
    const char* hex;
    const char* tree;
  };
  const Case cases[] = {
      {"unknown names", "82 a5 6f74686572 92 01 81 a4 6b656570 02 a4 6b656570 03", "{}"},
      {"positions", "82 00 91 82 00 01 01 91 02 07 05", "{0:[{0:1}]}"},
      {"names as bin", "81 c4 05 696e6e6572 82 c4 04 6b656570 01 c4 01 78 02",
       R"({bin"inner":{bin"keep":1}})"},
      {"keys that name nothing",
       "82 93 01 02 03 92 04 05 a3 6d6170 83 91 06 81 07 08 09 91 0a a1 6b 82 a4 6b656570 01 "
       "a1 78 02",
       R"({[]:[],"map":{[]:{},9:[],"k":{"keep":1}}})"},
      {"sequence form", "81 a5 696e6e6572 93 81 a5 6f74686572 01 92 02 03 a1 78",
       R"({"inner":[{"other":1},[],""]})"},
      {"another kind", "81 a4 6c697374 81 a5 6f74686572 01", R"({"list":{"other":1}})"},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    const auto bytes = unhex(c.hex);
    // The expected trees show what kOuterShape keeps; in the positions case keys 1 and 7 are
    // dropped and key 0 stays, and bin keys stay as bin.
    EXPECT_EQ(testing::render(parse(bytes, &consumed, &kOuterShape)), c.tree) << c.what;
    // Even the dropped parts must be consumed, so the count covers every input byte.
    EXPECT_EQ(consumed, bytes.size()) << c.what;
  }
  // Without a shape, keys and values are kept whole.
  EXPECT_EQ(testing::render(parse(unhex(cases[3].hex))),
            R"({[1,2,3]:[4,5],"map":{[6]:{7:8},9:[10],"k":{"keep":1,"x":2}}})");
}

// What a shape leaves out is checked as the rest, with the same errors.
TEST(MsgPackReaderTest, WhatAShapeLeavesOutIsStillChecked) {
  // A top-level key that the shape drops, followed by 1023 arrays and a nil: with the map that
  // makes 1024 levels, so the limit is hit only if the dropped value is still counted.
  std::vector<uint8_t> deep = unhex("81 a5 6f74686572");
  deep.insert(deep.end(), 1023, 0x91);
  deep.push_back(0xc0);
  // The third case uses an array as a key, which the shape drops, with c1 inside it.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {unhex("81 a5 6f74686572 c1"), "invalid MessagePack marker 0xc1"},
      {unhex("81 a5 6f74686572 92 01"), "unexpected end of MessagePack data"},
      {unhex("81 93 01 02 c1 00"), "invalid MessagePack marker 0xc1"},
      {deep, "depth limit exceeded"},
  };
  for (const auto& [bytes, message] : cases) {
    EXPECT_EQ(decode_error([&] { parse(bytes, nullptr, &kOuterShape); }), message) << hex(bytes);
    // The same bytes parsed without a shape must give the identical message.
    EXPECT_EQ(decode_error([&] { parse(bytes); }), message) << hex(bytes);
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::wire::msgpack
