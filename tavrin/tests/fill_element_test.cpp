/*
 * Runs table cases through fill_element<T>, which turns an optional FillValue into one element of
 * type T. The one-letter helpers wrap each FillValue alternative, and check tags a failure with
 * its case index. The cases pin the rules. An Int or UInt fill keeps the target's low bits. A
 * Float fill is cut toward zero and saturated, with NaN giving 0. A Bool gives 1 or 0 only in
 * unsigned types. Floats round to nearest. Timestamps take only Int and TimestampNs fills, and
 * strings are always empty. Everything else, and no fill, gives zero.
 */
#include "tavrin/fill.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace tavrin::array {
namespace {
namespace ZERLO_TEST_FILE {

using Fill = std::optional<FillValue>;

Fill b(bool v) { return FillValue{v}; }
Fill i(int64_t v) { return FillValue{v}; }
Fill u(uint64_t v) { return FillValue{v}; }
Fill f(double v) { return FillValue{v}; }
Fill s(std::string v) { return FillValue{std::move(v)}; }
Fill ts(int64_t v) { return FillValue{TimestampNs{v}}; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
struct Case {
  Fill fill;
  T want;
};

template <typename T>
void check(std::initializer_list<Case<T>> cases) {
  int k = 0;
  for (const Case<T>& c : cases) {
    EXPECT_EQ(fill_element<T>(c.fill), c.want) << "case " << k;
    ++k;
  }
}

TEST(FillElementTest, SignedIntegers) {
  // Low bits: 300 is 0x12C, so int8 gets 0x2C = 44, -129 keeps 0x7F = 127, and 200 becomes -56.
  // Floats saturate: 300.7 gives 127 and -1e9 gives -128.
  check<int8_t>({{std::nullopt, 0},
                 {i(300), 44},
                 {i(-129), 127},
                 {i(200), -56},
                 {u(255), -1},
                 {f(300.7), 127},
                 {f(-3.9), -3},
                 {f(-1e9), -128},
                 {f(kNaN), 0},
                 {f(-kInf), -128},
                 {b(true), 0},
                 {s("7"), 0},
                 {ts(5), 0}});
  check<int16_t>({{f(-40000.0), -32768}, {i(65535), -1}, {f(32767.9), 32767}});
  check<int32_t>({{f(2.9), 2}, {f(-2.9), -2}, {f(kInf), 2147483647}, {i(int64_t{1} << 32), 0}});
  // The literal 9223372036854775807.0 rounds to 2^63 as a double, one past the int64 maximum, so
  // it saturates to max. -2^63 is exact and gives min.
  check<int64_t>({{u(9223372036854775808ull), std::numeric_limits<int64_t>::min()},
                  {i(-5), -5},
                  {f(1e19), std::numeric_limits<int64_t>::max()},
                  {f(-1e19), std::numeric_limits<int64_t>::min()},
                  {f(9223372036854775807.0), std::numeric_limits<int64_t>::max()},
                  {f(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
                  {f(kNaN), 0},
                  {b(true), 0},
                  {ts(9), 0}});
}

TEST(FillElementTest, UnsignedIntegers) {
  check<uint8_t>({{std::nullopt, 0},
                  {b(true), 1},
                  {b(false), 0},
                  {i(-1), 255},
                  {f(300.7), 255},
                  {f(-5.5), 0},
                  {f(kNaN), 0},
                  {s("x"), 0},
                  {ts(3), 0}});
  check<uint16_t>({{i(-1), 65535}, {f(-5.0), 0}, {f(1e9), 65535}, {b(true), 1}});
  // 0x1'0000'0007 keeps its low 32 bits, 7. 4294967295.5 is cut to 4294967295, which still fits.
  check<uint32_t>({{u(0x1'0000'0007), 7}, {f(4294967295.5), 4294967295u}, {b(true), 1}});
  // 18446744073709549568 is 2^64 − 2048, the largest double below 2^64, so it converts exactly.
  check<uint64_t>({{i(-1), 18446744073709551615ull},
                   {u(18446744073709551615ull), 18446744073709551615ull},
                   {f(1e20), 18446744073709551615ull},
                   {f(-0.5), 0},
                   {f(18446744073709549568.0), 18446744073709549568ull},
                   {b(true), 1}});
}

TEST(FillElementTest, Floats) {
  check<float>({{std::nullopt, 0.0f},
                {f(1e40), std::numeric_limits<float>::infinity()},
                {f(-1e39), -std::numeric_limits<float>::infinity()},
                {u(18446744073709551615ull), 18446744073709551616.0f},
                {i(-3), -3.0f},
                {f(0.1), 0.1f},
                {b(true), 0.0f},
                {ts(4), 0.0f},
                {s("1"), 0.0f}});
  // Just past the largest float rounds back to it; from halfway to 2^128 on, an infinity.
  const double max = std::numeric_limits<float>::max();
  EXPECT_EQ(fill_element<float>(f(std::nextafter(max, kInf))), std::numeric_limits<float>::max());
  // The largest float is (2 − 2^-23)·2^127. This value is (2 − 2^-24)·2^127, exactly midway to
  // 2^128, and the tie goes to infinity.
  EXPECT_EQ(fill_element<float>(f(std::ldexp(2.0 - std::ldexp(1.0, -24), 127))),
            std::numeric_limits<float>::infinity());
  EXPECT_EQ(fill_element<float>(f(-std::nextafter(max, kInf))), -std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(fill_element<float>(f(kNaN))));

  // 2^53 + 1 has no double, and the tie rounds to the even neighbour 2^53.
  check<double>({{i(9007199254740993), 9007199254740992.0},
                 {u(18446744073709551615ull), 18446744073709551616.0},
                 {f(-2.5), -2.5},
                 {b(true), 0.0},
                 {ts(4), 0.0}});
  // A float fill passes bit for bit.
  const double payload = std::bit_cast<double>(uint64_t{0x7ff8'0000'0000'1234});
  // Bits are compared rather than values, since a NaN never equals itself.
  EXPECT_EQ(std::bit_cast<uint64_t>(fill_element<double>(f(payload))), 0x7ff8'0000'0000'1234u);
  // -0.0 equals 0.0 under ==, so only signbit shows the sign was kept.
  EXPECT_TRUE(std::signbit(fill_element<double>(f(-0.0))));
}

TEST(FillElementTest, TimestampsAndStrings) {
  check<TimestampNs>(
      {{std::nullopt, TimestampNs{0}},
       {i(5), TimestampNs{5}},
       {ts(5), TimestampNs{5}},
       {ts(std::numeric_limits<int64_t>::min()), TimestampNs{std::numeric_limits<int64_t>::min()}},
       {u(5), TimestampNs{0}},
       {f(5.0), TimestampNs{0}},
       {b(true), TimestampNs{0}},
       {s("5"), TimestampNs{0}}});
  check<std::string>({{std::nullopt, ""}, {s("fill"), ""}, {i(3), ""}, {b(true), ""}});
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::array
