#include "tavrin/slice.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_support.hpp"

namespace tavrin::slice {
namespace {
namespace ZERLO_TEST_FILE {

using Sizes = std::vector<size_t>;
using U32s = std::vector<uint32_t>;
using U64s = std::vector<uint64_t>;
using nd::Coord;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct FakeSchema {
  DType dtype;
  U32s shape;
  U32s chunk_shape;
  std::vector<Coord> chunks;
};

// One array of an array file: chunks some layer holds (`stored`), the chunk list the schema
// gives (`listed`), and a log of the calls made on it.
template <typename T>
struct FakeFile {
  ArrayMeta meta;
  std::map<Coord, std::vector<T>> stored;
  std::vector<Coord> listed;
  mutable std::vector<std::string> calls;
  mutable std::vector<Coord> reads;

  FakeFile(DType dtype, U32s shape, U32s chunk_shape, std::optional<FillValue> fill = {}) {
    meta.name = "ds";
    meta.dtype = std::move(dtype);
    meta.layout.shape = std::move(shape);
    meta.layout.chunk_shape = std::move(chunk_shape);
    meta.fill_value = std::move(fill);
  }

  const ArrayMeta& get_array(std::string_view name) const {
    calls.push_back("get_array");
    if (name != meta.name) throw error::Error::array_not_found(std::string(name));
    return meta;
  }

  FakeSchema get_chunked_schema(std::string_view name) const {
    calls.push_back("get_chunked_schema");
    if (name != meta.name) throw error::Error::array_not_found(std::string(name));
    return {meta.dtype, meta.layout.shape, meta.layout.chunk_shape, listed};
  }

  // The stored elements, or the box's worth of fill elements.
  template <typename U>
  std::vector<U> read_chunk(std::string_view name, std::span<const uint32_t> c) const {
    static_assert(std::is_same_v<U, T>);
    EXPECT_EQ(name, meta.name);
    Coord coord(c.begin(), c.end());
    calls.push_back("read_chunk");
    reads.push_back(coord);
    if (auto it = stored.find(coord); it != stored.end()) return it->second;
    size_t n = 1;
    for (size_t d = 0; d < coord.size(); ++d) {
      const uint64_t lo = uint64_t{coord[d]} * meta.layout.chunk_shape[d];
      const uint64_t hi = std::min<uint64_t>(lo + meta.layout.chunk_shape[d], meta.layout.shape[d]);
      n *= hi > lo ? hi - lo : 0;
    }
    return std::vector<U>(n, tavrin::fill_element<U>(meta.fill_value));
  }
};

// A 10 x 4 Int32 array in 4 x 2 chunks, fill -1. Chunk (1, 1) holds no data; chunk (0, 1) is
// listed but no layer holds its bytes (it reads as fill). Stored element (r, c) is 10r + c.
struct Table {
  FakeFile<int32_t> file{DType::Kind::Int32, {10, 4}, {4, 2}, FillValue{int64_t{-1}}};

  Table() {
    file.listed = {{2, 1}, {0, 0}, {0, 1}, {1, 0}, {2, 0}};
    for (const Coord& c : file.listed) {
      if (c == Coord{0, 1}) continue;
      std::vector<int32_t> v;
      for (uint32_t r = c[0] * 4; r < std::min(10u, c[0] * 4 + 4); ++r) {
        for (uint32_t k = c[1] * 2; k < c[1] * 2 + 2; ++k) v.push_back(int32_t(10 * r + k));
      }
      file.stored[c] = std::move(v);
    }
  }

