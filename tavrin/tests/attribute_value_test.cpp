#include "tavrin/attribute_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin {
namespace {

using K = AttributeValue::Kind;

TEST(AttributeValueTest, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f64 = [](double v) { return AttributeValue::make<K::Float64>(v); };
  auto f32 = [](float v) { return AttributeValue::make<K::Float32>(v); };
  EXPECT_TRUE(f64(nan).eq(f64(nan)));
  EXPECT_FALSE(f32(0.0f).eq(f32(-0.0f)));
  EXPECT_FALSE(
      AttributeValue::make<K::Int32>(int32_t{1}).eq(AttributeValue::make<K::UInt32>(uint32_t{1})));
  auto list = [](std::vector<double> v) { return AttributeValue::make<K::Float64List>(v); };
  EXPECT_TRUE(list({1.0, nan}).eq(list({1.0, nan})));
  EXPECT_FALSE(list({1.0, 0.0}).eq(list({1.0, -0.0})));
  EXPECT_FALSE(list({1.0}).eq(list({1.0, 1.0})));
  EXPECT_FALSE(AttributeValue::make<K::Binary>(ByteVec{1}).eq(
      AttributeValue::make<K::UInt8List>(std::vector<uint8_t>{1})));
  EXPECT_TRUE(AttributeValue::make<K::StringList>(std::vector<std::string>{"a", "b"})
                  .eq(AttributeValue::make<K::StringList>(std::vector<std::string>{"a", "b"})));
}

}  // namespace
}  // namespace tavrin
