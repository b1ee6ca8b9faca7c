/*
 * Exercises assemble_nd, which builds one dense NdArray from the chunks of a chunked array: it
 * takes the array shape, the chunk shape, the list of written chunk coordinates, an optional
 * window and a fill value, calls a reader for each listed chunk that meets the window, and copies
 * the overlapping part into a result filled elsewhere with the fill value. Malformed geometry,
 * chunks of the wrong length and results too large to allocate surface as error::Error with fixed
 * messages, and the geometry is checked before any chunk is read. assemble_nd_stored does the same
 * from encoded bytes per chunk. The Chunks helper records each reader call so tests can check
 * which chunks were read and in what order.
 */
#include "tavrin/nd_assemble.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tavrin::nd {
namespace {
namespace ZERLO_TEST_FILE {

using Sizes = std::vector<size_t>;
using U32s = std::vector<uint32_t>;

// Chunks in memory behind a reader that records every read.
template <typename T>
struct Chunks {
  // Decoded chunk contents keyed by chunk coordinate; only entries placed here can be read.
  std::map<Coord, std::vector<T>> stored;
  // Coordinates in the order the reader was called, duplicates kept.
  std::vector<Coord> reads;

  // The returned lambda holds this, so the Chunks must outlive every use of the reader.
  auto reader() {
    return [this](std::span<const uint32_t> c) {
      Coord coord(c.begin(), c.end());
      reads.push_back(coord);
      // Returns a copy of the stored vector; a coordinate that was never stored throws
      // std::out_of_range from the map.
      return stored.at(coord);
    };
  }
};

// A 10 x 7 int array in 4 x 4 chunks; chunk (i, j) holds 1000 * (i * 2 + j + 1) + the element's
// flat position in the chunk's box. Chunk (1, 0) is never written.
struct Grid {
  U32s shape{10, 7};
  U32s chunk_shape{4, 4};
  // Listed deliberately out of row-major order; chunk (1, 0) is left out, so its rows 4..7,
  // columns 0..3 must come back as fill.
  std::vector<Coord> listed{{2, 1}, {0, 0}, {0, 1}, {1, 1}, {2, 0}};
  Chunks<int> chunks;

  Grid() {
    for (const Coord& c : listed) {
      // Edge chunks are cut at the array end: chunk row 2 covers rows 8 and 9 only, chunk column 1
      // covers columns 4 to 6, so chunk (2, 1) is 2 x 3.
      const size_t rows = std::min<size_t>(4, 10 - c[0] * 4);
      const size_t cols = std::min<size_t>(4, 7 - c[1] * 4);
      std::vector<int> v(rows * cols);
      // Chunk (2, 1) holds 1000 * (2 * 2 + 1 + 1) + k, that is 6000, 6001, ..., 6005.
      for (size_t k = 0; k < v.size(); ++k) v[k] = 1000 * int(c[0] * 2 + c[1] + 1) + int(k);
      chunks.stored[c] = std::move(v);
    }
  }

  // What element (r, c) of the whole array holds; -1 where nothing was written.
  int expect(size_t r, size_t c) const {
    const uint32_t ci = uint32_t(r / 4), cj = uint32_t(c / 4);
    if (ci == 1 && cj == 0) return -1;
    const size_t cols = std::min<size_t>(4, 7 - cj * 4);
    // For element (9, 6): ci = 2, cj = 1, cols = 3, so 6000 + (1 * 3 + 2) = 6005, the last element
    // of chunk (2, 1).
    return 1000 * int(ci * 2 + cj + 1) + int((r % 4) * cols + c % 4);
  }

