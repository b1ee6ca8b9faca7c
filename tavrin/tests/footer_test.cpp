/*
 * Tests Footer::serialize and Footer::deserialize against archives laid out by hand with Image,
 * which writes fixed-width fields at given offsets. Each vector field holds an offset relative to
 * its own position, plus a count. An archive is followed by a 12-byte trailer of its length and
 * the magic TVRN. The tests pin the exact bytes of small footers and of each record layout, and
 * round-trip a footer holding every field and attribute kind. Bad trailers and versions must fail
 * as InvalidFooter, and malformed archive contents with the one archive_failure text. No
 * single-byte change may make deserialize throw anything but error::Error.
 */
#include "tavrin/footer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "archive_test_util.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::archive_failure;
using testing::concat;
using testing::error_of;
using testing::Image;
using AK = AttributeValue::Kind;

// One block, one array, sequence 1: the layer every reader must decode byte for byte.
Footer one_block_footer() {
  Footer f;
  f.blocks.push_back(BlockMeta{0, 0, 30, 16, "zstd"});
  ArrayMeta a;
  a.name = "ds1";
  a.dtype = DType::Kind::Int32;
  a.layout.shape = {4};
  a.layout.dims = {"x"};
  a.layout.chunk_shape = {4};
  a.layout.chunks.push_back(ChunkEntry{{0}, 0, 0, 16});
  f.arrays.push_back(a);
  f.sequence = 1;
  f.base_path = "v/base";
  return f;
}

// The 384-byte archive in order: the BlockMeta record at 0–55; shape, dimension name, chunk shape
// and coordinate elements at 56–87; the ChunkEntry at 88–119; the ArrayMeta at 120–287; and the
// 96-byte root at 288. Each vector points back from its field, so vec(160, -104, 1) sends the
// shape field at 160 to its element at 56.
ByteVec one_block_archive() {
  Image img(384);
  // The BlockMeta.
  img.u32(0, 0).u64(8, 0).u64(16, 30).u64(24, 16).u8(32, 1).inline_str(40, "zstd");
  // Shape, dimension name, chunk shape, the chunk's coordinate, the ChunkEntry.
  img.u32(56, 4).inline_str(64, "x").u32(80, 4).u32(84, 0);
  img.vec(88, -4, 1).u32(104, 0).u32(108, 0).u32(112, 16);
  // The ArrayMeta.
  img.inline_str(120, "ds1").u8(136, 3);
  // Relative to the record start, the shape is at +40, dims at +56, chunk shape at +72 and chunks
  // at +88. The fill presence at +104 and the deleted flag at +136 are left zero.
  img.vec(160, -104, 1).vec(176, -112, 1).vec(192, -112, 1).vec(208, -120, 1);
  // The attributes form byte sits at +144, and the empty pair vector at +152 points back to the
  // record start, 120.
  img.u8(264, 0).vec(272, -152, 0);
  // The root.
  img.u32(288, 5).vec(296, -296, 1).vec(312, -192, 1).vec(328, -40, 0).vec(344, -56, 0);
  // Sequence 1 sits at root +72 and the base path inline at +80, filling the root to 96 bytes.
  img.u32(360, 1).inline_str(368, "v/base");
  return img.bytes();
}

ByteVec with_trailer(ByteVec archive) {
  const uint64_t len = archive.size();
  archive.resize(len + 12);
  // The trailer is the archive's length as a little-endian u64 followed by the 4 magic bytes, 12
  // bytes in all.
  store_le<uint64_t>(archive.data() + len, len);
  std::memcpy(archive.data() + len + 8, "TVRN", 4);
  return archive;
}

void expect_same(const Footer& a, const Footer& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.arrays, b.arrays);
  EXPECT_EQ(a.attr_keys, b.attr_keys);
  ASSERT_EQ(a.attr_values.size(), b.attr_values.size());
  for (size_t i = 0; i < a.attr_values.size(); ++i) {
    // Attribute values are compared one by one with eq, so a failure names its index.
    EXPECT_TRUE(a.attr_values[i].eq(b.attr_values[i])) << "value " << i;
  }
  EXPECT_EQ(a.sequence, b.sequence);
  EXPECT_EQ(a.base_path, b.base_path);
}

