/*
 * Checks the pruning index file format: an eight-byte header, one block per column compressed with
 * the footer's codec, the footer from records::encode, its length as a little-endian 64-bit value,
 * and a four-byte magic. PruningIndex::encode writes a file and decode reads it whole.
 * footer_from_suffix reads the footer from the file's tail and, when given too few bytes, answers
 * with how many it needs. decode_block and decode_column_at read single columns. Decoding is
 * expected to repair short or long vectors and surplus bitmap bits, and to refuse lengths that
 * exceed the file or the index with a CorruptPruningIndex error whose message is compared word for
 * word.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "forged_index.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/stat_value.hpp"
#include "test_util.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/pruning/records.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

// The row bound of the decodes here: every index these tests build is small.
constexpr uint64_t kAnyRows = UINT64_MAX;

using Buf = std::vector<uint8_t>;
using error::Error;

// Returns the Error that f throws. If f throws nothing, it returns an internal "no error" error,
// so the caller's kind or message check fails visibly.
error::Error error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return Error::internal("no error");
}

// The prefix every CorruptPruningIndex message carries.
std::string corrupt(const std::string& text) { return "corrupt or stale pruning index: " + text; }

tavrin::StatValue sv_int(int64_t v) {
  // Payload built by variant index: 0 holds an integer here and 3 a byte vector, decoded later as
  // StatVal::Int and StatVal::Bytes.
  return {tavrin::StatValue::Payload(std::in_place_index<0>, v)};
}
tavrin::StatValue sv_bytes(Buf v) {
  return {tavrin::StatValue::Payload(std::in_place_index<3>, std::move(v))};
}

const ColumnKey kTemp = ColumnKey::Array("temp");
const ColumnKey kSite = ColumnKey::GlobalAttr("site");
const ColumnKey kUnits = ColumnKey::ArrayAttr("temp", "units");

// An index of 6 rows: temp with statistics in rows 0, 2 and 5, site present in rows 1 and 2,
// units present nowhere.
PruningIndex sample_index() {
  // meta_epoch is set but encode takes its own epoch argument, which decode reports back.
  PruningIndex idx = PruningIndex::with_rows(6);
  idx.meta_epoch = 99;
  for (const auto& k : {kTemp, kSite, kUnits}) idx.ensure_column(k);
  idx.set_stats(kTemp, 0, sv_int(-5), sv_int(300), 10, 1);
  idx.set_stats(kTemp, 2, sv_int(7), sv_int(8), 4, 0);
  // A minimum without a maximum. The block check below expects this row's counts to be written but
  // not its bounds.
  idx.set_stats(kTemp, 5, sv_int(1), std::nullopt, 3, 3);
  idx.set_stats(kSite, 2, sv_bytes({0x61}), sv_bytes({0x7a}), 1, 0);
  // Present without statistics, so the row counts in summaries yet has no bounds.
  idx.set_present(kSite, 1);
  return idx;
}

Buf le64(uint64_t v) {
  Buf b(8);
  tavrin::store_le<uint64_t>(b.data(), v);
  return b;
}

// An index file of the given blocks and footer; `columns` offsets and lengths as given.
Buf make_file(const std::vector<Buf>& blocks, const IndexFooter& footer) {
  // The header. Blocks start at offset 8, which is why the footer entries below give 8 as the
  // first offset.
  Buf out{'Z', 'P', 'R', 'N', 1, 0, 0, 0};
  for (const Buf& b : blocks) out.insert(out.end(), b.begin(), b.end());
  const Buf f = records::encode(footer);
  out.insert(out.end(), f.begin(), f.end());
  // The trailer: the footer's byte length, then the magic.
  const Buf len = le64(f.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), {'Z', 'P', 'R', 'N'});
  return out;
}

// A one-column file whose block is `block` stored uncompressed.
Buf file_with_block(const ColumnBlock& block, uint64_t rows) {
  const Buf b = records::encode(block);
  IndexFooter footer;
  footer.row_count = rows;
  footer.codec = Codec::Uncompressed;
  // Uncompressed, so the stored length is the encoded block's own length.
  footer.columns.push_back({kTemp, 8, b.size(), {}});
  return make_file({b}, footer);
}

IndexFooter footer_of(const Buf& file) {
  // The whole file is passed as the suffix, so the probe always holds a footer and never asks for
  // more.
  return std::get<IndexFooter>(footer_from_suffix(file, file.size()).value);
}

TEST(PruningFormatTest, EmptyIndex) {
  const Buf file = PruningIndex::with_rows(3).encode(5, Codec::Uncompressed, {});
  // With no columns the file is the header, the footer and the 12-byte trailer, as the size check
  // below states.
  const Buf footer = records::encode(IndexFooter{1, 5, 3, Codec::Uncompressed, {}});
  Buf expected{'Z', 'P', 'R', 'N', 1, 0, 0, 0};
  expected.insert(expected.end(), footer.begin(), footer.end());
  const Buf len = le64(footer.size());
  expected.insert(expected.end(), len.begin(), len.end());
  expected.insert(expected.end(), {'Z', 'P', 'R', 'N'});
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file.size(), 8 + footer.size() + 12);

  const PruningIndex back = PruningIndex::decode(file, kAnyRows);
  EXPECT_EQ(back.rows, 3u);
  EXPECT_EQ(back.meta_epoch, 5u);
  EXPECT_TRUE(back.columns.empty());
  EXPECT_TRUE(back.order.empty());
}

TEST(PruningFormatTest, RoundTripEveryCodec) {
  const PruningIndex idx = sample_index();
  for (Codec codec : {Codec::Zstd, Codec::Lz4, Codec::Uncompressed}) {
    SCOPED_TRACE(printed_name(codec));
    // Every row marked live. Decode does not restore live or dataset_names, which come back empty.
    const Buf file = idx.encode(7, codec, {true, true, true, true, true, true});
    const PruningIndex back = PruningIndex::decode(file, kAnyRows);
    EXPECT_EQ(back.rows, 6u);
    EXPECT_EQ(back.meta_epoch, 7u);
    EXPECT_EQ(back.order, idx.order);
    for (const auto& k : idx.order) EXPECT_EQ(*back.column(k), *idx.column(k)) << k.debug();
    EXPECT_TRUE(back.live.empty());
    EXPECT_TRUE(back.dataset_names.empty());

    const IndexFooter footer = footer_of(file);
    EXPECT_EQ(footer.codec, codec);
    ASSERT_EQ(footer.columns.size(), 3u);
    // Blocks are laid out back to back from offset 8, and the footer follows the last one, so the
    // last block's end + footer + 12 equals the file size.
    uint64_t offset = 8;
    for (const auto& e : footer.columns) {
      EXPECT_EQ(e.offset, offset);
      offset += e.compressed_len;
    }
    const uint64_t footer_len = tavrin::load_le<uint64_t>(file.data() + file.size() - 12);
    EXPECT_EQ(offset + footer_len + 12, file.size());
  }
}

TEST(PruningFormatTest, SummariesOverLiveRows) {
  // Row 2 is not live. Temp keeps bounds -5 and 300 from row 0 and counts live present rows 0 and
  // 5. Site counts only row 1, which has no bounds.
  const Buf file = sample_index().encode(1, Codec::Zstd, {true, true, false, true, true, true});
  const auto summaries = footer_of(file).summaries();
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].first, kTemp);
  EXPECT_EQ(summaries[0].second, (ColumnSummary{StatVal::Int(-5), StatVal::Int(300), 2}));
  EXPECT_EQ(summaries[1].second, (ColumnSummary{std::nullopt, std::nullopt, 1}));
  EXPECT_EQ(summaries[2].second, ColumnSummary{});
  EXPECT_EQ(footer_of(file).keys(), (std::vector<ColumnKey>{kTemp, kSite, kUnits}));
}

TEST(PruningFormatTest, UncompressedBlocksAreTheMessagePack) {
  // The block lists bounds only for stats-valid rows 0 and 2, and counts for each present row 0, 2
  // and 5, in row order.
  const PruningIndex idx = sample_index();
  const Buf file = idx.encode(1, Codec::Uncompressed, {});
  const IndexFooter footer = footer_of(file);
  ColumnBlock expected;
  expected.present = idx.column(kTemp)->dense().present;
  expected.stats_valid = idx.column(kTemp)->dense().stats_valid;
  expected.min = {StatVal::Int(-5), StatVal::Int(7)};
  expected.max = {StatVal::Int(300), StatVal::Int(8)};
  expected.row_count = {10, 4, 3};
  expected.null_count = {1, 0, 3};
  const Buf block(file.begin() + 8, file.begin() + 8 + footer.columns[0].compressed_len);
  EXPECT_EQ(block, records::encode(expected));
}

TEST(PruningFormatTest, DamagedHeaderStillDecodes) {
  Buf file = sample_index().encode(1, Codec::Lz4, {});
  // Decode reads only from the trailer and footer, so a damaged header is not noticed.
  std::memcpy(file.data(), "XXXXXXXX", 8);
  EXPECT_EQ(PruningIndex::decode(file, kAnyRows).order.size(), 3u);
}

// Two entries for temp. Only the first block is decoded, and row 1, absent there, gets a row count
// of 0.
TEST(PruningFormatTest, KeyListedTwiceDecodesFirstBlock) {
  ColumnBlock a;
  a.present = Bitmap{{0x01}, 2};
  a.stats_valid = Bitmap{{0x00}, 2};
  a.row_count = {5};
  a.null_count = {0};
  ColumnBlock b = a;
  b.row_count = {6};
  const Buf ba = records::encode(a);
  const Buf bb = records::encode(b);
  IndexFooter footer;
  footer.row_count = 2;
  footer.codec = Codec::Uncompressed;
  footer.columns = {{kTemp, 8, ba.size(), {}}, {kTemp, 8 + ba.size(), bb.size(), {}}};
  const PruningIndex idx = PruningIndex::decode(make_file({ba, bb}, footer), kAnyRows);
  EXPECT_EQ(idx.order, std::vector<ColumnKey>{kTemp});
  EXPECT_EQ(idx.column(kTemp)->dense().row_count, (std::vector<uint64_t>{5, 0}));
}

// On encode, a valid row with no bounds is written as not valid, and a bound on a row that is not
// valid is dropped.
TEST(PruningFormatTest, ValidRowWithoutBoundsIsWrittenNotValid) {
  PruningIndex idx = PruningIndex::with_rows(3);
  idx.ensure_column(kTemp);
  idx.set_stats(kTemp, 0, sv_int(1), sv_int(2), 1, 0);
  DenseColumn damaged = idx.column(kTemp)->dense();
  damaged.stats_valid.set(1, true);  // valid, yet no minimum or maximum
  damaged.max[2] = StatVal::Int(9);  // a bound without validity is not written either
  idx.insert_column(kTemp, StatColumn::from_dense(damaged));
  const Buf file = idx.encode(1, Codec::Uncompressed, {});
  const StatColumn back = *PruningIndex::decode(file, kAnyRows).column(kTemp);
  EXPECT_EQ(back.stats_valid_mask(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(back.dense().min,
            (std::vector<std::optional<StatVal>>{StatVal::Int(1), std::nullopt, std::nullopt}));
  EXPECT_FALSE(back.dense().max[2].has_value());
}

// Vectors are matched to the index's 3 rows. Valid row 2 keeps its maximum with no minimum, while
// surplus entries such as 99 and the fourth null count are dropped. Missing row counts read 0.
TEST(PruningFormatTest, ShortAndLongDenseVectors) {
  ColumnBlock block;
  block.present = Bitmap{{0x07}, 3};
  block.stats_valid = Bitmap{{0x05}, 3};
  block.min = {StatVal::Int(1)};
  block.max = {StatVal::Int(2), StatVal::Int(4), StatVal::Int(99)};
  block.row_count = {10, 11};
  block.null_count = {1, 2, 3, 4};
  const StatColumn c = *PruningIndex::decode(file_with_block(block, 3), kAnyRows).column(kTemp);
  EXPECT_EQ(c.stats_valid_mask(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(c.dense().min,
            (std::vector<std::optional<StatVal>>{StatVal::Int(1), std::nullopt, std::nullopt}));
  EXPECT_EQ(c.dense().max,
            (std::vector<std::optional<StatVal>>{StatVal::Int(2), std::nullopt, StatVal::Int(4)}));
  EXPECT_EQ(c.dense().row_count, (std::vector<uint64_t>{10, 11, 0}));
  EXPECT_EQ(c.dense().null_count, (std::vector<uint64_t>{1, 2, 3}));
}

// A column wider than the index is written only up to the index's rows, so row 10's statistics are
// lost and row 1's remain.
TEST(PruningFormatTest, ColumnLongerThanTheIndexIsWrittenToItsRows) {
  PruningIndex idx = PruningIndex::with_rows(2);
  StatColumn wide(12);
  wide.set_stats(1, sv_int(1), sv_int(2), 1, 0);
  wide.set_stats(10, sv_int(3), sv_int(4), 1, 0);
  idx.insert_column(kTemp, wide);
  const StatColumn back =
      *PruningIndex::decode(idx.encode(1, Codec::Zstd, {}), kAnyRows).column(kTemp);
  EXPECT_EQ(back.rows(), 2u);
  EXPECT_EQ(back.dense().min[1], StatVal::Int(1));
}

// A bitmap with fewer bytes than its length needs is written padded with zero bytes to the full 12
// bits.
TEST(PruningFormatTest, BitmapShortOfBytesIsWrittenWhole) {
  PruningIndex idx = PruningIndex::with_rows(12);
  DenseColumn c = StatColumn(12).dense();
  c.present = Bitmap{{0xff}, 12};  // a byte short of its length
  c.stats_valid = Bitmap{{}, 0};
  idx.insert_column(kTemp, StatColumn::from_dense(c));
  const StatColumn back =
      *PruningIndex::decode(idx.encode(1, Codec::Zstd, {}), kAnyRows).column(kTemp);
  EXPECT_EQ(back.dense().present, (Bitmap{{0xff, 0x00}, 12}));
}

// A column shrunk to 4 rows in a 10-row index comes back with 10 rows, and rows 4 to 9 are neither
// present nor valid.
TEST(PruningFormatTest, ShrunkColumnRoundTrips) {
  PruningIndex idx = PruningIndex::with_rows(10);
  idx.ensure_column(kTemp);
  for (uint64_t r = 0; r < 10; ++r) idx.set_stats(kTemp, r, sv_int(0), sv_int(1), 1, 0);
  StatColumn shrunk = *idx.column(kTemp);
  shrunk.resize(4);
  idx.insert_column(kTemp, shrunk);
  const StatColumn back =
      *PruningIndex::decode(idx.encode(1, Codec::Zstd, {}), kAnyRows).column(kTemp);
  EXPECT_EQ(back.present_mask(),
            (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(back.stats_valid_mask(), back.present_mask());
}

struct BlockCase {
  const char* name;
  ColumnBlock block;
  uint64_t rows;
  std::string error;
};

TEST(PruningFormatTest, DecodeBlockRefusesForgedBitmaps) {
  // A bitmap is refused when its bit length exceeds the index's rows or the bytes it holds. The
  // message gives both numbers, even for a length of 2^62.
  const BlockCase cases[] = {
      {"present longer than the index",
       {Bitmap{{0, 0}, 9}, Bitmap{}, {}, {}, {}, {}},
       8,
       "pruning index column: bitmap `present` of 9 bits exceeds the index's 8 rows"},
      {"stats_valid longer than its bytes",
       {Bitmap{}, Bitmap{{0xff}, 9}, {}, {}, {}, {}},
       100,
       "pruning index column: bitmap `stats_valid` of 9 bits holds only 1 bytes"},
      {"absurd length",
       {Bitmap{{}, 1ull << 62}, Bitmap{}, {}, {}, {}, {}},
       kMaxRows,
       "pruning index column: bitmap `present` of 4611686018427387904 bits holds only 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = error_of(
        [&] { decode_block(records::encode(c.block), Codec::Uncompressed, c.rows, kAnyRows); });
    EXPECT_EQ(e.kind(), Error::Kind::CorruptPruningIndex);
    EXPECT_EQ(e.message(), corrupt(c.error));
  }
}

// Bits past a bitmap's length are cleared: two bytes of ones with length 3 keep only the low three
// bits.
TEST(PruningFormatTest, DecodeBlockTrimsSurplusBits) {
  ColumnBlock block;
  block.present = Bitmap{{0xff, 0xff}, 3};
  block.stats_valid = Bitmap{{}, 0};
  block.row_count = {1, 2, 3};
  block.null_count = {0, 0, 0};
  const StatColumn c = decode_block(records::encode(block), Codec::Uncompressed, 3, kAnyRows);
  EXPECT_EQ(c.dense().present, (Bitmap{{0x07}, 3}));
  EXPECT_EQ(c.rows(), 3u);
}

TEST(PruningFormatTest, DecodeBlockErrors) {
  // A block that is not a ColumnBlock is corrupt, while a bad zstd or lz4 stream fails with the
  // codec's own error kind.
  Error e = error_of([] { decode_block(Buf{0x05}, Codec::Uncompressed, 10, kAnyRows); });
  EXPECT_EQ(
      e.message(),
      corrupt("pruning index column: invalid type: integer `5`, expected struct ColumnBlock"));
  e = error_of([] { decode_block(Buf{1, 2, 3, 4, 5}, Codec::Zstd, 10, kAnyRows); });
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  e = error_of([] { decode_block(Buf{1, 2}, Codec::Lz4, 10, kAnyRows); });
  EXPECT_EQ(e.kind(), Error::Kind::MetaLz4);
}

TEST(PruningFormatTest, EncodeFailureIsMetaEncode) {
  PruningIndex idx = PruningIndex::with_rows(1);
  idx.ensure_column(ColumnKey::Array("\xff"));
  // A column name that is not UTF-8 fails at encode with MetaEncode, not at decode.
  const Error e = error_of([&] { idx.encode(1, Codec::Zstd, {}); });
  EXPECT_EQ(e.kind(), Error::Kind::MetaEncode);
  EXPECT_EQ(e.message(), "metadata encode error: string is not valid UTF-8");
}

// A file whose trailer declares `footer_len` bytes of footer.
Buf with_trailer(Buf body, uint64_t footer_len, const char* magic = "ZPRN") {
  const Buf len = le64(footer_len);
  body.insert(body.end(), len.begin(), len.end());
  body.insert(body.end(), magic, magic + 4);
  return body;
}

TEST(PruningFormatTest, FooterFromSuffixErrors) {
  IndexFooter v2;
  v2.version = 2;
  IndexFooter huge;
  huge.row_count = kMaxRows + 1;
  struct Case {
    const char* name;
    Buf suffix;
    uint64_t file_len;
    std::string error;
  };
  // A file_len of 0 means the suffix is the whole file. A length of UINT64_MAX, whose sum with the
  // 12-byte trailer would overflow, must be refused like any length past the file.
  const Case cases[] = {
      {"shorter than the trailer", Buf(11, 0), 11, "pruning index suffix shorter than its trailer"},
      {"magic mismatch", with_trailer({}, 0, "ZPRX"), 12, "pruning index magic mismatch"},
      {"footer longer than the file", with_trailer(Buf(988, 0), 5000), 1000,
       "pruning index footer length exceeds file"},
      {"footer length overflows", with_trailer({}, UINT64_MAX), 12,
       "pruning index footer length exceeds file"},
      {"empty footer", with_trailer({}, 0), 12,
       "pruning index footer: IO error while reading marker: failed to fill whole buffer"},
      {"footer not a footer", with_trailer({0xc0}, 1), 13,
       "pruning index footer: invalid type: unit value, expected struct IndexFooter"},
      {"version 2", make_file({}, v2), 0, "unsupported pruning index version 2 (expected 1)"},
      {"absurd row count", make_file({}, huge), 0,
       "pruning index row count 4294967296 exceeds the limit of 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t file_len = c.file_len == 0 ? c.suffix.size() : c.file_len;
    const Error e = error_of([&] { footer_from_suffix(c.suffix, file_len); });
    EXPECT_EQ(e.kind(), Error::Kind::CorruptPruningIndex);
    EXPECT_EQ(e.message(), corrupt(c.error));
  }
}

TEST(PruningFormatTest, FooterFromSuffixAsksForMore) {
  const Buf file = sample_index().encode(3, Codec::Zstd, {});
  const uint64_t footer_len = tavrin::load_le<uint64_t>(file.data() + file.size() - 12);
  const std::span<const uint8_t> tail(file.data() + file.size() - 20, 20);
  // Given only 20 tail bytes, the probe asks for footer_len + 12 bytes counted from the file's
  // end, enough for the footer and trailer.
  const FooterProbe probe = footer_from_suffix(tail, file.size());
  ASSERT_TRUE(std::holds_alternative<FooterProbe::NeedMore>(probe.value));
  EXPECT_EQ(std::get<FooterProbe::NeedMore>(probe.value).bytes, footer_len + 12);
  // Exactly the footer and trailer suffice; bytes after the footer value are ignored.
  const std::span<const uint8_t> exact(file.data() + file.size() - footer_len - 12,
                                       footer_len + 12);
  EXPECT_EQ(std::get<IndexFooter>(footer_from_suffix(exact, file.size()).value).meta_epoch, 3u);
}

TEST(PruningFormatTest, DecodeColumnAt) {
  const Buf file = sample_index().encode(3, Codec::Zstd, {});
  IndexFooter footer = footer_of(file);
  const uint64_t end = footer.columns[0].offset + footer.columns[0].compressed_len;
  const Buf first(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end));
  // A buffer that ends exactly at the first block's end suffices; one byte less is out of bounds.
  EXPECT_EQ(footer.decode_column_at(first, kTemp, kAnyRows), *sample_index().column(kTemp));
  const Buf short_by_one(first.begin(), first.end() - 1);
  EXPECT_EQ(error_of([&] { footer.decode_column_at(short_by_one, kTemp, kAnyRows); }).message(),
            corrupt("pruning index column range out of bounds"));
  // An offset of UINT64_MAX must be refused as out of bounds, with no wrap-around.
  footer.columns[0].offset = UINT64_MAX;
  EXPECT_EQ(error_of([&] { footer.decode_column_at(file, kTemp, kAnyRows); }).message(),
            corrupt("pruning index column range out of bounds"));
  EXPECT_EQ(error_of([&] {
              footer.decode_column_at(file, ColumnKey::ArrayAttr("a", "b"), kAnyRows);
            }).message(),
            corrupt("no such pruning column: ArrayAttr(\"a\", \"b\")"));
  EXPECT_EQ(error_of([&] {
              // The message quotes the key as debug() prints it, with the inner quote escaped.
              footer.decode_column(ColumnKey::GlobalAttr("x\"y"), file, kAnyRows);
            }).message(),
            corrupt("no such pruning column: GlobalAttr(\"x\\\"y\")"));
}

// A whole-file decode checks each block's range against the file before reading it.
TEST(PruningFormatTest, WholeFileDecodeRefusesBlocksPastTheEnd) {
  IndexFooter footer;
  footer.row_count = 1;
  footer.codec = Codec::Uncompressed;
  footer.columns.push_back({kTemp, 8, 1000, {}});
  EXPECT_EQ(error_of([&] { PruningIndex::decode(make_file({}, footer), kAnyRows); }).message(),
            corrupt("pruning index column range out of bounds"));
}

TEST(PruningFormatTest, RangesFor) {
  IndexFooter footer;
  footer.columns = {{kTemp, 8, 10, {}}, {kSite, 18, 5, {}}, {kTemp, 23, 1, {}}};
  const ColumnKey keys[] = {kSite, kUnits, kTemp, kSite};
  // One range per requested key that exists, in request order. Each range runs from offset to
  // offset + length. kUnits is skipped, temp uses its first entry (8 to 18), and the repeated
  // kSite repeats its range.
  const auto ranges = footer.ranges_for(keys);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], (std::pair{kSite, FileRange{18, 23}}));
  EXPECT_EQ(ranges[1], (std::pair{kTemp, FileRange{8, 18}}));
  EXPECT_EQ(ranges[2], ranges[0]);
  // A length whose end would overflow is refused for the whole request.
  footer.columns[1].compressed_len = UINT64_MAX;
  EXPECT_EQ(error_of([&] { footer.ranges_for(keys); }).message(),
            corrupt("pruning index column range out of bounds"));
}

// An index of one row whose one column's block is exactly `size` bytes of MessagePack.
PruningIndex index_with_block_of(size_t size) {
  // An index whose one bound is a string of `length` bytes, so the block grows with the string.
  auto with_bound = [](size_t length) {
    PruningIndex idx = PruningIndex::with_rows(1);
    idx.ensure_column(kTemp);
    idx.set_stats(kTemp, 0, sv_bytes(Buf(length, 'b')), sv_bytes({'z'}), 1, 0);
    return idx;
  };
  auto block_size = [](const PruningIndex& idx) {
    return footer_of(idx.encode(1, Codec::Uncompressed, {})).columns[0].compressed_len;
  };
  // Past 65535 bytes the length of a byte vector no longer changes its header's size.
  constexpr size_t kLong = 70000;
  // Past kLong, each byte added to the bound adds one byte to the block. A bound of kLong + size −
  // block_size(kLong) bytes therefore yields a block of exactly size bytes.
  return with_bound(kLong + size - block_size(with_bound(kLong)));
}

// Blocks that end exactly where zstd's 128 KiB output buffer fills, or around it, decode as
// written and from several frames.
TEST(PruningFormatTest, ZstdBlocksOfEverySizeDecode) {
  // 128 KiB. Sizes are tried one below, at and above it, and at two and three times it.
  const size_t kBlock = size_t{128} << 10;
  for (size_t size : {kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 3 * kBlock}) {
    SCOPED_TRACE(size);
    const PruningIndex idx = index_with_block_of(size);
    const Buf plain = idx.encode(1, Codec::Uncompressed, {});
    // The block's plain bytes, read straight from the uncompressed file at offset 8.
    const Buf block(plain.begin() + 8, plain.begin() + 8 + size);
    ASSERT_EQ(footer_of(plain).columns[0].compressed_len, size);

    const PruningIndex back = PruningIndex::decode(idx.encode(1, Codec::Zstd, {}), kAnyRows);
    EXPECT_EQ(*back.column(kTemp), *idx.column(kTemp));

    Buf framed;
    // The block is compressed as two separate zstd frames split at kBlock − 1 and concatenated.
    // decode_block must read across the frame boundary.
    for (auto [from, to] : {std::pair{size_t{0}, kBlock - 1}, std::pair{kBlock - 1, size}}) {
      const Buf frame = compress(Codec::Zstd, Buf(block.begin() + from, block.begin() + to));
      framed.insert(framed.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(decode_block(framed, Codec::Zstd, 1, kAnyRows), *idx.column(kTemp));
  }
}

// A file of a few kilobytes whose footer and one column claim 2^27 rows: decoded for a
// catalogue of 3 rows it holds 3, in little memory; decoded without a bound it would need
// about 13 GB, and the allocation that fails is reported as memory that could not be had,
// saying for what, never as a damaged index.
TEST(PruningFormatTest, ForgedRowCountIsReadOnlyAsFarAsTheCatalogue) {
  // The child's address-space limit cannot be applied under ASan, so the check is skipped there.
  if (testing::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under ASan";
  // A 1 GiB address-space limit, far below the roughly 13 GB an unbounded decode would request.
  constexpr uint64_t kLimit = uint64_t{1} << 30;
  const Buf file = testing::forged_index_file(uint64_t{1} << 27, 5, kTemp);
  EXPECT_LT(file.size(), 4096u);
  const auto decoded = [&](uint64_t max_rows) {
    // Decodes in a child process under the limit and returns either the row count and present mask
    // or the error message, so a failed allocation cannot take down the test process.
    return testing::outcome_in_child(kLimit, [&]() -> std::string {
      try {
        const PruningIndex idx = PruningIndex::decode(file, max_rows);
        std::string out = "rows " + std::to_string(idx.rows) + ", present";
        for (bool b : idx.column(kTemp)->present_mask()) out += b ? " 1" : " 0";
        return out;
      } catch (const Error& e) {
        return e.message();
      }
    });
  };
  // Bounded to 3 rows, only those rows are read, and each is present.
  EXPECT_EQ(decoded(3), "rows 3, present 1 1 1");
  // Without a bound, the failed allocation surfaces as an I/O error naming the rows and columns it
  // tried to hold, not as corruption.
  EXPECT_EQ(decoded(UINT64_MAX),
            "I/O error: out of memory loading the pruning index of 134217728 rows x 1 columns");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