  static int32_t expect(size_t r, size_t c) {
    if (r / 4 == 1 && c / 2 == 1) return -1;  // never written
    if (r / 4 == 0 && c / 2 == 1) return -1;  // listed, fill
    return int32_t(10 * r + c);
  }
};

TEST(SliceReadTest, WindowTable) {
  struct Case {
    U64s start;
    U64s shape;
    Sizes result;
    std::vector<Coord> reads;
  };
  const std::vector<Coord> all{{2, 1}, {0, 0}, {0, 1}, {1, 0}, {2, 0}};
  const Case cases[] = {
      // Neither given: the whole array.
      {{}, {}, {10, 4}, all},
      // Both given, cut at the end.
      {{2, 3}, {4, 5}, {4, 1}, {{0, 1}}},
      {{9, 3}, {1, 1}, {1, 1}, {{2, 1}}},
      // Start only: to the end of every axis.
      {{8, 0}, {}, {2, 4}, {{2, 1}, {2, 0}}},
      {{12, 0}, {}, {0, 4}, {}},
      // Shape only: from the origin.
      {{}, {3, 9}, {3, 4}, {{0, 0}, {0, 1}}},
      {{}, {0, 4}, {0, 4}, {}},
      {{}, {kMax, 1}, {10, 1}, {{0, 0}, {1, 0}, {2, 0}}},
      // A start or shape of the wrong length counts as not given.
      {{5}, {}, {10, 4}, all},
      {{1, 1}, {2}, {9, 3}, all},
      {{}, {1, 2, 3}, {10, 4}, all},
      // Start + count past 2^64 - 1 ends at the array's end; a start past it gives length 0.
      {{2, 1}, {kMax, kMax}, {8, 3}, all},
      {{kMax, 0}, {5, 4}, {0, 4}, {}},
      {{kMax, kMax}, {kMax, kMax}, {0, 0}, {}},
  };
  for (const Case& c : cases) {
    Table t;
    const std::string label =
        ::testing::PrintToString(c.start) + " " + ::testing::PrintToString(c.shape);
    NdArray<int32_t> a = read_array<int32_t>(t.file, "ds", c.start, c.shape);
    ASSERT_EQ(a.shape(), c.result) << label;
    EXPECT_EQ(t.file.reads, c.reads) << label;
    const bool has_start = c.start.size() == 2;
    for (size_t r = 0; r < a.shape()[0]; ++r) {
      for (size_t k = 0; k < a.shape()[1]; ++k) {
        const size_t r0 = has_start ? c.start[0] : 0, k0 = has_start ? c.start[1] : 0;
        EXPECT_EQ(a.at({r, k}), Table::expect(r0 + r, k0 + k)) << label;
      }
    }
  }
}

TEST(SliceReadTest, MakeWindow) {
  const U32s extents{10, 4};
  EXPECT_EQ(make_window(extents, U64s{2, 3}, U64s{4, 5}), (std::vector<nd::Range>{{2, 6}, {3, 8}}));
  EXPECT_EQ(make_window(extents, U64s{}, U64s{3, 9}), (std::vector<nd::Range>{{0, 3}, {0, 9}}));
  EXPECT_EQ(make_window(extents, U64s{1, 2}, U64s{7}), (std::vector<nd::Range>{{1, 11}, {2, 6}}));
  EXPECT_EQ(make_window(extents, U64s{5, 1}, U64s{kMax, kMax - 1}),
            (std::vector<nd::Range>{{5, kMax}, {1, kMax}}));
  EXPECT_TRUE(make_window(U32s{}, U64s{3}, U64s{4}).empty());
}

TEST(SliceReadTest, ArrayNotFoundComesFromTheFirstLookup) {
  Table t;
  for (bool window : {true, false}) {
    t.file.calls.clear();
    try {
      read_array<int32_t>(t.file, "nope", window ? U64s{0, 0} : U64s{}, {});
      ADD_FAILURE();
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Error::Kind::ArrayNotFound);
      EXPECT_EQ(e.display(), "array not found: nope");
    }
    EXPECT_EQ(t.file.calls, std::vector<std::string>{window ? "get_array" : "get_chunked_schema"});
  }
}

TEST(SliceReadTest, CallOrder) {
  Table t;
  read_array<int32_t>(t.file, "ds", {8, 2}, {});
  EXPECT_EQ(t.file.calls, (std::vector<std::string>{"get_array", "get_chunked_schema", "get_array",
                                                    "read_chunk"}));
  t.file.calls.clear();
  read_array<int32_t>(t.file, "ds", {}, {});
  EXPECT_EQ(t.file.calls,
            (std::vector<std::string>{"get_chunked_schema", "get_array", "read_chunk", "read_chunk",
                                      "read_chunk", "read_chunk", "read_chunk"}));
}

template <typename T>
void expect_mismatch(DType stored, const std::string& text) {
  FakeFile<T> file(stored, {4}, {2});
  file.listed = {{0}, {1}};
  try {
    read_array<T>(file, "ds", {0}, {4});
    ADD_FAILURE() << text;
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Error::Kind::DTypeMismatch);
    EXPECT_EQ(e.display(), text);
    ASSERT_NE(e.expected(), nullptr);
    EXPECT_EQ(*e.expected(), stored);
    EXPECT_EQ(*e.actual(), array::ArrayElement<T>::dtype());
  }
  // Before any chunk is read, and before the fill is looked up.
  EXPECT_TRUE(file.reads.empty());
  EXPECT_EQ(file.calls, (std::vector<std::string>{"get_array", "get_chunked_schema"}));
}

TEST(SliceReadTest, DTypeMismatch) {
  expect_mismatch<int32_t>(DType::Kind::Float64, "dtype mismatch: expected Float64, got Int32");
  expect_mismatch<double>(DType::Kind::Int32, "dtype mismatch: expected Int32, got Float64");
  expect_mismatch<int32_t>(DType::list(DType::Kind::Int32),
                           "dtype mismatch: expected List { child: Int32 }, got Int32");
  expect_mismatch<float>(DType::fixed_size_list(DType::Kind::Float32, 3),
                         "dtype mismatch: expected FixedSizeList { child: Float32, size: 3 }, "
                         "got Float32");
  expect_mismatch<int8_t>(DType::Kind::UInt8, "dtype mismatch: expected UInt8, got Int8");
  expect_mismatch<int64_t>(DType::Kind::TimestampNs,
                           "dtype mismatch: expected TimestampNs, got Int64");
  expect_mismatch<TimestampNs>(DType::Kind::Int64,
                               "dtype mismatch: expected Int64, got TimestampNs");
  expect_mismatch<uint8_t>(DType::Kind::Bool, "dtype mismatch: expected Bool, got UInt8");
  expect_mismatch<std::string>(DType::Kind::Binary, "dtype mismatch: expected Binary, got String");
}

TEST(SliceReadTest, EdgeChunks) {
  // An axis of 10 in chunks of 4: the last chunk's box is [8, 10).
  FakeFile<int16_t> file(DType::Kind::Int16, {10}, {4});
  file.listed = {{2}, {0}};
  file.stored[{2}] = {8, 9};
  file.stored[{0}] = {0, 1, 2, 3};
  EXPECT_EQ(read_array<int16_t>(file, "ds", {}, {}),
            NdArray<int16_t>::from_vector({10}, {0, 1, 2, 3, 0, 0, 0, 0, 8, 9}));
  EXPECT_EQ(read_array<int16_t>(file, "ds", {7}, {}),
            NdArray<int16_t>::from_vector({3}, {0, 8, 9}));
  // Stored with the full chunk extent: not its box.
  file.stored[{2}] = {8, 9, 10, 11};
  try {
    read_array<int16_t>(file, "ds", {9}, {1});
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(), "invalid footer: shape [2] holds 2 elements, got 4");
  }
}