  NdArray<int> read(const Window& w) {
    // Fill -1 matches what expect returns for the unwritten chunk.
    return assemble_nd<int>(shape, chunk_shape, listed, w, -1, chunks.reader());
  }
};

TEST(AssembleTest, WholeArrayWithFillWhereNothingWasWritten) {
  Grid g;
  NdArray<int> a = g.read(std::nullopt);
  ASSERT_EQ(a.shape(), (Sizes{10, 7}));
  for (size_t r = 0; r < 10; ++r) {
    for (size_t c = 0; c < 7; ++c) EXPECT_EQ(a.at({r, c}), g.expect(r, c)) << r << "," << c;
  }
  // Every listed chunk once, in list order (not row-major order).
  EXPECT_EQ(g.chunks.reads, g.listed);
}

TEST(AssembleTest, WindowsReadOnlyTheChunksTheyMeet) {
  struct Case {
    std::vector<Range> window;
    Sizes shape;
    std::vector<Coord> reads;
  };
  // Each case gives a window, the result shape after clamping to the array, and the chunks that
  // must be read, in list order.
  const Case cases[] = {
      // Inside chunk (0, 1)'s box.
      {{{1, 3}, {5, 7}}, {2, 2}, {{0, 1}}},
      // Inside the never-written chunk (1, 0): nothing read.
      {{{4, 8}, {0, 4}}, {4, 4}, {}},
      // Across all boundaries, past the end on both axes.
      {{{3, 50}, {3, 9}}, {7, 4}, {{2, 1}, {0, 0}, {0, 1}, {1, 1}, {2, 0}}},
      // Starting past the end: an empty axis, nothing read.
      {{{12, 20}, {0, 7}}, {0, 7}, {}},
      // An empty range.
      {{{5, 5}, {0, 7}}, {0, 7}, {}},
      // The edge chunks only.
      {{{8, 10}, {4, 7}}, {2, 3}, {{2, 1}}},
  };
  for (const Case& c : cases) {
    Grid g;
    NdArray<int> a = g.read(c.window);
    ASSERT_EQ(a.shape(), c.shape);
    // Only chunks whose box meets the clamped window are read; an empty window reads none.
    EXPECT_EQ(g.chunks.reads, c.reads);
    for (size_t r = 0; r < a.shape()[0]; ++r) {
      for (size_t k = 0; k < a.shape()[1]; ++k) {
        // Result element (r, k) is array element (window start + r, window start + k); for the
        // clamped case the start 3 is kept and only the ends are cut.
        EXPECT_EQ(a.at({r, k}), g.expect(c.window[0].start + r, c.window[1].start + k));
      }
    }
  }
}

// A chunk extent of 0 gives every chunk an empty box on that axis, so the listed chunk overlaps
// nothing and is never read, and the whole result is fill.
TEST(AssembleTest, ZeroChunkExtentReadsNothing) {
  Chunks<int> chunks;
  chunks.stored[{0, 0}] = {};
  U32s shape{3, 2}, cs{0, 2};
  std::vector<Coord> listed{{0, 0}};
  NdArray<int> a = assemble_nd<int>(shape, cs, listed, std::nullopt, 7, chunks.reader());
  EXPECT_EQ(a, NdArray<int>::filled({3, 2}, 7));
  EXPECT_TRUE(chunks.reads.empty());
}

TEST(AssembleTest, ChunkOfTheWrongCountIsInvalidFooter) {
  // The last chunk of an axis of 10 in chunks of 4 covers [8, 10): it must hold 2 x 3.
  for (size_t len : {5u, 6u * 2, 0u}) {
    Grid g;
    g.chunks.stored[{2, 1}] = std::vector<int>(len);
    try {
      // A window touching one element of that chunk.
      g.read(std::vector<Range>{{9, 10}, {6, 7}});
      ADD_FAILURE() << len;
    } catch (const error::Error& e) {
      // A chunk of the wrong length is reported as InvalidFooter, not as a storage or I/O error.
      EXPECT_EQ(e.kind(), error::Error::Kind::InvalidFooter);
      EXPECT_EQ(e.display(),
                "invalid footer: shape [2, 3] holds 6 elements, got " + std::to_string(len));
    }
  }
}

TEST(AssembleTest, MalformedGeometryIsAnErrorNotACrash) {
  struct Case {
    U32s shape;
    U32s chunk_shape;
    std::vector<Coord> listed;
    Window window;
    const char* text;
  };
  // Coordinate ranks differing from the shape, a short chunk shape, a window of the wrong rank and
  // a reversed range are each refused with their own message.
  const Case cases[] = {
      {{10, 7},
       {4, 4},
       {{0}},
       std::nullopt,
       "invalid footer: chunk coordinate [0] has 1 axis, the array 2 axes"},
      {{10, 7},
       {4, 4},
       {{0, 0, 0}},
       std::nullopt,
       "invalid footer: chunk coordinate [0, 0, 0] has 3 axes, the array 2 axes"},
      // Checked for every listed chunk, also when the window is empty.
      {{10, 7},
       {4, 4},
       {{0, 0}, {5}},
       Window{{{0, 0}, {0, 0}}},
       "invalid footer: chunk coordinate [5] has 1 axis, the array 2 axes"},
      {{10, 7},
       {4},
       {},
       std::nullopt,
       "invalid footer: chunk shape of 1 axis for an array of 2 axes"},
      {{10, 7},
       {4, 4},
       {},
       Window{{{0, 1}}},
       "invalid footer: window of 1 axis for an array of 2 axes"},
      {{10, 7},
       {4, 4},
       {},
       Window{{{0, 1}, {5, 3}}},
       "invalid footer: window range 5..3 on axis 1 ends before it starts"},
  };
  for (const Case& c : cases) {
    Chunks<int> chunks;
    // Every listed chunk is stored with 16 elements, so any read that did happen would succeed and
    // be caught by the reads check below.
    for (const Coord& k : c.listed) chunks.stored[k] = std::vector<int>(16);
    try {
      assemble_nd<int>(c.shape, c.chunk_shape, c.listed, c.window, 0, chunks.reader());
      ADD_FAILURE() << c.text;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.display(), c.text);
    }
    // Geometry errors are raised before the reader is called.
    EXPECT_TRUE(chunks.reads.empty()) << c.text;
  }
  // A chunk shape longer than the shape: only its first entries count.
  Chunks<int> chunks;
  chunks.stored[{1}] = {5, 6};
  // Chunk shape {2, 9} on a one-axis array uses only the 2: chunk 1 covers [2, 4) and places 5, 6
  // there, leaving fill 0 in front.
  U32s shape{4}, cs{2, 9};
  std::vector<Coord> listed{{1}};
  EXPECT_EQ(assemble_nd<int>(shape, cs, listed, std::nullopt, 0, chunks.reader()),
            NdArray<int>::from_vector({4}, {0, 0, 5, 6}));
}

// An allocation that failed is told with its size in bytes and, from 1000 bytes on, in
// decimal units rounded to one decimal.
TEST(AssembleTest, CannotAllocateTellsTheSize) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // Units step by 1000 and are picked after rounding: 999949 bytes is 999.9 kB, but 999950 would
  // round to 1000.0 kB, so it is shown as 1.0 MB instead.
  const Case cases[] = {
      {0, "I/O error: cannot allocate 0 bytes (0 B) for chunk [0]"},
      {999, "I/O error: cannot allocate 999 bytes (999 B) for chunk [0]"},
      {1000, "I/O error: cannot allocate 1000 bytes (1.0 kB) for chunk [0]"},
      {999949, "I/O error: cannot allocate 999949 bytes (999.9 kB) for chunk [0]"},
      {999950, "I/O error: cannot allocate 999950 bytes (1.0 MB) for chunk [0]"},
      {3200000000, "I/O error: cannot allocate 3200000000 bytes (3.2 GB) for chunk [0]"},
      {std::numeric_limits<uint64_t>::max(),
       "I/O error: cannot allocate 18446744073709551615 bytes (18.4 EB) for chunk [0]"},
  };
  for (const Case& c : cases) {
    const error::Error e = error::Error::cannot_allocate(c.bytes, "chunk [0]");
    EXPECT_TRUE(e.out_of_memory());
    // An allocation failure carries ENOMEM as its OS error number.
    EXPECT_EQ(e.os_errno(), ENOMEM);
    EXPECT_EQ(e.display(), c.text);
  }
  EXPECT_FALSE(error::Error::io("disk full", ENOSPC).out_of_memory());
  // A storage error whose text reads "cannot allocate" is still not an out-of-memory error; the
  // message wording does not decide it.
  EXPECT_FALSE(error::Error::storage("cannot allocate").out_of_memory());
}

