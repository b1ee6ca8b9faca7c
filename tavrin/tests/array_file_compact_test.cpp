// Compaction of an array file: the new base and its bytes, the statistics, the objects left
// afterwards, and what a failure or a stop at any request of a compaction leaves.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/storage.hpp"
#include "forwarding_store.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
using testing::show;
namespace os = object_store;
using Coords = std::vector<uint32_t>;
using Op = os::MemoryStore::Op;
using Lines = std::vector<std::string>;
using Paths = std::vector<std::string>;
using Codec = std::shared_ptr<const codec::CompressionCodec>;

Codec zstd() { return std::make_shared<codec::ZstdCodec>(3); }
Codec raw() { return std::make_shared<codec::NoCompression>(); }

ArrayFileOptions options(uint64_t block_size = 64, Codec codec = zstd()) {
  ArrayFileOptions o;
  o.block_size = block_size;
  o.block_cache_capacity = 1 << 20;
  o.io_cache_capacity = 1 << 20;
  o.codec = std::move(codec);
  return o;
}

template <typename T>
ByteVec encode(const std::vector<T>& values) {
  return array::ArrayElement<T>::encode_chunk(values);
}

AttributeValue text_attr(std::string s) {
  return AttributeValue::make<AttributeValue::Kind::String>(std::move(s));
}
AttributeValue int_attr(int64_t v) { return AttributeValue::make<AttributeValue::Kind::Int64>(v); }

