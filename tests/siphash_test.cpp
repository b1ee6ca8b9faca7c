/*
 * Checks SipHasher13 against fixed digests of counting messages under the zero key and one given
 * key. It also checks that splitting input across write, write_u8 and typed writes never changes
 * the digest. Typed writes must match their little-endian bytes, and finish must leave the state
 * open to more writes.
 */
#include "zerlo/meta/siphash.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

// Bytes 0, 1, .., n-1, wrapping through the uint8_t cast (byte 256 becomes 0); n = 3 gives 00 01
// 02.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Digests of the message 00 01 02 .. (n-1) under the zero key, from an independent
// straightforward implementation.
TEST(SipHasher13Test, ZeroKeyVectors) {
  struct Case {
    size_t n;
    uint64_t digest;
  };
  const Case cases[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
      {3, 0x4d4c9a4a8ef6e0adULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {17, 0x4883c49a2c009c1dULL}, {31, 0x169739443111d49bULL}, {32, 0x31ef8061c910629bULL},
      {63, 0x385d3e39e5f37359ULL},
  };
  for (const auto& c : cases) {
    SipHasher13 h;
    h.write(counting(c.n));
    EXPECT_EQ(h.finish(), c.digest) << c.n;
  }
}

TEST(SipHasher13Test, KeyedVectors) {
  struct Case {
    size_t n;
    uint64_t digest;
  };
  // Key bytes 00 01 .. 0f.
  const Case cases[] = {{0, 0xabac0158050fc4dcULL}, {15, 0xd320d86d2a519956ULL}};
  for (const auto& c : cases) {
    SipHasher13 h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    h.write(counting(c.n));
    EXPECT_EQ(h.finish(), c.digest) << c.n;
  }
}

// However the bytes are split across writes, the digest is that of their concatenation.
TEST(SipHasher13Test, SplitWritesAgree) {
  const std::vector<uint8_t> msg = counting(40);
  SipHasher13 whole;
  whole.write(msg);
  for (size_t a = 0; a <= msg.size(); ++a) {
    // b steps by 3 to bound the run time; the bytes from b on go through write_u8, a third way of
    // feeding the hasher.
    for (size_t b = a; b <= msg.size(); b += 3) {
      SipHasher13 h;
      h.write(std::span(msg).subspan(0, a));
      h.write(std::span(msg).subspan(a, b - a));
      for (size_t i = b; i < msg.size(); ++i) h.write_u8(msg[i]);
      // Calling whole.finish() on every pass depends on finish not consuming the state, as
      // FinishDoesNotConsume checks.
      ASSERT_EQ(h.finish(), whole.finish()) << a << " " << b;
    }
  }
}

TEST(SipHasher13Test, TypedWritesAreLittleEndianBytes) {
  SipHasher13 typed;
  typed.write_u64(0x0706050403020100ULL);
  typed.write_u32(0x0b0a0908U);
  // The raw feed below ends in 0xff after 0c 0d, so write_str must add that byte after the
  // string's bytes.
  typed.write_str("\x0c\x0d");
  SipHasher13 raw;
  raw.write(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xff});
  EXPECT_EQ(typed.finish(), raw.finish());
  // 24 zero bytes, the feed of an empty dataset schema.
  SipHasher13 zeros;
  for (int i = 0; i < 3; ++i) zeros.write_u64(0);
  EXPECT_EQ(zeros.finish(), 0xf9003207cf9e4d4cULL);
}

TEST(SipHasher13Test, FinishDoesNotConsume) {
  SipHasher13 h;
  h.write(counting(9));
  const uint64_t first = h.finish();
  EXPECT_EQ(h.finish(), first);
  h.write(std::vector<uint8_t>{9, 10, 11, 12, 13, 14});
  // 9 + 6 = 15 bytes in all, so this must equal the n = 15 zero-key vector.
  EXPECT_EQ(h.finish(), 0xf30eb725bb91c9eaULL);  // 00..0e
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
