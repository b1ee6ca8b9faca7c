/*
 * Checks fill_element<T> against one table, kFillCases, in which the alternative held by each
 * expected value picks T. std::visit instantiates fill_element for that type and compares through
 * same, which compares floats by bits, and show, which prints floats in hexadecimal so a failure
 * shows the exact value. It also checks chunk_region_size, the element count of a chunk clipped to
 * the array's extent, including its refusals of mismatched axis counts and of counts past 2^64. It
 * checks encoded_size for a few types and counts as well.
 */
#include "tavrin/fill.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using Expected = std::variant<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                              uint64_t, float, double, TimestampNs, std::string>;

struct FillCase {
  const char* label;
  std::optional<FillValue> fill;
  Expected expected;
};

// Each helper wraps one FillValue alternative in an optional; std::nullopt gives the cases without
// fill.
std::optional<FillValue> Int(int64_t v) { return FillValue{v}; }
std::optional<FillValue> UInt(uint64_t v) { return FillValue{v}; }
std::optional<FillValue> Float(double v) { return FillValue{v}; }
std::optional<FillValue> Ts(int64_t v) { return FillValue{TimestampNs{v}}; }
std::optional<FillValue> Str(std::string v) { return FillValue{std::move(v)}; }
std::optional<FillValue> Bool(bool v) { return FillValue{v}; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The f32 cases expect a float infinity, while kInf feeds the Float fills.
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Every conversion of the fill table, with the element type given by the expected value.
const FillCase kFillCases[] = {
    // Integers from Int and UInt: the low bits.
    {"u8 from Int 300", Int(300), uint8_t{44}},
    {"u8 from Int -1", Int(-1), uint8_t{255}},
    {"u16 from Int -1", Int(-1), uint16_t{65535}},
    {"i8 from Int 200", Int(200), int8_t{-56}},
    {"i64 from UInt 2^63", UInt(9223372036854775808u), std::numeric_limits<int64_t>::min()},
    {"u64 from Int -1", Int(-1), std::numeric_limits<uint64_t>::max()},
    {"i32 from Int -7", Int(-7), int32_t{-7}},
    {"u32 from UInt 2^32 + 5", UInt(4294967301u), uint32_t{5}},
    // Integers from Float: saturated, cut toward zero, NaN 0.
    {"u8 from Float 300.7", Float(300.7), uint8_t{255}},
    {"u8 from Float -5.5", Float(-5.5), uint8_t{0}},
    {"u8 from Float NaN", Float(kNaN), uint8_t{0}},
    {"i16 from Float -40000", Float(-40000.0), int16_t{-32768}},
    {"i32 from Float 2.9", Float(2.9), int32_t{2}},
    {"i32 from Float -2.9", Float(-2.9), int32_t{-2}},
    {"i8 from Float 127.9", Float(127.9), int8_t{127}},
    {"i8 from Float -128.9", Float(-128.9), int8_t{-128}},
    {"i64 from Float 1e19", Float(1e19), std::numeric_limits<int64_t>::max()},
    {"i64 from Float -inf", Float(-kInf), std::numeric_limits<int64_t>::min()},
    {"i64 from Float 2^62", Float(4611686018427387904.0), int64_t{4611686018427387904}},
    {"u64 from Float +inf", Float(kInf), std::numeric_limits<uint64_t>::max()},
    {"u64 from Float 2^64", Float(18446744073709551616.0), std::numeric_limits<uint64_t>::max()},
    {"u32 from Float -0.5", Float(-0.5), uint32_t{0}},
    // Integers from the other kinds and from no fill: 0 (a Bool gives 1 or 0 in unsigned
    // types only).
    {"i32 from TimestampNs", Ts(5), int32_t{0}},
    {"u16 from String", Str("7"), uint16_t{0}},
    {"i64 without fill", std::nullopt, int64_t{0}},
    {"i32 from Bool true", Bool(true), int32_t{0}},
    {"u16 from Bool true", Bool(true), uint16_t{1}},
    {"u8 from Bool false", Bool(false), uint8_t{0}},
    // f32: the nearest value, ties to even.
    {"f32 from Float 1e39", Float(1e39), kInfF},
    {"f32 from Float -1e39", Float(-1e39), -kInfF},
    {"f32 from UInt max", UInt(std::numeric_limits<uint64_t>::max()), 18446744073709551616.0f},
    {"f32 from Int 2^24 + 1", Int(16777217), 16777216.0f},
    {"f32 from Int 2^24 + 3", Int(16777219), 16777220.0f},
    {"f32 from Float NaN", Float(kNaN), std::numeric_limits<float>::quiet_NaN()},
    {"f32 from Float just below the overflow", Float(0x1.fffffefffffffp127),
     std::numeric_limits<float>::max()},
    {"f32 from Float at the overflow tie", Float(0x1.ffffffp127), kInfF},
    {"f32 from Float 0.1", Float(0.1), 0.1f},
    {"f32 from Float -0.0", Float(-0.0), -0.0f},
    {"f32 from TimestampNs", Ts(5), 0.0f},
    {"f32 without fill", std::nullopt, 0.0f},
    // f64: integers to the nearest value, a Float as itself.
    {"f64 from Int 2^53 + 1", Int(9007199254740993), 9007199254740992.0},
    {"f64 from UInt max", UInt(std::numeric_limits<uint64_t>::max()), 18446744073709551616.0},
    {"f64 from Float -0.0", Float(-0.0), -0.0},
    {"f64 from Float NaN", Float(kNaN), kNaN},
    {"f64 from String", Str("x"), 0.0},
    {"f64 from Bool true", Bool(true), 0.0},
    {"f64 without fill", std::nullopt, 0.0},
    // TimestampNs: Int and TimestampNs as themselves, everything else 0.
    {"timestamp from UInt 5", UInt(5), TimestampNs{0}},
    {"timestamp from Int 5", Int(5), TimestampNs{5}},
    {"timestamp from TimestampNs 5", Ts(5), TimestampNs{5}},
    {"timestamp from Float 5", Float(5.0), TimestampNs{0}},
    {"timestamp from Bool", Bool(true), TimestampNs{0}},
    {"timestamp without fill", std::nullopt, TimestampNs{0}},
    // String: always empty.
    {"string from String", Str("fill"), std::string()},
    {"string from Int", Int(3), std::string()},
    {"string from Bool", Bool(true), std::string()},
    {"string without fill", std::nullopt, std::string()},
};

// Floats compare by bit pattern, so that NaN and -0.0 are checked exactly.
template <typename T>
bool same(const T& a, const T& b) {
  // With bit comparison, the f32 NaN case requires the converted NaN to carry exactly the bits of
  // quiet_NaN(), and -0.0 must keep its sign.
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  } else {
    return a == b;
  }
}