// Short byte strings in hex; longer ones by length and a hash.
std::string digest(std::span<const uint8_t> bytes) {
  std::ostringstream out;
  if (bytes.size() <= 48) {
    for (const uint8_t b : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int{b};
    return "[" + out.str() + "]";
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out << bytes.size() << " bytes #" << std::hex << std::hash<std::string_view>{}(view);
  return out.str();
}

template <typename X>
std::string text(const X& x) {
  if constexpr (std::is_same_v<X, std::string>) {
    return "\"" + x + "\"";
  } else if constexpr (std::is_same_v<X, TimestampNs>) {
    return std::to_string(x.ns) + "ns";
  } else if constexpr (std::is_floating_point_v<X>) {
    std::ostringstream out;
    out << std::hexfloat << x;
    return out.str();
  } else if constexpr (std::is_arithmetic_v<X>) {
    return std::to_string(x);
  } else {
    std::string out = "[";
    for (const auto& e : x) out += text(static_cast<typename X::value_type>(e)) + " ";
    return out + "]";
  }
}

std::string show(const AttributeValue& v) {
  return std::to_string(v.tag()) + ":" + std::visit([](const auto& x) { return text(x); }, v.value);
}

std::string show(const std::optional<FillValue>& v) {
  if (!v) return "no fill";
  return "fill " + std::visit([](const auto& x) { return text(x); }, v->value);
}

std::string show(std::span<const uint32_t> values) {
  std::string out = "(";
  for (const uint32_t v : values) out += std::to_string(v) + " ";
  return out + ")";
}

// Every coordinate of the chunk grid of `shape` in `chunk_shape`, row-major.
std::vector<Coords> grid(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& chunk) {
  std::vector<Coords> out{Coords{}};
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    const uint32_t n = chunk[axis] == 0 ? 0 : (shape[axis] + chunk[axis] - 1) / chunk[axis];
    std::vector<Coords> next;
    for (const Coords& prefix : out) {
      for (uint32_t i = 0; i < n; ++i) {
        next.push_back(prefix);
        next.back().push_back(i);
      }
    }
    out = std::move(next);
  }
  return out;
}

template <typename T>
std::string whole(const ArrayFile& file, const std::string& name) {
  const NdArray<T> values = file.read_array<T>(name, {}, {});
  return digest(array::ArrayElement<T>::encode_chunk(values.values()));
}

// The whole array read as its element type, as bytes of that type's chunk encoding.
std::string typed(const ArrayFile& file, const std::string& name, DType::Kind kind) {
  switch (kind) {
    case DType::Kind::Int8:
      return whole<int8_t>(file, name);
    case DType::Kind::Int16:
      return whole<int16_t>(file, name);
    case DType::Kind::Int32:
      return whole<int32_t>(file, name);
    case DType::Kind::Int64:
      return whole<int64_t>(file, name);
    case DType::Kind::UInt8:
      return whole<uint8_t>(file, name);
    case DType::Kind::UInt16:
      return whole<uint16_t>(file, name);
    case DType::Kind::UInt32:
      return whole<uint32_t>(file, name);
    case DType::Kind::UInt64:
      return whole<uint64_t>(file, name);
    case DType::Kind::Float32:
      return whole<float>(file, name);
    case DType::Kind::Float64:
      return whole<double>(file, name);
    case DType::Kind::String:
      return whole<std::string>(file, name);
    case DType::Kind::TimestampNs:
      return whole<TimestampNs>(file, name);
    default:
      return "no data path";
  }
}

const std::vector<std::string> kKeys = {"unit", "scale", "note", "a", "b"};

// What the file reads, one line per fact, arrays in name order: each live array's definition
// and the attributes among kKeys it has, each chunk of its grid (stored bytes, or "fill"), its
// whole contents as its element type, and its statistics.
Lines reads(const ArrayFile& file) {
  std::map<std::string, Lines> arrays;
  for (const MergedArrayMeta& m : file.list_arrays()) {
    Lines& out = arrays[m.name];
    out.push_back(m.name + " " + m.dtype.debug() + " " + show(m.shape) + " " + show(m.chunk_shape) +
                  " " + show(m.fill_value));
    for (const std::string& key : kKeys) {
      if (const AttributeValue* v = file.get_attribute(m.name, key)) {
        out.push_back(m.name + "." + key + " = " + show(*v));
      }
    }
    for (const Coords& c : grid(m.shape, m.chunk_shape)) {
      const std::optional<Bytes> bytes = file.resolve_raw_chunk(m.name, c);
      out.push_back(m.name + show(c) + " " + (bytes ? digest(bytes->span()) : "fill"));
    }
    out.push_back(m.name + " = " + typed(file, m.name, m.dtype.kind()));
    // Statistics the opening could not prove are computed, as an answer computes them.
    std::optional<ArrayStats> s;
    if (file.stats_unproven(m.name)) {
      const std::string name[] = {m.name};
      s = std::move(file.compute_unproven_stats(name, false).stats.front());
    } else if (const ArrayStats* held = file.array_stats(m.name)) {
      s = *held;
    }
    out.push_back("stats " + (s ? show(*s) : m.name + " none"));
  }
  Lines out;
  for (auto& [name, lines] : arrays) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

// The names of the live arrays in list_arrays() order.
Lines names(const ArrayFile& file) {
  Lines out;
  for (const MergedArrayMeta& m : file.list_arrays()) out.push_back(m.name);
  return out;
}

// The lines of `got` and `want` that differ, "" when none do.
std::string differences(const Lines& got, const Lines& want) {
  std::string out;
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "(none)";
    const std::string w = i < want.size() ? want[i] : "(none)";
    if (g != w) out += "\n  line " + std::to_string(i) + ": got " + g + ", want " + w;
  }
  return out;
}

// A history over five sidecars: arrays of the twelve element types, a 2-d and a 0-d array,
// chunks rewritten in later commits, attributes set in several commits, a delete, a delete
// and a definition of the same name in one flush (committed as a sidecar of tombstones
// beneath the delta) and a delete and a definition in separate flushes, an array never
// written and one deleted for good.
void build_history(ArrayFile& file) {
  file.define_array<int8_t>("i8", {"t"}, {6}, std::vector<uint64_t>{2}, FillValue{int64_t{-1}});
  file.define_array<int16_t>("i16", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<int32_t>("i32", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<int64_t>("i64", {"t"}, {6}, std::vector<uint64_t>{2}, FillValue{int64_t{0}});
  file.define_array<uint8_t>("u8", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<uint16_t>("u16", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<uint32_t>("u32", {"t"}, {6}, std::vector<uint64_t>{2}, FillValue{uint64_t{7}});
  file.define_array<uint64_t>("u64", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<float>("f32", {"t"}, {6}, std::vector<uint64_t>{2}, FillValue{1.5});
  file.define_array<double>("f64", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<std::string>("str", {"t"}, {6}, std::vector<uint64_t>{2},
                                 FillValue{std::string("?")});
  file.define_array<TimestampNs>("ts", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<double>("grid", {"y", "x"}, {3, 4}, std::vector<uint64_t>{2, 3}, std::nullopt);
  file.define_array<uint8_t>("scalar", {}, {}, std::nullopt, std::nullopt);
  file.write_chunk_raw("i8", {0}, encode<int8_t>({-1, 2}));
  file.write_chunk_raw("i8", {1}, encode<int8_t>({3, -4}));
  file.write_chunk_raw("i16", {2}, encode<int16_t>({300, -300}));
  file.write_chunk_raw("i32", {0}, encode<int32_t>({1, 2}));
  file.write_chunk_raw("i64", {1}, encode<int64_t>({0, 1LL << 40}));
  file.write_chunk_raw("u8", {0}, encode<uint8_t>({255, 0}));
  file.write_chunk_raw("u16", {0}, encode<uint16_t>({65535, 1}));
  file.write_chunk_raw("u32", {2}, encode<uint32_t>({7, 8}));
  file.write_chunk_raw("u64", {1}, encode<uint64_t>({1, UINT64_MAX}));
  file.write_chunk_raw("f32", {0}, encode<float>({1.5f, -0.0f}));
  file.write_chunk_raw("f64", {0}, encode<double>({2.25, -1e300}));
  file.write_chunk_raw("str", {0}, encode<std::string>({"alpha", "?"}));
  file.write_chunk_raw("ts", {2}, encode<TimestampNs>({{-5}, {1700000000000000000}}));
  file.write_chunk_raw("grid", {1, 1}, encode<double>({7}));
  file.write_chunk_raw("scalar", {}, encode<uint8_t>({9}));
  file.set_attribute("i8", "unit", text_attr("m"));
  file.set_attribute("scalar", "note", text_attr("placeholder"));
  file.flush();

  // Rewrites, new chunks, attributes changed and added, a delete.
  file.write_chunk_raw("i8", {1}, encode<int8_t>({30, 40}));
  file.write_chunk_raw("i8", {2}, encode<int8_t>({5, 6}));
  file.write_chunk_raw("f64", {2}, encode<double>({0.5, 0.75}));
  file.write_chunk_raw("grid", {0, 0}, encode<double>({1, 2, 3, 4, 5, 6}));
  file.write_chunk_raw("str", {0}, encode<std::string>({"beta", ""}));
  file.set_attribute("i8", "unit", text_attr("km"));
  file.set_attribute("f64", "scale", int_attr(3));
  file.set_attribute("grid", "unit", text_attr("m"));
  file.delete_array("u16");
  file.flush();

  // f32 deleted and defined again in one flush, as another type and shape: its old chunk must
  // stay hidden. i32 deleted here and defined again in the next flush.
  file.delete_array("f32");
  file.define_array<int64_t>("f32", {"t"}, {4}, std::vector<uint64_t>{4}, std::nullopt);
  file.write_chunk_raw("f32", {0}, encode<int64_t>({1, 2, 3, 4}));
  file.delete_array("i32");
  file.define_array<int16_t>("never", {"t"}, {3}, std::nullopt, FillValue{int64_t{4}});
  file.set_attribute("never", "a", int_attr(1));
  file.flush();

  file.define_array<int32_t>("i32", {"t"}, {6}, std::vector<uint64_t>{2}, std::nullopt);
  file.write_chunk_raw("i32", {2}, encode<int32_t>({5, 6}));
  file.set_attribute("i32", "b", int_attr(1));
  file.set_attribute("str", "note", text_attr("words"));
  file.write_chunk_raw("ts", {0}, encode<TimestampNs>({{1}, {2}}));
  file.flush();
}

class ArrayFileCompactTest : public ::testing::Test {
 protected:
  ArrayFile create(ArrayFileOptions o = options()) {
    return ArrayFile::create(store_, "A/data.tv", std::move(o));
  }
  ArrayFile open(ArrayFileOptions o = options()) {
    return ArrayFile::open(store_, "A/data.tv", std::move(o));
  }

  Paths paths() {
    Paths out;
    for (const auto& meta : store_->list("")) out.push_back(meta.path);
    return out;
  }
  Footer footer_of(const std::string& path) {
    return Footer::deserialize(store_->get(path).span());
  }
  StatsFile stored_stats() { return read_stats_file(ObjectStoreBackend("A/data.stats", store_)); }
  // `file`, and the file opened again from its objects, both read `want`.
  void expect_reads(const ArrayFile& file, const Lines& want) {
    EXPECT_EQ(differences(reads(file), want), "");
    EXPECT_EQ(differences(reads(open()), want), "");
  }

  std::shared_ptr<os::MemoryStore> store_ = std::make_shared<os::MemoryStore>();
};

const Paths kCompacted = {"A/data.stats", "A/data.tv"};
const Paths kHistory = {"A/data.1.tv", "A/data.2.tv",  "A/data.3.tv", "A/data.4.tv",
                        "A/data.5.tv", "A/data.stats", "A/data.tv"};

TEST_F(ArrayFileCompactTest, ReadsTheSameBeforeAfterAndAfterReopening) {
  ArrayFile file = create();
  build_history(file);
  ASSERT_EQ(paths(), kHistory);
  const Lines before = reads(file);
  const Lines order = names(file);
  file.compact();
  EXPECT_EQ(differences(reads(file), before), "");
  EXPECT_EQ(differences(reads(open()), before), "");
  EXPECT_EQ(names(file), order);
  EXPECT_EQ(names(open()), order);
  EXPECT_EQ(paths(), kCompacted);
  EXPECT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(file.next_sidecar_number(), 6u);

  // A second compaction of the compacted file changes nothing it reads.
  file.compact();
  EXPECT_EQ(differences(reads(file), before), "");
  EXPECT_EQ(differences(reads(open()), before), "");
}

TEST_F(ArrayFileCompactTest, HiddenChunksAndDeletedArraysAreLeftBehind) {
  ArrayFile file = create();
  build_history(file);
  file.compact();
  const Footer base = footer_of("A/data.tv");
  Lines arrays;
  for (const ArrayMeta& meta : base.arrays) {
    std::string line = meta.name + ":";
    for (const ChunkEntry& c : meta.layout.chunks) line += " " + show(c.coords);
    arrays.push_back(line);
  }
  // u16 is gone; f32 and i32 keep only what was written after their deletes and come last,
  // where they came back; never is kept without chunks.
  EXPECT_EQ(arrays,
            (Lines{"i8: (0 ) (1 ) (2 )", "i16: (2 )", "i64: (1 )", "u8: (0 )", "u32: (2 )",
                   "u64: (1 )", "f64: (0 ) (2 )", "str: (0 )", "ts: (2 ) (0 )",
                   "grid: (1 1 ) (0 0 )", "scalar: ()", "f32: (0 )", "never:", "i32: (2 )"}));
  EXPECT_EQ(base.version, 5u);
  // The highest sidecar number the file had: every sidecar up to it is folded in.
  EXPECT_EQ(base.sequence, 5u);
  EXPECT_EQ(base.base_path, "");
  for (size_t i = 0; i < base.blocks.size(); ++i) {
    EXPECT_EQ(base.blocks[i].block_id, i);
    EXPECT_EQ(base.blocks[i].offset,
              i == 0 ? 0 : base.blocks[i - 1].offset + base.blocks[i - 1].stored_len);
    EXPECT_EQ(base.blocks[i].codec, std::optional<std::string>("zstd"));
  }
  EXPECT_GT(base.blocks.size(), 1u);
  EXPECT_EQ(file.read_chunk<int64_t>("f32", Coords{0}), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(file.read_chunk<int32_t>("i32", Coords{0}), (std::vector<int32_t>{0, 0}));
}

// The new base of a small file, byte for byte: blocks raw, back to back from offset 0, the
// arrays in list order and their chunks in the order their coordinates were first written,
// each with its newest bytes, then the footer.
TEST_F(ArrayFileCompactTest, BaseBytes) {
  ArrayFile file = create(options(16, raw()));
  file.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  file.write_chunk_raw("a", {1}, encode<int32_t>({3, 4}));
  file.write_chunk_raw("a", {0}, encode<int32_t>({1, 2}));
  file.flush();
  file.define_array<uint8_t>("b", {"y"}, {3}, std::nullopt, FillValue{uint64_t{0}});
  file.write_chunk_raw("b", {0}, encode<uint8_t>({7, 8, 9}));
  file.write_chunk_raw("a", {1}, encode<int32_t>({5, 6}));
  file.flush();
  file.set_attribute("b", "k", int_attr(5));
  file.flush();
  file.compact();

  Footer expected;
  expected.blocks = {BlockMeta{0, 0, 16, 16, std::nullopt}, BlockMeta{1, 16, 3, 3, std::nullopt}};
  ArrayMeta a;
  a.name = "a";
  a.dtype = DType(DType::Kind::Int32);
  a.layout = ArrayLayout{{4}, {"x"}, {2}, {ChunkEntry{{1}, 0, 0, 8}, ChunkEntry{{0}, 0, 8, 8}}};
  ArrayMeta b;
  b.name = "b";
  b.dtype = DType(DType::Kind::UInt8);
  b.layout = ArrayLayout{{3}, {"y"}, {3}, {ChunkEntry{{0}, 1, 0, 3}}};
  b.fill_value = FillValue{uint64_t{0}};
  b.attributes.upsert(0, 0);
  expected.arrays = {a, b};
  expected.attr_keys = {"k"};
  expected.attr_values = {int_attr(5)};
  expected.sequence = 3;

  // The blocks, the 16 bytes of the upload's mark, then the footer.
  ByteVec bytes = encode<int32_t>({5, 6});
  for (const ByteVec& part : {encode<int32_t>({1, 2}), encode<uint8_t>({7, 8, 9})}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  const ByteVec footer = expected.serialize();
  const Bytes stored = store_->get("A/data.tv");
  ASSERT_EQ(stored.size(), bytes.size() + 16 + footer.size());
  EXPECT_EQ(digest(stored.span().first(bytes.size())), digest(bytes));
  EXPECT_EQ(digest(stored.span().last(footer.size())), digest(footer));
  EXPECT_EQ(paths(), kCompacted);
  EXPECT_EQ(show(stored_stats()), (Lines{"a 1..6 0/4", "b 7u..9u 0/3"}));
}

TEST_F(ArrayFileCompactTest, StatisticsFollowTheFlushRule) {
  ArrayFile file = create();
  file.define_array<int64_t>("x", {}, {10}, std::vector<uint64_t>{5}, FillValue{int64_t{0}});
  file.write_chunk_raw("x", {1}, encode<int64_t>({5, 0, -3, 0, 9}));
  file.define_array<uint8_t>("scalar", {}, {}, std::nullopt, std::nullopt);
  file.write_chunk_raw("scalar", {}, encode<uint8_t>({4}));
  file.define_array<uint8_t>("placeholder", {}, {}, std::nullopt, std::nullopt);
  file.define_array<float>("unwritten", {}, {4}, std::nullopt, std::nullopt);
  file.define_array<int64_t>("over", {}, {3}, std::nullopt, std::nullopt);
  file.write_chunk_raw("over", {0}, encode<int64_t>({1, 2, 3, 4, 5}));  // 5 elements in 3
  file.define_array<int8_t>("huge", {}, {4294967295u, 4294967295u, 4294967295u},
                            std::vector<uint64_t>{1, 1, 1}, std::nullopt);
  file.write_chunk_raw("huge", {0, 0, 0}, encode<int8_t>({1}));
  file.define_array<std::string>("s", {}, {2}, std::nullopt, std::nullopt);
  file.write_chunk_raw("s", {0}, encode<std::string>({"b", "a"}));
  file.flush();
  const Lines expected = {"x -3..9 7/10", "scalar 4u..4u 0/1", "over 1..5 0/3",
                          "s \"a\"..\"b\" 0/2"};
  EXPECT_EQ(show(*file.stats()), expected);

  file.compact();
  EXPECT_EQ(show(*file.stats()), expected);
  EXPECT_EQ(show(stored_stats()), expected);
  EXPECT_EQ(file.array_stats("unwritten"), nullptr);
  EXPECT_EQ(file.array_stats("placeholder"), nullptr);
  // The huge array has no statistics but keeps its chunk.
  EXPECT_EQ(file.read_chunk<int8_t>("huge", Coords{0, 0, 0}), std::vector<int8_t>{1});
}

TEST_F(ArrayFileCompactTest, FileWithoutLiveArrays) {
  ArrayFile file = create();
  file.define_array<int64_t>("x", {}, {2}, std::nullopt, std::nullopt);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2}));
  file.flush();
  file.delete_array("x");
  file.flush();
  file.compact();
  EXPECT_EQ(paths(), kCompacted);
  const Footer base = footer_of("A/data.tv");
  EXPECT_TRUE(base.blocks.empty());
  EXPECT_TRUE(base.arrays.empty());
  EXPECT_EQ(store_->get("A/data.tv").size(), 16 + Footer().serialize().size());
  EXPECT_EQ(show(stored_stats()), Lines{});
  EXPECT_TRUE(open().list_arrays().empty());
}

TEST_F(ArrayFileCompactTest, AFileWithOnlyItsBaseIsRewrittenAndDeletesNothing) {
  ArrayFile file = create();
  store_->reset_counts();
  file.compact();
  EXPECT_EQ(store_->count(Op::Delete), 0u);
  EXPECT_EQ(store_->count(Op::Put), 2u);  // the base, the statistics
  EXPECT_EQ(paths(), kCompacted);
}

TEST_F(ArrayFileCompactTest, PendingChangesAreRefused) {
  ArrayFile file = create();
  file.define_array<int64_t>("x", {}, {2}, std::nullopt, std::nullopt);
  store_->reset_counts();
  EXPECT_EQ(error_text([&] { file.compact(); }),
            "I/O error: compact: the file has pending changes; flush them first");
  EXPECT_EQ(store_->total_count(), 0u);
  EXPECT_NE(file.pending(), nullptr);
}

// Numbers never restart: a number its owner may hold committed is never taken by a later
// commit that the owner has not committed yet.
TEST_F(ArrayFileCompactTest, SidecarNumbersKeepRisingAfterCompaction) {
  ArrayFile file = create();
  build_history(file);
  file.compact();
  file.write_chunk_raw("i8", {0}, encode<int8_t>({7, 7}));
  file.flush();
  EXPECT_EQ(paths(), (Paths{"A/data.6.tv", "A/data.stats", "A/data.tv"}));
  const Footer one = footer_of("A/data.6.tv");
  EXPECT_EQ(one.sequence, 6u);
  EXPECT_EQ(one.base_path, "A/data.tv");
  // Ids of the new sidecar's tables mean what they mean in the base.
  EXPECT_EQ(one.attr_keys, footer_of("A/data.tv").attr_keys);
  EXPECT_EQ(open().read_chunk<int8_t>("i8", Coords{0}), (std::vector<int8_t>{7, 7}));

  // Opened with the committed number, a file goes on above it though its sidecars are gone.
  file.compact();
  ArrayFileOptions committed = options();
  committed.committed_sidecar = 6;
  EXPECT_EQ(open(committed).next_sidecar_number(), 7u);
}

// Blocks cached from the old objects are never served for the objects that take their paths:
// the new base, and a sidecar whose number is used again.
TEST_F(ArrayFileCompactTest, CachedBlocksOfReplacedObjectsAreNotServed) {
  ArrayFileOptions o = options();
  o.shared_cache = std::make_shared<delta::DeltaCache>(1 << 20, 1 << 20);
  ArrayFile file = create(o);
  file.define_array<int64_t>("x", {}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  file.define_array<int64_t>("y", {}, {2}, std::nullopt, std::nullopt);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2}));
  file.flush();
  file.write_chunk_raw("y", {0}, encode<int64_t>({3, 4}));
  file.write_chunk_raw("x", {1}, encode<int64_t>({5, 6}));
  file.flush();
  const Lines before = reads(file);  // every block now cached
  file.compact();
  EXPECT_EQ(differences(reads(file), before), "");
  file.write_chunk_raw("x", {1}, encode<int64_t>({7, 8}));
  file.flush();  // sidecar 1 again, at the path of the first one
  EXPECT_EQ(file.read_chunk<int64_t>("x", Coords{1}), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(file.read_chunk<int64_t>("x", Coords{0}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(file.read_chunk<int64_t>("y", Coords{0}), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(differences(reads(open(o)), reads(file)), "");
}

// The new base folds every sidecar: a failed deletion leaves the file reading through it
// alone, and the sidecars left to the next flush, which removes them before it commits.
TEST_F(ArrayFileCompactTest, FailedDeletionLeavesTheFoldedSidecarsToTheNextFlush) {
  ArrayFile file = create();
  build_history(file);
  const Lines before = reads(file);
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Delete && path == "A/data.4.tv") throw os::Error::generic("denied");
  });
  EXPECT_EQ(error_text([&] { file.compact(); }), "storage error: denied");
  store_->set_fault_hook({});
  EXPECT_EQ(paths(), (Paths{"A/data.4.tv", "A/data.5.tv", "A/data.stats", "A/data.tv"}));
  ASSERT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(file.folded_sidecars(), (std::vector<std::string>{"A/data.5.tv", "A/data.4.tv"}));
  EXPECT_EQ(differences(reads(file), before), "");
  EXPECT_EQ(differences(reads(open()), before), "");

  // The next commit takes the number above the highest the file has had.
  file.write_chunk_raw("i8", {0}, encode<int8_t>({0, 0}));
  file.flush();
  EXPECT_EQ(paths(), (Paths{"A/data.6.tv", "A/data.stats", "A/data.tv"}));
  EXPECT_TRUE(file.folded_sidecars().empty());
  const Lines after = reads(file);
  EXPECT_EQ(differences(reads(open()), after), "");
  file.compact();
  EXPECT_EQ(paths(), kCompacted);
  EXPECT_EQ(differences(reads(file), after), "");
  EXPECT_EQ(differences(reads(open()), after), "");
}

// A name deleted and defined again in one flush is committed as a sidecar of tombstones
// beneath the sidecar of the new definition. When only the latter stays above the new base,
// the chunks written before the delete must not come back through the new base.
TEST_F(ArrayFileCompactTest, RedefinitionLeftAboveTheNewBaseBringsNoOlderChunksBack) {
  ArrayFile file = create();
  file.define_array<int64_t>("x", {}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2}));
  file.flush();
  file.delete_array("x");
  file.define_array<int64_t>("x", {}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  file.write_chunk_raw("x", {1}, encode<int64_t>({3, 4}));
  file.flush();
  ASSERT_EQ(paths(),
            (Paths{"A/data.1.tv", "A/data.2.tv", "A/data.3.tv", "A/data.stats", "A/data.tv"}));
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Delete && path == "A/data.3.tv") throw os::Error::generic("denied");
  });
  EXPECT_EQ(error_text([&] { file.compact(); }), "storage error: denied");
  store_->set_fault_hook({});
  EXPECT_EQ(paths(), (Paths{"A/data.3.tv", "A/data.stats", "A/data.tv"}));
  ASSERT_EQ(footer_of("A/data.tv").arrays.size(), 1u);
  EXPECT_EQ(footer_of("A/data.tv").arrays[0].layout.chunks.size(), 1u);
  for (const ArrayFile& f : {std::move(file), open()}) {
    EXPECT_EQ(f.resolve_raw_chunk("x", Coords{0}), std::nullopt);
    EXPECT_EQ(f.read_chunk<int64_t>("x", Coords{0}), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(f.read_chunk<int64_t>("x", Coords{1}), (std::vector<int64_t>{3, 4}));
  }
}

TEST_F(ArrayFileCompactTest, FailedStatisticsWriteIsDueForTheNextFlush) {
  ArrayFile file = create();
  build_history(file);
  const Lines before = reads(file);
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Put && path == "A/data.stats") throw os::Error::generic("full");
  });
  EXPECT_EQ(error_text([&] { file.compact(); }), "storage error: full");
  store_->set_fault_hook({});
  EXPECT_EQ(paths(), kCompacted);
  EXPECT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(differences(reads(file), before), "");

  store_->reset_counts();
  file.flush();
  EXPECT_EQ(store_->count(Op::Put), 1u);
  EXPECT_EQ(show(stored_stats()), show(*file.stats()));
  store_->reset_counts();
  file.flush();
  EXPECT_EQ(store_->total_count(), 0u);
}

