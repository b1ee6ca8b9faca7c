/*
 * Exercises the geometry helpers that map element ranges onto chunk grids: chunk_index_ranges
 * turns an element window into half-open ranges of chunk indices, iter_nd_coords walks such a box
 * in row-major order, and chunk_extent, intersect_ranges, clamp_ranges, relative_ranges and
 * make_si turn a chunk coordinate into the slices that move data between a chunk buffer and a
 * dense block. Ranges are half-open and an empty range is kept as start == end rather than
 * reversed. Bad inputs throw error::Error with invalid-footer messages. The last test composes the
 * helpers into a write path and a read path and checks every element of the round trip.
 */
#include "tavrin/nd.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tavrin/error.hpp"

namespace tavrin::nd {
namespace {
namespace ZERLO_TEST_FILE {

using Sizes = std::vector<size_t>;
using Ranges = std::vector<Range>;

// Drains a CoordIter into a vector by range-for, so the coordinates come out in the iterator's
// order.
std::vector<Coord> collect(std::vector<ChunkRange> box) {
  std::vector<Coord> out;
  for (const Coord& c : iter_nd_coords(box)) out.push_back(c);
  return out;
}

TEST(NdTest, IterCoordsRowMajor) {
  EXPECT_EQ(collect({{2, 4}, {0, 3}}),
            (std::vector<Coord>{{2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}}));
  EXPECT_EQ(collect({{7, 9}}), (std::vector<Coord>{{7}, {8}}));
  EXPECT_EQ(collect({{0, 1}, {0, 2}, {1, 3}}),
            (std::vector<Coord>{{0, 0, 1}, {0, 0, 2}, {0, 1, 1}, {0, 1, 2}}));
}

TEST(NdTest, IterCoordsEdgeBoxes) {
  // A box with no axes yields exactly one coordinate, the empty one, while a box with any empty
  // axis yields none.
  EXPECT_EQ(collect({}), (std::vector<Coord>{Coord{}}));
  EXPECT_TRUE(collect({{5, 5}, {0, 3}}).empty());
  EXPECT_TRUE(collect({{0, 3}, {2, 2}}).empty());

  std::vector<ChunkRange> box = {{1, 3}, {0, 4}};
  CoordIter it = iter_nd_coords(box);
  // count is the product of the range lengths, 2 * 4 = 8, known before iterating.
  EXPECT_EQ(it.count(), 8u);
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());
  // next keeps returning nullopt after the last coordinate instead of wrapping or failing.
  EXPECT_FALSE(it.next().has_value());  // stays exhausted
}

TEST(NdTest, ChunkIndexRanges) {
  struct Case {
    size_t start, end, shape, cs;
    ChunkRange want;
  };
  // Chunk indices run from start / cs rounded down to end / cs rounded up: 5..13 in chunks of 4 is
  // 1..4, an empty 8..8 is the empty 2..2, and 0..10 of a 10-long axis is 0..3.
  const Case cases[] = {
      {5, 13, 20, 4, {1, 4}}, {8, 8, 20, 4, {2, 2}}, {0, 10, 10, 4, {0, 3}},
      {0, 0, 0, 4, {0, 0}},   {3, 4, 10, 1, {3, 4}},
  };
  for (const Case& c : cases) {
    Sizes start = {c.start}, end = {c.end}, shape = {c.shape}, cs = {c.cs};
    EXPECT_EQ(chunk_index_ranges(start, end, shape, cs), std::vector<ChunkRange>{c.want})
        << c.start << ".." << c.end;
  }
  Sizes start = {5, 0}, end = {13, 7}, shape = {20, 7}, cs = {4, 3};
  // Axes are independent: the second axis 0..7 in chunks of 3 gives 0..ceil(7 / 3) = 0..3.
  EXPECT_EQ(chunk_index_ranges(start, end, shape, cs), (std::vector<ChunkRange>{{1, 4}, {0, 3}}));
}

TEST(NdTest, ChunkExtentIsCutAtTheEnd) {
  std::vector<uint32_t> coord = {2, 0};
  Sizes cs = {4, 5}, shape = {10, 3};
  // Chunk (2, 0) would cover rows 8..12 and columns 0..5, but both ends are cut to the shape 10
  // and 3.
  EXPECT_EQ(chunk_extent(coord, cs, shape), (Ranges{{8, 10}, {0, 3}}));
  std::vector<uint32_t> far = {UINT32_MAX};
  Sizes big_cs = {UINT32_MAX}, big_shape = {10};
  // The chunk start UINT32_MAX * UINT32_MAX lies far past the extent 10, and both ends of its box
  // are cut to 10, leaving an empty range.
  EXPECT_EQ(chunk_extent(far, big_cs, big_shape), (Ranges{{10, 10}}));
}

TEST(NdTest, RangeArithmetic) {
  // Disjoint ranges meet as start max(8, 0) = 8, end min(12, 8) = 8, an empty range rather than a
  // reversed one.
  EXPECT_EQ(intersect_ranges(Ranges{{8, 12}}, Ranges{{0, 8}}), (Ranges{{8, 8}}));
  EXPECT_TRUE(intersect_ranges(Ranges{{8, 12}}, Ranges{{0, 8}})[0].empty());
  // Per axis {max of starts, min of ends}: {4, 9} and {1, 2}.
  EXPECT_EQ(intersect_ranges(Ranges{{2, 9}, {0, 4}}, Ranges{{4, 20}, {1, 2}}),
            (Ranges{{4, 9}, {1, 2}}));

  Sizes ten = {10};
  EXPECT_EQ(clamp_ranges(Ranges{{5, 30}}, ten), (Ranges{{5, 10}}));
  // A start past the extent is cut as well, so the range becomes the empty 10..10.
  EXPECT_EQ(clamp_ranges(Ranges{{12, 15}}, ten), (Ranges{{10, 10}}));

  Sizes lengths = {3, 0};
  EXPECT_EQ(full_ranges(lengths), (Ranges{{0, 3}, {0, 0}}));
  // A reversed range 5..1 has length 0, not an unsigned wrap-around.
  EXPECT_EQ(range_lengths(Ranges{{2, 9}, {4, 4}, {5, 1}}), (Sizes{7, 0, 0}));

  Sizes start = {2, 0}, shape = {3, 5};
  // The end is start + shape per axis: {2 + 3, 0 + 5}.
  EXPECT_EQ(window_end(start, shape), (Sizes{5, 5}));
  Sizes origins = {8, 0};
  // Origins are subtracted from both ends: 9..10 minus 8 is 1..2, and 2..3 minus 0 is unchanged.
  EXPECT_EQ(relative_ranges(Ranges{{9, 10}, {2, 3}}, origins), (Ranges{{1, 2}, {2, 3}}));

  // Each range becomes a slice with step 1; no ranges give no slices.
  EXPECT_EQ(make_si(Ranges{{1, 4}, {0, 2}}), (std::vector<SliceInfo>{{1, 4, 1}, {0, 2, 1}}));
  EXPECT_TRUE(make_si(Ranges{}).empty());
}

TEST(NdTest, RefusedInputs) {
  Sizes one = {1}, two = {1, 1}, zero = {0};
  try {
    // A chunk length of 0 is refused with an error instead of being divided by.
    chunk_index_ranges(one, one, Sizes{4}, zero);
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(), "invalid footer: chunk length 0 on axis 0");
  }
  try {
    clamp_ranges(Ranges{{0, 1}}, two);
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(), "invalid footer: axis count mismatch: 1 vs 2");
  }
  Sizes big = {size_t{1} << 40};
  // Start 2^40 with chunk length 1 puts the chunk index at 2^40, past what a uint32_t coordinate
  // holds; the call throws.
  EXPECT_THROW(chunk_index_ranges(big, big, big, one), error::Error);
}

