// Writes of N-d blocks into an array file: the cut along the chunk grid, the merge of partly
// covered chunks, the refusals, and what a failed write leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/error.hpp"
#include "tavrin/fill.hpp"
#include "tavrin/nd_write.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
using testing::FileSizeLimit;
namespace os = object_store;
using Op = os::MemoryStore::Op;
using Sizes = std::vector<size_t>;
using U64s = std::vector<uint64_t>;
using nd::Block;

// A start of this value makes start plus any length of at least 1 overflow uint64 on its axis.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A codec that compresses with zstd until told to fail its k-th call from then on.
class FlakyCodec final : public codec::CompressionCodec {
 public:
  // Reports the zstd id and decompresses with zstd, so files it writes read back normally and only
  // compression can fail.
  std::optional<std::string> id() const override { return "zstd"; }
  ByteVec compress(std::span<const uint8_t> input) const override {
    // fail_in_ counts down once per call while positive; the call that brings it to zero throws
    // and later calls find zero and compress. With fail_at(2), the first call compresses, the
    // second throws, the third compresses.
    if (fail_in_.load() > 0 && --fail_in_ == 0) throw error::Error::codec("no room");
    return zstd_.compress(input);
  }
  ByteVec decompress(std::span<const uint8_t> stored, uint64_t raw_len) const override {
    return zstd_.decompress(stored, raw_len);
  }
  // Makes the k-th compression from now fail (0: none fails).
  void fail_at(int k) { fail_in_ = k; }

 private:
  codec::ZstdCodec zstd_{3};
  // Mutable and atomic because compress is const and may run on more than one thread.
  mutable std::atomic<int> fail_in_{0};
};

// cached switches both caches between 1 MiB and none; blocks default to 8 MiB.
ArrayFileOptions options(std::shared_ptr<const codec::CompressionCodec> codec,
                         uint64_t block_size = 8 * 1024 * 1024, bool cached = true) {
  ArrayFileOptions o;
  o.block_size = block_size;
  o.block_cache_capacity = cached ? 1 << 20 : 0;
  o.io_cache_capacity = cached ? 1 << 20 : 0;
  o.codec = std::move(codec);
  return o;
}

ArrayFileOptions zstd_options() { return options(std::make_shared<codec::ZstdCodec>(3)); }

// A distinct value of T for each i.
template <typename T>
T value(int64_t i) {
  // Every fourth string (i divisible by 4) is empty, so empty strings are exercised next to
  // non-empty ones.
  if constexpr (std::is_same_v<T, std::string>) {
    return i % 4 == 0 ? std::string() : "\xc3\xa9t\xc3\xa9-" + std::to_string(i);
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    return TimestampNs{i * 1000000007 - 3};
  } else if constexpr (std::is_floating_point_v<T>) {
    // Steps of a quarter are exact in binary floating point for the indices used here, so reads
    // compare equal without tolerance; value<float>(0) is -3.
    return static_cast<T>(i) * T(0.25) - T(3);
  } else {
    // value<int32_t>(0) is 11 and value<int32_t>(1) is 48; narrow types truncate the product.
    return static_cast<T>(i * 37 + 11);
  }
}

// A fill value that converts to something other than T's zero (strings ignore it).
template <typename T>
FillValue fill_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return FillValue{std::string("never read")};
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    return FillValue{TimestampNs{-5}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return FillValue{2.5};
  } else {
    return FillValue{int64_t{7}};
  }
}

// An N-d array of `shape` holding value<T>(first), value<T>(first + 1), ... in row-major order.
template <typename T>
NdArray<T> block_of(Sizes shape, int64_t first) {
  // Filled with T{} first, then every element overwritten in row-major order, so element i holds
  // value<T>(first + i).
  NdArray<T> out = NdArray<T>::filled(std::move(shape), T{});
  for (size_t i = 0; i < out.size(); ++i) out[i] = value<T>(first + static_cast<int64_t>(i));
  return out;
}

// `block` laid over `array` at `start`.
template <typename T>
void overlay(NdArray<T>& array, const U64s& start, const NdArray<T>& block) {
  // One half-open range per axis: start {1, 2} with a block of shape {3, 3} covers rows [1, 4) and
  // columns [2, 5).
  std::vector<nd::Range> window;
  for (size_t d = 0; d < start.size(); ++d) {
    window.push_back({start[d], start[d] + block.shape()[d]});
  }
  assign(array.box(window), block.view());
}

// The pending delta's entries, or none when the file has no pending delta.
std::optional<std::vector<ArrayMeta>> pending_state(const ArrayFile& file) {
  // nullopt and an empty vector differ, so comparing snapshots also tells whether a pending delta
  // appeared or vanished.
  if (file.pending() == nullptr) return std::nullopt;
  std::vector<ArrayMeta> out;
  for (const ArrayMeta& meta : file.pending()->arrays()) out.push_back(meta);
  return out;
}

const std::vector<ChunkEntry>& pending_chunks(const ArrayFile& file, std::string_view name) {
  // Requires a pending delta holding an entry for name; nothing is checked before dereferencing.
  return file.pending()->arrays().find(name)->layout.chunks;
}

// The block's elements as C-contiguous bytes starting one byte past an aligned address, and a
// Block reading them there.
template <typename T>
struct UnalignedCopy {
  // One byte larger than the elements, which start at offset 1, so for any T aligned to more than
  // one byte the block reads through a misaligned address.
  std::vector<uint8_t> storage;
  Block<T> block;

  explicit UnalignedCopy(const NdArray<T>& array)
      : storage(array.size() * sizeof(T) + 1),
        block(Block<T>::contiguous(
            std::span<const uint8_t>(storage).subspan(1, array.size() * sizeof(T)),
            array.shape())) {
    // An empty array leaves only the padding byte, and memcpy is skipped.
    if (!array.empty()) std::memcpy(storage.data() + 1, array.data(), array.size() * sizeof(T));
  }
};

// ---------------------------------------------------------------------------------------
// Round trips of every element type.

template <typename T>
class WriteRoundTripTest : public ::testing::Test {};