TEST_F(ArrayFileCompactTest, SidecarAlreadyGoneCountsAsDeleted) {
  ArrayFile file = create();
  build_history(file);
  const Lines before = reads(file);
  bool removed = false;
  store_->set_fault_hook([&](Op op, const std::string& path) {
    if (op == Op::Delete && path == "A/data.2.tv" && !removed) {
      removed = true;
      store_->delete_object(path);  // gone before the compaction's own delete
    }
  });
  file.compact();
  store_->set_fault_hook({});
  EXPECT_TRUE(removed);
  EXPECT_EQ(paths(), kCompacted);
  EXPECT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(differences(reads(open()), before), "");
}

// Sidecars are deleted by the paths they were opened from, gaps and spellings of their
// numbers included.
TEST_F(ArrayFileCompactTest, SidecarsAreDeletedByTheirOwnPaths) {
  ArrayFile file = create();
  file.define_array<int64_t>("x", {}, {2}, std::nullopt, std::nullopt);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2}));
  file.flush();
  file.write_chunk_raw("x", {0}, encode<int64_t>({3, 4}));
  file.flush();
  store_->put("A/data.07.tv", store_->get("A/data.2.tv"));
  store_->delete_object("A/data.2.tv");
  ArrayFile reopened = open();
  ASSERT_EQ(reopened.layers().size(), 3u);
  reopened.compact();
  EXPECT_EQ(paths(), kCompacted);
  EXPECT_EQ(reopened.read_chunk<int64_t>("x", Coords{0}), (std::vector<int64_t>{3, 4}));
}