// Cuts a dense block into chunks and assembles a window back, the way the write and read paths
// compose these helpers, and checks every element.
TEST(NdTest, WriteAndAssembleCompose) {
  const Sizes shape = {10, 7};
  const Sizes cs = {4, 3};
  const Sizes start = {1, 2};
  const Sizes block_shape = {8, 5};
  auto value = [](size_t r, size_t c) { return static_cast<int>(r * 100 + c); };

  // Write side: block element (r, c) holds value(start + (r, c)).
  std::map<Coord, std::vector<int>> chunks;  // chunk-shaped buffers, -1 where unwritten
  // The block covers rows 1..9 and columns 2..7, so chunk indices run 0..3 on both axes: 3 x 3
  // chunks.
  const Sizes end = window_end(start, block_shape);
  const Ranges block = {{start[0], end[0]}, {start[1], end[1]}};
  for (const Coord& coord : iter_nd_coords(chunk_index_ranges(start, end, shape, cs))) {
    const Ranges ext = chunk_extent(coord, cs, shape);
    const Ranges overlap = intersect_ranges(ext, block);
    // in locates the overlap inside the block, out locates it inside the chunk, both as step-1
    // slices.
    const auto in = make_si(relative_ranges(overlap, start));
    const auto out = make_si(relative_ranges(overlap, Sizes{ext[0].start, ext[1].start}));
    // Each buffer is a full cs[0] x cs[1] chunk even at the array edge, so rows are indexed with
    // cs[1] and unwritten cells stay -1.
    auto& buf = chunks.try_emplace(coord, cs[0] * cs[1], -1).first->second;
    for (size_t r = 0; r < in[0].end - in[0].start; ++r) {
      for (size_t c = 0; c < in[1].end - in[1].start; ++c) {
        buf[(out[0].start + r) * cs[1] + out[1].start + c] =
            value(start[0] + in[0].start + r, start[1] + in[1].start + c);
      }
    }
  }
  EXPECT_EQ(chunks.size(), 9u);

  // Read side: a window partly outside the array.
  const Ranges window = clamp_ranges(Ranges{{0, 50}, {3, 6}}, shape);
  const Sizes out_shape = range_lengths(window);
  std::vector<int> result(out_shape[0] * out_shape[1], -1);
  for (const auto& [coord, buf] : chunks) {
    const Ranges ext = chunk_extent(coord, cs, shape);
    const Ranges overlap = intersect_ranges(ext, window);
    // Chunks that miss the window on either axis add nothing.
    if (overlap[0].empty() || overlap[1].empty()) continue;
    const auto src = make_si(relative_ranges(overlap, Sizes{ext[0].start, ext[1].start}));
    const auto dst = make_si(relative_ranges(overlap, Sizes{window[0].start, window[1].start}));
    for (size_t r = 0; r < src[0].end - src[0].start; ++r) {
      for (size_t c = 0; c < src[1].end - src[1].start; ++c) {
        result[(dst[0].start + r) * out_shape[1] + dst[1].start + c] =
            buf[(src[0].start + r) * cs[1] + src[1].start + c];
      }
    }
  }
  for (size_t r = 0; r < out_shape[0]; ++r) {
    for (size_t c = 0; c < out_shape[1]; ++c) {
      const size_t ar = window[0].start + r, ac = window[1].start + c;
      // Rows 0 and 9 lie outside the block's rows 1..9, so those result rows must stay -1.
      const bool written = ar >= start[0] && ar < end[0] && ac >= start[1] && ac < end[1];
      EXPECT_EQ(result[r * out_shape[1] + c], written ? value(ar, ac) : -1) << ar << "," << ac;
    }
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::nd