TEST(SliceReadTest, ZeroDimensional) {
  FakeFile<double> file(DType::Kind::Float64, {}, {}, FillValue{2.5});
  // Never written: the fill element, whatever start and shape say.
  for (const auto& [start, shape] :
       std::vector<std::pair<U64s, U64s>>{{{}, {}}, {{3}, {}}, {{}, {1, 1}}}) {
    NdArray<double> a = read_array<double>(file, "ds", start, shape);
    EXPECT_EQ(a.shape(), Sizes{});
    EXPECT_EQ(a.at({}), 2.5);
  }
  file.listed = {Coord{}};
  file.stored[Coord{}] = {7.0};
  EXPECT_EQ(read_array<double>(file, "ds", {4}, {}).at({}), 7.0);
  file.stored[Coord{}] = {7.0, 8.0};
  try {
    read_array<double>(file, "ds", {}, {});
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(), "invalid footer: shape [] holds 1 elements, got 2");
  }
}

TEST(SliceReadTest, StringsIgnoreTheFill) {
  FakeFile<std::string> file(DType::Kind::String, {2, 3}, {2, 2}, FillValue{std::string("x")});
  file.listed = {{0, 1}};
  file.stored[{0, 1}] = {"hello", "wörld"};
  NdArray<std::string> a = read_array<std::string>(file, "ds", {}, {});
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end()),
            (std::vector<std::string>{"", "", "hello", "", "", "wörld"}));
  // A listed chunk that no layer holds reads as empty strings too.
  file.listed = {{0, 0}, {0, 1}};
  a = read_array<std::string>(file, "ds", {0, 1}, {2, 1});
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end()), (std::vector<std::string>{"", ""}));
  // Fewer strings than the box holds.
  file.stored[{0, 1}] = {"hello"};
  EXPECT_THROW(read_array<std::string>(file, "ds", {}, {}), error::Error);
}