// Layers whose attribute tables are no prefix of the newest layer's (written elsewhere) keep
// their attributes: their ids are translated through their own tables.
TEST_F(ArrayFileCompactTest, AttributeIdsOfUnchainedTablesAreTranslated) {
  const auto layer = [](std::string name, std::string key, int64_t value, uint32_t sequence) {
    Footer f;
    ArrayMeta m;
    m.name = std::move(name);
    m.dtype = DType(DType::Kind::Int8);
    m.attributes.upsert(0, 0);
    f.arrays = {m};
    f.attr_keys = {std::move(key)};
    f.attr_values = {int_attr(value)};
    f.sequence = sequence;
    f.base_path = sequence == 0 ? "" : "A/data.tv";
    return Bytes(f.serialize());
  };
  store_->put("A/data.tv", layer("x", "a", 1, 0));
  store_->put("A/data.1.tv", layer("y", "b", 2, 1));
  ArrayFile file = open();
  file.compact();
  const Footer base = footer_of("A/data.tv");
  EXPECT_EQ(base.attr_keys, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(base.attr_values.size(), 2u);
  EXPECT_TRUE(base.attr_values[0].eq(int_attr(2)));
  EXPECT_TRUE(base.attr_values[1].eq(int_attr(1)));
  EXPECT_EQ(show(*file.get_attribute("x", "a")), show(int_attr(1)));
  EXPECT_EQ(show(*file.get_attribute("y", "b")), show(int_attr(2)));
  EXPECT_EQ(file.get_attribute("x", "b"), nullptr);
}

// Three arrays with attributes over two sidecars: x's "m" set over by "cm", y (and so "note"
// and "gone") deleted. Tables: keys unit, note; values m, gone, km, cm.
void build_attribute_history(ArrayFile& file) {
  for (const char* name : {"x", "y", "z"}) {
    file.define_array<int8_t>(name, {"t"}, {2}, std::nullopt, std::nullopt);
  }
  file.set_attribute("x", "unit", text_attr("m"));
  file.set_attribute("y", "note", text_attr("gone"));
  file.set_attribute("z", "unit", text_attr("km"));
  file.flush();
  file.set_attribute("x", "unit", text_attr("cm"));
  file.delete_array("y");
  file.flush();
}

TEST_F(ArrayFileCompactTest, UnusedKeysAndValuesLeaveTheNewBase) {
  ArrayFile file = create();
  build_attribute_history(file);
  const Lines before = reads(file);
  file.compact();
  const Footer base = footer_of("A/data.tv");
  EXPECT_EQ(base.attr_keys, (std::vector<std::string>{"unit"}));
  ASSERT_EQ(base.attr_values.size(), 2u);
  EXPECT_TRUE(base.attr_values[0].eq(text_attr("km")));
  EXPECT_TRUE(base.attr_values[1].eq(text_attr("cm")));
  expect_reads(file, before);

  // Later commits number on from the new tables.
  file.define_array<int8_t>("w", {"t"}, {2}, std::nullopt, std::nullopt);
  file.set_attribute("w", "unit", text_attr("m"));
  file.set_attribute("z", "note", text_attr("cm"));
  file.flush();
  const Footer sidecar = footer_of("A/data.3.tv");
  EXPECT_EQ(sidecar.attr_keys, (std::vector<std::string>{"unit", "note"}));
  EXPECT_EQ(sidecar.attr_values.size(), 3u);
  const Lines after = reads(file);
  EXPECT_EQ(differences(reads(open()), after), "");
  EXPECT_EQ(show(*file.get_attribute("w", "unit")), show(text_attr("m")));
  EXPECT_EQ(show(*file.get_attribute("z", "note")), show(text_attr("cm")));
  file.compact();
  expect_reads(file, after);
}

// A sidecar that stays above a base with renumbered ids is read through one numbering: in
// memory, after an open, and in the commits and compactions that follow.
TEST_F(ArrayFileCompactTest, SidecarLeftAboveARenumberedBaseReadsTheSame) {
  ArrayFile file = create();
  build_attribute_history(file);
  const Lines before = reads(file);
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Delete && path == "A/data.2.tv") throw os::Error::generic("denied");
  });
  EXPECT_EQ(error_text([&] { file.compact(); }), "storage error: denied");
  store_->set_fault_hook({});
  ASSERT_EQ(paths(), (Paths{"A/data.2.tv", "A/data.stats", "A/data.tv"}));
  EXPECT_EQ(footer_of("A/data.tv").attr_values.size(), 2u);
  expect_reads(file, before);

  ArrayFile reopened = open();
  for (ArrayFile* f : {&file, &reopened}) {
    f->set_attribute("z", "note", text_attr("new"));
    f->set_attribute("x", "unit", text_attr("km"));
    EXPECT_EQ(show(*f->get_attribute("z", "unit")), show(text_attr("km")));
    EXPECT_EQ(show(*f->get_attribute("z", "note")), show(text_attr("new")));
  }
  file.flush();
  const Lines after = reads(file);
  EXPECT_EQ(differences(reads(open()), after), "");
  file.compact();
  EXPECT_EQ(paths(), kCompacted);
  expect_reads(file, after);
}

