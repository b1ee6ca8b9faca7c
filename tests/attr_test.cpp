/*
 * Tests how Attr, the schema's attribute value, converts to and from the AttributeValue kept in
 * array files. one_of_each builds one Attr per kind in tag order, and each kind reports a matching
 * DType. to_attribute_value keeps every payload but writes a timestamp as date-time text, because
 * AttributeValue has no timestamp kind. Attr::from reads scalar text that parses as a date-time
 * back as a timestamp; given a recorded type, it does so only where that type is a timestamp. The
 * tests cover tags, types, exact payloads, timestamp extremes and which strings count as
 * date-times.
 */
#include "zerlo/schema/attr.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace zerlo::schema {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::AttributeValue;
using tavrin::ByteVec;
using tavrin::DType;
using AK = Attr::Kind;
using VK = AttributeValue::Kind;
using DK = DType::Kind;

// One value of every kind, in tag order.
std::vector<Attr> one_of_each() {
  // Values sit at the edges of their types (int64 minimum, uint64 maximum, negative zero, an empty
  // list, an empty binary element), and the string list holds a date-time that must stay text.
  return {
      Attr::make<AK::Bool>(true),
      Attr::make<AK::Int8>(int8_t{-8}),
      Attr::make<AK::Int16>(int16_t{-1600}),
      Attr::make<AK::Int32>(int32_t{-320000}),
      Attr::make<AK::Int64>(std::numeric_limits<int64_t>::min()),
      Attr::make<AK::UInt8>(uint8_t{250}),
      Attr::make<AK::UInt16>(uint16_t{65000}),
      Attr::make<AK::UInt32>(uint32_t{4'000'000'000}),
      Attr::make<AK::UInt64>(std::numeric_limits<uint64_t>::max()),
      Attr::make<AK::Float32>(1.5f),
      Attr::make<AK::Float64>(-0.0),
      Attr::make<AK::String>(std::string("hello")),
      Attr::make<AK::Binary>(ByteVec{0, 1, 255}),
      Attr::make<AK::TimestampNs>(tavrin::TimestampNs{1'500'000'000}),
      Attr::make<AK::BoolList>(std::vector<bool>{true, false}),
      Attr::make<AK::Int8List>(std::vector<int8_t>{-1, 2}),
      Attr::make<AK::Int16List>(std::vector<int16_t>{-3}),
      Attr::make<AK::Int32List>(std::vector<int32_t>{4, 5, 6}),
      Attr::make<AK::Int64List>(std::vector<int64_t>{-7}),
      Attr::make<AK::UInt8List>(std::vector<uint8_t>{8, 9}),
      Attr::make<AK::UInt16List>(std::vector<uint16_t>{10}),
      Attr::make<AK::UInt32List>(std::vector<uint32_t>{}),
      Attr::make<AK::UInt64List>(std::vector<uint64_t>{12}),
      Attr::make<AK::Float32List>(std::vector<float>{1.25f, -2.5f}),
      Attr::make<AK::Float64List>(std::vector<double>{3.0}),
      Attr::make<AK::StringList>(std::vector<std::string>{"a", "2024-01-01T00:00:00Z"}),
      Attr::make<AK::BinaryList>(std::vector<ByteVec>{{1}, {}, {2, 3}}),
  };
}

TEST(AttrTest, DtypeOfEveryKind) {
  const DType expected[] = {
      DK::Bool,
      DK::Int8,
      DK::Int16,
      DK::Int32,
      DK::Int64,
      DK::UInt8,
      DK::UInt16,
      DK::UInt32,
      DK::UInt64,
      DK::Float32,
      DK::Float64,
      DK::String,
      DK::Binary,
      DK::TimestampNs,
      DType::list(DK::Bool),
      DType::list(DK::Int8),
      DType::list(DK::Int16),
      DType::list(DK::Int32),
      DType::list(DK::Int64),
      DType::list(DK::UInt8),
      DType::list(DK::UInt16),
      DType::list(DK::UInt32),
      DType::list(DK::UInt64),
      DType::list(DK::Float32),
      DType::list(DK::Float64),
      DType::list(DK::String),
      DType::list(DK::Binary),
  };
  const auto attrs = one_of_each();
  ASSERT_EQ(attrs.size(), std::size(expected));
  for (size_t i = 0; i < attrs.size(); ++i) {
    // The tag of each kind equals its position here, so one_of_each is in tag order.
    EXPECT_EQ(attrs[i].tag(), i);
    EXPECT_EQ(attrs[i].dtype(), expected[i]) << i << ": " << attrs[i].dtype().debug();
  }
}

TEST(AttrTest, ToAttributeValueTags) {
  auto attrs = one_of_each();
  for (size_t i = 0; i < attrs.size(); ++i) {
    const AttributeValue v = to_attribute_value(std::move(attrs[i]));
    // Tags 0 to 12 match, and the timestamp at 13 becomes a String with tag 11. Each list kind
    // after it moves down by one, so Int8List at 15 becomes tag 14.
    const size_t expected_tag = i < 13 ? i : (i == 13 ? 11 : i - 1);
    EXPECT_EQ(v.tag(), expected_tag) << i;
  }
}

TEST(AttrTest, PayloadsTravelUnchanged) {
  // The lambda converts, runs the caller's checks on the AttributeValue, and converts back; an
  // ASSERT inside a lambda returns only from that lambda.
  auto check = [](Attr a, auto&& expect_value) {
    AttributeValue v = to_attribute_value(std::move(a));
    expect_value(v);
    return Attr::from(std::move(v));
  };
  Attr back = check(Attr::make<AK::Float32List>(std::vector<float>{1.25f, -2.5f}),
                    [](const AttributeValue& v) {
                      ASSERT_EQ(v.kind(), VK::Float32List);
                      EXPECT_EQ(v.get<VK::Float32List>(), (std::vector<float>{1.25f, -2.5f}));
                    });
  ASSERT_EQ(back.kind(), AK::Float32List);
  EXPECT_EQ(back.get<AK::Float32List>(), (std::vector<float>{1.25f, -2.5f}));

  back = check(Attr::make<AK::BinaryList>(std::vector<ByteVec>{{1}, {}, {2, 3}}),
               [](const AttributeValue& v) {
                 ASSERT_EQ(v.kind(), VK::BinaryList);
                 EXPECT_EQ(v.get<VK::BinaryList>(), (std::vector<ByteVec>{{1}, {}, {2, 3}}));
               });
  ASSERT_EQ(back.kind(), AK::BinaryList);
  EXPECT_EQ(back.get<AK::BinaryList>(), (std::vector<ByteVec>{{1}, {}, {2, 3}}));

  back = check(Attr::make<AK::Int64List>(std::vector<int64_t>{}), [](const AttributeValue& v) {
    ASSERT_EQ(v.kind(), VK::Int64List);
    EXPECT_TRUE(v.get<VK::Int64List>().empty());
  });
  ASSERT_EQ(back.kind(), AK::Int64List);
  EXPECT_TRUE(back.get<AK::Int64List>().empty());

  back = check(Attr::make<AK::TimestampNs>(tavrin::TimestampNs{-1}), [](const AttributeValue& v) {
    ASSERT_EQ(v.kind(), VK::String);
    // One nanosecond before the epoch is written with all nine fraction digits.
    EXPECT_EQ(v.get<VK::String>(), "1969-12-31T23:59:59.999999999Z");
  });
  ASSERT_EQ(back.kind(), AK::TimestampNs);
  EXPECT_EQ(back.get<AK::TimestampNs>().ns, -1);

  // NaN never compares equal to itself, so this value and its copies are compared by their bit
  // patterns.
  const double nan = std::bit_cast<double>(uint64_t{0x7ff8'0000'dead'beef});
  back = check(Attr::make<AK::Float64>(nan), [](const AttributeValue& v) {
    ASSERT_EQ(v.kind(), VK::Float64);
    EXPECT_EQ(std::bit_cast<uint64_t>(v.get<VK::Float64>()), 0x7ff8'0000'dead'beefu);
  });
  ASSERT_EQ(back.kind(), AK::Float64);
  EXPECT_EQ(std::bit_cast<uint64_t>(back.get<AK::Float64>()), 0x7ff8'0000'dead'beefu);
}

// Every kind comes back as it was; a timestamp's text comes back as the timestamp.
TEST(AttrTest, RoundTripEveryKind) {
  const auto originals = one_of_each();
  // A second copy is needed because each element of attrs is moved from in the loop.
  auto attrs = one_of_each();
  for (size_t i = 0; i < attrs.size(); ++i) {
    const Attr back = Attr::from(to_attribute_value(std::move(attrs[i])));
    EXPECT_EQ(back.value, originals[i].value) << i;
  }
}

TEST(AttrTest, TimestampExtremesRoundTrip) {
  // The int64 extremes check that the text written for a timestamp parses back to the exact
  // nanosecond count at both ends.
  const int64_t cases[] = {std::numeric_limits<int64_t>::min(), -1, 0, 1,
                           std::numeric_limits<int64_t>::max()};
  for (int64_t ns : cases) {
    const Attr back =
        Attr::from(to_attribute_value(Attr::make<AK::TimestampNs>(tavrin::TimestampNs{ns})));
    ASSERT_EQ(back.kind(), AK::TimestampNs) << ns;
    EXPECT_EQ(back.get<AK::TimestampNs>().ns, ns);
  }
}

TEST(AttrTest, StringsFromArrayFiles) {
  struct Case {
    const char* text;
    bool is_timestamp;
    int64_t ns;
  };
  // Accepted forms include lowercase t and z, a space separator and a +02:00 offset, which gives
  // 1,704,067,200 − 7,200 = 1,704,060,000 seconds. Fraction digits past nine are dropped, not
  // rounded. Text without a zone, a bare date, an impossible day or hour, trailing space, year 1,
  // plain words and the empty string stay strings.
  const Case cases[] = {
      {"2024-01-01T00:00:00+02:00", true, 1'704'060'000'000'000'000},
      {"2024-01-01t00:00:00z", true, 1'704'067'200'000'000'000},
      {"2024-01-01 00:00:00Z", true, 1'704'067'200'000'000'000},
      {"2024-01-01T00:00:00.123456789999Z", true, 1'704'067'200'123'456'789},
      {"2024-01-01T00:00:00", false, 0},
      {"2024-01-01", false, 0},
      {"2024-02-30T00:00:00Z", false, 0},
      {"2024-01-01T24:00:00Z", false, 0},
      {"2024-01-01T00:00:00Z ", false, 0},
      {"0001-01-01T00:00:00Z", false, 0},
      {"hello", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // No recorded type is passed, so the text alone decides the kind.
    const Attr a = Attr::from(AttributeValue::make<VK::String>(std::string(c.text)));
    if (c.is_timestamp) {
      ASSERT_EQ(a.kind(), AK::TimestampNs) << c.text;
      EXPECT_EQ(a.get<AK::TimestampNs>().ns, c.ns) << c.text;
    } else {
      ASSERT_EQ(a.kind(), AK::String) << c.text;
      // Text that is not taken as a time comes back byte for byte, the empty string included.
      EXPECT_EQ(a.get<AK::String>(), c.text);
    }
  }
}

// A String attribute holding a date-time declares String, yet reads back as a timestamp.
TEST(AttrTest, DateTimeStringComesBackAsTimestamp) {
  Attr s = Attr::make<AK::String>(std::string("2024-01-01T00:00:00Z"));
  // The declared type follows the kind, so a String attribute reports String even when its text is
  // a date-time.
  EXPECT_EQ(s.dtype(), DType(DK::String));
  const Attr back = Attr::from(to_attribute_value(std::move(s)));
  ASSERT_EQ(back.kind(), AK::TimestampNs);
  EXPECT_EQ(back.get<AK::TimestampNs>().ns, 1'704'067'200'000'000'000);
  EXPECT_EQ(back.dtype(), DType(DK::TimestampNs));
}

// Told the recorded type, a stored text becomes a timestamp only where that type is one.
TEST(AttrTest, RecordedTypeDecidesWhetherTextIsATime) {
  const DType timestamp(DK::TimestampNs);
  const DType text(DK::String);
  struct Case {
    const char* stored;
    const DType* recorded;
    bool is_timestamp;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", &timestamp, true},
      {"2024-01-01T00:00:00Z", &text, false},
      {"2024-01-01T00:00:00Z", nullptr, false},
      {"not a time", &timestamp, false},
  };
  for (const Case& c : cases) {
    const Attr a = Attr::from(AttributeValue::make<VK::String>(std::string(c.stored)), c.recorded);
    EXPECT_EQ(a.kind(), c.is_timestamp ? AK::TimestampNs : AK::String) << c.stored;
  }
  // The recorded type only affects strings; an integer stays Int64 even where a timestamp was
  // recorded.
  const Attr number = Attr::from(AttributeValue::make<VK::Int64>(int64_t{5}), &timestamp);
  EXPECT_EQ(number.kind(), AK::Int64);
}

// Only a scalar string is examined; a date-time inside a string list stays text.
TEST(AttrTest, StringListElementsStayText) {
  const Attr back = Attr::from(
      AttributeValue::make<VK::StringList>(std::vector<std::string>{"2024-01-01T00:00:00Z"}));
  ASSERT_EQ(back.kind(), AK::StringList);
  EXPECT_EQ(back.get<AK::StringList>()[0], "2024-01-01T00:00:00Z");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::schema
