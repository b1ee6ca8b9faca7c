/*
 * Checks format_rfc3339 and parse_rfc3339, which convert between signed nanoseconds from the Unix
 * epoch and RFC 3339 text in UTC. Fixed cases pin the exact text in each direction, a refusal list
 * pins what the parser rejects, and two round-trip tests run format then parse over edge values
 * and over every whole day the int64 range can hold.
 */
#include "zerlo/schema/rfc3339.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zerlo::schema {
namespace {
namespace ZERLO_TEST_FILE {

// The int64 extremes are the ends of the range. As the cases below show, they fall in 1677 and
// 2262, and parsing refuses anything one nanosecond beyond either end.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t k2024 = 1'704'067'200'000'000'000;  // 2024-01-01T00:00:00Z

// The fraction is left out when it is zero, and otherwise printed with 3, 6 or 9 digits, the
// fewest that hold it exactly: 120'000'000 gives ".120" and 1'000 gives ".000001". Negative values
// round down to the earlier second, so -500'000'000 is 23:59:59.500 on the last day of 1969.
TEST(Rfc3339Test, Format) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.500Z"},
      {1'000, "1970-01-01T00:00:00.000001Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {-500'000'000, "1969-12-31T23:59:59.500Z"},
      {-86'400'000'000'000, "1969-12-31T00:00:00Z"},
      {123'456'000, "1970-01-01T00:00:00.123456Z"},
      {120'000'000, "1970-01-01T00:00:00.120Z"},
      {k2024, "2024-01-01T00:00:00Z"},
      {951'827'696'000'000'000, "2000-02-29T12:34:56Z"},
      {-2'203'891'200'000'000'000, "1900-03-01T00:00:00Z"},
      {kMin, "1677-09-21T00:12:43.145224192Z"},
      {kMax, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.ns), c.text) << c.ns;
}

// An offset is subtracted to reach UTC: "+02:00" takes away 7'200'000'000'000 ns and "-01:30" adds
// 5'400'000'000'000. Second 60 counts as the next second, so 23:59:60Z equals k2024. Digits past
// the ninth are dropped, not rounded. The last case shows the offset is applied before the range
// check.
TEST(Rfc3339Test, ParseAccepts) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00Z", k2024},
      {"2024-01-01t00:00:00z", k2024},
      {"2024-01-01 00:00:00Z", k2024},
      {"2024-01-01T00:00:00+02:00", k2024 - 7'200'000'000'000},
      {"2024-01-01T00:00:00-01:30", k2024 + 5'400'000'000'000},
      {"2024-01-01T00:00:00\u221201:30", k2024 + 5'400'000'000'000},
      {"2024-01-01T00:00:00-00:00", k2024},
      {"2024-01-01T00:00:00+23:59", k2024 - 86'340'000'000'000},
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1970-01-01T00:00:00.123456789123Z", 123'456'789},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2023-12-31T23:59:60Z", k2024},
      {"2023-12-31T23:59:60.25Z", k2024 + 250'000'000},
      {"2000-02-29T12:34:56Z", 951'827'696'000'000'000},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-12T01:47:16.854775807+02:00", kMax},
  };
  for (const auto& c : cases) {
    auto ns = parse_rfc3339(c.text);
    ASSERT_TRUE(ns.has_value()) << c.text;
    EXPECT_EQ(*ns, c.ns) << c.text;
  }
}

// Widths are strict and an offset with a colon is required. The "-00:01" case lands one minute
// past kMax, so range is checked after the offset is applied.
TEST(Rfc3339Test, ParseRefuses) {
  const char* const cases[] = {
      "",
      "2024-01-01T00:00:00",             // no offset
      "2024-01-01",                      // date only
      "2024-02-30T00:00:00Z",            // no such day
      "2023-02-29T00:00:00Z",            // not a leap year
      "1900-02-29T00:00:00Z",            // century, not a leap year
      "2024-13-01T00:00:00Z",            // month
      "2024-00-01T00:00:00Z",            // month
      "2024-01-00T00:00:00Z",            // day
      "2024-01-01T24:00:00Z",            // hour
      "2024-01-01T00:60:00Z",            // minute
      "2024-01-01T00:00:61Z",            // second
      "2024-01-01T00:00:00Z ",           // trailing space
      " 2024-01-01T00:00:00Z",           // leading space
      "2024-01-01T00:00:00ZZ",           // trailing text
      "2024-01-01T00:00:00.Z",           // '.' without digits
      "2024-01-01T00:00:00+24:00",       // offset of a whole day
      "2024-01-01T00:00:00+02:60",       // offset minutes
      "2024-01-01T00:00:00+0200",        // offset without ':'
      "2024-01-01T00:00:00+02",          // offset without minutes
      "2024-01-01X00:00:00Z",            // separator
      "24-01-01T00:00:00Z",              // short year
      "+2024-01-01T00:00:00Z",           // signed year
      "2024-1-01T00:00:00Z",             // one-digit month
      "2024-01-01T0:00:00Z",             // one-digit hour
      "2024-01-01T00:00Z",               // no seconds
      "0001-01-01T00:00:00Z",            // before the nanosecond range
      "9999-12-31T23:59:59Z",            // after the nanosecond range
      "1677-09-21T00:12:43.145224191Z",  // one below the minimum
      "2262-04-11T23:47:16.854775808Z",  // one above the maximum
      "2262-04-11T23:47:16.854775807-00:01",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

// The values sit on each side of second and day boundaries, where rounding down of negative values
// matters; for example, -86'400'000'000'001 is one nanosecond before the start of 1969-12-31.
TEST(Rfc3339Test, RoundTrip) {
  const int64_t cases[] = {
      kMin,        kMin + 1,      -86'400'000'000'001, -1'000'000'001, -1,       0,   1,
      999'999'999, 1'000'000'000, 1'000'001'000,       k2024 + 7,      kMax - 1, kMax};
  for (int64_t ns : cases) {
    auto back = parse_rfc3339(format_rfc3339(ns));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(*back, ns);
  }
}

// Every day from 1677 to 2262 formats to a date that parses back to the same day.
TEST(Rfc3339Test, EveryDayRoundTrips) {
  constexpr int64_t kDay = 86'400'000'000'000;
  // |d| stays at or below 106'751 days, and 106'751 × 86'400'000'000'000 is about 9.2232864e18,
  // just under the int64 limit of about 9.2233720e18, so d * kDay cannot overflow.
  for (int64_t d = -106'751; d <= 106'750; ++d) {
    const int64_t ns = d * kDay;
    auto back = parse_rfc3339(format_rfc3339(ns));
    ASSERT_TRUE(back.has_value()) << d;
    ASSERT_EQ(*back, ns) << d;
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::schema