TEST(SliceReadTest, FillElementsOfEachType) {
  // An unsigned array takes a bool fill, a signed or float one does not.
  FakeFile<uint8_t> u8(DType::Kind::UInt8, {3}, {3}, FillValue{true});
  EXPECT_EQ(read_array<uint8_t>(u8, "ds", {}, {}), NdArray<uint8_t>::filled({3}, 1));
  FakeFile<int8_t> i8(DType::Kind::Int8, {3}, {3}, FillValue{true});
  EXPECT_EQ(read_array<int8_t>(i8, "ds", {}, {}), NdArray<int8_t>::filled({3}, 0));
  FakeFile<float> f32(DType::Kind::Float32, {2}, {2}, FillValue{1e40});
  EXPECT_EQ(read_array<float>(f32, "ds", {}, {}),
            NdArray<float>::filled({2}, std::numeric_limits<float>::infinity()));
  FakeFile<TimestampNs> ts(DType::Kind::TimestampNs, {2}, {2}, FillValue{uint64_t{5}});
  EXPECT_EQ(read_array<TimestampNs>(ts, "ds", {}, {}), NdArray<TimestampNs>::filled({2}, {0}));
  FakeFile<TimestampNs> ts5(DType::Kind::TimestampNs, {2}, {2}, FillValue{TimestampNs{5}});
  EXPECT_EQ(read_array<TimestampNs>(ts5, "ds", {}, {}), NdArray<TimestampNs>::filled({2}, {5}));
}

// Each of the twelve instances reads its own kind, value for value and bit for bit.
template <typename T>
class SliceElementTest : public ::testing::Test {};

template <typename T>
T value(int k) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "s" + std::to_string(k);
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    return TimestampNs{k == 0 ? std::numeric_limits<int64_t>::min() : int64_t{k} * 1'000'000'007};
  } else if constexpr (std::is_floating_point_v<T>) {
    return k == 0 ? -T(0) : k == 1 ? std::numeric_limits<T>::quiet_NaN() : T(k) / 4;
  } else {
    return static_cast<T>(k == 0 ? std::numeric_limits<T>::min() : k);
  }
}

template <typename T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  } else {
    return a == b;
  }
}

TYPED_TEST_SUITE(SliceElementTest, testing::ElementTypes);