TYPED_TEST_SUITE(WriteRoundTripTest, testing::ElementTypes);

TYPED_TEST(WriteRoundTripTest, BlocksReadBackBeforeAndAfterFlush) {
  using T = TypeParam;
  struct Case {
    const char* name;
    Sizes shape;  // of the array; chunks of (2, 3) when it has two axes
    U64s start;
    Sizes block;
  };
  // In a 5 by 7 array with chunks of 2 by 3, the last chunk row holds only row 4 and the last
  // chunk column only column 6: {4, 6} with {1, 1} covers that corner chunk whole, while {3, 5}
  // with {2, 2} touches four chunks, each in part.
  const Case cases[] = {
      {"whole array", {5, 7}, {0, 0}, {5, 7}},
      {"interior window", {5, 7}, {1, 2}, {3, 3}},
      {"edge chunk clipped, covered whole", {5, 7}, {4, 6}, {1, 1}},
      {"edge chunks clipped, covered in part", {5, 7}, {3, 5}, {2, 2}},
      {"rank 0", {}, {}, {}},
      {"zero-length axis", {5, 7}, {2, 3}, {0, 4}},
      {"zero-length axis at the array's end", {5, 7}, {5, 1}, {0, 2}},
  };
  // Nothing written, the whole array written and still pending, or written and flushed, so the
  // update lands on fill, pending chunks or committed chunks.
  enum class Before { Nothing, Pending, Committed };
  enum class Input { View, Unaligned, Strided };
  for (const Case& c : cases) {
    for (Before before : {Before::Nothing, Before::Pending, Before::Committed}) {
      for (Input input : {Input::View, Input::Unaligned, Input::Strided}) {
        // Strings are not trivially copyable, so no byte copy of them can be made.
        if (input == Input::Unaligned && std::is_same_v<T, std::string>) continue;
        SCOPED_TRACE(::testing::Message() << c.name << ", before " << static_cast<int>(before)
                                          << ", input " << static_cast<int>(input));
        const auto store = std::make_shared<os::MemoryStore>();
        ArrayFile file = ArrayFile::create(store, "A/data.tv", zstd_options());
        const U64s shape(c.shape.begin(), c.shape.end());
        const std::optional<std::vector<uint64_t>> chunks =
            c.shape.empty() ? U64s{} : U64s{2, 3};
        file.define_array<T>("ds", {}, shape, chunks, fill_of<T>());
        NdArray<T> expected = NdArray<T>::filled(c.shape, fill_element<T>(fill_of<T>()));
        if (before != Before::Nothing) {
          // Earlier contents start at value 1000 while the update starts at 1, so an element left
          // unchanged cannot pass for a written one.
          const NdArray<T> all = block_of<T>(c.shape, 1000);
          file.write_array<T>("ds", U64s(c.shape.size(), 0), all);
          expected = all;
          if (before == Before::Committed) file.flush();
        }
        const auto state = pending_state(file);

        const NdArray<T> data = block_of<T>(c.block, 1);
        // The strided input is every other row and column of a larger array.
        Sizes wide = c.block;
        // Each axis of length n becomes 2n+1, and the slice picks positions 1, 3, ..., 2n-1: for n
        // = 3 the width is 7 and indices 1, 3 and 5 are taken, while the value -1 between them
        // must never reach the file.
        for (size_t& n : wide) n = 2 * n + 1;
        NdArray<T> spread = NdArray<T>::filled(wide, value<T>(-1));
        std::vector<nd::SliceInfo> every_other;
        for (size_t n : c.block) every_other.push_back({1, 1 + 2 * n, 2});
        // Skipped for rank 0 and for empty blocks, where there is nothing to place.
        if (!c.block.empty() && data.size() > 0) assign(spread.slice(every_other), data.view());
        switch (input) {
          case Input::View:
            file.write_array<T>("ds", c.start, data);
            break;
          case Input::Unaligned:
            // if constexpr keeps UnalignedCopy from being instantiated for std::string.
            if constexpr (std::is_trivially_copyable_v<T>) {
              UnalignedCopy<T> copy(data);
              file.write_array<T>("ds", c.start, copy.block);
            }
            break;
          case Input::Strided:
            // A rank-0 block has no axis to stride along, so the plain view stands in for the
            // strided one.
            if (c.block.empty()) {
              file.write_array<T>("ds", c.start, data);
            } else {
              file.write_array<T>("ds", c.start, std::as_const(spread).slice(every_other));
            }
            break;
        }
        overlay(expected, c.start, data);
        // A block with no elements must leave the pending state exactly as before: no chunk entry
        // and no new pending delta.
        if (data.size() == 0) {
          EXPECT_EQ(pending_state(file), state);  // nothing stored
        }

        EXPECT_EQ(file.read_array<T>("ds", {}, {}), expected);
        file.flush();
        // A new file opened from the store shows what the flush actually committed, not what the
        // writer holds in memory.
        EXPECT_EQ(ArrayFile::open(store, "A/data.tv", zstd_options()).read_array<T>("ds", {}, {}),
                  expected);
      }
    }
  }
}

// Raw bytes of the newest layer's blocks, and the bytes its chunk entries refer to.
std::pair<uint64_t, uint64_t> newest_layer_bytes(const ArrayFile& file) {
  // raw sums the uncompressed lengths of the newest layer's blocks and live the lengths its chunk
  // entries refer to; equal sums mean the layer holds no unreferenced bytes.
  const Footer& footer = file.layers().back().footer();
  uint64_t raw = 0, live = 0;
  for (const BlockMeta& block : footer.blocks) raw += block.raw_len;
  for (const ArrayMeta& meta : footer.arrays) {
    for (const ChunkEntry& chunk : meta.layout.chunks) live += chunk.len;
  }
  return {raw, live};
}