// Every kind of field, each out-of-line form, every attribute value kind.
Footer rich_footer() {
  Footer f;
  // A block without codec and one with a 24-byte codec id cover the absent and long codec forms.
  f.blocks.push_back(BlockMeta{0, 0, 100, 200, "zstd"});
  f.blocks.push_back(BlockMeta{1, 100, 50, 50, std::nullopt});
  f.blocks.push_back(BlockMeta{2, 150, 7, 9, std::string("a codec id of 24 bytes!!")});
  ArrayMeta a;
  a.name = "an array name longer than sixteen";
  a.dtype = DType::list(DType::fixed_size_list(DType::list(DType::Kind::TimestampNs), 3));
  a.layout.shape = {10, 20, 30};
  // An ordinary name, an empty one, and a long one holding the two-byte UTF-8 character é.
  a.layout.dims = {"time", "", "a dimension with a long name é"};
  a.layout.chunk_shape = {5, 10, 15};
  a.layout.chunks = {{{0, 0, 0}, 0, 0, 8}, {{1, 1, 1}, 1, 8, 16}, {{1, 0, 1}, 2, 24, 4}};
  a.fill_value = FillValue{std::string("a fill text over sixteen bytes")};
  a.attributes.upsert(3, 1);
  a.attributes.upsert(1, 0);
  f.arrays.push_back(a);
  ArrayMeta b;
  b.name = "b";
  b.dtype = DType::Kind::String;
  b.fill_value = FillValue{int64_t{-7}};
  b.deleted = true;
  b.attributes.upsert(70000, 2);
  f.arrays.push_back(b);
  // Each pass adds an array named from the current count, fill2 to fill6. Together with a and b,
  // every FillValue alternative is stored.
  for (FillValue fv : {FillValue{true}, FillValue{uint64_t{9}}, FillValue{1.5},
                       FillValue{std::string("short")}, FillValue{TimestampNs{-5}}}) {
    ArrayMeta c;
    c.name = "fill" + std::to_string(f.arrays.size());
    c.dtype = DType::Kind::Float32;
    c.fill_value = fv;
    // 1 << 40 gives this array the U64 attributes form, while array b's 70000 gives U32, as
    // RoundTripsEveryFieldKind checks.
    c.attributes.upsert(uint64_t{1} << 40, 1);
    f.arrays.push_back(c);
  }
  f.attr_keys = {"units", "", "a key of more than sixteen bytes"};
  f.attr_values = {
      AttributeValue::make<AK::Bool>(true),
      AttributeValue::make<AK::Int8>(int8_t{-3}),
      AttributeValue::make<AK::Int16>(int16_t{-300}),
      AttributeValue::make<AK::Int32>(int32_t{-70000}),
      AttributeValue::make<AK::Int64>(int64_t{-1} << 40),
      AttributeValue::make<AK::UInt8>(uint8_t{200}),
      AttributeValue::make<AK::UInt16>(uint16_t{60000}),
      AttributeValue::make<AK::UInt32>(uint32_t{4000000000u}),
      AttributeValue::make<AK::UInt64>(uint64_t{1} << 63),
      AttributeValue::make<AK::Float32>(-0.0f),
      AttributeValue::make<AK::Float64>(std::numeric_limits<double>::quiet_NaN()),
      AttributeValue::make<AK::String>(std::string("a string attribute, long")),
      AttributeValue::make<AK::Binary>(ByteVec{0xFF, 0, 1}),
      AttributeValue::make<AK::BoolList>(std::vector<bool>{true, false, true}),
      AttributeValue::make<AK::Int8List>(std::vector<int8_t>{-1, 2}),
      AttributeValue::make<AK::Int16List>(std::vector<int16_t>{-1, 2, 3}),
      AttributeValue::make<AK::Int32List>(std::vector<int32_t>{7}),
      AttributeValue::make<AK::Int64List>(std::vector<int64_t>{-1, 1}),
      AttributeValue::make<AK::UInt8List>(std::vector<uint8_t>{}),
      AttributeValue::make<AK::UInt16List>(std::vector<uint16_t>{1, 2, 3}),
      AttributeValue::make<AK::UInt32List>(std::vector<uint32_t>{5}),
      AttributeValue::make<AK::UInt64List>(std::vector<uint64_t>{UINT64_MAX}),
      AttributeValue::make<AK::Float32List>(std::vector<float>{1.5f, -0.0f}),
      AttributeValue::make<AK::Float64List>(std::vector<double>{2.25}),
      AttributeValue::make<AK::StringList>(
          std::vector<std::string>{"", "x", "a list entry longer than 16"}),
      AttributeValue::make<AK::BinaryList>(std::vector<ByteVec>{{1, 2, 3}, {}, {4}}),
      AttributeValue::make<AK::String>(std::string("")),
  };
  f.sequence = 7;
  f.base_path = "store/prefix/array/data.tv";
  return f;
}

