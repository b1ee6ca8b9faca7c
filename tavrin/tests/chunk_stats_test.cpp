/*
 * Tests the per-chunk statistics and their merging. compute_chunk_partial decodes one encoded
 * chunk of a dtype and returns min, max, a null count and a row count. Elements equal to the fill
 * value, compared at the dtype's width and kind, count as nulls and are left out of min and max.
 * merge_partial folds such a partial into any entry with min, max, null_count and row_count
 * fields. It keeps the extremes by the order of each StatValue variant and adds the counts. show
 * and same_stat let failures print and compare NaNs and signed zeros exactly.
 */
#include "tavrin/chunk_stats.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tavrin/array.hpp"
#include "tavrin/error.hpp"
#include "test_support.hpp"

namespace tavrin::stats {
namespace {
namespace ZERLO_TEST_FILE {

using testing::same_stat;
using K = DType::Kind;
using array::ArrayElement;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Encodes `values` as a chunk, using the array layer's own encoding for element type T.
template <typename T>
ByteVec chunk(std::vector<T> values) {
  return ArrayElement<T>::encode_chunk(values);
}

// Short builders for expected StatValues of each variant.
StatValue i(int64_t v) { return StatValue{v}; }
StatValue u(uint64_t v) { return StatValue{v}; }
StatValue f(double v) { return StatValue{v}; }
StatValue b(std::string_view s) { return StatValue{ByteVec(s.begin(), s.end())}; }
StatValue ts(int64_t v) { return StatValue{TimestampNs{v}}; }

// Fill values of each kind, to test which kinds a dtype accepts as its fill.
FillValue fill_int(int64_t v) { return FillValue{v}; }
FillValue fill_uint(uint64_t v) { return FillValue{v}; }
FillValue fill_float(double v) { return FillValue{v}; }
FillValue fill_bool(bool v) { return FillValue{v}; }
FillValue fill_text(std::string v) { return FillValue{std::move(v)}; }
FillValue fill_ts(int64_t v) { return FillValue{TimestampNs{v}}; }

// Float output includes the bit pattern, since to_string shows signed zeros and NaNs ambiguously
// and same_stat tells them apart.
std::string show(const std::optional<StatValue>& v) {
  if (!v) return "none";
  switch (v->kind()) {
    case StatValue::Kind::Int:
      return "Int " + std::to_string(std::get<int64_t>(v->value));
    case StatValue::Kind::UInt:
      return "UInt " + std::to_string(std::get<uint64_t>(v->value));
    case StatValue::Kind::Float: {
      double d = std::get<double>(v->value);
      return "Float " + std::to_string(d) + " bits " + std::to_string(std::bit_cast<uint64_t>(d));
    }
    case StatValue::Kind::Bytes: {
      const ByteVec& x = std::get<ByteVec>(v->value);
      return "Bytes \"" + std::string(x.begin(), x.end()) + "\"";
    }
    case StatValue::Kind::TimestampNs:
      return "TimestampNs " + std::to_string(std::get<TimestampNs>(v->value).ns);
  }
  return "?";
}

// An empty min or max means the chunk yields no extreme, as when every element is fill or the
// dtype has no statistics.
struct Case {
  const char* name;
  ByteVec bytes;
  DType dtype;
  std::optional<FillValue> fill;
  std::optional<StatValue> min;
  std::optional<StatValue> max;
  uint64_t nulls;
  uint64_t rows;
};

TEST(ChunkStatsTest, Table) {
  // A quiet NaN with the sign bit set, which the float order ranks below negative infinity.
  const double neg_nan = std::bit_cast<double>(0xFFF8000000000000ull);
  // A NaN whose bits differ from quiet_NaN's, to show a NaN fill matches any NaN.
  const double payload_nan = std::bit_cast<double>(0x7FF0000000000123ull);
  // Float rules in the table. Without a fill, NaN takes part in min and max by total order, so
  // -0.0 < 0.0 and the negative NaN is the minimum. A NaN fill matches every NaN, and a non-NaN
  // fill matches none. A zero fill takes both signed zeros. For Float32 the fill is first rounded
  // to f32, and 1e300 becomes infinity.
  const Case cases[] = {
      {"f64 NaN without fill",
       chunk<double>({1.0, kNaN, 3.0}),
       K::Float64,
       {},
       f(1.0),
       f(kNaN),
       0,
       3},
      {"f64 NaN fill", chunk<double>({1.0, kNaN, 3.0}), K::Float64, fill_float(kNaN), f(1.0),
       f(3.0), 1, 3},
      {"NaN fill matches every NaN", chunk<double>({neg_nan, payload_nan, 2.0, kNaN}), K::Float64,
       fill_float(kNaN), f(2.0), f(2.0), 3, 4},
      {"non-NaN fill never matches NaN", chunk<double>({kNaN, 0.0}), K::Float64, fill_float(0.0),
       f(kNaN), f(kNaN), 1, 2},
      {"f32 zero fill takes both zeros", chunk<float>({-0.0f, 0.0f, 2.5f}), K::Float32,
       fill_float(0.0), f(2.5), f(2.5), 2, 3},
      {"f32 fill is rounded to f32", chunk<float>({0.1f, 0.2f}), K::Float32, fill_float(0.1),
       f(static_cast<double>(0.2f)), f(static_cast<double>(0.2f)), 1, 2},
      {"f32 fill beyond range is infinity",
       chunk<float>({std::numeric_limits<float>::infinity(), 1.0f}), K::Float32, fill_float(1e300),
       f(1.0), f(1.0), 1, 2},
      {"f64 total order",
       chunk<double>({0.0, -0.0, kInf, -kInf, neg_nan, 5.0}),
       K::Float64,
       {},
       f(neg_nan),
       f(kInf),
       0,
       6},
      {"f64 signed zeros", chunk<double>({0.0, -0.0}), K::Float64, {}, f(-0.0), f(0.0), 0, 2},
      {"all elements are the fill", chunk<int32_t>({7, 7, 7}), K::Int32, fill_int(7), {}, {}, 3, 3},
      {"i16 fill cut to 16 bits", chunk<int16_t>({4464, 1, 2}), K::Int16, fill_int(70000), i(1),
       i(2), 1, 3},
      {"i32 float fill is ignored", chunk<int32_t>({0, 1}), K::Int32, fill_float(0.0), i(0), i(1),
       0, 2},
      {"i32 bool fill is ignored", chunk<int32_t>({0, 1}), K::Int32, fill_bool(false), i(0), i(1),
       0, 2},
      {"u8", ByteVec{200, 3}, K::UInt8, {}, u(3), u(200), 0, 2},
      {"i8", ByteVec{200, 3}, K::Int8, {}, i(-56), i(3), 0, 2},
      {"u64 signed fill pattern", chunk<uint64_t>({UINT64_MAX, 4}), K::UInt64, fill_int(-1), u(4),
       u(4), 1, 2},
      {"i64 unsigned fill pattern", chunk<int64_t>({-1, 4}), K::Int64, fill_uint(UINT64_MAX), i(4),
       i(4), 1, 2},
      {"u8 fill low bits", ByteVec{0x34, 0x35}, K::UInt8, fill_uint(0x1234), u(0x35), u(0x35), 1,
       2},
      {"bool", ByteVec{1, 0, 1}, K::Bool, fill_bool(false), u(1), u(1), 1, 3},
      {"bool int fill ignored", ByteVec{1, 0, 1}, K::Bool, fill_int(0), u(0), u(1), 0, 3},
      {"timestamps with int fill", chunk<TimestampNs>({{5}, {-3}, {9}}), K::TimestampNs,
       fill_int(5), ts(-3), ts(9), 1, 3},
      {"timestamps with timestamp fill", chunk<TimestampNs>({{5}, {-3}, {9}}), K::TimestampNs,
       fill_ts(9), ts(-3), ts(5), 1, 3},
      {"timestamps ignore unsigned fill", chunk<TimestampNs>({{5}}), K::TimestampNs, fill_uint(5),
       ts(5), ts(5), 0, 1},
      {"strings", chunk<std::string>({"b", "ab", "a", ""}), K::String, fill_text(""), b("a"),
       b("b"), 1, 4},
      {"strings prefix first",
       chunk<std::string>({"abc", "ab", "b\xFF"}),
       K::String,
       {},
       b("ab"),
       b("b\xFF"),
       0,
       3},
      {"binary like strings", chunk<std::string>({"x", "yy", "x"}), K::Binary, fill_text("x"),
       b("yy"), b("yy"), 2, 3},
      {"strings int fill ignored", chunk<std::string>({"0"}), K::String, fill_int(0), b("0"),
       b("0"), 0, 1},
      {"short string chunk", ByteVec{0, 0, 0, 0}, K::String, {}, {}, {}, 0, 0},
      {"7 bytes of i32", ByteVec{1, 0, 0, 0, 9, 9, 9}, K::Int32, {}, i(1), i(1), 0, 1},
      {"empty chunk", ByteVec{}, K::Float64, fill_float(0.0), {}, {}, 0, 0},
      {"list", ByteVec{1, 2, 3}, DType::list(K::Int8), {}, {}, {}, 0, 0},
      {"fixed size list", ByteVec{1, 2, 3}, DType::fixed_size_list(K::Int8, 3), {}, {}, {}, 0, 0},
  };
  // Integer and kind rules in the table. An integer fill is cut to the dtype's width: 70000 -
  // 65536 = 4464 for Int16. Signed and unsigned fills match by bit pattern, so -1 matches
  // UINT64_MAX. Fills of other kinds are ignored, but an Int fill still applies to timestamps.
  // Trailing bytes short of an element are dropped, and list dtypes yield no statistics.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // String and Binary chunks order bytewise and unsigned: a prefix comes first and "b\xFF" is
    // the maximum. Four zero bytes decode as zero rows.
    ChunkPartial p = compute_chunk_partial(c.bytes, c.dtype, c.fill);
    // same_stat rather than ==, so NaN equals NaN and the signs of zeros count.
    EXPECT_TRUE(same_stat(p.min, c.min)) << show(p.min) << " vs " << show(c.min);
    EXPECT_TRUE(same_stat(p.max, c.max)) << show(p.max) << " vs " << show(c.max);
    EXPECT_EQ(p.null_count, c.nulls);
    EXPECT_EQ(p.row_count, c.rows);
  }
}

TEST(ChunkStatsTest, MalformedStringChunkIsACodecError) {
  try {
    // Eight bytes that fit no element count must throw. A chunk this malformed gets no partial
    // result.
    compute_chunk_partial(ByteVec{0, 0, 0, 0, 5, 0, 0, 0}, K::String, std::nullopt);
    // Reached only when the call did not throw.
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(),
              "codec error: malformed string chunk: no element count matches its 8 bytes");
  }
}

// Stands in for the statistics file's entry: merge_partial needs only these four fields.
struct Entry {
  std::string name;
  std::optional<StatValue> min;
  std::optional<StatValue> max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;
};

// The smaller minimum (-4) and the larger maximum (9) win, and both counts are summed: 1 + 2
// nulls, 10 + 5 rows.
TEST(MergePartialTest, KeepsTheExtremesAndAddsCounts) {
  Entry e{"a", i(3), i(9), 1, 10};
  merge_partial(e, i(-4), i(7), 2, 5);
  EXPECT_TRUE(same_stat(e.min, i(-4)));
  EXPECT_TRUE(same_stat(e.max, i(9)));
  EXPECT_EQ(e.null_count, 3u);
  EXPECT_EQ(e.row_count, 15u);

  // A partial with no extremes leaves min and max as they were but still adds its counts.
  merge_partial(e, std::nullopt, std::nullopt, 4, 4);
  EXPECT_TRUE(same_stat(e.min, i(-4)));
  EXPECT_TRUE(same_stat(e.max, i(9)));
  EXPECT_EQ(e.null_count, 7u);
  EXPECT_EQ(e.row_count, 19u);
}

TEST(MergePartialTest, EmptyEntryTakesThePartial) {
  Entry e;
  // An entry with no extremes takes the partial's as they are.
  merge_partial(e, b("k"), b("q"), 0, 2);
  EXPECT_TRUE(same_stat(e.min, b("k")));
  EXPECT_TRUE(same_stat(e.max, b("q")));
  // "ka" sorts after "k", so the minimum stays "k". "q\x01" sorts after "q" and becomes the new
  // maximum.
  merge_partial(e, b("ka"), b("q\x01"), 0, 2);
  EXPECT_TRUE(same_stat(e.min, b("k")));
  EXPECT_TRUE(same_stat(e.max, b("q\x01")));
}

TEST(MergePartialTest, OrdersOfEachVariant) {
  struct Step {
    StatValue acc_min, acc_max, min, max, want_min, want_max;
  };
  const double neg_nan = std::bit_cast<double>(0xFFF8000000000000ull);
  // The last three steps check: timestamps order by nanoseconds, the empty byte string is least,
  // and "\x80" sorts above "a" because bytes compare unsigned.
  const Step steps[] = {
      {u(5), u(6), u(0), u(UINT64_MAX), u(0), u(UINT64_MAX)},
      {f(1.0), f(2.0), f(-0.0), f(kNaN), f(-0.0), f(kNaN)},
      {f(0.0), f(0.0), f(-0.0), f(kInf), f(-0.0), f(kInf)},
      {f(-kInf), f(kInf), f(neg_nan), f(kNaN), f(neg_nan), f(kNaN)},
      {ts(-1), ts(1), ts(-2), ts(0), ts(-2), ts(1)},
      {b("b"), b("b"), b(""), b("ba"), b(""), b("ba")},
      {b("a"), b("a"), b("\x80"), b("\x80"), b("a"), b("\x80")},
  };
  for (const Step& s : steps) {
    Entry e{"", s.acc_min, s.acc_max, 0, 0};
    merge_partial(e, s.min, s.max, 0, 0);
    EXPECT_TRUE(same_stat(e.min, s.want_min)) << show(e.min);
    EXPECT_TRUE(same_stat(e.max, s.want_max)) << show(e.max);
  }
}

TEST(MergePartialTest, TiesKeepTheAccumulatedValue) {
  Entry e{"", f(0.0), f(1.0), 0, 0};
  const double other_nan = std::bit_cast<double>(0x7FF8000000000001ull);
  // Equal values leave the accumulated ones in place.
  merge_partial(e, f(0.0), f(1.0), 0, 0);
  EXPECT_TRUE(same_stat(e.min, f(0.0)));
  // Float comparison is by total order: a NaN with a larger payload is larger.
  merge_partial(e, f(kNaN), f(kNaN), 0, 0);
  // A missing minimum leaves the entry's minimum alone while the maximum still merges.
  merge_partial(e, std::nullopt, f(other_nan), 0, 0);
  EXPECT_TRUE(same_stat(e.max, f(other_nan)));
}

TEST(MergePartialTest, AnotherVariantReplacesTheEntry) {
  Entry e{"", i(-5), i(5), 0, 0};
  // A partial of another variant is not compared. Both extremes are replaced by the partial's.
  merge_partial(e, u(100), u(200), 0, 0);
  EXPECT_TRUE(same_stat(e.min, u(100)));
  EXPECT_TRUE(same_stat(e.max, u(200)));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::stats
