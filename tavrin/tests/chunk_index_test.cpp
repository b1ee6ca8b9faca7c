/*
 * Tests ChunkIndex, a lookup from chunk coordinates to a position in a vector of ChunkEntry that
 * the caller owns. Every call takes that vector, so the index holds no copy of the entries, and
 * the caller must keep the two in step. The caller calls reserve before growing and add after each
 * push_back, and it calls truncate after shrinking the vector. find returns the first position
 * with equal coordinates, or npos.
 */
#include "tavrin/delta/chunk_index.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using Coords = std::vector<uint32_t>;

// A rows-by-cols grid in row-major order, so the entry with coordinates {r, c} sits at r * cols +
// c.
std::vector<ChunkEntry> grid(uint32_t rows, uint32_t cols) {
  std::vector<ChunkEntry> out;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) out.push_back(ChunkEntry{{r, c}, r, c, 1});
  }
  return out;
}

TEST(ChunkIndexTest, FindsEveryEntryOfShortAndLongLists) {
  // Row counts from empty to 40 (120 entries) cover both short and long lists.
  for (uint32_t rows : {0u, 1u, 2u, 3u, 40u}) {
    SCOPED_TRACE(rows);
    const std::vector<ChunkEntry> chunks = grid(rows, 3);
    const ChunkIndex index(chunks);
    for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(index.find(chunks, chunks[i].coords), i);
    // Coordinates just past the last row and the last column are absent.
    EXPECT_EQ(index.find(chunks, Coords{rows, 0}), ChunkIndex::npos);
    EXPECT_EQ(index.find(chunks, Coords{0, 3}), ChunkIndex::npos);
    // Coordinates of rank 1 or rank 3 never match the rank-2 entries.
    EXPECT_EQ(index.find(chunks, Coords{0}), ChunkIndex::npos);        // another rank
    EXPECT_EQ(index.find(chunks, Coords{0, 0, 0}), ChunkIndex::npos);  // never matches
  }
}

TEST(ChunkIndexTest, CoordinatesListedTwiceFindTheirFirstEntry) {
  for (uint32_t rows : {2u, 20u}) {
    SCOPED_TRACE(rows);
    std::vector<ChunkEntry> chunks = grid(rows, 2);
    // The duplicates go after the grid, at positions rows * 2 and rows * 2 + 1, so with 2 rows {1,
    // 1} is first seen at 1 * 2 + 1 = 3.
    chunks.push_back(ChunkEntry{{1, 1}, 99, 0, 1});
    chunks.push_back(ChunkEntry{{0, 0}, 98, 0, 1});
    const ChunkIndex index(chunks);
    EXPECT_EQ(index.find(chunks, Coords{1, 1}), 3u);
    EXPECT_EQ(index.find(chunks, Coords{0, 0}), 0u);
  }
}

TEST(ChunkIndexTest, GrowsWithAddsAndForgetsWhatATruncationCut) {
  std::vector<ChunkEntry> chunks;
  ChunkIndex index(chunks);
  const std::vector<ChunkEntry> all = grid(30, 5);
  for (const ChunkEntry& entry : all) {
    // The order is reserve, push_back, then add with the new entry's position.
    index.reserve(chunks, chunks.size() + 1);
    chunks.push_back(entry);
    index.add(chunks, chunks.size() - 1);
  }
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(index.find(chunks, all[i].coords), i);

  // The cuts shrink the list from 150 entries to 100, then 5, then none. After each resize,
  // truncate must drop what was cut, and the kept prefix must still be found.
  for (size_t keep : {size_t{100}, size_t{5}, size_t{0}}) {
    SCOPED_TRACE(keep);
    chunks.resize(keep);
    index.truncate(chunks);
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(index.find(chunks, all[i].coords), i < keep ? i : ChunkIndex::npos);
    }
  }
  // Coordinates cut and appended again at another position are found there.
  chunks.push_back(all[7]);
  // After truncating to empty, all[7]'s coordinates are pushed as position 0. The index must find
  // them there, not at their old position 7.
  index.add(chunks, 0);
  EXPECT_EQ(index.find(chunks, all[7].coords), 0u);
  EXPECT_EQ(index.find(chunks, all[0].coords), ChunkIndex::npos);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