// One element per write over a whole array of many chunks: with chunks held in memory, and
// with every version stored (which the flush then repacks). The sidecar stores exactly the
// newest version of each chunk, and every read sees the writes.
TYPED_TEST(WriteRoundTripTest, ElementWritesStoreOnlyTheNewestChunks) {
  using T = TypeParam;
  // 0 holds no chunk in memory, so every version of every chunk is stored, while 1 MiB holds all
  // ten chunks of this array.
  for (uint64_t held : {uint64_t{0}, uint64_t{1} << 20}) {
    SCOPED_TRACE(held);
    const auto store = std::make_shared<os::MemoryStore>();
    ArrayFileOptions o = zstd_options();
    // Small blocks make the stored chunk versions spread over many blocks.
    o.block_size = 64;
    o.held_chunk_capacity = held;
    ArrayFile file = ArrayFile::create(store, "A/data.tv", o);
    // Rows in threes and columns in eights give 6/3 by 40/8 = 2 by 5 = 10 chunks, the held count
    // expected when they all fit.
    file.define_array<T>("ds", {}, {6, 40}, U64s{3, 8}, fill_of<T>());
    const NdArray<T> all = block_of<T>({6, 40}, 7);
    NdArray<T> expected = NdArray<T>::filled({6, 40}, fill_element<T>(fill_of<T>()));
    for (uint64_t y = 0; y < 6; ++y) {
      for (uint64_t x = 0; x < 40; ++x) {
        const NdArray<T> one = block_of<T>({1, 1}, static_cast<int64_t>(7 + y * 40 + x));
        file.write_array<T>("ds", {y, x}, one);
        overlay(expected, {y, x}, one);
      }
      EXPECT_EQ(file.read_array<T>("ds", {}, {}), expected);
    }
    EXPECT_EQ(expected, all);
    EXPECT_EQ(file.pending()->held_count(), held == 0 ? 0u : 10u);
    const NdArray<T> read = file.read_array<T>("ds", {1, 5}, {4, 30});
    const auto window = read.values();
    ASSERT_EQ(window.size(), 120u);
    for (size_t i = 0; i < window.size(); ++i) {
      // Window element i sits at row 1 + i/30 and column 5 + i%30 of the 40-wide array: i = 31
      // maps to row 2, column 6, index 2*40+6 = 86.
      EXPECT_EQ(window[i], all.values()[(1 + i / 30) * 40 + 5 + i % 30]);
    }

    file.flush();
    const auto [raw, live] = newest_layer_bytes(file);
    // After the flush the sidecar holds only the newest version of each chunk, whichever mode
    // wrote it.
    EXPECT_EQ(raw, live);
    EXPECT_EQ(file.read_array<T>("ds", {}, {}), all);
    ArrayFile reopened = ArrayFile::open(store, "A/data.tv", o);
    EXPECT_EQ(reopened.read_array<T>("ds", {}, {}), all);
    // Compaction must keep the contents both in this file and in a later open.
    reopened.compact();
    EXPECT_EQ(reopened.read_array<T>("ds", {}, {}), all);
    EXPECT_EQ(ArrayFile::open(store, "A/data.tv", o).read_array<T>("ds", {}, {}), all);
  }
}

// TimestampNs and Int64 share a width of 8 but map to distinct kinds, which is what lets writes of
// one into the other be refused; strings report a fixed width of 24.
TEST(ElementTypeTableTest, KindsAndReportedWidths) {
  using array::ArrayElement;
  EXPECT_EQ(ArrayElement<int8_t>::kKind, DType::Kind::Int8);
  EXPECT_EQ(ArrayElement<uint8_t>::kKind, DType::Kind::UInt8);
  EXPECT_EQ(ArrayElement<int16_t>::kKind, DType::Kind::Int16);
  EXPECT_EQ(ArrayElement<uint16_t>::kKind, DType::Kind::UInt16);
  EXPECT_EQ(ArrayElement<int32_t>::kKind, DType::Kind::Int32);
  EXPECT_EQ(ArrayElement<uint32_t>::kKind, DType::Kind::UInt32);
  EXPECT_EQ(ArrayElement<int64_t>::kKind, DType::Kind::Int64);
  EXPECT_EQ(ArrayElement<uint64_t>::kKind, DType::Kind::UInt64);
  EXPECT_EQ(ArrayElement<float>::kKind, DType::Kind::Float32);
  EXPECT_EQ(ArrayElement<double>::kKind, DType::Kind::Float64);
  EXPECT_EQ(ArrayElement<std::string>::kKind, DType::Kind::String);
  EXPECT_EQ(ArrayElement<TimestampNs>::kKind, DType::Kind::TimestampNs);

  EXPECT_EQ(ArrayElement<int8_t>::kReportedWidth, 1u);
  EXPECT_EQ(ArrayElement<uint8_t>::kReportedWidth, 1u);
  EXPECT_EQ(ArrayElement<int16_t>::kReportedWidth, 2u);
  EXPECT_EQ(ArrayElement<uint16_t>::kReportedWidth, 2u);
  EXPECT_EQ(ArrayElement<int32_t>::kReportedWidth, 4u);
  EXPECT_EQ(ArrayElement<uint32_t>::kReportedWidth, 4u);
  EXPECT_EQ(ArrayElement<float>::kReportedWidth, 4u);
  EXPECT_EQ(ArrayElement<int64_t>::kReportedWidth, 8u);
  EXPECT_EQ(ArrayElement<uint64_t>::kReportedWidth, 8u);
  EXPECT_EQ(ArrayElement<double>::kReportedWidth, 8u);
  EXPECT_EQ(ArrayElement<TimestampNs>::kReportedWidth, 8u);
  EXPECT_EQ(ArrayElement<std::string>::kReportedWidth, 24u);
}

// ---------------------------------------------------------------------------------------
// The cut along the chunk grid.

class WriteTest : public ::testing::Test {
 protected:
  ArrayFile create(ArrayFileOptions o = zstd_options()) {
    return ArrayFile::create(store_, "A/data.tv", std::move(o));
  }
  ArrayFile open(ArrayFileOptions o = zstd_options()) {
    return ArrayFile::open(store_, "A/data.tv", std::move(o));
  }

  std::shared_ptr<os::MemoryStore> store_ = std::make_shared<os::MemoryStore>();
};