TEST(AssembleTest, ResultTooLargeIsAnError) {
  struct Case {
    U32s shape;
    const char* text;
  };
  // Each shape with chunk shape 1 per axis lists one chunk at the origin, which is never stored;
  // the size check must fail before any read.
  const Case cases[] = {
      // 2^64 - 2^33 + 1 bytes: beyond any allocation.
      {{4294967295u, 4294967295u},
       "I/O error: cannot allocate 18446744065119617025 bytes (18.4 EB) for a slice of shape "
       "[4294967295, 4294967295]"},
      // The element count itself overflows 64 bits.
      {{4294967295u, 4294967295u, 4294967295u},
       "I/O error: cannot allocate 2^64 bytes or more for a slice of shape [4294967295, "
       "4294967295, 4294967295]"},
  };
  for (const Case& c : cases) {
    Chunks<uint8_t> chunks;
    U32s cs(c.shape.size(), 1);
    std::vector<Coord> listed{Coord(c.shape.size(), 0)};
    try {
      assemble_nd<uint8_t>(c.shape, cs, listed, std::nullopt, 0, chunks.reader());
      ADD_FAILURE() << c.text;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Error::Kind::Io);
      EXPECT_EQ(e.os_errno(), ENOMEM);
      EXPECT_EQ(e.display(), c.text);
    }
    // The oversized result is refused before the reader is called; reading would throw from the
    // empty map.
    EXPECT_TRUE(chunks.reads.empty());
  }
  // A window of the same array that fits is read normally.
  Chunks<uint8_t> chunks;
  chunks.stored[{0, 0}] = {9};
  U32s shape{4294967295u, 4294967295u}, cs{1, 1};
  std::vector<Coord> listed{{0, 0}, {5, 5}};
  NdArray<uint8_t> a =
      assemble_nd<uint8_t>(shape, cs, listed, Window{{{0, 2}, {0, 2}}}, 1, chunks.reader());
  EXPECT_EQ(a, NdArray<uint8_t>::from_vector({2, 2}, {9, 1, 1, 1}));
  EXPECT_EQ(chunks.reads, (std::vector<Coord>{{0, 0}}));
}