TEST_F(ArrayFileCompactTest, BaseThatCannotBeReadBackOnceIsOpenedAgainAtOnce) {
  ArrayFile file = create();
  build_history(file);
  const Lines before = reads(file);
  bool stored = false;
  bool failed = false;
  store_->set_fault_hook([&](Op op, const std::string& path) {
    if (path != "A/data.tv") return;
    if (op == Op::Put) {
      stored = true;
    } else if (stored && !failed) {
      failed = true;
      throw os::Error::generic("one blip");
    }
  });
  EXPECT_EQ(error_text([&] { file.compact(); }), "storage error: one blip");
  store_->set_fault_hook({});
  EXPECT_EQ(differences(reads(file), before), "");
  file.write_chunk_raw("i8", {0}, encode<int8_t>({7, 7}));
  file.flush();
  file.compact();
  EXPECT_EQ(open().read_chunk<int8_t>("i8", Coords{0}), (std::vector<int8_t>{7, 7}));
}

// A fault hook under which every request for the base after its upload fails ("gone quiet").
os::MemoryStore::FaultHook reads_fail_once_base_stored(bool& stored) {
  return [&stored](Op op, const std::string& path) {
    if (path != "A/data.tv") return;
    if (op == Op::Put)
      stored = true;
    else if (stored)
      throw os::Error::generic("gone quiet");
  };
}

