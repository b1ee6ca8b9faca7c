/*
 * Checks the MessagePack encoding of the pruning records (column summaries, stat values, column
 * keys, bitmaps, column blocks, directory entries and index footers) byte for byte, and how their
 * decoders treat valid, unusual and malformed input. Small builders (hex, str, bin, cat) put
 * together expected or hostile byte strings. decode_error turns a thrown wire::DecodeError into
 * its message so that cases can compare exact texts. Encoding tests compare encode output against
 * literal bytes and then decode it back. Reading tests run a table of inputs through one decoder
 * each and expect either a value or a given error, and a last test probes the nesting depth limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "zerlo/pruning/records.hpp"
#include "zerlo/wire/error.hpp"

namespace zerlo::pruning::records {
namespace {
namespace ZERLO_TEST_FILE {

using Buf = std::vector<uint8_t>;

// Bytes from hex pairs separated by blanks ("83 a3 6d").
Buf hex(const std::string& text) {
  Buf out;
  // Reads two characters per byte and skips one per blank, so every token must be exactly two hex
  // digits: "83 a3" gives {0x83, 0xa3}, and std::stoi throws on a token that is not hex.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A MessagePack fixstr.
Buf str(const std::string& s) {
  // The length is ORed into the 0xa0 marker, so the string must be shorter than 32 bytes to stay
  // inside the fixstr range; "min" gives a3 followed by its three bytes.
  Buf out{static_cast<uint8_t>(0xa0 | s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A MessagePack bin 8.
Buf bin(const std::string& s) {
  // The length takes the single byte after the 0xc4 marker, so the string must be under 256 bytes.
  Buf out{0xc4, static_cast<uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Joins the parts in the order given, so a record map can be written as its header followed by
// key, value, key, value.
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the callback and returns the DecodeError message, or the sentinel "(decoded)" when nothing
// is thrown, so a case that expects an error but decodes fine shows up as a readable mismatch;
// other exception types propagate.
std::string decode_error(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const wire::DecodeError& e) {
    return e.message();
  }
  return "(decoded)";
}

// A summary encodes as a three-entry map keyed by field name, with each StatVal as a one-entry map
// from variant name to payload. -5 fits a negative fixint (fb) while 300 needs the uint 16 form cd
// 01 2c, which gives 38 bytes in all.
TEST(RecordsTest, WorkedSummaryBytes) {
  const ColumnSummary s{StatVal::Int(-5), StatVal::Int(300), 2};
  const Buf expected =
      hex("83 a3 6d 69 6e 81 a3 49 6e 74 fb a3 6d 61 78 81 a3 49 6e 74 cd 01 2c "
          "ad 70 72 65 73 65 6e 74 5f 63 6f 75 6e 74 02");
  // Guards the literal itself, so a mistyped byte fails here rather than as a confusing encode
  // mismatch.
  ASSERT_EQ(expected.size(), 38u);
  EXPECT_EQ(encode(s), expected);
  // Decoding the same bytes must give back an equal summary, which ties the encoder and decoder to
  // one layout.
  EXPECT_EQ(decode_summary(expected), s);
}

// Pins the encoder to the shortest integer form for each value: 200 needs uint 8 (cc), -33 lies
// just below the negative fixint range and takes int 8 (d0), -129 needs int 16 (d1), and 2^32
// exceeds uint 32 so it takes uint 64 (cf). Floats use the 8-byte form even for 1.5. Bytes and
// bitmap bits are arrays of small integers where 0xff and 0x80 need the cc prefix, and an empty
// summary writes nil for min and max.
TEST(RecordsTest, ShortForms) {
  struct Case {
    const char* name;
    Buf encoded;
    std::string expected;
  };
  const Case cases[] = {
      {"empty summary", encode(ColumnSummary{}),
       "83 a3 6d 69 6e c0 a3 6d 61 78 c0 ad 70 72 65 73 65 6e 74 5f 63 6f 75 6e 74 00"},
      {"bitmap", encode(Bitmap{{0x05}, 3}), "82 a4 62 69 74 73 91 05 a3 6c 65 6e 03"},
      {"float", encode(StatVal::Float(1.5)), "81 a5 46 6c 6f 61 74 cb 3f f8 00 00 00 00 00 00"},
      {"bytes", encode(StatVal::Bytes({0x01, 0xff})), "81 a5 42 79 74 65 73 92 01 cc ff"},
      {"array attr", encode(ColumnKey::ArrayAttr("temp", "units")),
       "81 a9 41 72 72 61 79 41 74 74 72 92 a4 74 65 6d 70 a5 75 6e 69 74 73"},
      {"byte 0x80 in bits", encode(Bitmap{{0x80}, 8}), "82 a4 62 69 74 73 91 cc 80 a3 6c 65 6e 08"},
      {"int 200", encode(StatVal::Int(200)), "81 a3 49 6e 74 cc c8"},
      {"int -33", encode(StatVal::Int(-33)), "81 a3 49 6e 74 d0 df"},
      {"int -129", encode(StatVal::Int(-129)), "81 a3 49 6e 74 d1 ff 7f"},
      {"uint 2^32", encode(StatVal::UInt(1ull << 32)),
       "81 a4 55 49 6e 74 cf 00 00 00 01 00 00 00 00"},
      {"timestamp", encode(StatVal::TimestampNs(-1)), "81 ab 54 69 6d 65 73 74 61 6d 70 4e 73 ff"},
      {"array key", encode(ColumnKey::Array("t")), "81 a5 41 72 72 61 79 a1 74"},
      {"global attr key", encode(ColumnKey::GlobalAttr("g")),
       "81 aa 47 6c 6f 62 61 6c 41 74 74 72 a1 67"},
  };
  // SCOPED_TRACE names the failing case, since the whole table shares one assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, hex(c.expected));
  }
}

// Map entries must follow the field declaration order that the expected bytes spell out. The
// per-row fields encode as arrays (91) even when they hold a single element.
TEST(RecordsTest, RecordKeysInFieldOrder) {
  ColumnBlock block;
  block.present = Bitmap{{0x01}, 1};
  block.stats_valid = Bitmap{{0x01}, 1};
  block.min = {StatVal::UInt(1)};
  block.max = {StatVal::UInt(2)};
  block.row_count = {3};
  block.null_count = {0};
  const Buf bitmap = hex("82 a4 62 69 74 73 91 01 a3 6c 65 6e 01");
  EXPECT_EQ(encode(block),
            cat({hex("86"), str("present"), bitmap, str("stats_valid"), bitmap, str("min"),
                 hex("91 81"), str("UInt"), hex("01"), str("max"), hex("91 81"), str("UInt"),
                 hex("02"), str("row_count"), hex("91 03"), str("null_count"), hex("91 00")}));
  EXPECT_EQ(decode_block(encode(block)), block);

  // A single directory entry with an empty summary keeps the expected bytes short.
  IndexFooter footer;
  footer.meta_epoch = 5;
  footer.row_count = 3;
  footer.codec = Codec::Uncompressed;
  footer.columns.push_back({ColumnKey::Array("t"), 8, 300, ColumnSummary{}});
  // version is never assigned above yet encodes as 1, and compressed_len 300 again takes the cd 01
  // 2c form. The nested key and summary reuse encode, so only the footer layout is under test
  // here.
  EXPECT_EQ(encode(footer),
            cat({hex("85"), str("version"), hex("01"), str("meta_epoch"), hex("05"),
                 str("row_count"), hex("03"), str("codec"), str("Uncompressed"), str("columns"),
                 hex("91 84"), str("key"), encode(ColumnKey::Array("t")), str("offset"), hex("08"),
                 str("compressed_len"), hex("cd 01 2c"), str("summary"), encode(ColumnSummary{})}));
  EXPECT_EQ(decode_footer(encode(footer)), footer);
}

// Round-trips values at the edges of each form: integer limits, signed zero, NaN, infinity, empty
// and 300-byte payloads, long names and a 40-bit offset. Every header size must decode back to the
// same value.
TEST(RecordsTest, RoundTrips) {
  // NaN can round-trip only because StatVal equality compares floats by bit pattern, as the value
  // tests show.
  const double nan = std::nan("");
  for (const StatVal& v :
       {StatVal::Int(INT64_MIN), StatVal::Int(INT64_MAX), StatVal::UInt(UINT64_MAX),
        StatVal::Float(-0.0), StatVal::Float(nan), StatVal::Float(-INFINITY), StatVal::Bytes({}),
        StatVal::Bytes(Buf(300, 0xab)), StatVal::TimestampNs(-(1ll << 40))}) {
    EXPECT_EQ(decode_stat_val(encode(v)), v);
  }
  // The names run from empty, through 40 characters (more than the 31 a fixstr holds), to 70000
  // characters (more than a 16-bit length holds), so longer string headers must decode too.
  for (const ColumnKey& k : {ColumnKey::Array(""), ColumnKey::GlobalAttr(std::string(40, 'x')),
                             ColumnKey::ArrayAttr("a", std::string(70000, 'k'))}) {
    EXPECT_EQ(decode_key(encode(k)), k);
  }
  // 1 << 40 and 70000 need wider integer forms, and the summary carries Bytes payloads for min and
  // max.
  const ColumnDirEntry e{
      ColumnKey::GlobalAttr("g"), 1ull << 40, 70000, {StatVal::Bytes({1}), StatVal::Bytes({2}), 9}};
  EXPECT_EQ(decode_dir_entry(encode(e)), e);
  // grow_to(200) and then set(199) set only the highest index, so a round trip must keep both the
  // length and the last bit.
  Bitmap big;
  big.grow_to(200);
  big.set(199, true);
  EXPECT_EQ(decode_bitmap(encode(big)), big);
}

// One row of the reading table: input bytes, a callback that decodes them, and the expected error
// text, which is empty when decoding must succeed.
struct ReadCase {
  const char* name;
  Buf input;
  // Either an as_* checker, which also compares the decoded value, or one of the plain functions
  // below, which only decode and rely on the thrown error.
  std::function<void(const Buf&)> decode;
  std::string error;
};

// Each checker captures its expected value by copy, so the lambda stays valid after the temporary
// passed into the table is gone.
auto as_summary(ColumnSummary expected) {
  return [expected](const Buf& b) { EXPECT_EQ(decode_summary(b), expected); };
}
auto as_stat_val(StatVal expected) {
  return [expected](const Buf& b) { EXPECT_EQ(decode_stat_val(b), expected); };
}
auto as_key(ColumnKey expected) {
  return [expected](const Buf& b) { EXPECT_EQ(decode_key(b), expected); };
}
auto as_bitmap(Bitmap expected) {
  return [expected](const Buf& b) { EXPECT_EQ(decode_bitmap(b), expected); };
}
// These discard the result and are used for cases where only the error message matters.
void summary(const Buf& b) { decode_summary(b); }
void stat_val(const Buf& b) { decode_stat_val(b); }
void key(const Buf& b) { decode_key(b); }
void bitmap(const Buf& b) { decode_bitmap(b); }
void block(const Buf& b) { decode_block(b); }
void footer(const Buf& b) { decode_footer(b); }
void dir_entry(const Buf& b) { decode_dir_entry(b); }

// A shared key and a bitmap map with an empty bits array and length 0, used wherever a valid
// filler field is needed.
const Buf kPresentCount = str("present_count");
const Buf kEmptyBitmap = cat({hex("82"), str("bits"), hex("90"), str("len"), hex("00")});

// An IndexFooter map whose codec entry is `codec` (raw MessagePack).
Buf footer_with(const Buf& version, const Buf& codec, const Buf& row_count = hex("00")) {
  // Builds a five-entry footer map with meta_epoch 0 and an empty columns array. version, codec
  // and row_count are raw MessagePack, so cases can put out-of-range or oddly typed values there.
  return cat({hex("85"), str("version"), version, str("meta_epoch"), hex("00"), str("row_count"),
              row_count, str("codec"), codec, str("columns"), hex("90")});
}

// A ColumnDirEntry map with the given keys and values after `key`.
Buf entry_with(const Buf& rest, uint8_t entries) {
  // The entry count is ORed into the 0x80 fixmap marker, so it must count the key entry plus every
  // pair in rest and stay below 16.
  return cat(
      {Buf{static_cast<uint8_t>(0x80 | entries)}, str("key"), encode(ColumnKey::Array("t")), rest});
}

// The expected tail of every unknown-variant message for StatVal, listing all five variant names.
const std::string kStatValVariants = "one of `Int`, `UInt`, `Float`, `Bytes`, `TimestampNs`";

// Runs each input through one decoder and checks either the value or the exact error text. Records
// decode from a positional array or from a map whose keys may be field names as str or bin, or
// unsigned field positions (in a summary 0 is min, 1 is max, 2 is present_count). Signed, nil,
// float, array and ext keys are refused, unknown keys are skipped together with their whole nested
// value, and duplicates are refused. A byte string reads as a sequence of its bytes as integers,
// so "c4 01 05" fails on the integer 5.
TEST(RecordsTest, Reading) {
  // Integers are accepted in any width or signedness when the value fits the target: d3 ... 07
  // gives a u64 of 7, while -1 fails for u64 and 2^32 fails for u32. Floats also take integers and
  // float 32. Enums take a case-sensitive variant name, a bin name or an unsigned index inside a
  // one-entry map. A bare name or index counts as a unit variant and fails for variants that carry
  // a payload, while Codec also accepts it bare or as a map to nil. Truncated input, the reserved
  // c1 marker and a forged huge array count end in IO or marker errors, and trailing bytes are
  // ignored.
  const ReadCase cases[] = {
      // Records: forms, keys and fields.
      {"summary as array", hex("93 c0 c0 00"), as_summary({}), ""},
      {"summary array too short", hex("91 c0"), summary,
       "invalid length 1, expected struct ColumnSummary with 3 elements"},
      {"summary array too long", hex("94 c0 c0 00 00"), summary,
       "array had incorrect length, expected 3"},
      {"summary with only present_count", cat({hex("81"), kPresentCount, hex("02")}),
       as_summary({std::nullopt, std::nullopt, 2}), ""},
      {"summary lacking present_count", cat({hex("81"), str("min"), hex("c0")}), summary,
       "missing field `present_count`"},
      {"keys by position", hex("83 02 07 00 c0 01 81 01 05"),
       as_summary({std::nullopt, StatVal::UInt(5), 7}), ""},
      {"key as uint 16 position", hex("81 cd 00 02 07"),
       as_summary({std::nullopt, std::nullopt, 7}), ""},
      {"keys as byte strings", cat({hex("81"), bin("present_count"), hex("07")}),
       as_summary({std::nullopt, std::nullopt, 7}), ""},
      {"unknown keys are skipped",
       cat({hex("84"), str("extra"), hex("92 91 81 a1 61 c7 02 05 01 02 c4 01 ff"), hex("09 c0"),
            hex("c4 02 ff fe a2 ff fe"), kPresentCount, hex("04")}),
       as_summary({std::nullopt, std::nullopt, 4}), ""},
      {"key in signed form", hex("81 d0 02 05"), summary,
       "invalid type: integer `2`, expected field identifier"},
      {"key nil", hex("81 c0 05"), summary, "invalid type: unit value, expected field identifier"},
      {"key float", hex("81 cb 3f f8 00 00 00 00 00 00 05"), summary,
       "invalid type: floating point `1.5`, expected field identifier"},
      {"key array", hex("81 90 05"), summary, "invalid type: sequence, expected field identifier"},
      {"key ext", hex("81 d4 01 00 05"), summary,
       "invalid type: newtype struct, expected field identifier"},
      {"duplicate field", cat({hex("82"), str("min"), hex("c0"), str("min"), hex("c0")}), summary,
       "duplicate field `min`"},
      {"duplicate by position", cat({hex("82"), kPresentCount, hex("01 02 01")}), summary,
       "duplicate field `present_count`"},
      {"record as string", str("x"), summary,
       "invalid type: string \"x\", expected struct ColumnSummary"},
      {"record as integer", hex("05"), summary,
       "invalid type: integer `5`, expected struct ColumnSummary"},
      {"record as ext", hex("d4 01 00"), summary,
       "invalid type: newtype struct, expected struct ColumnSummary"},
      {"record as byte string", hex("c4 01 05"), summary,
       "invalid type: integer `5`, expected option"},
      {"record as empty byte string", hex("c4 00"), summary,
       "invalid length 0, expected struct ColumnSummary with 3 elements"},
      {"bitmap as short byte string", hex("c4 01 05"), bitmap,
       "invalid type: integer `5`, expected a sequence"},
      // Numbers.
      {"present_count as string", cat({hex("81"), kPresentCount, str("abc")}), summary,
       "wrong msgpack marker FixStr(3)"},
      {"present_count as array", cat({hex("81"), kPresentCount, hex("dc 00 01 00")}), summary,
       "wrong msgpack marker Array16"},
      {"present_count negative", cat({hex("81"), kPresentCount, hex("ff")}), summary,
       "invalid value: integer `-1`, expected u64"},
      {"present_count signed form",
       cat({hex("81"), kPresentCount, hex("d3 00 00 00 00 00 00 00 07")}),
       as_summary({std::nullopt, std::nullopt, 7}), ""},
      {"present_count nil", cat({hex("81"), kPresentCount, hex("c0")}), summary,
       "invalid type: unit value, expected u64"},
      {"present_count bool", cat({hex("81"), kPresentCount, hex("c3")}), summary,
       "invalid type: boolean `true`, expected u64"},
      {"present_count float", cat({hex("81"), kPresentCount, hex("cb 3f f8 00 00 00 00 00 00")}),
       summary, "invalid type: floating point `1.5`, expected u64"},
      {"version 2^32", footer_with(hex("cf 00 00 00 01 00 00 00 00"), str("Zstd")), footer,
       "invalid value: integer `4294967296`, expected u32"},
      {"row_count negative", footer_with(hex("01"), str("Zstd"), hex("e0")), footer,
       "invalid value: integer `-32`, expected usize"},
      {"bitmap len negative", cat({hex("82"), str("bits"), hex("90"), str("len"), hex("d0 80")}),
       bitmap, "invalid value: integer `-128`, expected usize"},
      // StatVal.
      {"variant by name", cat({hex("81"), str("Int"), hex("05")}), as_stat_val(StatVal::Int(5)),
       ""},
      {"variant by index", hex("81 00 05"), as_stat_val(StatVal::Int(5)), ""},
      {"variant by byte string", cat({hex("81"), bin("Int"), hex("05")}),
       as_stat_val(StatVal::Int(5)), ""},
      {"variant in lower case", cat({hex("81"), str("int"), hex("05")}), stat_val,
       "unknown variant `int`, expected " + kStatValVariants},
      {"variant name not UTF-8", hex("81 c4 02 ff 41 05"), stat_val,
       "unknown variant `\xef\xbf\xbd"
       "A`, expected " +
           kStatValVariants},
      {"variant index 7", hex("81 07 05"), stat_val,
       "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {"variant identifier nil", hex("81 c0 05"), stat_val,
       "invalid type: unit value, expected variant identifier"},
      {"variant identifier signed", hex("81 d0 01 05"), stat_val,
       "invalid type: integer `1`, expected variant identifier"},
      {"bare variant name", str("Int"), stat_val,
       "invalid type: unit variant, expected newtype variant"},
      {"bare variant index", hex("02"), stat_val,
       "invalid type: unit variant, expected newtype variant"},
      {"bare unknown name", str("Nope"), stat_val,
       "unknown variant `Nope`, expected " + kStatValVariants},
      {"union map of two entries", cat({hex("82"), str("Int"), hex("01"), str("Int"), hex("02")}),
       stat_val, "array had incorrect length, expected 2"},
      {"union map empty", hex("80"), stat_val, "array had incorrect length, expected 0"},
      {"uint of -1", cat({hex("81"), str("UInt"), hex("ff")}), stat_val,
       "invalid value: integer `-1`, expected u64"},
      {"int of 2^63", cat({hex("81"), str("Int"), hex("cf 80 00 00 00 00 00 00 00")}), stat_val,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"int nil", cat({hex("81"), str("Int"), hex("c0")}), stat_val,
       "invalid type: unit value, expected i64"},
      {"timestamp float", cat({hex("81"), str("TimestampNs"), hex("ca 3f c0 00 00")}), stat_val,
       "invalid type: floating point `1.5`, expected i64"},
      {"float from integer", cat({hex("81"), str("Float"), hex("03")}),
       as_stat_val(StatVal::Float(3.0)), ""},
      {"float from negative integer", cat({hex("81"), str("Float"), hex("d1 ff 00")}),
       as_stat_val(StatVal::Float(-256.0)), ""},
      {"float from float 32", cat({hex("81"), str("Float"), hex("ca 3f c0 00 00")}),
       as_stat_val(StatVal::Float(1.5)), ""},
      {"float from string", cat({hex("81"), str("Float"), str("x")}), stat_val,
       "wrong msgpack marker FixStr(1)"},
      {"float from bool", cat({hex("81"), str("Float"), hex("c2")}), stat_val,
       "invalid type: boolean `false`, expected f64"},
      {"bytes from byte string", cat({hex("81"), str("Bytes"), hex("c4 02 01 ff")}),
       as_stat_val(StatVal::Bytes({0x01, 0xff})), ""},
      {"bytes element in signed form", cat({hex("81"), str("Bytes"), hex("92 d0 05 d1 00 ff")}),
       as_stat_val(StatVal::Bytes({0x05, 0xff})), ""},
      {"bytes element 256", cat({hex("81"), str("Bytes"), hex("91 cd 01 00")}), stat_val,
       "invalid value: integer `256`, expected u8"},
      {"bytes element string", cat({hex("81"), str("Bytes"), hex("91 a1 61")}), stat_val,
       "wrong msgpack marker FixStr(1)"},
      {"bytes from string", cat({hex("81"), str("Bytes"), str("ab")}), stat_val,
       "invalid type: string \"ab\", expected a sequence"},
      {"bytes from map", cat({hex("81"), str("Bytes"), hex("80")}), stat_val,
       "invalid type: map, expected a sequence"},
      {"summary min as integer", cat({hex("81"), str("min"), hex("01")}), summary,
       "invalid type: unit variant, expected newtype variant"},
      // ColumnKey.
      {"array attr by index", hex("81 02 92 a1 61 a1 62"), as_key(ColumnKey::ArrayAttr("a", "b")),
       ""},
      {"array attr of one string", cat({hex("81"), str("ArrayAttr"), hex("91"), str("temp")}), key,
       "invalid length 1, expected tuple variant ColumnKey::ArrayAttr with 2 elements"},
      {"array attr of three strings",
       cat({hex("81"), str("ArrayAttr"), hex("93 a1 61 a1 62 a1 63")}), key,
       "array had incorrect length, expected 2"},
      {"array attr of a string", cat({hex("81"), str("ArrayAttr"), str("x")}), key,
       "invalid type: string \"x\", expected tuple variant ColumnKey::ArrayAttr"},
      {"array attr of a byte string", cat({hex("81"), str("ArrayAttr"), hex("c4 01 61")}), key,
       "invalid type: integer `97`, expected a string"},
      {"key variant index 3", hex("81 03 a1 61"), key,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"unknown key variant", cat({hex("81"), str("Foo"), str("x")}), key,
       "unknown variant `Foo`, expected one of `Array`, `GlobalAttr`, `ArrayAttr`"},
      {"bare Array", str("Array"), key, "invalid type: unit variant, expected newtype variant"},
      {"bare ArrayAttr", str("ArrayAttr"), key,
       "invalid type: unit variant, expected tuple variant"},
      {"name from byte string", cat({hex("81"), str("Array"), bin("abc")}),
       as_key(ColumnKey::Array("abc")), ""},
      {"name string not UTF-8", cat({hex("81"), str("Array"), hex("a2 61 ff")}), key,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"name string cut UTF-8", cat({hex("81"), str("Array"), hex("a2 61 e2")}), key,
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"name byte string not UTF-8", cat({hex("81"), str("Array"), hex("c4 01 ff")}), key,
       "invalid value: byte array, expected a string"},
      {"name integer", cat({hex("81"), str("GlobalAttr"), hex("05")}), key,
       "invalid type: integer `5`, expected a string"},
      {"name ext", cat({hex("81"), str("GlobalAttr"), hex("d4 01 00")}), key,
       "invalid type: newtype struct, expected a string"},
      // Byte vectors and sequences.
      {"bits as byte string", cat({hex("82"), str("bits"), hex("c4 01 05"), str("len"), hex("03")}),
       as_bitmap(Bitmap{{0x05}, 3}), ""},
      {"bits as integer", cat({hex("82"), str("bits"), hex("05"), str("len"), hex("03")}), bitmap,
       "invalid type: integer `5`, expected a sequence"},
      {"bitmap as array", hex("92 91 07 03"), as_bitmap(Bitmap{{0x07}, 3}), ""},
      {"row_count as byte string",
       cat({hex("86"), str("present"), kEmptyBitmap, str("stats_valid"), kEmptyBitmap, str("min"),
            hex("90"), str("max"), hex("c4 00"), str("row_count"), hex("c4 02 01 02"),
            str("null_count"), hex("90")}),
       [](const Buf& b) {
         // The row_count byte string c4 02 01 02 is read as the sequence 1, 2, and the empty byte
         // string for max as an empty sequence. This is the same byte-as-sequence rule that
         // rejects the min case below.
         const ColumnBlock blk = decode_block(b);
         EXPECT_EQ(blk.row_count, (std::vector<uint64_t>{1, 2}));
         EXPECT_TRUE(blk.max.empty());
       },
       ""},
      {"min as byte string",
       cat({hex("86"), str("present"), kEmptyBitmap, str("stats_valid"), kEmptyBitmap, str("min"),
            hex("c4 01 05"), str("max"), hex("90"), str("row_count"), hex("90"), str("null_count"),
            hex("90")}),
       block, "invalid type: integer `5`, expected enum StatVal"},
      {"sequence as string",
       cat({hex("86"), str("present"), kEmptyBitmap, str("stats_valid"), kEmptyBitmap, str("min"),
            str("x")}),
       block, "invalid type: string \"x\", expected a sequence"},
      {"columns as byte string", cat({hex("95 01 00 00"), str("Zstd"), hex("c4 01 07")}), footer,
       "invalid type: integer `7`, expected struct ColumnDirEntry"},
      {"footer as byte string", hex("c4 04 01 02 03 04"), footer,
       "invalid type: integer `4`, expected enum Codec"},
      // Codec.
      {"codec by index", footer_with(hex("01"), hex("01")),
       [](const Buf& b) { EXPECT_EQ(decode_footer(b).codec, Codec::Lz4); }, ""},
      {"codec as byte string", footer_with(hex("01"), bin("Uncompressed")),
       [](const Buf& b) { EXPECT_EQ(decode_footer(b).codec, Codec::Uncompressed); }, ""},
      {"codec as unit map", footer_with(hex("01"), cat({hex("81"), str("Lz4"), hex("c0")})),
       [](const Buf& b) { EXPECT_EQ(decode_footer(b).codec, Codec::Lz4); }, ""},
      {"codec in lower case", footer_with(hex("01"), str("lz4")), footer,
       "unknown variant `lz4`, expected one of `Zstd`, `Lz4`, `Uncompressed`"},
      {"codec index 3", footer_with(hex("01"), hex("03")), footer,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"codec map with a value", footer_with(hex("01"), cat({hex("81"), str("Zstd"), hex("05")})),
       footer, "wrong msgpack marker FixPos(5)"},
      {"codec map of two", footer_with(hex("01"), hex("82 00 c0 01 c0")), footer,
       "array had incorrect length, expected 2"},
      // ColumnDirEntry.
      {"offset spelled with a capital",
       entry_with(cat({str("Offset"), hex("01"), str("compressed_len"), hex("02"), str("summary"),
                       encode(ColumnSummary{})}),
                  4),
       dir_entry, "missing field `offset`"},
      {"offset twice", entry_with(cat({str("offset"), hex("01"), str("offset"), hex("02")}), 3),
       dir_entry, "duplicate field `offset`"},
      {"first missing field named", hex("80"), dir_entry, "missing field `key`"},
      // Low level.
      {"empty input", Buf{}, summary, "IO error while reading marker: failed to fill whole buffer"},
      {"input ends before a value", hex("93 c0 c0"), summary,
       "IO error while reading marker: failed to fill whole buffer"},
      {"input ends inside a value", hex("83 a3 6d 69"), summary,
       "IO error while reading data: failed to fill whole buffer"},
      {"input ends inside a number", cat({hex("81"), kPresentCount, hex("cd 01")}), summary,
       "IO error while reading data: failed to fill whole buffer"},
      {"reserved marker", hex("c1"), summary, "wrong msgpack marker Reserved"},
      {"reserved marker while skipping", cat({hex("81"), str("zz"), hex("91 c1")}), summary,
       "wrong msgpack marker Reserved"},
      {"forged sequence count", cat({hex("82"), str("bits"), hex("dd ff ff ff ff 01")}), bitmap,
       "IO error while reading marker: failed to fill whole buffer"},
      {"trailing bytes ignored", cat({encode(ColumnSummary{}), hex("c1 c1")}), as_summary({}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected error means the callback decodes and makes its own EXPECT checks, and any
    // exception it throws fails the test.
    if (c.error.empty()) {
      c.decode(c.input);
    } else {
      // Otherwise decode_error must return the message exactly, and a successful decode yields
      // "(decoded)", which never matches.
      EXPECT_EQ(decode_error([&] { c.decode(c.input); }), c.error);
    }
  }
}

// A summary map whose unknown key holds `levels` nested arrays: the summary is level 1.
Buf nested(size_t levels) {
  // Builds two map entries: the unknown key "zz" holding the nested arrays, then present_count 1.
  // The decoder must skip the whole nest before it reaches the field it keeps.
  Buf b = cat({hex("82"), str("zz")});
  // Each 0x91 opens a one-element array and the innermost holds nil (c0); nested(2) is 82, "zz",
  // 91 91 c0, present_count, 01.
  b.insert(b.end(), levels, 0x91);
  b.push_back(0xc0);
  return cat({b, kPresentCount, hex("01")});
}

// The depth limit applies while unknown values are being skipped, not only while fields are being
// built.
TEST(RecordsTest, DepthLimitCountsSkippedValues) {
  // 1022 arrays below the summary still decode and 1023 hit the limit, so the boundary lies
  // exactly between these two counts.
  EXPECT_EQ(decode_summary(nested(1022)).present_count, 1u);
  EXPECT_EQ(decode_error([] { decode_summary(nested(1023)); }), "depth limit exceeded");
  // Arrays of a Bytes payload count too: footer, columns, entry, summary, payload.
  EXPECT_EQ(decode_error([] { decode_summary(nested(5000)); }), "depth limit exceeded");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning::records