TEST(AssembleTest, ChunkReadErrorsPassUnchangedAndStopTheRead) {
  Grid g;
  int calls = 0;
  // Throws for chunk (0, 0), the second coordinate in Grid's listed order, and counts every call.
  auto failing = [&](std::span<const uint32_t> c) -> std::vector<int> {
    ++calls;
    if (c[0] == 0 && c[1] == 0) throw error::Error::storage("cache load failed: boom");
    return g.chunks.stored.at(Coord(c.begin(), c.end()));
  };
  try {
    assemble_nd<int>(g.shape, g.chunk_shape, g.listed, std::nullopt, -1, failing);
    ADD_FAILURE();
  } catch (const error::Error& e) {
    // The reader's error reaches the caller unwrapped, with its storage kind and text kept.
    EXPECT_EQ(e.display(), "storage error: cache load failed: boom");
  }
  EXPECT_EQ(calls, 2);  // (2, 1), then (0, 0); nothing after the failure
}

TEST(AssembleTest, ZeroDimensional) {
  struct Case {
    std::vector<Coord> listed;
    std::vector<double> stored;
    double want;
  };
  // With nothing listed, the zero-dimensional result keeps fill 2.5; with the empty coordinate
  // listed, its one stored element 4.0 replaces the fill.
  for (const Case& c : {Case{{}, {}, 2.5}, Case{{Coord{}}, {4.0}, 4.0}}) {
    Chunks<double> chunks;
    if (!c.listed.empty()) chunks.stored[Coord{}] = c.stored;
    NdArray<double> a =
        assemble_nd<double>(U32s{}, U32s{}, c.listed, std::nullopt, 2.5, chunks.reader());
    EXPECT_EQ(a.shape(), Sizes{});
    EXPECT_EQ(a.at({}), c.want);
    // An empty window is the same read.
    NdArray<double> b = assemble_nd<double>(U32s{}, U32s{}, c.listed, Window(std::vector<Range>{}),
                                            2.5, chunks.reader());
    EXPECT_EQ(b, a);
  }
  // A zero-dimensional chunk must hold exactly one element; 0 and 2 are both refused.
  for (size_t len : {0u, 2u}) {
    Chunks<double> chunks;
    chunks.stored[Coord{}] = std::vector<double>(len);
    std::vector<Coord> listed{Coord{}};
    try {
      assemble_nd<double>(U32s{}, U32s{}, listed, std::nullopt, 0.0, chunks.reader());
      ADD_FAILURE();
    } catch (const error::Error& e) {
      EXPECT_EQ(e.display(),
                "invalid footer: shape [] holds 1 elements, got " + std::to_string(len));
    }
  }
}