TYPED_TEST(SliceElementTest, ReadsItsOwnKind) {
  using T = TypeParam;
  FakeFile<T> file(array::ArrayElement<T>::dtype(), {3, 5}, {2, 3});
  file.listed = {{1, 1}, {0, 0}};
  std::vector<T> c11, c00;
  for (int k = 0; k < 2; ++k) c11.push_back(value<T>(10 + k));
  for (int k = 0; k < 6; ++k) c00.push_back(value<T>(k));
  file.stored[{1, 1}] = c11;
  file.stored[{0, 0}] = c00;
  NdArray<T> a = read_array<T>(file, "ds", {0, 1}, {3, 4});
  ASSERT_EQ(a.shape(), (Sizes{3, 4}));
  const T zero = tavrin::fill_element<T>(std::nullopt);
  const std::vector<T> want{c00[1], c00[2], zero, zero, c00[4], c00[5],
                            zero,   zero,   zero, zero, c11[0], c11[1]};
  for (size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(same(a[k], want[k])) << k;
  EXPECT_EQ(file.reads, (std::vector<Coord>{{1, 1}, {0, 0}}));

  // Any other of the sixteen kinds is refused.
  FakeFile<T> other(
      array::ArrayElement<T>::kKind == DType::Kind::Int8 ? DType::Kind::UInt8 : DType::Kind::Int8,
      {1}, {1});
  EXPECT_THROW(read_array<T>(other, "ds", {}, {}), error::Error);
}

// The slice read over a real ArrayFile's lookups. Until ArrayFile has its chunk read, the chunk
// read here decodes the bytes the test wrote, or gives the box's fill elements.

struct FileWithChunks {
  ArrayFile file;
  std::map<std::pair<std::string, Coord>, ByteVec> bytes;
  mutable std::vector<Coord> reads;

  template <typename T>
  void write(std::string_view name, Coord coord, const std::vector<T>& values) {
    ByteVec b = array::ArrayElement<T>::encode_chunk(values);
    file.write_chunk_raw(name, coord, b);
    bytes[{std::string(name), coord}] = std::move(b);
  }

  const ArrayMeta& get_array(std::string_view name) const { return file.get_array(name); }
  ChunkedSchema get_chunked_schema(std::string_view name) const {
    return file.get_chunked_schema(name);
  }
  template <typename T>
  std::vector<T> read_chunk(std::string_view name, std::span<const uint32_t> c) const {
    Coord coord(c.begin(), c.end());
    reads.push_back(coord);
    if (auto it = bytes.find({std::string(name), coord}); it != bytes.end()) {
      return array::ArrayElement<T>::decode_chunk(it->second);
    }
    const ArrayMeta& meta = file.get_array(name);
    size_t n = 1;
    for (size_t d = 0; d < coord.size(); ++d) {
      const uint64_t lo = uint64_t{coord[d]} * meta.layout.chunk_shape[d];
      const uint64_t hi = std::min<uint64_t>(lo + meta.layout.chunk_shape[d], meta.layout.shape[d]);
      n *= hi > lo ? hi - lo : 0;
    }
    return std::vector<T>(n, tavrin::fill_element<T>(meta.fill_value));
  }
};

static_assert(SliceSource<FileWithChunks, double>);

FileWithChunks make_file() {
  ArrayFileOptions o;
  o.block_size = 1024;
  o.block_cache_capacity = 0;
  o.io_cache_capacity = 0;
  o.codec = std::make_shared<codec::ZstdCodec>(3);
  return {ArrayFile::create(std::make_shared<object_store::MemoryStore>(), "A/data.tv", o), {}, {}};
}

TEST(SliceArrayFileTest, ReadsWrittenChunksThroughTheFileLookups) {
  FileWithChunks f = make_file();
  f.file.define_array<double>("ds", {"y", "x"}, {5, 4}, std::vector<uint64_t>{2, 3},
                              FillValue{int64_t{7}});
  f.write<double>("ds", {2, 1}, {1.5});               // box [4, 5) x [3, 4)
  f.write<double>("ds", {0, 0}, {1, 2, 3, 4, 5, 6});  // box [0, 2) x [0, 3)

  NdArray<double> a = read_array<double>(f, "ds", {}, {});
  EXPECT_EQ(a, NdArray<double>::from_vector(
                   {5, 4}, {1, 2, 3, 7, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1.5}));
  EXPECT_EQ(f.reads, (std::vector<Coord>{{2, 1}, {0, 0}}));  // the schema's order

  f.reads.clear();
  a = read_array<double>(f, "ds", {1, 1}, {2, 9});
  EXPECT_EQ(a, NdArray<double>::from_vector({2, 3}, {5, 6, 7, 7, 7, 7}));
  EXPECT_EQ(f.reads, (std::vector<Coord>{{0, 0}}));
}

TEST(SliceArrayFileTest, TypeAndExistenceChecks) {
  FileWithChunks f = make_file();
  f.file.define_array<TimestampNs>("ts", {}, {3}, std::nullopt, FillValue{TimestampNs{-4}});
  EXPECT_EQ(read_array<TimestampNs>(f, "ts", {}, {}), NdArray<TimestampNs>::filled({3}, {-4}));
  try {
    read_array<int64_t>(f, "ts", {}, {});
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(), "dtype mismatch: expected TimestampNs, got Int64");
  }
  f.file.delete_array("ts");
  for (bool window : {false, true}) {
    try {
      read_array<TimestampNs>(f, "ts", window ? std::vector<uint64_t>{0} : std::vector<uint64_t>{},
                              {});
      ADD_FAILURE();
    } catch (const error::Error& e) {
      EXPECT_EQ(e.display(), "array not found: ts");
    }
  }
  EXPECT_TRUE(f.reads.empty());
}