// encode_write only cuts and encodes the block: shape 10 in chunks of 4 with start 3 and length 6
// covers [3, 9), so chunk 0 gets only index 3 merged with fill -1, chunk 1 is covered whole, and
// chunk 2 is clipped to two elements, the second one fill.
TEST_F(WriteTest, ChunksInRowMajorOrderCutOrMerged) {
  ArrayFile file = create();
  // One axis: shape 10 in chunks of 4, start 3, length 6.
  file.define_array<int64_t>("line", {}, {10}, U64s{4}, FillValue{int64_t{-1}});
  const NdArray<int64_t> six = NdArray<int64_t>::from_vector({6}, {1, 2, 3, 4, 5, 6});
  const auto line = nd::encode_write<int64_t>(file, "line", U64s{3}, Block<int64_t>(six));
  ASSERT_EQ(line.size(), 3u);
  const std::vector<std::vector<int64_t>> contents = {{-1, -1, -1, 1}, {2, 3, 4, 5}, {6, -1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(line[i].coords, nd::Coord{static_cast<uint32_t>(i)});
    EXPECT_EQ(array::ArrayElement<int64_t>::decode_chunk(line[i].bytes), contents[i]);
  }
  EXPECT_EQ(file.pending_mut().arrays().find("line")->layout.chunks.size(), 0u);  // encoded only

  // Two axes: chunk index ranges [0, 2) and [1, 3).
  file.define_array<int16_t>("grid", {}, {4, 9}, U64s{2, 3}, std::nullopt);
  // Rows [1, 3) fall in chunk rows 0 and 1 and columns [4, 8) in chunk columns 1 and 2; the
  // coordinates come out in row-major order.
  const auto grid = nd::encode_write<int16_t>(file, "grid", U64s{1, 4},
                                              Block<int16_t>(block_of<int16_t>({2, 4}, 0)));
  std::vector<nd::Coord> order;
  for (const auto& chunk : grid) order.push_back(chunk.coords);
  EXPECT_EQ(order, (std::vector<nd::Coord>{{0, 1}, {0, 2}, {1, 1}, {1, 2}}));
}

// Merging needs the old contents only of chunks a write covers in part; whole chunks, including
// clipped edge chunks covered whole, are encoded without reading anything.
TEST_F(WriteTest, OnlyPartlyCoveredChunksAreReadBack) {
  {
    ArrayFile file = create();
    file.define_array<double>("ds", {}, {6, 6}, U64s{2, 4}, std::nullopt);
    file.write_array<double>("ds", {0, 0}, block_of<double>({6, 6}, 0));
    file.flush();
  }
  // Caches are off, so every read of a committed block reaches the store and shows in the GetRange
  // count.
  ArrayFile file = open(options(std::make_shared<codec::ZstdCodec>(3), 8 << 20, false));
  struct Case {
    const char* name;
    U64s start;
    Sizes block;
    uint64_t reads;  // of committed blocks
  };
  // With chunks of 2 by 4 in a 6 by 6 array, a start at row 1 or an end at column 3 each leaves
  // one chunk partly covered, hence one read.
  const Case cases[] = {
      {"aligned chunks", {2, 0}, {4, 4}, 0},
      {"edge chunks clipped, covered whole", {0, 4}, {6, 2}, 0},
      {"unaligned start", {1, 0}, {1, 4}, 1},
      {"end inside a chunk", {0, 0}, {2, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->reset_counts();
    EXPECT_EQ(nd::encode_write<double>(file, "ds", c.start, block_of<double>(c.block, 0)).empty(),
              false);
    EXPECT_EQ(store_->count(Op::GetRange), c.reads);
  }
}

// A chunk written twice before a flush keeps one entry whose contents are the latest merge; the
// first write fills chunk (0, 0) with values 0, 1, 4 and 5, and the write at (1, 0) replaces its
// third element with 200.
TEST_F(WriteTest, ChunkWrittenAgainBeforeFlushKeepsOneEntry) {
  ArrayFile file = create();
  file.define_array<int32_t>("ds", {}, {4, 4}, U64s{2, 2}, std::nullopt);
  file.write_array<int32_t>("ds", {0, 0}, block_of<int32_t>({2, 4}, 0));
  file.write_array<int32_t>("ds", {0, 2}, block_of<int32_t>({2, 2}, 100));  // whole chunk
  file.write_array<int32_t>("ds", {1, 0}, block_of<int32_t>({1, 1}, 200));  // part of one
  const std::vector<ChunkEntry>& chunks = pending_chunks(file, "ds");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].coords, (nd::Coord{0, 0}));
  EXPECT_EQ(chunks[1].coords, (nd::Coord{0, 1}));
  const std::vector<int32_t> expected = {value<int32_t>(0),   value<int32_t>(1),
                                         value<int32_t>(200), value<int32_t>(5)};
  EXPECT_EQ(file.read_chunk<int32_t>("ds", nd::Coord{0, 0}), expected);
  EXPECT_EQ(file.read_chunk<int32_t>("ds", nd::Coord{0, 1}),
            (std::vector<int32_t>{value<int32_t>(100), value<int32_t>(101), value<int32_t>(102),
                                  value<int32_t>(103)}));
}

// A string chunk never written merges with empty strings, not with the declared fill value.
TEST_F(WriteTest, NeverWrittenStringChunkMergesWithEmptyStrings) {
  ArrayFile file = create();
  file.define_array<std::string>("ds", {}, {3}, U64s{3}, FillValue{std::string("fill")});
  file.write_array<std::string>("ds", {1},
                                NdArray<std::string>::from_vector({1}, {"\xe2\x82\xac"}));
  EXPECT_EQ(file.read_chunk<std::string>("ds", nd::Coord{0}),
            (std::vector<std::string>{"", "\xe2\x82\xac", ""}));
}

// A contiguous block must be given exactly its elements' bytes: 7 bytes for 2 by 2 uint16 values,
// which need 8, are refused, while 6 bytes for 3 values give a stride of 2 bytes.
TEST_F(WriteTest, ContiguousBlockNeedsExactlyItsElements) {
  const std::vector<uint8_t> bytes(7);
  EXPECT_THROW(Block<uint16_t>::contiguous(bytes, {2, 2}), ShapeError);
  EXPECT_EQ(Block<uint16_t>::contiguous(std::span(bytes).first(6), {3}).strides(), Sizes{2});
}

// ---------------------------------------------------------------------------------------
// Refusals: exact texts, the order of the checks, and nothing stored.

TEST_F(WriteTest, RefusalsInCheckOrderStoreNothing) {
  ArrayFile file = create();
  file.define_array<int32_t>("ds", {}, {5, 7}, U64s{2, 3}, std::nullopt);
  file.define_array<int64_t>("i64", {}, {4}, U64s{2}, std::nullopt);
  file.define_array<TimestampNs>("ts", {}, {4}, U64s{2}, std::nullopt);
  // A single chunk of 2^30 doubles encodes to 2^30 * 8 = 8589934592 bytes, more than a 32-bit
  // chunk length can record.
  file.define_array<double>("big", {}, {1u << 30}, U64s{1u << 30}, std::nullopt);
  // Each chunk is one row of 4096 strings, so the strided view in the case below can fill one
  // chunk with empty strings and the other with large ones.
  file.define_array<std::string>("strs", {}, {2, 4096}, U64s{1, 4096}, std::nullopt);
  file.define_array<int32_t>("gone", {}, {4}, U64s{2}, std::nullopt);
  file.write_array<int32_t>("gone", {0}, block_of<int32_t>({4}, 0));
  file.delete_array("gone");
  // Writes entries straight into the pending delta, past the checks of define_array, to build
  // arrays with a Bool type, a zero chunk extent and a chunk shape of fewer axes.
  const auto odd = [&](const char* name, DType dtype, std::vector<uint32_t> chunk_shape) {
    ArrayMeta meta;
    meta.name = name;
    meta.dtype = std::move(dtype);
    meta.layout.shape = {4, 6};
    meta.layout.dims = {"a", "b"};
    meta.layout.chunk_shape = std::move(chunk_shape);
    file.pending_mut().upsert_array_meta(std::move(meta));
  };
  odd("flags", DType::Kind::Bool, {2, 3});
  odd("zero_chunk", DType::Kind::Int32, {2, 0});
  odd("short_chunk", DType::Kind::Int32, {2});
  // The odd entries and the deletion of gone are committed before the cases run.
  file.flush();
  file.define_array<int32_t>("bad", {}, {4}, U64s{2}, std::nullopt);
  // Chunk 1 of bad is stored holding one element although its region holds two, to trip the
  // merge's size check.
  file.write_chunk_raw("bad", {1},
                       array::ArrayElement<int32_t>::encode_chunk(std::vector<int32_t>{9}));

  const double one = 1.0;
  const std::string empty;
  const std::string mebibyte(1 << 20, 'x');
  const std::string two_strings[] = {empty, mebibyte};
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string text;
  };
  const auto i32 = [&](const char* name, U64s start, Sizes shape) {
    // The returned write copies name, start and shape and refers to file, so it can run after the
    // outer call returns.
    return [&file, name, start, shape] {
      file.write_array<int32_t>(name, start, block_of<int32_t>(shape, 0));
    };
  };
  const Case cases[] = {
      {"no such array", i32("nope", {0, 0}, {1, 1}), "array not found: nope"},
      {"deleted array", i32("gone", {0}, {1}), "array not found: gone"},
      {"float64 into int32",
       [&] { file.write_array<double>("ds", {0, 0}, block_of<double>({1, 1}, 0)); },
       "dtype mismatch: expected Int32, got Float64"},
      {"element type before rank",
       [&] { file.write_array<double>("ds", {0}, block_of<double>({1}, 0)); },
       "dtype mismatch: expected Int32, got Float64"},
      {"timestamps into int64",
       [&] { file.write_array<TimestampNs>("i64", {0}, block_of<TimestampNs>({1}, 0)); },
       "dtype mismatch: expected Int64, got TimestampNs"},
      {"int64 into timestamps",
       [&] { file.write_array<int64_t>("ts", {0}, block_of<int64_t>({1}, 0)); },
       "dtype mismatch: expected TimestampNs, got Int64"},
      {"uint64 into int64",
       [&] { file.write_array<uint64_t>("i64", {0}, block_of<uint64_t>({1}, 0)); },
       "dtype mismatch: expected Int64, got UInt64"},
      {"into a bool array",
       [&] { file.write_array<uint8_t>("flags", {0, 0}, block_of<uint8_t>({1, 1}, 0)); },
       "dtype mismatch: expected Bool, got UInt8"},
      {"start too short", i32("ds", {0}, {1, 1}),
       "invalid footer: 'ds' has 2 dimensions but offset has 1 and data has 2"},
      {"block of another rank", i32("ds", {0, 0}, {1, 1, 1}),
       "invalid footer: 'ds' has 2 dimensions but offset has 2 and data has 3"},
      {"rank before bounds", i32("ds", {9}, {9, 9}),
       "invalid footer: 'ds' has 2 dimensions but offset has 1 and data has 2"},
      {"offset overflow", i32("ds", {0, kMax}, {1, 2}),
       "invalid footer: offset overflow on axis 1"},
      {"beyond the array", i32("ds", {4, 0}, {2, 1}),
       "invalid footer: write region [4, 6) exceeds array size 5 on axis 0"},
      {"bounds of axis 0 before overflow of axis 1", i32("ds", {4, kMax}, {2, 2}),
       "invalid footer: write region [4, 6) exceeds array size 5 on axis 0"},
      {"overflow of axis 0 before bounds of axis 1", i32("ds", {kMax, 0}, {2, 9}),
       "invalid footer: offset overflow on axis 0"},
      {"zero-length axis past the end", i32("ds", {6, 0}, {0, 1}),
       "invalid footer: write region [6, 6) exceeds array size 5 on axis 0"},
      {"chunk extent 0", i32("zero_chunk", {0, 0}, {1, 1}),
       "invalid footer: chunk length 0 on axis 1"},
      {"chunk shape of fewer axes", i32("short_chunk", {0, 0}, {1, 1}),
       "invalid footer: axis count mismatch: 2 vs 1"},
      {"stored chunk of another size, after a chunk encoded", i32("bad", {1}, {2}),
       "invalid footer: chunk (1) of array \"bad\" holds 4 bytes decoding to 1 elements, its "
       "region 2"},
      {"chunk too large for a chunk entry",
       [&] {
         // A stride of 0 makes one double stand for all 2^30 elements without allocating them.
         file.write_array<double>("big", {0}, NdView<const double>(&one, {1u << 30}, {0}));
       },
       "serialization error: chunk (0) of array \"big\" encodes to 8589934592 bytes, more than "
       "a chunk entry can record (4294967295)"},
      {"string chunk of 4 GiB after a chunk encoded",
       [&] {
         // Strides {1, 0}: the row index steps through the two strings and the column index
         // repeats the same one, so chunk row 0 holds 4096 empty strings and row 1 holds 4096 *
         // 2^20 = 2^32 bytes, one more than 32-bit offsets can reach.
         file.write_array<std::string>("strs", {0, 0},
                                       NdView<const std::string>(two_strings, {2, 4096}, {1, 0}));
       },
       "codec error: string chunk too large: 4294967296 bytes of strings do not fit 32-bit "
       "offsets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = pending_state(file);
    EXPECT_EQ(error_text(c.write), c.text);
    // Every refusal, including those raised after some chunk was already encoded, leaves the
    // pending state exactly as it was.
    EXPECT_EQ(pending_state(file), before);
  }

  // A block touching nothing stores nothing, and no pending delta comes with it.
  file.flush();
  ASSERT_EQ(file.pending(), nullptr);
  // The empty block is accepted although zero_chunk has a zero chunk extent, so an empty block is
  // settled before the chunk shape is checked.
  file.write_array<int32_t>("zero_chunk", {1, 6}, block_of<int32_t>({3, 0}, 0));
  file.write_array<int32_t>("ds", {5, 0}, block_of<int32_t>({0, 7}, 0));
  EXPECT_EQ(file.pending(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Failures while storing: the pending delta as it was, and a retry that works.

TEST_F(WriteTest, FailedCompressionLeavesThePendingDeltaAsItWas) {
  const auto codec = std::make_shared<FlakyCodec>();
  // Blocks of one byte and no chunk held in memory: every chunk closes its block, so chunk k
  // is the k-th compression.
  ArrayFileOptions o = options(codec, 1);
  o.held_chunk_capacity = 0;
  // Six elements from index 1 cover [1, 7) of 8 in chunks of 2, which touches four chunks, the
  // first and last in part.
  const U64s start = {1};
  const NdArray<int64_t> update = block_of<int64_t>({6}, 500);
  enum class Before { Nothing, Pending, Committed };
  for (Before before : {Before::Nothing, Before::Pending, Before::Committed}) {
    for (int k = 1; k <= 5; ++k) {
      SCOPED_TRACE(::testing::Message() << "before " << static_cast<int>(before) << ", k " << k);
      // Cleared first so the setup writes and flushes compress without failing.
      codec->fail_at(0);
      store_ = std::make_shared<os::MemoryStore>();
      ArrayFile file = create(o);
      file.define_array<int64_t>("ds", {}, {8}, U64s{2}, FillValue{int64_t{-1}});
      NdArray<int64_t> expected = NdArray<int64_t>::filled({8}, -1);
      // Flushing the definition leaves a committed array and no pending delta, so the Nothing case
      // starts with none.
      file.flush();
      if (before != Before::Nothing) {
        expected = block_of<int64_t>({8}, 0);
        file.write_array<int64_t>("ds", {0}, expected);
        if (before == Before::Committed) file.flush();
      }
      const auto state = pending_state(file);

      codec->fail_at(k);
      // With k = 5 the four compressions of the write all succeed, so the write goes through and
      // only the retry path runs.
      if (k <= 4) {  // the write stores four chunks
        EXPECT_EQ(error_text([&] { file.write_array<int64_t>("ds", start, update); }),
                  "codec error: no room");
        EXPECT_EQ(pending_state(file), state);
        // Reads still show the earlier contents: no half-stored chunk is visible after the
        // failure.
        EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
        codec->fail_at(0);
      }
      file.write_array<int64_t>("ds", start, update);
      codec->fail_at(0);  // the flush repacks, compressing again
      overlay(expected, start, update);
      EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
      file.flush();
      EXPECT_EQ(open(o).read_array<int64_t>("ds", {}, {}), expected);
    }
  }
}

TEST_F(WriteTest, FailedTemporaryFileLeavesThePendingDeltaAsItWas) {
  // Without compression a chunk of two int64 values is 16 bytes, exactly one block.
  ArrayFile file = create(options(std::make_shared<codec::NoCompression>(), 16));
  file.define_array<int64_t>("ds", {}, {8}, U64s{2}, std::nullopt);
  file.write_array<int64_t>("ds", {0}, block_of<int64_t>({2}, 0));  // block 0: 16 bytes
  const auto state = pending_state(file);
  {
    FileSizeLimit limit(40);  // block 1 fits, block 2 only halfway
    const std::string text =
        error_text([&] { file.write_array<int64_t>("ds", {0}, block_of<int64_t>({8}, 100)); });
    // Only the prefix is fixed; the rest of the message comes from the failed file write.
    EXPECT_EQ(text.rfind("I/O error: ", 0), 0u) << text;
  }
  EXPECT_EQ(pending_state(file), state);
  // Zeros because the array has no fill value.
  NdArray<int64_t> expected = NdArray<int64_t>::filled({8}, 0);
  overlay(expected, {0}, block_of<int64_t>({2}, 0));
  EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);

  file.write_array<int64_t>("ds", {0}, block_of<int64_t>({8}, 100));
  file.flush();
  EXPECT_EQ(open().read_array<int64_t>("ds", {}, {}), block_of<int64_t>({8}, 100));
}

TEST_F(WriteTest, FailedReadBackStoresNothing) {
  {
    ArrayFile file = create();
    file.define_array<float>("ds", {}, {6}, U64s{3}, std::nullopt);
    file.write_array<float>("ds", {0}, block_of<float>({6}, 0));
    file.flush();
  }
  ArrayFile file = open();
  // Indices [0, 4) cover chunk 0 whole and index 3 of chunk 1, so chunk 1 must be read back before
  // anything is stored.
  const NdArray<float> update = block_of<float>({4}, 50);  // chunk 0 whole, part of chunk 1
  store_->fail_next(Op::GetRange, os::Error::generic("connection reset"));
  const std::string text = error_text([&] { file.write_array<float>("ds", {0}, update); });
  EXPECT_EQ(text.rfind("storage error: cache load failed: ", 0), 0u) << text;
  // Chunk 0 needed no read yet is not stored either, and no pending delta is created: the write
  // stores all of its chunks or none.
  EXPECT_EQ(file.pending(), nullptr);
  EXPECT_EQ(file.read_array<float>("ds", {}, {}), block_of<float>({6}, 0));

  file.write_array<float>("ds", {0}, update);
  NdArray<float> expected = block_of<float>({6}, 0);
  overlay(expected, {0}, update);
  EXPECT_EQ(file.read_array<float>("ds", {}, {}), expected);
}

TEST_F(WriteTest, ChunksStoredAllOrNone) {
  const auto codec = std::make_shared<FlakyCodec>();
  ArrayFile file = create(options(codec, 1));
  file.define_array<uint16_t>("ds", {}, {6}, U64s{2}, std::nullopt);
  file.write_array<uint16_t>("ds", {0}, block_of<uint16_t>({4}, 0));
  const auto state = pending_state(file);
  const auto chunk = [](uint32_t c, uint16_t v) {
    return nd::EncodedChunk{{c}, array::ArrayElement<uint16_t>::encode_chunk(
                                     std::vector<uint16_t>{v, v})};
  };
  std::vector<nd::EncodedChunk> list;
  list.push_back(chunk(1, 7));
  list.push_back(chunk(2, 8));
  // Chunk 1 appears twice in one call, before chunk 0.
  list.push_back(chunk(1, 9));  // listed twice
  list.push_back(chunk(0, 10));
  codec->fail_at(4);
  EXPECT_EQ(error_text([&] { file.write_chunks_raw("ds", std::move(list)); }),
            "codec error: no room");
  EXPECT_EQ(pending_state(file), state);
  // Chunk 1 still holds its earlier value, so none of the chunks listed before the failing
  // compression was kept.
  EXPECT_EQ(file.read_array<uint16_t>("ds", {}, {}).values()[2], value<uint16_t>(2));
  // An unknown array is refused even when the chunk list is empty.
  EXPECT_EQ(error_text([&] { file.write_chunks_raw("nope", {}); }), "array not found: nope");
}

// ---------------------------------------------------------------------------------------
// Chunks held in memory and the chunk index.

TEST_F(WriteTest, ChunkIndexFollowsDeletionsAndRedefinitions) {
  ArrayFileOptions o = zstd_options();
  o.block_size = 256;
  ArrayFile file = create(o);
  const auto define = [&](uint64_t chunk) {
    file.define_array<int32_t>("ds", {}, {64}, U64s{chunk}, FillValue{int64_t{-1}});
  };
  const auto ramp = [](size_t n, int32_t first) {
    NdArray<int32_t> out = NdArray<int32_t>::filled({n}, 0);
    for (size_t i = 0; i < n; ++i) out[i] = first + static_cast<int32_t>(i);
    return out;
  };
  // 64 elements in chunks of 2 make 32 chunks; after the flush, the write of [10, 13) covers chunk
  // 5 whole and chunk 6 in part.
  define(2);
  file.write_array<int32_t>("ds", {0}, ramp(64, 0));  // 32 chunks
  file.flush();
  file.write_array<int32_t>("ds", {10}, ramp(3, 500));  // held and placed chunks
  NdArray<int32_t> expected = ramp(64, 0);
  overlay(expected, {10}, ramp(3, 500));
  EXPECT_EQ(file.read_array<int32_t>("ds", {}, {}), expected);

  // Deleted and defined again in the same pending delta, with another chunk shape: none of
  // the older chunks shows through, in memory, after the flush and after a reopen.
  file.delete_array("ds");
  define(4);
  // Deleting and defining again drops the held chunks and empties the chunk index, so no chunk of
  // the old shape can show through.
  EXPECT_EQ(file.pending()->held_count(), 0u);
  EXPECT_TRUE(file.get_chunked_schema("ds").chunks.empty());
  file.write_array<int32_t>("ds", {5}, ramp(1, 900));
  expected = NdArray<int32_t>::filled({64}, -1);
  overlay(expected, {5}, ramp(1, 900));
  EXPECT_EQ(file.read_array<int32_t>("ds", {}, {}), expected);
  // Chunk 0 of the new shape was never written, so it reads as fill, not as the older data stored
  // at those indices.
  EXPECT_EQ(file.read_chunk<int32_t>("ds", nd::Coord{0}), (std::vector<int32_t>{-1, -1, -1, -1}));
  EXPECT_EQ(file.get_chunked_schema("ds").chunks, (std::vector<nd::Coord>{{1}}));
  file.flush();
  EXPECT_EQ(file.read_array<int32_t>("ds", {}, {}), expected);
  EXPECT_EQ(open(o).read_array<int32_t>("ds", {}, {}), expected);

  // Defined again over a committed tombstone, then written whole and in part.
  file.delete_array("ds");
  file.flush();
  define(8);
  file.write_array<int32_t>("ds", {0}, ramp(64, 2000));
  file.write_array<int32_t>("ds", {17}, ramp(2, 7));
  expected = ramp(64, 2000);
  overlay(expected, {17}, ramp(2, 7));
  EXPECT_EQ(file.read_array<int32_t>("ds", {}, {}), expected);
  // Chunks of 8 over 64 elements give 8 chunks, all written by the full write, none left from
  // before the tombstone.
  EXPECT_EQ(file.get_chunked_schema("ds").chunks.size(), 8u);
  file.flush();
  EXPECT_EQ(open(o).read_array<int32_t>("ds", {}, {}), expected);
  file.compact();
  EXPECT_EQ(open(o).read_array<int32_t>("ds", {}, {}), expected);
}

TEST_F(WriteTest, HeldChunksMakeRoomForNewerOnes) {
  ArrayFileOptions o = zstd_options();
  o.block_size = 64;
  o.held_chunk_capacity = 64;  // chunks of 16 bytes at most, 64 bytes together
  ArrayFile file = create(o);
  file.define_array<int64_t>("ds", {}, {40}, U64s{2}, std::nullopt);
  NdArray<int64_t> expected = NdArray<int64_t>::filled({40}, 0);
  // Each write covers half of one chunk, and with room for four held chunks the oldest are placed
  // as newer ones arrive, keeping at most four in memory.
  for (uint64_t i = 0; i < 40; i += 2) {
    file.write_array<int64_t>("ds", {i}, block_of<int64_t>({1}, static_cast<int64_t>(i)));
    overlay(expected, {i}, block_of<int64_t>({1}, static_cast<int64_t>(i)));
    EXPECT_LE(file.pending()->held_count(), 4u);
  }
  EXPECT_EQ(file.pending()->held_count(), 4u);
  EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
  // The second halves complete the chunks, the oldest held ones placed as they come.
  for (uint64_t i = 1; i < 40; i += 2) {
    file.write_array<int64_t>("ds", {i}, block_of<int64_t>({1}, static_cast<int64_t>(i)));
    overlay(expected, {i}, block_of<int64_t>({1}, static_cast<int64_t>(i)));
  }
  EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
  file.flush();
  EXPECT_EQ(open(o).read_array<int64_t>("ds", {}, {}), expected);
}

TEST_F(WriteTest, FailedWriteLeavesHeldChunksAsTheyWere) {
  const auto codec = std::make_shared<FlakyCodec>();
  ArrayFileOptions o = options(codec, 1);  // every placed chunk is one compression
  ArrayFile file = create(o);
  file.define_array<int64_t>("ds", {}, {8}, U64s{2}, FillValue{int64_t{-1}});
  file.write_array<int64_t>("ds", {1}, block_of<int64_t>({1}, 10));  // chunk 0 held
  file.write_array<int64_t>("ds", {6}, block_of<int64_t>({1}, 60));  // chunk 3 held
  // Chunk 0 holds index 1 and chunk 3 holds index 6, both covered in part, so both stay in memory.
  EXPECT_EQ(file.pending()->held_count(), 2u);
  const auto state = pending_state(file);
  NdArray<int64_t> expected = NdArray<int64_t>::filled({8}, -1);
  overlay(expected, {1}, block_of<int64_t>({1}, 10));
  overlay(expected, {6}, block_of<int64_t>({1}, 60));

  // Chunk 0 held anew, chunk 1 placed (and failing), chunk 2 held.
  const NdArray<int64_t> update = block_of<int64_t>({4}, 100);
  codec->fail_at(1);
  EXPECT_EQ(error_text([&] { file.write_array<int64_t>("ds", {0}, update); }),
            "codec error: no room");
  // The failure leaves both the entries and the held chunks as they were, including chunk 0, which
  // the failed write had held anew.
  EXPECT_EQ(pending_state(file), state);
  EXPECT_EQ(file.pending()->held_count(), 2u);
  EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);

  // A failed flush keeps them too; the retries work.
  codec->fail_at(1);
  EXPECT_EQ(error_text([&] { file.flush(); }), "codec error: no room");
  EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
  // A single layer means the failed flush stored no sidecar.
  EXPECT_EQ(file.layers().size(), 1u);
  file.write_array<int64_t>("ds", {0}, update);
  overlay(expected, {0}, update);
  EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
  file.flush();
  EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
  EXPECT_EQ(open(o).read_array<int64_t>("ds", {}, {}), expected);
}

TEST_F(WriteTest, FailedRepackLeavesThePendingDeltaForTheRetry) {
  const auto codec = std::make_shared<FlakyCodec>();
  ArrayFileOptions o = options(codec, 16);
  o.held_chunk_capacity = 0;  // every version stored: the flush repacks
  ArrayFile file = create(o);
  // Chunks of four int64 values are 32 bytes, and each one-element write stores a whole new
  // version of its chunk.
  file.define_array<int64_t>("ds", {}, {8}, U64s{4}, std::nullopt);
  NdArray<int64_t> expected = NdArray<int64_t>::filled({8}, 0);
  for (uint64_t i = 0; i < 8; ++i) {
    file.write_array<int64_t>("ds", {i}, block_of<int64_t>({1}, static_cast<int64_t>(i)));
    overlay(expected, {i}, block_of<int64_t>({1}, static_cast<int64_t>(i)));
  }
  const auto state = pending_state(file);
  const uint64_t raw = file.pending()->raw_bytes();
  // Eight writes store 8 * 32 = 256 raw bytes, but only the newest versions of the two chunks, 2 *
  // 32 = 64 bytes, are live.
  EXPECT_EQ(raw, 8u * 32);
  EXPECT_EQ(file.pending()->live_bytes(), 2u * 32);
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    // The flush repacks the two live chunks, so failing the first or the second compression covers
    // each of them; either failure leaves the pending delta and its stored bytes for the retry.
    codec->fail_at(k);
    EXPECT_EQ(error_text([&] { file.flush(); }), "codec error: no room");
    EXPECT_EQ(pending_state(file), state);
    EXPECT_EQ(file.pending()->raw_bytes(), raw);
    EXPECT_EQ(file.read_array<int64_t>("ds", {}, {}), expected);
  }
  codec->fail_at(0);
  file.flush();
  // The committed sidecar holds just the two live chunks, 64 bytes, with nothing unreferenced.
  EXPECT_EQ(newest_layer_bytes(file), (std::pair<uint64_t, uint64_t>{64, 64}));
  EXPECT_EQ(open(o).read_array<int64_t>("ds", {}, {}), expected);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
