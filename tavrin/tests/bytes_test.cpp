/*
 * Tests Bytes, a byte buffer whose slices share storage with their source and keep it alive.
 * Slicing checks its bounds and throws on bad ranges, equality compares contents only, and a Bytes
 * can take ownership of a heap array.
 */
#include "tavrin/bytes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

// Copies the bytes into a string for readable comparisons.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(BytesTest, SliceSharesAndOutlivesTheOriginal) {
  Bytes slice;
  {
    Bytes whole = Bytes::copy_of("hello world");
    // Half-open range [6, 11) selects "world".
    slice = whole.slice(6, 11);
    // Pointer equality shows the slice points into the original storage instead of copying it.
    EXPECT_EQ(slice.data(), whole.data() + 6);
  }
  // The slice is read after `whole` went out of scope, so the slice must hold a share of the
  // storage.
  EXPECT_EQ(text(slice), "world");
  EXPECT_EQ(text(slice.slice(1, 3)), "or");
  // A range that starts and ends at the slice's end is valid and empty.
  EXPECT_TRUE(slice.slice(5, 5).empty());
}

TEST(BytesTest, SliceOutOfBoundsThrows) {
  Bytes b = Bytes::copy_of("abc");
  // A start past the end throws, as does an end beyond the size (4 of 3) or any non-empty range of
  // an empty Bytes.
  EXPECT_THROW(b.slice(2, 1), std::out_of_range);
  EXPECT_THROW(b.slice(0, 4), std::out_of_range);
  EXPECT_THROW(Bytes().slice(0, 1), std::out_of_range);
}

TEST(BytesTest, EqualityIsByContents) {
  EXPECT_EQ(Bytes::copy_of("abc"), Bytes(std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_NE(Bytes::copy_of("abc"), Bytes::copy_of("abd"));
  EXPECT_NE(Bytes::copy_of("abc"), Bytes::copy_of("ab"));
  EXPECT_EQ(Bytes(), Bytes::copy_of(""));
}

TEST(BytesTest, TakesOverAnArray) {
  // The array starts uninitialised, so each element is written before Bytes takes ownership with
  // its length.
  auto data = std::make_unique_for_overwrite<uint8_t[]>(3);
  data[0] = 1;
  data[1] = 2;
  data[2] = 3;
  Bytes b(std::move(data), 3);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], 3);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