TEST(AssembleTest, ElementsPassBitForBit) {
  // Comparing through bit_cast checks all 64 bits of each element, which comparison of the doubles
  // themselves would not do for every pattern.
  const std::vector<uint64_t> bits{0x7ff8'0000'0000'1234, 0x8000'0000'0000'0000,
                                   0x7ff0'0000'0000'0000, 0xfff0'0000'0000'0000,
                                   0x0000'0000'0000'0001, 0x7ff4'0000'0000'0001};
  std::vector<double> v;
  for (uint64_t b : bits) v.push_back(std::bit_cast<double>(b));
  Chunks<double> chunks;
  chunks.stored[{0}] = v;
  U32s shape{6}, cs{6};
  std::vector<Coord> listed{{0}};
  NdArray<double> a = assemble_nd<double>(shape, cs, listed, std::nullopt, 0.0, chunks.reader());
  for (size_t k = 0; k < bits.size(); ++k) EXPECT_EQ(std::bit_cast<uint64_t>(a[k]), bits[k]);
}

TEST(AssembleTest, StringsAreCopiedIntoTheResult) {
  Chunks<std::string> chunks;
  const std::string long_one(100, 'x');
  // Chunk (0, 1) is the edge chunk of a 3-column array in 2-column chunks, so it covers column 2
  // only and holds 2 x 1 elements.
  chunks.stored[{0, 1}] = {"a", "c"};
  U32s shape{2, 3}, cs{2, 2};
  std::vector<Coord> listed{{0, 1}, {0, 0}};
  chunks.stored[{0, 0}] = {long_one, "q", "r", "s"};
  // Window rows 0..2, columns 1..3: column 1 comes from chunk (0, 0) ("q", "s") and column 2 from
  // chunk (0, 1) ("a", "c").
  NdArray<std::string> a = assemble_nd<std::string>(shape, cs, listed, Window{{{0, 2}, {1, 3}}},
                                                    std::string(), chunks.reader());
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end()),
            (std::vector<std::string>{"q", "a", "s", "c"}));
  NdArray<std::string> whole =
      assemble_nd<std::string>(shape, cs, listed, std::nullopt, std::string(), chunks.reader());
  // The whole array is row 0 long_one, "q", "a" and row 1 "r", "s", "c".
  EXPECT_EQ(std::vector<std::string>(whole.begin(), whole.end()),
            (std::vector<std::string>{long_one, "q", "a", "r", "s", "c"}));
  // Strings of a chunk outside the window never reach the result.
  EXPECT_EQ(std::count(a.begin(), a.end(), long_one), 0);
}