// Compacts `file` with every request for its base failing once the new base is stored, so
// that the base is stored and not read back: the compaction raises the failure of the read.
void compact_with_read_back_failing(os::MemoryStore& store, ArrayFile& file) {
  bool stored = false;
  store.set_fault_hook(reads_fail_once_base_stored(stored));
  EXPECT_EQ(error_text([&] { file.compact(); }), "storage error: gone quiet");
  store.set_fault_hook({});
}

// A base stored and not read back: the file goes on through the layer made of what was
// uploaded, and the next flush reads the stored one back and takes it by its mark.
TEST_F(ArrayFileCompactTest, BaseThatCannotBeReadBackIsReadThroughWhatWasUploaded) {
  ArrayFile file = create();
  build_history(file);
  const Lines before = reads(file);
  compact_with_read_back_failing(*store_, file);
  EXPECT_EQ(paths(), kHistory);
  ASSERT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(differences(reads(file), before), "");
  EXPECT_EQ(differences(reads(open()), before), "");
  EXPECT_TRUE(file.has_changes());

  // The next flush takes the stored base and removes what it folded; the file reads as
  // before and works.
  file.flush();
  EXPECT_EQ(paths(), kCompacted);
  EXPECT_EQ(differences(reads(file), before), "");
  file.compact();
  EXPECT_EQ(differences(reads(file), before), "");
  EXPECT_EQ(paths(), kCompacted);

  ArrayFile reopened = open();
  EXPECT_EQ(differences(reads(reopened), before), "");
  reopened.compact();
  EXPECT_EQ(differences(reads(reopened), before), "");
  EXPECT_EQ(paths(), kCompacted);
}