template <typename T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + v + "\"";
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    return std::to_string(v.ns) + " ns";
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    // %a prints the exact binary value, and a float widens to double without change, so one format
    // serves both.
    std::snprintf(buf, sizeof buf, "%a", static_cast<double>(v));
    return buf;
  } else {
    return std::to_string(v);
  }
}

TEST(FillTest, ConversionTable) {
  for (const FillCase& c : kFillCases) {
    std::visit(
        [&](const auto& expected) {
          using T = std::decay_t<decltype(expected)>;
          // got is declared with the same T as expected, so same and show are instantiated for one
          // type.
          const T got = fill_element<T>(c.fill);
          EXPECT_TRUE(same(got, expected))
              << c.label << ": got " << show(got) << ", expected " << show(expected);
        },
        c.expected);
  }
}

// coords are chunk indices, not element positions: each is multiplied by the chunk extent on its
// axis.
struct RegionCase {
  std::vector<uint32_t> shape;
  std::vector<uint32_t> chunk_shape;
  std::vector<uint32_t> coords;
  uint64_t expected;
};

TEST(FillTest, RegionSize) {
  // Worked case: shape {10, 7}, chunk {4, 4} and coords {2, 1} start at 8 and 4, leaving 10 − 8 =
  // 2 and 7 − 4 = 3 elements, so 6. Coords {3, 0} start at 12, past 10, so 0. No axes give the
  // empty product 1.
  const RegionCase cases[] = {
      {{10, 7}, {4, 4}, {0, 0}, 16},  // inside the array
      {{10, 7}, {4, 4}, {2, 1}, 6},   // cut at the end on both axes: 2 x 3
      {{10, 7}, {4, 4}, {3, 0}, 0},   // starts past the end
      {{10}, {4}, {2}, 2},
      {{10}, {4}, {3}, 0},
      {{}, {}, {}, 1},              // no axes: one element
      {{0, 5}, {0, 5}, {0, 0}, 0},  // an extent of 0
      {{4294967295u, 4294967295u}, {4294967295u, 4294967295u}, {0, 0}, 18446744065119617025u},
      {{4294967295u}, {4294967295u}, {4294967295u}, 0},  // start beyond u32, no overflow
  };
  // (2^32 − 1)² = 18446744065119617025 still fits in 64 bits. In the last case the start,
  // 4294967295 · 4294967295, exceeds 32 bits, and the result must still be 0.
  for (const RegionCase& c : cases) {
    EXPECT_EQ(chunk_region_size(c.shape, c.chunk_shape, c.coords), c.expected)
        << ::testing::PrintToString(c.shape) << " " << ::testing::PrintToString(c.chunk_shape)
        << " " << ::testing::PrintToString(c.coords);
  }
}