// ArrayFile::read_array copies the stored bytes of committed and pending chunks into the
// result with the checks of read_chunk.
TEST(SliceArrayFileTest, ArrayFileReadsStoredChunksOfEveryLayer) {
  auto store = std::make_shared<object_store::MemoryStore>();
  ArrayFileOptions o;
  o.block_size = 64;
  o.codec = std::make_shared<codec::ZstdCodec>(3);
  {
    ArrayFile file = ArrayFile::create(store, "A/data.tv", o);
    file.define_array<int32_t>("ds", {"y", "x"}, {5, 4}, std::vector<uint64_t>{2, 3},
                               FillValue{int64_t{7}});
    file.write_chunk_raw(
        "ds", {0, 0},
        array::ArrayElement<int32_t>::encode_chunk(std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    file.flush();
  }
  ArrayFile file = ArrayFile::open(store, "A/data.tv", o);
  file.write_chunk_raw("ds", {2, 1},
                       array::ArrayElement<int32_t>::encode_chunk(std::vector<int32_t>{-5}));
  for (int pass = 0; pass < 2; ++pass) {  // the second with the blocks in the cache
    EXPECT_EQ(file.read_array<int32_t>("ds", {}, {}),
              NdArray<int32_t>::from_vector(
                  {5, 4}, {1, 2, 3, 7, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, -5}));
    EXPECT_EQ(file.read_array<int32_t>("ds", {1, 1}, {2, 9}),
              NdArray<int32_t>::from_vector({2, 3}, {5, 6, 7, 7, 7, 7}));
  }

  // A chunk whose bytes are not its region's elements fails as read_chunk fails.
  file.write_chunk_raw("ds", {1, 0}, ByteVec(10, 0));
  std::string expected;
  try {
    file.read_chunk<int32_t>("ds", std::vector<uint32_t>{1, 0});
    ADD_FAILURE();
  } catch (const error::Error& e) {
    expected = e.display();
  }
  EXPECT_NE(expected, "");
  try {
    file.read_array<int32_t>("ds", {}, {});
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(), expected);
  }
}

// An 8 x 8 int32 array in 2 x 2 chunks, element (r, c) = 100 r + c, committed in blocks of
// two chunks each (16 blocks), over a DeltaCache of `block_capacity` bytes without slabs.
struct WarmFixture {
  static constexpr uint32_t kN = 8;
  std::shared_ptr<object_store::MemoryStore> store = std::make_shared<object_store::MemoryStore>();

  ArrayFileOptions options(uint64_t block_capacity) const {
    ArrayFileOptions o;
    o.block_size = 32;
    o.codec = std::make_shared<codec::ZstdCodec>(1);
    o.shared_cache = std::make_shared<delta::DeltaCache>(block_capacity, 0);
    return o;
  }

  WarmFixture() {
    ArrayFile file = ArrayFile::create(store, "A/data.tv", options(0));
    file.define_array<int32_t>("ds", {"y", "x"}, {kN, kN}, std::vector<uint64_t>{2, 2},
                               FillValue{int64_t{-1}});
    for (uint32_t i = 0; i < kN / 2; ++i) {
      for (uint32_t j = 0; j < kN / 2; ++j) {
        std::vector<int32_t> chunk;
        for (uint32_t r = 2 * i; r < 2 * i + 2; ++r) {
          for (uint32_t c = 2 * j; c < 2 * j + 2; ++c) chunk.push_back(int32_t(100 * r + c));
        }
        file.write_chunk_raw("ds", {i, j}, array::ArrayElement<int32_t>::encode_chunk(chunk));
      }
    }
    file.flush();
  }

  ArrayFile open(uint64_t block_capacity) const {
    return ArrayFile::open(store, "A/data.tv", options(block_capacity));
  }

  static NdArray<int32_t> expected(uint32_t r0, uint32_t c0, uint32_t rows, uint32_t cols) {
    std::vector<int32_t> v;
    for (uint32_t r = r0; r < r0 + rows; ++r) {
      for (uint32_t c = c0; c < c0 + cols; ++c) v.push_back(int32_t(100 * r + c));
    }
    return NdArray<int32_t>::from_vector({rows, cols}, std::move(v));
  }

  // Spoils the stored bytes of block `id` of the committed layer: its frame header becomes
  // one the codec does not know, or (`skippable`) a skippable frame covering the whole block,
  // which decompresses to nothing. The two fail with different texts.
  void damage_block(uint32_t id, bool skippable) {
    const ArrayFile file = open(0);
    const ArrayFile::Layer& layer = file.layers().back();
    const BlockMeta& b = layer.footer().blocks.at(id);
    const Bytes stored = store->get(layer.path());
    std::vector<uint8_t> bytes(stored.span().begin(), stored.span().end());
    const uint8_t unknown[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const uint8_t skip[4] = {0x50, 0x2A, 0x4D, 0x18};
    for (size_t k = 0; k < 4; ++k) bytes.at(b.offset + k) = skippable ? skip[k] : unknown[k];
    if (skippable) store_le<uint32_t>(bytes.data() + b.offset + 4, uint32_t(b.stored_len - 8));
    store->put(layer.path(), Bytes(std::move(bytes)));
  }

  // The error of a whole read that warms nothing (its cache keeps no block).
  std::string cold_error() const {
    try {
      const ArrayFile cold = open(0);
      EXPECT_EQ(cold.warm_chunks("ds", all_chunks()).blocks(), 0u);
      cold.read_array<int32_t>("ds", {}, {});
    } catch (const error::Error& e) {
      return e.display();
    }
    return "";
  }

  static std::vector<Coord> all_chunks() {
    std::vector<Coord> out;
    for (uint32_t i = 0; i < kN / 2; ++i) {
      for (uint32_t j = 0; j < kN / 2; ++j) out.push_back({i, j});
    }
    return out;
  }
};

// Windows whose chunks lie in several blocks read the same with room in the cache for every
// block, for a few, for one, and for none (no warming then).
TEST(SliceWarmTest, WindowsSpanningBlocksReadCorrectlyWhateverTheCacheHolds) {
  WarmFixture f;
  const uint32_t blocks = uint32_t(f.open(0).layers().back().footer().blocks.size());
  ASSERT_GE(blocks, 8u);
  const uint64_t block_raw = f.open(0).layers().back().footer().blocks[0].raw_len;
  for (uint64_t capacity : {uint64_t{1} << 20, 3 * block_raw, block_raw, uint64_t{0}}) {
    SCOPED_TRACE(capacity);
    const ArrayFile file = f.open(capacity);
    const std::vector<Coord> chunks = WarmFixture::all_chunks();
    const delta::BlockWarmer warmer = file.warm_chunks("ds", chunks);
    EXPECT_EQ(warmer.blocks(), std::min<uint64_t>(blocks, capacity / block_raw));
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(file.read_array<int32_t>("ds", {}, {}), WarmFixture::expected(0, 0, 8, 8));
      EXPECT_EQ(file.read_array<int32_t>("ds", {1, 3}, {6, 4}), WarmFixture::expected(1, 3, 6, 4));
    }
  }
}

// Only the blocks of chunks inside the window are read, whether warmed or not.
TEST(SliceWarmTest, WarmingReadsOnlyTheWindowsBlocks) {
  WarmFixture f;
  const ArrayFile file = f.open(uint64_t{1} << 20);
  f.store->reset_counts();
  // Rows 0..1, all columns: chunks (0, 0) .. (0, 3), two blocks of two chunks.
  EXPECT_EQ(file.read_array<int32_t>("ds", {0, 0}, {2, 8}), WarmFixture::expected(0, 0, 2, 8));
  EXPECT_EQ(f.store->count(object_store::MemoryStore::Op::GetRange), 2u);
}

// Chunks the pending delta holds, a file without cache, and a thread holding blocks warm
// nothing.
TEST(SliceWarmTest, NothingToWarmWithoutStoredBlocksOrCache) {
  WarmFixture f;
  ArrayFileOptions none = f.options(0);
  none.shared_cache = nullptr;
  none.block_cache_capacity = 0;
  none.io_cache_capacity = 0;
  const ArrayFile uncached = ArrayFile::open(f.store, "A/data.tv", none);
  EXPECT_EQ(uncached.warm_chunks("ds", WarmFixture::all_chunks()).blocks(), 0u);
  EXPECT_EQ(uncached.read_array<int32_t>("ds", {}, {}), WarmFixture::expected(0, 0, 8, 8));

  ArrayFile file = f.open(uint64_t{1} << 20);
  const std::vector<Coord> first_row{{0, 0}, {0, 1}, {0, 2}, {0, 3}};
  {
    // A thread holding blocks loads its own.
    const delta::HeldBlocks held;
    EXPECT_EQ(file.warm_chunks("ds", first_row).blocks(), 0u);
  }
  EXPECT_EQ(file.warm_chunks("ds", first_row).blocks(), 2u);
  // Rewritten into the pending delta: (0, 0) and (0, 1) fill its block 0, which is stored;
  // (0, 2) stays in the block being filled, which is read from memory.
  for (const Coord& c : {Coord{0, 0}, Coord{0, 1}, Coord{0, 2}}) {
    file.write_chunk_raw(
        "ds", c, array::ArrayElement<int32_t>::encode_chunk(std::vector<int32_t>{9, 9, 9, 9}));
  }
  // Pending block 0 and the committed block of row 1's first two chunks.
  EXPECT_EQ(file.warm_chunks("ds", std::vector<Coord>{{0, 0}, {0, 1}, {1, 0}}).blocks(), 2u);
  // Only that committed block: too few to warm.
  EXPECT_EQ(file.warm_chunks("ds", std::vector<Coord>{{0, 2}, {1, 0}, {1, 1}}).blocks(), 0u);
  EXPECT_EQ(file.warm_chunks("missing", first_row).blocks(), 0u);
}

// The blocks of the windows of several arrays: each block once, in order of first need, and
// per name the positions of its blocks in the order its chunks are read; names that are not
// live arrays need none.
TEST(SliceWarmTest, WindowBlocksOfSeveralArraysListEachBlockOnce) {
  WarmFixture f;
  const ArrayFile file = f.open(uint64_t{1} << 20);
  const auto& stored = file.layers().back().footer().blocks;
  const std::vector<std::string> names = {"missing", "ds", "ds"};
  const ArrayFile::WindowBlocks all = file.window_blocks(names, {}, {});
  ASSERT_EQ(all.blocks.size(), stored.size());
  std::vector<size_t> every(stored.size());
  for (size_t i = 0; i < every.size(); ++i) {
    every[i] = i;
    EXPECT_EQ(all.blocks[i].meta.block_id, stored[i].block_id);
  }
  EXPECT_EQ(all.by_name, (std::vector<std::vector<size_t>>{{}, every, every}));

  const std::vector<uint64_t> start = {0, 0};
  const std::vector<uint64_t> first_rows = {2, 8};
  const ArrayFile::WindowBlocks rows = file.window_blocks(names, start, first_rows);
  EXPECT_EQ(rows.blocks.size(), 2u);
  EXPECT_EQ(rows.by_name, (std::vector<std::vector<size_t>>{{}, {0, 1}, {0, 1}}));
  const std::vector<uint64_t> past_the_end = {9, 0};
  const ArrayFile::WindowBlocks none = file.window_blocks(names, past_the_end, first_rows);
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_EQ(none.by_name, (std::vector<std::vector<size_t>>(3)));
  EXPECT_EQ(file.read_array<int32_t>("ds", {0, 0}, {2, 8}), WarmFixture::expected(0, 0, 2, 8));
}

// Pending blocks count as blocks to load, the block being filled does not; a file without
// cache lists none.
TEST(SliceWarmTest, WindowBlocksOfPendingChunks) {
  WarmFixture f;
  ArrayFile file = f.open(uint64_t{1} << 20);
  for (const Coord& c : {Coord{0, 0}, Coord{0, 1}, Coord{0, 2}}) {
    file.write_chunk_raw(
        "ds", c, array::ArrayElement<int32_t>::encode_chunk(std::vector<int32_t>{9, 9, 9, 9}));
  }
  const std::vector<std::string> names = {"ds"};
  // Chunks (0, 0) .. (0, 3): pending block 0, the block being filled, and the committed block
  // of (0, 2) and (0, 3).
  const std::vector<uint64_t> start = {0, 0};
  const std::vector<uint64_t> first_rows = {2, 8};
  const ArrayFile::WindowBlocks row = file.window_blocks(names, start, first_rows);
  ASSERT_EQ(row.blocks.size(), 2u);
  EXPECT_TRUE(static_cast<bool>(row.blocks[0].load));
  EXPECT_FALSE(static_cast<bool>(row.blocks[1].load));
  EXPECT_EQ(row.by_name, (std::vector<std::vector<size_t>>{{0, 1}}));

  ArrayFileOptions none = f.options(0);
  none.shared_cache = nullptr;
  none.block_cache_capacity = 0;
  none.io_cache_capacity = 0;
  const ArrayFile uncached = ArrayFile::open(f.store, "A/data.tv", none);
  EXPECT_TRUE(uncached.window_blocks(names, {}, {}).blocks.empty());
}

// A block that fails to load fails the read with the error of the first chunk met in list
// order, the same text as a read that warms nothing (a cache that keeps no block).
TEST(SliceWarmTest, ABlockThatFailsGivesTheErrorOfTheReadWithoutWarming) {
  WarmFixture only_later;
  only_later.damage_block(5, true);
  WarmFixture f;
  f.damage_block(5, true);
  f.damage_block(2, false);
  const std::string later = only_later.cold_error();
  const std::string expected = f.cold_error();
  ASSERT_NE(expected, "");
  ASSERT_NE(later, "");
  ASSERT_NE(expected, later);  // the read reports block 2, met first
  for (int round = 0; round < 20; ++round) {
    const ArrayFile file = f.open(uint64_t{1} << 20);
    try {
      file.read_array<int32_t>("ds", {}, {});
      ADD_FAILURE();
    } catch (const error::Error& e) {
      EXPECT_EQ(e.display(), expected);
    }
    // Blocks before the damaged ones still read.
    EXPECT_EQ(file.read_array<int32_t>("ds", {0, 0}, {2, 8}), WarmFixture::expected(0, 0, 2, 8));
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::slice