TEST(FooterTest, EmptyBaseIs108Bytes) {
  // The root alone: version 5, four empty vectors that each point back to offset 0, sequence 0 at
  // 72, and the base path field at 80–95. With the trailer, that is 108 bytes.
  Image img(96);
  img.u32(0, 5).vec(8, -8, 0).vec(24, -24, 0).vec(40, -40, 0).vec(56, -56, 0);
  img.u32(72, 0).fill(80, 16, 0xFF).trailer("TVRN");
  const ByteVec bytes = Footer{}.serialize();
  EXPECT_EQ(bytes, img.bytes());
  EXPECT_EQ(bytes.size(), 108u);
  expect_same(Footer::deserialize(bytes), Footer{});
}

TEST(FooterTest, OneBlockWorkedExample) {
  const ByteVec expected = with_trailer(one_block_archive());
  const ByteVec bytes = one_block_footer().serialize();
  EXPECT_EQ(bytes, expected);
  // The file: 30 block bytes, the archive at 30, the trailer.
  const ByteVec file = concat(ByteVec(30, 0xAB), bytes);
  ASSERT_EQ(file.size(), 426u);
  // The trailer starts at 426 − 12 = 414 and holds the archive length, 384.
  EXPECT_EQ(load_le<uint64_t>(file.data() + 414), 384u);
  expect_same(Footer::deserialize(file), one_block_footer());
}

TEST(FooterTest, BytesBeforeTheFooterAreNeverRead) {
  const ByteVec footer = one_block_footer().serialize();
  // deserialize locates the archive through the trailer's length, so any prefix leaves the result
  // unchanged.
  for (size_t prefix : {0, 1, 7, 1000}) {
    ByteVec file(prefix, 0);
    for (size_t i = 0; i < prefix; ++i) file[i] = static_cast<uint8_t>(i * 37);
    file.insert(file.end(), footer.begin(), footer.end());
    expect_same(Footer::deserialize(file), one_block_footer());
  }
}

TEST(FooterTest, RoundTripsEveryFieldKind) {
  const Footer f = rich_footer();
  const ByteVec bytes = f.serialize();
  expect_same(Footer::deserialize(bytes), f);
  // Serializing the decoded footer must give the same bytes, so each footer has one encoding.
  EXPECT_EQ(Footer::deserialize(bytes).serialize(), bytes);
  const Attributes& wide = f.arrays[2].attributes;
  EXPECT_EQ(wide.form(), Attributes::Form::U64);
  EXPECT_EQ(f.arrays[1].attributes.form(), Attributes::Form::U32);
}

// The number of the layer beneath a sidecar goes, plus one, into the four bytes after the
// sequence, which a footer without it leaves zero: readers that do not know it read the rest.
TEST(FooterTest, TheLayerBeneathTakesTheBytesAfterTheSequence) {
  Footer without = one_block_footer();
  without.beneath.reset();
  const ByteVec plain = without.serialize();
  EXPECT_EQ(Footer::deserialize(plain).beneath, std::nullopt);
  for (const uint32_t beneath : {0u, 7u, 0xFFFFFFFEu}) {
    Footer with = without;
    with.beneath = beneath;
    const ByteVec bytes = with.serialize();
    ASSERT_EQ(bytes.size(), plain.size());
    // The root is the last 96 bytes before the 12-byte trailer, and +76 follows the 4-byte
    // sequence at +72.
    const size_t at = bytes.size() - 12 - 96 + 76;
    EXPECT_EQ(load_le<uint32_t>(bytes.data() + at), beneath + 1);
    ByteVec cleared = bytes;
    for (size_t i = at; i < at + 4; ++i) cleared[i] = 0;
    EXPECT_EQ(cleared, plain);
    EXPECT_EQ(Footer::deserialize(bytes).beneath, beneath);
    expect_same(Footer::deserialize(bytes), without);
  }
  // No layer lies beneath the largest number: none is recorded.
  Footer top = without;
  top.beneath = 0xFFFFFFFFu;
  // 0xFFFFFFFF + 1 has no 32-bit value, so the field keeps the zero of a footer without a layer
  // beneath.
  EXPECT_EQ(top.serialize(), plain);
}

