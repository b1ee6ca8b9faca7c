/*
 * Checks the pruning Bitmap, a length in bits over a byte vector: bit i sits in bit i%8 of byte
 * i/8, the vector holds whole bytes, and reads or writes at or beyond the length or the bytes do
 * nothing. Growing pads with false bits and never shrinks, and clearing from a bit zeroes the rest
 * but keeps the length.
 */
#include <gtest/gtest.h>

#include "zerlo/pruning/bitmap.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

TEST(BitmapTest, ZerosHasWholeBytes) {
  // zeros(n) takes ceil(n/8) bytes, so 8 bits fit in one byte and 9 need two.
  EXPECT_EQ(Bitmap::zeros(0), (Bitmap{{}, 0}));
  EXPECT_EQ(Bitmap::zeros(1), (Bitmap{{0}, 1}));
  EXPECT_EQ(Bitmap::zeros(8), (Bitmap{{0}, 8}));
  EXPECT_EQ(Bitmap::zeros(9), (Bitmap{{0, 0}, 9}));
}

TEST(BitmapTest, BitsAreLeastSignificantFirst) {
  Bitmap b = Bitmap::zeros(11);
  b.set(0, true);
  b.set(2, true);
  b.set(10, true);
  // Bits 0 and 2 give 0x05 in byte 0, and bit 10 is bit 2 of byte 1, so 0x04.
  EXPECT_EQ(b.bits, (std::vector<uint8_t>{0x05, 0x04}));
  EXPECT_TRUE(b.get(2));
  EXPECT_FALSE(b.get(1));
  b.set(2, false);
  EXPECT_EQ(b.bits, (std::vector<uint8_t>{0x01, 0x04}));
}

TEST(BitmapTest, OutOfRangeReadsFalseAndWritesNothing) {
  Bitmap b = Bitmap::zeros(3);
  // Bit 7 exists in the byte but lies past the length of 3, so it is not written.
  b.set(3, true);
  b.set(7, true);
  EXPECT_EQ(b.bits, (std::vector<uint8_t>{0}));
  EXPECT_FALSE(b.get(3));
  EXPECT_FALSE(b.get(1000));
}

TEST(BitmapTest, ShortByteVectorIsNeverReadPast) {
  const Bitmap damaged{{0xff}, 20};
  EXPECT_TRUE(damaged.get(7));
  EXPECT_FALSE(damaged.get(8));
  EXPECT_FALSE(damaged.get(19));
}

TEST(BitmapTest, GrowAppendsFalseBitsAndNeverShrinks) {
  Bitmap b = Bitmap::zeros(7);
  b.set(6, true);
  b.grow_to(17);
  // Bit 6 stays as 0x40, and 17 bits need three bytes.
  EXPECT_EQ(b, (Bitmap{{0x40, 0, 0}, 17}));
  b.grow_to(4);
  EXPECT_EQ(b.len, 17u);
}

TEST(BitmapTest, ClearFromKeepsLength) {
  Bitmap b{{0xff, 0xff, 0x03}, 18};
  b.clear_from(4);
  EXPECT_EQ(b, (Bitmap{{0x0f, 0, 0}, 18}));
  Bitmap c{{0xff, 0xff}, 16};
  c.clear_from(8);
  EXPECT_EQ(c, (Bitmap{{0xff, 0}, 16}));
  c.clear_from(16);
  EXPECT_EQ(c, (Bitmap{{0xff, 0}, 16}));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