// A base not read back that another writer replaced since is never read nor taken for this
// file's: every read of it and the next flush refuse, and a file opened afresh reads the other
// writer's. Both codecs (a raw block read at the offsets of another base would pass for
// values), on a store that tells versions apart and on one that does not (where the one look
// the base gets finds the other writer's); a file whose first read came before the other
// writer's compaction answers its own values until then, and is refused after.
TEST_F(ArrayFileCompactTest, BaseNotReadBackAndReplacedSinceIsRefused) {
  const std::string replaced =
      "storage error: object A/data.tv was replaced since it was opened; open it again";
  for (const bool versions : {true, false}) {
    for (const bool raw_codec : {false, true}) {
      for (const bool read_before : {false, true}) {
        if (read_before && !versions) continue;
        SCOPED_TRACE(std::string(versions ? "versions" : "no versions") +
                     (raw_codec ? ", no codec" : ", zstd") +
                     (read_before ? ", read before" : ""));
        store_ = std::make_shared<os::MemoryStore>(versions);
        // No cache, so that every read of a block is a request.
        ArrayFileOptions o = options(64, raw_codec ? raw() : zstd());
        o.block_cache_capacity = 0;
        o.io_cache_capacity = 0;
        ArrayFile file = create(o);
        build_history(file);
        const Lines before = reads(file);
        compact_with_read_back_failing(*store_, file);
        if (read_before) {
          EXPECT_EQ(differences(reads(file), before), "");
        }

        // Another writer changes the file and compacts it: its base has other blocks at other
        // offsets.
        ArrayFile other = open(o);
        other.delete_array("i8");
        other.write_chunk_raw("f64", {1}, encode<double>({-5, -5}));
        other.write_chunk_raw("str", {2}, encode<std::string>({"other", "writer"}));
        other.flush();
        other.compact();
        const Lines theirs = reads(other);

        EXPECT_EQ(error_text([&] { reads(file); }), replaced);
        EXPECT_EQ(error_text([&] { reads(file); }), replaced);
        EXPECT_EQ(error_text([&] { file.flush(); }), replaced);
        EXPECT_EQ(differences(reads(open(o)), theirs), "");
      }
    }
  }
}

// A new base replaces only the version the file read: over another one (another writer's,
// or a late copy of an earlier upload) the compaction is refused, the file is opened again
// and reads the same, and the next compaction completes.
TEST_F(ArrayFileCompactTest, ABaseOfAnotherVersionRefusesTheCompactionOnce) {
  store_ = std::make_shared<os::MemoryStore>(true);
  ArrayFile file = create();
  build_history(file);
  const Lines before = reads(file);
  const Bytes base = store_->get("A/data.tv");
  store_->put("A/data.tv", base);
  EXPECT_EQ(error_text([&] { file.compact(); }),
            "storage error: object A/data.tv was replaced since it was opened; open it again");
  EXPECT_TRUE(store_->get("A/data.tv") == base);
  EXPECT_EQ(paths(), kHistory);
  EXPECT_EQ(differences(reads(file), before), "");
  file.compact();
  EXPECT_EQ(paths(), kCompacted);
  expect_reads(file, before);
}

// Storage whose next conditional put of `path` fails as a timed-out request does, having
// changed nothing, and is applied as it was sent (still conditional) at land().
class LatePutStore final : public testing::ForwardingStore {
 public:
  explicit LatePutStore(std::shared_ptr<os::MemoryStore> inner)
      : ForwardingStore(inner), inner_(std::move(inner)) {}

  void hold(std::string path) { held_path_ = std::move(path); }
  // The answer of the copy's request.
  std::string land() {
    try {
      inner_->put_if_version(held_path_, held_, expected_);
      return "applied";
    } catch (const os::Error& e) {
      return e.message();
    }
  }

  std::string put_if_version(const std::string& p, Bytes d,
                             const std::optional<std::string>& expected) override {
    if (p == held_path_ && !armed_used_) {
      armed_used_ = true;
      held_ = std::move(d);
      expected_ = expected;
      throw os::Error::generic("operation timed out");
    }
    return ForwardingStore::put_if_version(p, std::move(d), expected);
  }

 private:
  std::shared_ptr<os::MemoryStore> inner_;
  std::string held_path_;
  bool armed_used_ = false;
  Bytes held_;
  std::optional<std::string> expected_;
};

// A compaction's upload of its base times out and lands once the compaction has failed: the
// file knows that base by its mark for its own, and the next compaction goes on over it, on a
// store that tells versions apart and on one that does not. A base that holds no mark of the
// file's is never taken for its own (see ABaseOfAnotherVersionRefusesTheCompactionOnce).
TEST_F(ArrayFileCompactTest, ALateCopyOfItsOwnBaseUploadIsKnownForTheFilesOwn) {
  for (const bool versions : {true, false}) {
    SCOPED_TRACE(versions ? "versions" : "no versions");
    store_ = std::make_shared<os::MemoryStore>(versions);
    auto late = std::make_shared<LatePutStore>(store_);
    ArrayFile file = ArrayFile::create(late, "A/data.tv", options());
    build_history(file);
    const Lines before = reads(file);
    late->hold("A/data.tv");
    EXPECT_EQ(error_text([&] { file.compact(); }), "storage error: operation timed out");
    EXPECT_EQ(paths(), kHistory);
    EXPECT_EQ(late->land(), "applied");
    EXPECT_EQ(differences(reads(open()), before), "");

    file.write_chunk_raw("i8", {0}, encode<int8_t>({7, 7}));
    file.flush();
    file.compact();
    EXPECT_EQ(paths(), kCompacted);
    Lines after = reads(file);
    EXPECT_EQ(file.read_chunk<int8_t>("i8", Coords{0}), (std::vector<int8_t>{7, 7}));
    expect_reads(file, after);
    EXPECT_EQ(open().read_chunk<int8_t>("i8", Coords{0}), (std::vector<int8_t>{7, 7}));
  }
}