TEST(FooterTest, RecordLayouts) {
  // A block stored raw: presence 0, no codec bytes.
  Footer raw;
  raw.blocks.push_back(BlockMeta{4, 9, 10, 10, std::nullopt});
  Image block(56);
  // The first field sits at 0 and three u64 fields at 8, 16 and 24. The presence byte at 32 and
  // the codec field stay zero.
  block.u32(0, 4).u64(8, 9).u64(16, 10).u64(24, 10);
  const ByteVec raw_bytes = raw.serialize();
  EXPECT_EQ(ByteVec(raw_bytes.begin(), raw_bytes.begin() + 56), block.bytes());

  // A FixedSizeList of 3 Int8 under a 17-byte name: name text, padding, the child, the record.
  Footer fsl;
  ArrayMeta a;
  a.name = "seventeen bytes!!";
  a.dtype = DType::fixed_size_list(DType::Kind::Int8, 3);
  fsl.arrays.push_back(a);
  const ByteVec fsl_bytes = fsl.serialize();
  Image head(56);
  // The 17-byte name text at 0 is padded to 24, where the Int8 child begins with the byte 1.
  head.text(0, "seventeen bytes!!").u8(24, 1);
  EXPECT_EQ(ByteVec(fsl_bytes.begin(), fsl_bytes.begin() + 48),
            ByteVec(head.bytes().begin(), head.bytes().begin() + 48));
  // Empty shape, dims, chunk shape and chunks sit at 48; the pairs too; the record at 48.
  const size_t rec = 48;
  Image meta(168);
  meta.u64(0, 0x91).i64(8, -48);
  // The dtype tag 13 sits at +16. The child offset field at 48 + 24 = 72 points back 48 bytes to
  // the child at 24, and the size 3 follows at +32.
  meta.u8(16, 13).i64(24, 24 - (48 + 24)).u32(32, 3);
  meta.vec(40, -40, 0).vec(56, -56, 0).vec(72, -72, 0).vec(88, -88, 0).vec(152, -152, 0);
  EXPECT_EQ(ByteVec(fsl_bytes.begin() + rec, fsl_bytes.begin() + rec + 168), meta.bytes());

  // A zero-dimensional array: its chunk's empty coordinates point at their own field.
  Footer scalar;
  ArrayMeta s;
  s.name = "s";
  s.dtype = DType::Kind::Float64;
  s.layout.chunks.push_back(ChunkEntry{{}, 0, 0, 8});
  scalar.arrays.push_back(s);
  const ByteVec scalar_bytes = scalar.serialize();
  Image entry(32);
  // The chunk entry at 0: its empty coordinate vector holds offset 0, its own field, and its last
  // u32, 8, sits at +24. The ArrayMeta record follows at 32.
  entry.vec(0, 0, 0).u32(24, 8);
  EXPECT_EQ(ByteVec(scalar_bytes.begin(), scalar_bytes.begin() + 32), entry.bytes());
  expect_same(Footer::deserialize(scalar_bytes), scalar);
  // No fill value: 0 at 104 and zeros up to 135.
  EXPECT_EQ(ByteVec(scalar_bytes.begin() + 32 + 104, scalar_bytes.begin() + 32 + 136), ByteVec(32, 0));
}

