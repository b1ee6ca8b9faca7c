/*
 * Checks DType's debug text for plain kinds and for nested List and FixedSizeList forms. It also
 * checks that a copy outlives its source and compares by structure, and that a chain of a million
 * Lists copies and compares. Finally it checks the display and debug texts of the Error factories.
 */
#include "tavrin/dtype.hpp"

#include <gtest/gtest.h>

#include "tavrin/error.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using K = DType::Kind;

TEST(DTypeTest, DebugForms) {
  struct Case {
    DType dtype;
    const char* text;
  };
  const Case cases[] = {
      {DType(K::Int32), "Int32"},
      {DType(K::TimestampNs), "TimestampNs"},
      {DType::fixed_size_list(K::Int8, 3), "FixedSizeList { child: Int8, size: 3 }"},
      {DType::list(DType::list(K::TimestampNs)), "List { child: List { child: TimestampNs } }"},
      {DType::list(DType::fixed_size_list(K::Float32, 7)),
       "List { child: FixedSizeList { child: Float32, size: 7 } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dtype.debug(), c.text);
}

TEST(DTypeTest, CopyIsDeep) {
  auto original = std::make_unique<DType>(DType::list(DType::list(K::Float32)));
  DType copy = *original;
  // Destroying the original before using the copy shows the copy relies on nothing the original
  // frees.
  original.reset();
  EXPECT_EQ(copy.debug(), "List { child: List { child: Float32 } }");
  EXPECT_EQ(copy, DType::list(DType::list(K::Float32)));
  EXPECT_NE(copy, DType::list(DType::list(K::Float64)));
  // Equality takes the FixedSizeList size into account, not only the child kind.
  EXPECT_NE(DType::fixed_size_list(K::Int8, 3), DType::fixed_size_list(K::Int8, 4));
}

TEST(DTypeTest, VeryDeepChainIsSafe) {
  DType d(K::Int8);
  // Each pass wraps the chain in one more List; moving d in avoids copying the growing chain on
  // every pass.
  for (int i = 0; i < 1'000'000; ++i) d = DType::list(std::move(d));
  DType copy = d;
  EXPECT_TRUE(copy == d);
}

TEST(ErrorTest, DisplayAndDebug) {
  using error::Error;
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  // A DType held inside an Error prints with the same text as DType::debug, nested forms included.
  const Case cases[] = {
      {Error::block_out_of_range(7), "block out of range: 7", "BlockOutOfRange { block_id: 7 }"},
      {Error::array_not_found("temp"), "array not found: temp", "ArrayNotFound { name: \"temp\" }"},
      {Error::array_already_exists("a"), "array already exists: a",
       "ArrayAlreadyExists { name: \"a\" }"},
      {Error::dtype_mismatch(K::Int64, K::TimestampNs),
       "dtype mismatch: expected Int64, got TimestampNs",
       "DTypeMismatch { expected: Int64, actual: TimestampNs }"},
      {Error::dtype_mismatch(DType::list(K::Int8), K::String),
       "dtype mismatch: expected List { child: Int8 }, got String",
       "DTypeMismatch { expected: List { child: Int8 }, actual: String }"},
      {Error::codec("bad"), "codec error: bad", "Codec(\"bad\")"},
      {Error::storage("gone"), "storage error: gone", "Storage(\"gone\")"},
      {Error::invalid_footer("x"), "invalid footer: x", "InvalidFooter(\"x\")"},
      {Error::serialization("y"), "serialization error: y", "Serialization(\"y\")"},
  };
  for (const auto& c : cases) {
    // what() gives the display text and debug() the structured form.
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