// The answer of a compaction's upload is lost after the store applied it: the base there holds
// the upload's mark, and the compaction completes.
TEST_F(ArrayFileCompactTest, ALostAnswerOfItsBaseUploadCompletesTheCompaction) {
  for (const bool versions : {true, false}) {
    SCOPED_TRACE(versions ? "versions" : "no versions");
    store_ = std::make_shared<os::MemoryStore>(versions);
    ArrayFile file = create();
    build_history(file);
    const Lines before = reads(file);
    bool lost = false;
    store_->set_answer_hook([&](Op op, const std::string& path) {
      if (op == Op::Put && path == "A/data.tv" && !lost) {
        lost = true;
        throw os::Error::generic("answer lost");
      }
    });
    file.compact();
    store_->set_answer_hook({});
    EXPECT_TRUE(lost);
    EXPECT_EQ(paths(), kCompacted);
    EXPECT_EQ(file.layers().size(), 1u);
    expect_reads(file, before);
  }
}

// The crash table: the k-th counted request of a compaction fails, for every k. Afterwards
// the sidecars on storage are always the newest ones, and the file, as the failure left it
// (kFail) or reopened from storage after a stop at that request (kStop), reads exactly what
// it read before; a second compaction then completes and reads the same again.
enum class After { kFail, kStop };

struct CrashTable {
  std::function<void(ArrayFile&)> history;
  ArrayFileOptions options;
  std::function<bool(Op)> counted;
};

bool any_request(Op) { return true; }
bool write_or_delete(Op op) {
  return op == Op::Put || op == Op::CreateMultipart || op == Op::PutPart ||
         op == Op::CompleteMultipart || op == Op::Delete;
}

Paths sidecars(os::MemoryStore& store) {
  Paths out;
  for (const auto& meta : store.list("A")) {
    if (meta.path != "A/data.tv" && meta.path != "A/data.stats") out.push_back(meta.path);
  }
  return out;
}

void walk_crash_table(const CrashTable& table, After after) {
  const auto open_file = [&](const std::shared_ptr<os::MemoryStore>& store) {
    return ArrayFile::open(store, "A/data.tv", table.options);
  };
  const auto counting_hook = [&](std::atomic<uint64_t>& seen, uint64_t fail_at) {
    return [&seen, fail_at, &table](Op op, const std::string&) {
      if (table.counted(op) && ++seen == fail_at) {
        throw os::Error::generic("fault at " + std::to_string(fail_at));
      }
    };
  };

  uint64_t requests = 0;
  {
    auto store = std::make_shared<os::MemoryStore>();
    ArrayFile file = ArrayFile::create(store, "A/data.tv", table.options);
    table.history(file);
    std::atomic<uint64_t> seen{0};
    store->set_fault_hook(counting_hook(seen, 0));
    file.compact();
    store->set_fault_hook({});
    requests = seen;
  }
  ASSERT_GT(requests, 4u);

  for (uint64_t k = 1; k <= requests; ++k) {
    SCOPED_TRACE("failing request " + std::to_string(k) + " of " + std::to_string(requests));
    auto store = std::make_shared<os::MemoryStore>();
    ArrayFile file = ArrayFile::create(store, "A/data.tv", table.options);
    table.history(file);
    const Lines before = reads(file);
    const Paths sidecars_before = sidecars(*store);

    std::atomic<uint64_t> seen{0};
    store->set_fault_hook(counting_hook(seen, k));
    const std::string error = error_text([&] { file.compact(); });
    EXPECT_TRUE(error.ends_with("fault at " + std::to_string(k))) << error;
    store->set_fault_hook({});

    const Paths left = sidecars(*store);
    ASSERT_LE(left.size(), sidecars_before.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(),
                           sidecars_before.end() - static_cast<ptrdiff_t>(left.size())));

    // A file left unusable is read again from storage, as after a stop.
    std::optional<ArrayFile> current;
    const bool usable = error_text([&] { file.list_arrays(); }) == "no error";
    if (after == After::kFail && usable) {
      // Sidecars left are layers, or folded into a base opened again.
      EXPECT_EQ(file.layers().size() - 1 + file.folded_sidecars().size(), left.size());
      current.emplace(std::move(file));
    } else {
      current.emplace(open_file(store));
    }
    EXPECT_EQ(differences(reads(*current), before), "");
    EXPECT_EQ(differences(reads(open_file(store)), before), "");

    current->compact();
    EXPECT_EQ(sidecars(*store), Paths{});
    EXPECT_EQ(differences(reads(*current), before), "");
    EXPECT_EQ(differences(reads(open_file(store)), before), "");
  }
}

TEST_F(ArrayFileCompactTest, CrashTableEveryRequest) {
  const CrashTable table{build_history, options(), any_request};
  walk_crash_table(table, After::kFail);
  walk_crash_table(table, After::kStop);
}

// A base large enough to go up as a multipart upload of several parts.
void build_large_history(ArrayFile& file) {
  constexpr uint32_t kChunk = 128 * 1024;  // elements of 4 bytes: 512 KiB a chunk
  file.define_array<uint32_t>("big", {"t"}, {18 * kChunk}, std::vector<uint64_t>{kChunk},
                              std::nullopt);
  uint32_t seed = 1;
  const auto chunk = [&] {
    std::vector<uint32_t> values(kChunk);
    for (uint32_t& v : values) v = seed = seed * 1664525u + 1013904223u;
    return values;
  };
  for (uint32_t c = 0; c < 18; ++c) {
    if (c == 6 || c == 12) file.flush();
    file.write_chunk_raw("big", {c}, encode<uint32_t>(chunk()));
  }
  file.write_chunk_raw("big", {3}, encode<uint32_t>(chunk()));
  file.delete_array("big");
  file.define_array<uint32_t>("big", {"t"}, {18 * kChunk}, std::vector<uint64_t>{kChunk},
                              std::nullopt);
  for (uint32_t c = 0; c < 17; ++c) file.write_chunk_raw("big", {c}, encode<uint32_t>(chunk()));
  file.flush();
}

TEST_F(ArrayFileCompactTest, CrashTableMultipartBase) {
  const CrashTable table{build_large_history, options(4 << 20, raw()), write_or_delete};
  walk_crash_table(table, After::kFail);
  walk_crash_table(table, After::kStop);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