TEST(FooterTest, TrailerRefusals) {
  const ByteVec valid = one_block_footer().serialize();
  ByteVec bad_magic = valid;
  bad_magic.back() = 'X';
  ByteVec too_long = valid;  // L = N - 11
  // With L = N − 11, the archive would begin one byte before the data.
  store_le<uint64_t>(too_long.data() + too_long.size() - 12, too_long.size() - 11);
  ByteVec whole = valid;  // L = N - 12: the footer starts at byte 0
  // A trailer with length 0 and the right magic passes the trailer checks, and the empty archive
  // then fails as a Serialization error.
  ByteVec empty_archive(12, 0);
  std::memcpy(empty_archive.data() + 8, "TVRN", 4);
  Footer v4 = one_block_footer();
  v4.version = 4;
  Footer v6;
  v6.version = 6;

  struct Case {
    const char* name;
    ByteVec bytes;
    const char* display;  // null: the archive failure
  };
  const Case cases[] = {
      {"empty", ByteVec{}, "invalid footer: data too short for trailer"},
      {"eleven bytes", ByteVec(11, 0), "invalid footer: data too short for trailer"},
      {"magic", bad_magic, "invalid footer: invalid magic bytes"},
      {"length past data", too_long, "invalid footer: footer_size exceeds available data"},
      {"no archive", empty_archive, nullptr},
      {"version 4", v4.serialize(), "invalid footer: unsupported footer version 4, expected 5"},
      {"version 6", v6.serialize(), "invalid footer: unsupported footer version 6, expected 5"},
  };
  for (const Case& c : cases) {
    const auto e = error_of([&] { Footer::deserialize(c.bytes); });
    EXPECT_EQ(e.display(), c.display ? std::string(c.display) : archive_failure()) << c.name;
    // Trailer and version errors have kind InvalidFooter; archive contents fail with kind
    // Serialization and the shared archive_failure text.
    EXPECT_EQ(e.kind(),
              c.display ? error::Error::Kind::InvalidFooter : error::Error::Kind::Serialization)
        << c.name;
  }
  expect_same(Footer::deserialize(whole), one_block_footer());
}

