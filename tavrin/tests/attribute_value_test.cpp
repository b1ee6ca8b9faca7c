/*
 * Tests AttributeValue's equality and copying. eq compares kind first, so equal payloads of
 * different kinds differ. Floats compare by representation: a NaN equals the same NaN, while zeros
 * of opposite sign differ. Copies and assignments keep both the kind and the payload.
 */
#include "tavrin/attribute_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using K = AttributeValue::Kind;

// Each expectation isolates one rule of eq, for scalars and for lists.
TEST(AttributeValueTest, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f64 = [](double v) { return AttributeValue::make<K::Float64>(v); };
  auto f32 = [](float v) { return AttributeValue::make<K::Float32>(v); };
  // The same quiet NaN on both sides must compare equal, unlike with ==.
  EXPECT_TRUE(f64(nan).eq(f64(nan)));
  // 0.0f == -0.0f holds as numbers, yet eq must tell the two zeros apart.
  EXPECT_FALSE(f32(0.0f).eq(f32(-0.0f)));
  // Equal value 1, different kinds: kind decides before payload.
  EXPECT_FALSE(
      AttributeValue::make<K::Int32>(int32_t{1}).eq(AttributeValue::make<K::UInt32>(uint32_t{1})));
  auto list = [](std::vector<double> v) { return AttributeValue::make<K::Float64List>(v); };
  // Lists apply the scalar float rules element by element; a length mismatch alone makes them
  // unequal.
  EXPECT_TRUE(list({1.0, nan}).eq(list({1.0, nan})));
  EXPECT_FALSE(list({1.0, 0.0}).eq(list({1.0, -0.0})));
  EXPECT_FALSE(list({1.0}).eq(list({1.0, 1.0})));
  // Binary and UInt8List both hold the byte 1, so only the kind separates them.
  EXPECT_FALSE(AttributeValue::make<K::Binary>(ByteVec{1}).eq(
      AttributeValue::make<K::UInt8List>(std::vector<uint8_t>{1})));
  EXPECT_TRUE(AttributeValue::make<K::StringList>(std::vector<std::string>{"a", "b"})
                  .eq(AttributeValue::make<K::StringList>(std::vector<std::string>{"a", "b"})));
}

// A copy keeps the value's kind where two kinds hold the same type (Binary and a list of
// UInt8 are both byte vectors), and its payload, by copy construction and by assignment.
TEST(AttributeValueTest, CopiesKeepKindAndPayload) {
  const AttributeValue cases[] = {
      AttributeValue::make<K::Binary>(ByteVec{1, 2}),
      AttributeValue::make<K::UInt8List>(ByteVec{1, 2}),
      AttributeValue::make<K::String>(std::string(100, 'x')),
      AttributeValue::make<K::Int64>(int64_t{-3}),
  };
  for (const AttributeValue& value : cases) {
    const AttributeValue copied(value);
    EXPECT_EQ(copied.kind(), value.kind());
    EXPECT_TRUE(copied.eq(value));
    // Assigning over a Bool makes the assignment replace the kind and payload, not just the bytes
    // of a value of the same kind.
    AttributeValue assigned = AttributeValue::make<K::Bool>(true);
    assigned = value;
    EXPECT_EQ(assigned.kind(), value.kind());
    EXPECT_TRUE(assigned.eq(value));
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
