/*
 * Exercises NdArray, a dense row-major array whose elements live in a std::vector, and the NdView
 * slices and boxes taken from it. Arrays are built with filled or from_vector, which check that
 * the shape's element count matches the data and can be allocated, and throw ShapeError with a
 * fixed message otherwise. Views from view, slice and box carry their own shape and strides over
 * the array's storage. assign and copy_box move elements between views or arrays of equal shape.
 * The iota helper fills each element with its row-major flat index, so expected values can be read
 * straight off the coordinates.
 */
#include "tavrin/nd_array.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using Sizes = std::vector<size_t>;

// Builds an int array whose elements are 0, 1, 2, ... in row-major order, so element (i, j) of a
// {2, 3} array holds i * 3 + j. An empty shape gives n = 1 and a single element 0, and any zero
// extent gives no elements.
NdArray<int> iota(Sizes shape) {
  size_t n = 1;
  for (size_t e : shape) n *= e;
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return NdArray<int>::from_vector(std::move(shape), std::move(v));
}

TEST(NdArrayTest, FilledHasShapeStridesAndValue) {
  auto a = NdArray<double>::filled({2, 3, 4}, 1.5);
  EXPECT_EQ(a.shape(), (Sizes{2, 3, 4}));
  // Row-major element strides: the last axis steps by 1, the middle by the last extent 4, the
  // first by 3 * 4 = 12.
  EXPECT_EQ(a.strides(), (Sizes{12, 4, 1}));
  EXPECT_EQ(a.ndim(), 3u);
  EXPECT_EQ(a.size(), 24u);
  for (double v : a) EXPECT_EQ(v, 1.5);
}

TEST(NdArrayTest, FromVectorTakesTheElementsOver) {
  std::vector<int> v{0, 1, 2, 3, 4, 5};
  const int* p = v.data();
  auto a = NdArray<int>::from_vector({2, 3}, std::move(v));
  // Same data pointer: from_vector keeps the moved-in buffer instead of copying the elements.
  EXPECT_EQ(a.data(), p);
  EXPECT_EQ(a.at({1, 2}), 5);
  EXPECT_EQ(a.at({0, 1}), 1);
  a.at({1, 0}) = 9;
  // Writing through at({1, 0}) lands at flat index 1 * 3 + 0 = 3.
  EXPECT_EQ(a[3], 9);
  std::vector<int> back = std::move(a).into_vector();
  // into_vector on an rvalue hands the same buffer back out.
  EXPECT_EQ(back.data(), p);
  EXPECT_EQ(back, (std::vector<int>{0, 1, 2, 9, 4, 5}));
  // After into_vector the array is left with shape {0} and no elements, so it can still be
  // queried.
  EXPECT_EQ(a.shape(), Sizes{0});
  EXPECT_TRUE(a.empty());
}

TEST(NdArrayTest, ShapeErrors) {
  struct Case {
    Sizes shape;
    size_t len;
    const char* text;
  };
  // Each case pairs a shape and a data length with the exact message from_vector must throw. An
  // empty shape holds one element, and a zero extent makes the count 0.
  const Case cases[] = {
      {{2, 3}, 5, "shape [2, 3] holds 6 elements, got 5"},
      {{2, 3}, 7, "shape [2, 3] holds 6 elements, got 7"},
      {{}, 0, "shape [] holds 1 elements, got 0"},
      {{4, 0}, 1, "shape [4, 0] holds 0 elements, got 1"},
  };
  for (const Case& c : cases) {
    try {
      NdArray<int>::from_vector(c.shape, std::vector<int>(c.len));
      ADD_FAILURE() << c.text;
    } catch (const ShapeError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  try {
    // 2^32 * 2^32 elements overflow a 64-bit count, so the shape is refused before any allocation
    // is tried.
    NdArray<uint8_t>::filled({size_t{1} << 32, size_t{1} << 32}, 0);
    ADD_FAILURE();
  } catch (const ShapeError& e) {
    EXPECT_STREQ(e.what(),
                 "shape [4294967296, 4294967296] holds too many elements of 1 bytes to allocate");
  }
  // 2^61 doubles fit in the element count, but 2^61 * 8 bytes overflows, so the byte size is
  // checked as well.
  EXPECT_THROW(NdArray<double>::filled({size_t{1} << 61}, 0.0), ShapeError);
}

TEST(NdArrayTest, ZeroDimensionalHoldsOneElement) {
  auto a = NdArray<int>::filled({}, 7);
  EXPECT_EQ(a.ndim(), 0u);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.at({}), 7);
  auto b = NdArray<int>::from_vector({}, {3});
  // std::as_const picks the const overload of view, giving an NdView<const int> as the source; the
  // zero-dimensional views copy their one element.
  assign(a.view(), std::as_const(b).view());
  EXPECT_EQ(a.at({}), 3);
}

TEST(NdArrayTest, EmptyAxesHoldNothing) {
  auto a = NdArray<int>::filled({3, 0, 2}, 1);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.begin(), a.end());
  // An empty array whose strides would overflow is still an empty array.
  auto b = NdArray<int>::filled({0, size_t{1} << 40, size_t{1} << 40}, 1);
  EXPECT_EQ(b.size(), 0u);
  // Ranges are half-open {start, end}; an empty range is accepted at any start that fits the axis,
  // and every axis of the box here comes out empty.
  std::vector<nd::Range> box{{0, 0}, {5, 5}, {1 << 20, 1 << 20}};
  EXPECT_EQ(b.box(box).shape(), (Sizes{0, 0, 0}));
}