TEST(FillTest, RegionSizeRefusesMismatchedAxesAndOverflow) {
  const std::vector<uint32_t> two = {4, 4};
  const std::vector<uint32_t> one = {0};
  const std::vector<uint32_t> three_max = {4294967295u, 4294967295u, 4294967295u};
  const std::vector<uint32_t> origin3 = {0, 0, 0};
  // text turns a call into its error's display string, or "no error" if it returns, so a missing
  // throw fails the comparison instead of ending the test.
  const auto text = [](auto f) -> std::string {
    try {
      f();
    } catch (const error::Error& e) {
      return e.display();
    }
    return "no error";
  };
  // The message gives the coordinate count, then the array's axis count, then the chunk shape's.
  EXPECT_EQ(text([&] { chunk_region_size(two, two, one); }),
            "serialization error: chunk of 1 coordinates in an array of 2 axes with a chunk "
            "shape of 2 axes");
  EXPECT_EQ(text([&] { chunk_region_size(one, two, two); }),
            "serialization error: chunk of 2 coordinates in an array of 1 axes with a chunk "
            "shape of 2 axes");
  // Three axes of 2^32 − 1 multiply to about 2^96 elements.
  EXPECT_EQ(text([&] { chunk_region_size(three_max, three_max, origin3); }),
            "serialization error: chunk holds more than 2^64 elements");
}

TEST(FillTest, EncodedSize) {
  // 8 bytes per double and 1 per int8. For 2^61 doubles the byte count, 2^64, does not fit, so no
  // size is returned.
  EXPECT_EQ(encoded_size<double>(3), std::optional<uint64_t>(24));
  EXPECT_EQ(encoded_size<int8_t>(3), std::optional<uint64_t>(3));
  // Strings do not follow count times width: 3 give 16 bytes and 0 give 0.
  EXPECT_EQ(encoded_size<std::string>(3), std::optional<uint64_t>(16));
  EXPECT_EQ(encoded_size<std::string>(0), std::optional<uint64_t>(0));
  EXPECT_EQ(encoded_size<double>(uint64_t{1} << 61), std::nullopt);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