// Patches of the worked example's archive that validation must refuse.
TEST(FooterTest, ArchiveRefusals) {
  struct Patch {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;  // little-endian value written at `at`
  };
  // le writes the low n bytes of v, least significant first.
  auto le = [](uint64_t v, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // Offsets follow one_block_archive. A 2 in a presence or flag byte is refused. 0xC3 followed by
  // 0x28 is a lead byte without its continuation. 121 lands inside the inline name ds1.
  const Patch patches[] = {
      {"codec presence 2", 32, {2}},
      {"dtype tag 16", 136, {16}},
      {"fill presence 2", 224, {2}},
      {"deleted 2", 256, {2}},
      {"attributes form 3", 264, {3}},
      {"dimension name not UTF-8", 64, {0xC3, 0x28}},
      {"inline name with a stray continuation", 121, {0x80}},
      {"short text out of line", 368, le(0x90, 8)},
      // Shape pointing after its record, and chunk shape overlapping the shape.
      {"elements after the record", 160, le(static_cast<uint64_t>(200 - 160), 8)},
      {"overlapping vectors", 192, le(static_cast<uint64_t>(56 - 192), 8)},
      {"misaligned u32 vector", 160, le(static_cast<uint64_t>(57 - 160), 8)},
      {"offset before the archive", 296, le(static_cast<uint64_t>(-297), 8)},
      {"offset past the archive", 296, le(static_cast<uint64_t>(INT64_MAX), 8)},
      {"most negative offset", 296, le(static_cast<uint64_t>(INT64_MIN), 8)},
      // Counts whose byte size overflows, exceeds 2^63 - 1, or runs past the window.
      {"chunk count wraps", 216, le(UINT64_MAX / 32 + 2, 8)},
      {"shape count wraps", 168, le(uint64_t{1} << 62, 8)},
      {"block count near 2^64", 304, le(UINT64_MAX, 8)},
      {"size above 2^63 - 1", 168, le((uint64_t{1} << 61) + 1, 8)},
      {"count one too many", 320, le(2, 8)},
      {"string list count", 336, le(UINT64_MAX / 16 + 1, 8)},
  };
  // Worked counts: the chunk count at 216 becomes 2^59 + 1, and with 32-byte entries that is 2^64
  // + 32, which wraps to 32. The shape count 2^62 times 4 bytes wraps to 0, and (2^61 + 1) times 4
  // is 2^63 + 4, above 2^63 − 1. The offsets at 296 reach −1, far past the end, or the most
  // negative value.
  const ByteVec archive = one_block_archive();
  for (const Patch& p : patches) {
    ByteVec patched = archive;
    std::copy(p.bytes.begin(), p.bytes.end(), patched.begin() + p.at);
    const auto e = error_of([&] { Footer::deserialize(with_trailer(patched)); });
    EXPECT_EQ(e.display(), archive_failure()) << p.name;
  }
  // An archive whose length is not a multiple of 8, whatever it holds.
  ByteVec shifted = archive;
  // One leading zero makes the archive 385 bytes, not a multiple of 8.
  shifted.insert(shifted.begin(), 0);
  EXPECT_EQ(error_of([&] { Footer::deserialize(with_trailer(shifted)); }).display(),
            archive_failure());
}

TEST(FooterTest, AttributeValueTagPastTheLast) {
  Footer f;
  f.attr_values.push_back(AttributeValue::make<AK::Int8>(int8_t{1}));
  ByteVec bytes = f.serialize();
  // One 24-byte value at 0, then the root at 24.
  ASSERT_EQ(bytes[0], 1);
  // Tag 26 lies one past BinaryList, the last kind in rich_footer's list.
  bytes[0] = 26;
  EXPECT_EQ(error_of([&] { Footer::deserialize(bytes); }).display(), archive_failure());
  bytes[0] = 25;  // a BinaryList whose empty vector points inside its own record
  EXPECT_EQ(error_of([&] { Footer::deserialize(bytes); }).display(), archive_failure());
  f.attr_values[0] = AttributeValue::make<AK::BoolList>(std::vector<bool>{true});
  bytes = f.serialize();
  ASSERT_EQ(bytes[0], 1);  // the list's one element
  // The list's element comes before its record, so byte 0 is the bool itself, and a 2 there is
  // refused.
  bytes[0] = 2;
  EXPECT_EQ(error_of([&] { Footer::deserialize(bytes); }).display(), archive_failure());
}

TEST(FooterTest, DeepTypeChains) {
  Footer f;
  ArrayMeta a;
  a.name = "deep";
  DType d = DType::Kind::Int16;
  for (int i = 0; i < 200'000; ++i) {
    // Even passes add a FixedSizeList of size i and odd passes a List, so the 200,000 levels
    // alternate and the innermost FixedSizeList has size 0.
    d = i % 2 ? DType::list(std::move(d)) : DType::fixed_size_list(std::move(d), i);
  }
  a.dtype = d;
  f.arrays.push_back(a);
  const ByteVec bytes = f.serialize();
  EXPECT_EQ(Footer::deserialize(bytes).arrays.at(0).dtype, d);

  // A child that points back at its parent instead of before it.
  Footer g;
  ArrayMeta b;
  b.name = "loop";
  b.dtype = DType::list(DType::list(DType::Kind::Int8));
  g.arrays.push_back(b);
  ByteVec loop = g.serialize();
  // Chain: Int8 at 0, inner List at 24 (child offset at 32), the record at 48.
  ASSERT_EQ(loop[24], 14);
  // Int8 has no child, so its offset field at 8 holds 0; after the tag change, that 0 points the
  // List at itself.
  loop[0] = 14;  // the innermost becomes a List whose child offset 0 points at itself
  EXPECT_EQ(error_of([&] { Footer::deserialize(loop); }).display(), archive_failure());
  loop[0] = 14;
  // 8 + 16 = 24, the parent's start.
  store_le<int64_t>(loop.data() + 8, 24 - 8);  // ... or at its parent
  EXPECT_EQ(error_of([&] { Footer::deserialize(loop); }).display(), archive_failure());
}

TEST(FooterTest, UnarchivableTextsProduceNothing) {
  Footer f = one_block_footer();
  f.attr_keys.push_back(std::string("\xFF\xFE", 2));
  // serialize throws the archive failure instead of returning bytes when a key is not UTF-8.
  EXPECT_EQ(error_of([&] { f.serialize(); }).display(), archive_failure());
  Footer g;
  g.base_path = std::string("\x80 starts with a continuation byte");
  EXPECT_EQ(error_of([&] { g.serialize(); }).display(), archive_failure());
}

// Every single-byte change of a valid file either decodes or fails with an array-file
// error; none reads outside the input.
TEST(FooterTest, CorruptedBytesNeverEscapeValidation) {
  for (const Footer& f : {one_block_footer(), rich_footer()}) {
    const ByteVec bytes = f.serialize();
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF},
                        static_cast<uint8_t>(bytes[i] ^ 0x10)}) {
        ByteVec patched = bytes;
        patched[i] = v;
        try {
          // Either outcome passes; any other exception escapes and fails the test.
          Footer::deserialize(patched);
        } catch (const error::Error&) {
        }
      }
    }
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