TEST(NdArrayTest, AtChecksRankAndBounds) {
  auto a = iota({2, 3});
  EXPECT_THROW(a.at({2, 0}), std::out_of_range);
  EXPECT_THROW(a.at({0, 3}), std::out_of_range);
  // Too few or too many indices also throw std::out_of_range rather than reading some other
  // element.
  EXPECT_THROW(a.at({0}), std::out_of_range);
  EXPECT_THROW(a.at({0, 0, 0}), std::out_of_range);
}

TEST(NdArrayTest, IteratesInRowMajorOrder) {
  auto a = iota({2, 2, 3});
  std::vector<int> seen(a.begin(), a.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Row-major position 1 * 6 + 0 * 3 + 2 = 8.
  EXPECT_EQ(a.at({1, 0, 2}), 8);
}

TEST(NdArrayTest, CopyBoxBetweenArrays) {
  // src 4 x 5 of 0..19; copy rows 1..3, cols 2..5 to dst (3 x 4) at rows 0..2, cols 1..4.
  auto src = iota({4, 5});
  auto dst = NdArray<int>::filled({3, 4}, -1);
  std::vector<nd::Range> from{{1, 3}, {2, 5}};
  std::vector<nd::Range> to{{0, 2}, {1, 4}};
  // Source rows 1 and 2, columns 2 to 4 hold 7, 8, 9 and 12, 13, 14; they land in destination rows
  // 0 and 1 from column 1, and row 2 keeps -1.
  copy_box(src, from, dst, to);
  EXPECT_EQ(std::vector<int>(dst.begin(), dst.end()),
            (std::vector<int>{-1, 7, 8, 9, -1, 12, 13, 14, -1, -1, -1, -1}));
}

TEST(NdArrayTest, StridedSliceAssignment) {
  auto src = iota({3, 6});
  auto dst = NdArray<int>::filled({2, 3}, 0);
  // Rows 0 and 2, every second column from 1: a 2 x 3 view.
  std::vector<nd::SliceInfo> s{{0, 3, 2}, {1, 6, 2}};
  NdView<const int> v = std::as_const(src).slice(s);
  EXPECT_EQ(v.shape(), (Sizes{2, 3}));
  // View strides are the array strides {6, 1} multiplied by the steps {2, 2}.
  EXPECT_EQ(v.strides(), (Sizes{12, 2}));
  assign(dst.view(), v);
  EXPECT_EQ(std::vector<int>(dst.begin(), dst.end()), (std::vector<int>{1, 3, 5, 13, 15, 17}));
  // And back into the odd columns of a 3-d array's middle plane.
  auto big = NdArray<int>::filled({2, 2, 6}, 0);
  // Selects plane 1 of axis 0, both rows, and columns 0, 2, 4 of axis 2: a {1, 2, 3} view into
  // big.
  std::vector<nd::SliceInfo> t{{1, 2, 1}, {0, 2, 1}, {0, 6, 2}};
  NdView<int> target = big.slice(t);
  std::vector<nd::SliceInfo> u{{0, 1, 1}, {0, 2, 1}, {0, 3, 1}};
  // Reuses dst's buffer {1, 3, 5, 13, 15, 17} as a {1, 2, 3} array matching the target view's
  // shape.
  auto dst3 = NdArray<int>::from_vector({1, 2, 3}, std::move(dst).into_vector());
  assign(target, std::as_const(dst3).slice(u));
  // Element (0, 1, 2) of dst3, which is 17, went to column 2 * 2 = 4 of row 1 in plane 1.
  EXPECT_EQ(big.at({1, 1, 4}), 17);
  EXPECT_EQ(big.at({1, 0, 2}), 3);
  // Column 1 is not selected by the step-2 slice, so it keeps its 0.
  EXPECT_EQ(big.at({1, 0, 1}), 0);
  EXPECT_EQ(big.at({0, 0, 0}), 0);
}

TEST(NdArrayTest, SliceAndAssignErrors) {
  auto a = iota({2, 3});
  // Messages are matched to bad by index: wrong axis count, end past the extent, start after end,
  // and step 0; the last two report the slice as outside the axis.
  const char* texts[] = {
      "slice of 1 axes of an array of 2",
      "slice 0..4 step 1 outside axis 1 of extent 3",
      "slice 2..1 step 1 outside axis 0 of extent 2",
      "slice 0..1 step 0 outside axis 0 of extent 2",
  };
  std::vector<std::vector<nd::SliceInfo>> bad = {
      {{0, 1, 1}},
      {{0, 1, 1}, {0, 4, 1}},
      {{2, 1, 1}, {0, 1, 1}},
      {{0, 1, 0}, {0, 1, 1}},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    try {
      a.slice(bad[i]);
      ADD_FAILURE() << texts[i];
    } catch (const ShapeError& e) {
      EXPECT_STREQ(e.what(), texts[i]);
    }
  }
  // A slice may start at the extent when it is empty.
  std::vector<nd::Range> at_end{{2, 2}, {0, 3}};
  // A start equal to the extent 2 is accepted because the range 2..2 is empty.
  EXPECT_EQ(a.box(at_end).shape(), (Sizes{0, 3}));

  auto b = NdArray<int>::filled({3, 2}, 0);
  try {
    // assign compares shapes, not element counts: [2, 3] and [3, 2] both hold 6 elements but are
    // refused.
    assign(b.view(), std::as_const(a).view());
    ADD_FAILURE();
  } catch (const ShapeError& e) {
    EXPECT_STREQ(e.what(), "cannot assign a view of shape [2, 3] to one of shape [3, 2]");
  }
}

TEST(NdArrayTest, StringAssignmentCopiesEachString) {
  auto dst = NdArray<std::string>::filled({2, 2}, "");
  {
    auto src = NdArray<std::string>::from_vector(
        {1, 3}, {"a long string that does not fit inline", "b", "c"});
    std::vector<nd::Range> from{{0, 1}, {1, 3}};
    std::vector<nd::Range> to{{1, 2}, {0, 2}};
    // Copies "b" and "c" from row 0, columns 1 and 2 into row 1, columns 0 and 1 of dst.
    copy_box(src, from, dst, to);
    std::vector<nd::Range> first{{0, 1}, {0, 1}};
    // Copies the long string at (0, 0), which is too long for an inline buffer, so only a deep
    // copy survives the end of src's scope.
    copy_box(src, first, dst, first);
  }  // src and its strings are gone
  EXPECT_EQ(std::vector<std::string>(dst.begin(), dst.end()),
            (std::vector<std::string>{"a long string that does not fit inline", "", "b", "c"}));
}

TEST(NdArrayTest, Equality) {
  EXPECT_EQ(iota({2, 3}), iota({2, 3}));
  EXPECT_NE(iota({2, 3}), iota({3, 2}));
  // A default-constructed array compares equal to an empty array of shape {0}, the same shape a
  // moved-out array is left with.
  EXPECT_EQ(NdArray<int>(), NdArray<int>::filled({0}, 3));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