// The stored-bytes assembly gives what the decoding one gives, for every window of the grid.
TEST(AssembleStoredTest, MatchesTheDecodingAssembly) {
  // The grid windows of the decoding test except the empty range, each checked for equal results
  // and an equal read order.
  const std::vector<Window> windows = {std::nullopt,
                                       std::vector<Range>{{1, 3}, {5, 7}},
                                       std::vector<Range>{{4, 8}, {0, 4}},
                                       std::vector<Range>{{3, 50}, {3, 9}},
                                       std::vector<Range>{{12, 20}, {0, 7}},
                                       std::vector<Range>{{8, 10}, {4, 7}}};
  for (const Window& w : windows) {
    Grid g;
    std::vector<Coord> reads;
    // Encodes the chunk with ArrayElement<int>::encode_chunk, so assemble_nd_stored has to decode
    // it back to the same ints.
    auto stored = [&](std::span<const uint32_t> c) -> std::optional<Bytes> {
      Coord coord(c.begin(), c.end());
      reads.push_back(coord);
      return Bytes(array::ArrayElement<int>::encode_chunk(g.chunks.stored.at(coord)));
    };
    NdArray<int> a = assemble_nd_stored<int>(g.shape, g.chunk_shape, g.listed, w, -1, stored);
    EXPECT_EQ(a, g.read(w));
    EXPECT_EQ(reads, g.chunks.reads);
  }
}

TEST(AssembleStoredTest, NoneKeepsTheFillAndAZeroDimensionalArrayTakesItsElement) {
  U32s shape{3, 2}, cs{2, 2};
  std::vector<Coord> listed{{0, 0}, {1, 0}};
  auto stored = [](std::span<const uint32_t> c) -> std::optional<Bytes> {
    // nullopt for chunk row 0 keeps fill 2.0 in rows 0 and 1; chunk (1, 0) covers row 2 only and
    // supplies 8.5, -1.
    if (c[0] == 0) return std::nullopt;
    return Bytes(array::ArrayElement<double>::encode_chunk(std::vector<double>{8.5, -1}));
  };
  EXPECT_EQ(assemble_nd_stored<double>(shape, cs, listed, std::nullopt, 2.0, stored),
            NdArray<double>::from_vector({3, 2}, {2, 2, 2, 2, 8.5, -1}));

  // A zero-dimensional array has one chunk at the empty coordinate; its single encoded element -9
  // becomes the result.
  std::vector<Coord> scalar{{}};
  auto one = [](std::span<const uint32_t>) -> std::optional<Bytes> {
    return Bytes(array::ArrayElement<int64_t>::encode_chunk(std::vector<int64_t>{-9}));
  };
  EXPECT_EQ(assemble_nd_stored<int64_t>(U32s{}, U32s{}, scalar, std::nullopt, int64_t{0}, one),
            NdArray<int64_t>::filled({}, -9));
}

TEST(AssembleStoredTest, BytesOfTheWrongCountAreInvalidFooter) {
  // The edge chunk (1, 0) of a 3 x 2 array in 2 x 2 chunks covers 1 x 2 elements.
  U32s shape{3, 2}, cs{2, 2};
  std::vector<Coord> listed{{1, 0}};
  struct Case {
    size_t bytes;
    const char* error;  // none when the chunk is accepted
  };
  // Doubles are 8 bytes: 16 bytes give the 2 elements the 1 x 2 edge chunk needs, 19 give 2
  // elements plus 3 ignored bytes, 8 give 1 and 24 give 3.
  const Case cases[] = {
      {16, nullptr},
      {19, nullptr},  // a trailing part of an element is ignored, as by decode_chunk
      {8, "invalid footer: shape [1, 2] holds 2 elements, got 1"},
      {24, "invalid footer: shape [1, 2] holds 2 elements, got 3"},
  };
  for (const Case& c : cases) {
    auto stored = [&](std::span<const uint32_t>) -> std::optional<Bytes> {
      return Bytes(ByteVec(c.bytes, 0));
    };
    try {
      NdArray<double> a = assemble_nd_stored<double>(shape, cs, listed, std::nullopt, 1.0, stored);
      EXPECT_EQ(c.error, nullptr) << c.bytes;
      // Accepted bytes fill row 2, the only row chunk (1, 0) covers; rows 0 and 1 keep fill 1.0.
      EXPECT_EQ(a, NdArray<double>::from_vector({3, 2}, {1, 1, 1, 1, 0, 0}));
    } catch (const error::Error& e) {
      ASSERT_NE(c.error, nullptr) << c.bytes;
      EXPECT_EQ(e.display(), c.error);
    }
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::nd
