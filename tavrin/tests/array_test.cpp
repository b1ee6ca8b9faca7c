/*
 * Tests the per-type element codecs, where ArrayElement<T> names each supported C++ type's DType,
 * encodes a vector of values into a byte image and decodes it back. Fixed-width cases compare
 * exact little-endian images and check round trips bit for bit. String cases cover the
 * offset-table layout: n+1 32-bit offsets, then the data bytes. They also cover replacement of
 * invalid UTF-8 on decode, the exact codec-error messages for malformed chunks, and the 32-bit
 * size limit on encoding, which is tested through a reserved read-only mapping rather than real
 * memory.
 */
#include "tavrin/array.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tavrin/error.hpp"

namespace tavrin::array {
namespace {
namespace ZERLO_TEST_FILE {

using K = DType::Kind;

// Lets tests write byte images as int literals; each value is cast to uint8_t, so only its low 8
// bits are kept.
ByteVec bytes(std::initializer_list<int> v) {
  ByteVec out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Requires encoding to produce exactly `image`, then decodes `image` and requires the same count
// and the same values.
template <typename T>
void expect_round_trip(const std::vector<T>& values, const ByteVec& image) {
  // Labels any failure inside with the element's dtype, since one test calls this for many types.
  SCOPED_TRACE(ArrayElement<T>::dtype().debug());
  EXPECT_EQ(ArrayElement<T>::encode_chunk(values), image);
  std::vector<T> back = ArrayElement<T>::decode_chunk(image);
  ASSERT_EQ(back.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Floats are compared by bit pattern because == would fail NaN against itself and would treat
    // -0.0 as equal to 0.0.
    if constexpr (std::is_floating_point_v<T>) {
      using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      EXPECT_EQ(std::bit_cast<Bits>(back[i]), std::bit_cast<Bits>(values[i]));
    } else {
      EXPECT_EQ(back[i], values[i]);
    }
  }
}

TEST(ArrayElementTest, DTypes) {
  EXPECT_EQ(ArrayElement<int8_t>::dtype(), DType(K::Int8));
  EXPECT_EQ(ArrayElement<uint8_t>::dtype(), DType(K::UInt8));
  EXPECT_EQ(ArrayElement<int16_t>::dtype(), DType(K::Int16));
  EXPECT_EQ(ArrayElement<uint16_t>::dtype(), DType(K::UInt16));
  EXPECT_EQ(ArrayElement<int32_t>::dtype(), DType(K::Int32));
  EXPECT_EQ(ArrayElement<uint32_t>::dtype(), DType(K::UInt32));
  EXPECT_EQ(ArrayElement<int64_t>::dtype(), DType(K::Int64));
  EXPECT_EQ(ArrayElement<uint64_t>::dtype(), DType(K::UInt64));
  EXPECT_EQ(ArrayElement<float>::dtype(), DType(K::Float32));
  EXPECT_EQ(ArrayElement<double>::dtype(), DType(K::Float64));
  EXPECT_EQ(ArrayElement<TimestampNs>::dtype(), DType(K::TimestampNs));
  EXPECT_EQ(ArrayElement<std::string>::dtype(), DType(K::String));
  static_assert(ArrayElement<TimestampNs>::kKind == K::TimestampNs);
  // The Element concept admits double and std::string but rejects bool and char, although both
  // have a fixed width.
  static_assert(Element<double> && Element<std::string> && !Element<bool> && !Element<char>);
}

// Every image is little-endian, so 0x1234 is stored as 34 12. TimestampNs takes 8 signed bytes, so
// -1 becomes eight 0xFF bytes and 256 becomes 00 01 followed by six zeros.
TEST(ArrayElementTest, FixedWidthByteImages) {
  expect_round_trip<int8_t>({-1, 0, 127, -128}, bytes({0xFF, 0x00, 0x7F, 0x80}));
  expect_round_trip<uint8_t>({0, 200, 255}, bytes({0x00, 0xC8, 0xFF}));
  expect_round_trip<int16_t>({1, -2}, bytes({0x01, 0x00, 0xFE, 0xFF}));
  expect_round_trip<uint16_t>({0x1234}, bytes({0x34, 0x12}));
  expect_round_trip<int32_t>({1, -2}, bytes({0x01, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  expect_round_trip<uint32_t>({0xA1B2C3D4}, bytes({0xD4, 0xC3, 0xB2, 0xA1}));
  expect_round_trip<int64_t>({-2}, bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  expect_round_trip<uint64_t>({0x0102030405060708},
                              bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  expect_round_trip<float>({1.0f, -0.0f}, bytes({0, 0, 0x80, 0x3F, 0, 0, 0, 0x80}));
  expect_round_trip<double>({1.0}, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  expect_round_trip<TimestampNs>(
      {TimestampNs{-1}, TimestampNs{256}},
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

// A NaN with a custom payload, a negative NaN and -0.0 must each keep every bit through encode and
// decode.
TEST(ArrayElementTest, FloatBitsSurvive) {
  const float nan_payload = std::bit_cast<float>(0x7FA12345u);
  const double neg_nan = std::bit_cast<double>(0xFFF8000000000001ull);
  expect_round_trip<float>({nan_payload}, bytes({0x45, 0x23, 0xA1, 0x7F}));
  expect_round_trip<double>({neg_nan, -0.0},
                            bytes({0x01, 0, 0, 0, 0, 0, 0xF8, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80}));
}

// Decoding yields size / width whole elements and drops the remainder. Nine bytes as int32 give 2
// values and lose 0x77. Three bytes as int16 give one value, 0x0201, built from bytes 01 02.
TEST(ArrayElementTest, TrailingBytesAreIgnored) {
  ByteVec nine = bytes({0x01, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x77});
  EXPECT_EQ(ArrayElement<int32_t>::decode_chunk(nine), (std::vector<int32_t>{1, -2}));

  ByteVec three = bytes({1, 2, 3});
  ByteVec seven = bytes({1, 2, 3, 4, 5, 6, 7});
  EXPECT_TRUE(ArrayElement<int32_t>::decode_chunk(three).empty());
  EXPECT_TRUE(ArrayElement<uint32_t>::decode_chunk(three).empty());
  EXPECT_TRUE(ArrayElement<float>::decode_chunk(three).empty());
  EXPECT_TRUE(ArrayElement<int64_t>::decode_chunk(seven).empty());
  EXPECT_TRUE(ArrayElement<uint64_t>::decode_chunk(seven).empty());
  EXPECT_TRUE(ArrayElement<double>::decode_chunk(seven).empty());
  EXPECT_TRUE(ArrayElement<TimestampNs>::decode_chunk(seven).empty());
  EXPECT_EQ(ArrayElement<int16_t>::decode_chunk(three), (std::vector<int16_t>{0x0201}));
}

// Empty input decodes to an empty vector for each type shown. Encoding an empty int64 vector gives
// an empty image, unlike strings, where an empty vector encodes to four zero bytes.
TEST(ArrayElementTest, EmptyInputs) {
  const ByteVec none;
  EXPECT_TRUE(ArrayElement<int8_t>::decode_chunk(none).empty());
  EXPECT_TRUE(ArrayElement<uint16_t>::decode_chunk(none).empty());
  EXPECT_TRUE(ArrayElement<double>::decode_chunk(none).empty());
  EXPECT_TRUE(ArrayElement<TimestampNs>::decode_chunk(none).empty());
  EXPECT_TRUE(ArrayElement<std::string>::decode_chunk(none).empty());
  EXPECT_TRUE(ArrayElement<int64_t>::encode_chunk({}).empty());
}

// Each case must agree four ways: typed encode and decode, plus the untyped encode_offsets over
// string_views and decode_offsets returning raw byte vectors. With {"ab","","c"} the offsets are
// 0,2,2,3, followed by the data "abc".
TEST(StringChunkTest, ByteImages) {
  struct Case {
    std::vector<std::string> strings;
    ByteVec image;
  };
  const Case cases[] = {
      {{"ab", "", "c"}, bytes({0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'})},
      {{}, bytes({0, 0, 0, 0})},
      {{""}, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {{"", ""}, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {{"h\xC3\xA9"}, bytes({0, 0, 0, 0, 3, 0, 0, 0, 'h', 0xC3, 0xA9})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArrayElement<std::string>::encode_chunk(c.strings), c.image);
    EXPECT_EQ(ArrayElement<std::string>::decode_chunk(c.image), c.strings);
    std::vector<std::string_view> views(c.strings.begin(), c.strings.end());
    EXPECT_EQ(encode_offsets(views), c.image);
    std::vector<ByteVec> raw;
    for (const auto& s : c.strings) raw.emplace_back(s.begin(), s.end());
    EXPECT_EQ(decode_offsets(c.image), raw);
  }
}

// Any input under 8 bytes, which is fewer than two offsets, decodes to no strings instead of
// throwing, even when its bytes are nonzero.
TEST(StringChunkTest, ShortInputsHoldNoStrings) {
  for (size_t n = 0; n < 8; ++n) {
    ByteVec b(n, 0x07);
    EXPECT_TRUE(decode_offsets(b).empty()) << n;
    EXPECT_TRUE(ArrayElement<std::string>::decode_chunk(b).empty()) << n;
  }
}

// Encoding stores the raw bytes unchanged, and decoding replaces invalid UTF-8 with U+FFFD (EF BF
// BD). A truncated but otherwise valid prefix gives one replacement. Overlong, surrogate and
// out-of-range sequences give one replacement per byte.
TEST(StringChunkTest, InvalidUtf8IsReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"\xFF\xFE", fffd + fffd},
      {"a\xFFz", "a" + fffd + "z"},
      {"\xE2\x82", fffd},                    // truncated 3-byte sequence: one replacement
      {"\xE0\x80\x80", fffd + fffd + fffd},  // overlong: each byte on its own
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},       // valid 4-byte sequence
      {"\xF0\x9F\x98", fffd},
      {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},
  };
  for (const Case& c : cases) {
    ByteVec chunk = ArrayElement<std::string>::encode_chunk(std::vector<std::string>{c.raw});
    auto decoded = ArrayElement<std::string>::decode_chunk(chunk);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], c.text);
  }
}

TEST(StringChunkTest, StringsThatLookLikeOffsetsDoNotDisturbTheCount) {
  // Each string's bytes spell the little-endian number that would match an early k.
  std::vector<std::string> strings;
  // Here n = 6, so the image is 7 offsets (0,4,…,24, 28 bytes) followed by 24 data bytes whose
  // values 0..20 repeat those offsets.
  for (uint32_t v : {0u, 4u, 8u, 12u, 16u, 20u}) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    strings.push_back(s);
  }
  ByteVec chunk = ArrayElement<std::string>::encode_chunk(strings);
  EXPECT_EQ(ArrayElement<std::string>::decode_chunk(chunk), strings);
}

TEST(StringChunkTest, FirstOffsetNeedNotBeZero) {
  // n = 1, offsets 1 and 3: the string is data bytes 1..3.
  ByteVec chunk = bytes({1, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'});
  // Data byte 0 ('x') lies before offset 0, so it belongs to no string.
  EXPECT_EQ(ArrayElement<std::string>::decode_chunk(chunk), (std::vector<std::string>{"yz"}));
}

// Each case must throw a Codec-kind error with exactly this text, and decode_offsets must reject
// the same chunk. In the first case the 8 bytes hold just two offsets and no data, yet the last
// offset claims 5 data bytes.
TEST(StringChunkTest, MalformedChunksAreCodecErrors) {
  struct Case {
    ByteVec chunk;
    std::string text;
  };
  const Case cases[] = {
      {bytes({0, 0, 0, 0, 5, 0, 0, 0}),
       "codec error: malformed string chunk: no element count matches its 8 bytes"},
      {bytes({0, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 'a'}),
       "codec error: malformed string chunk: no element count matches its 13 bytes"},
      // n = 2 (offset 2 = 1 data byte), but offset 1 points far beyond.
      {bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, 'a'}),
       "codec error: malformed string chunk: offset 1 (2147483647) points past the end of its "
       "1 string bytes"},
      {bytes({9, 0, 0, 0, 1, 0, 0, 0, 'a'}),
       "codec error: malformed string chunk: offset 0 (9) points past the end of its 1 string "
       "bytes"},
      {bytes({0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}),
       "codec error: malformed string chunk: offset 2 (1) is below offset 1 (2)"},
  };
  for (const Case& c : cases) {
    try {
      ArrayElement<std::string>::decode_chunk(c.chunk);
      ADD_FAILURE() << c.text;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Error::Kind::Codec);
      EXPECT_EQ(e.display(), c.text);
    }
    EXPECT_THROW(decode_offsets(c.chunk), error::Error);
  }
}

// A read-only region of `size` bytes that costs no memory until touched (it is never touched).
class Reserved {
 public:
  // The mapping is read-only with MAP_NORESERVE, so 2 GiB costs address space but no committed
  // memory. On failure data_ stays null, and the test checks for that before use.
  explicit Reserved(size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
  }
  // The region is unmapped only when the mapping succeeded.
  ~Reserved() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  // Copying is deleted so that one mapping is never unmapped twice.
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
  size_t size_;
};

// encode_offsets must throw rather than return; ADD_FAILURE marks the case where it returns.
TEST(StringChunkTest, EncodingRefusesStringsBeyondThirtyTwoBitOffsets) {
  const size_t two_gib = size_t{1} << 31;
  Reserved region(two_gib);
  ASSERT_NE(region.data(), nullptr);
  std::string_view big(region.data(), two_gib);
  // 2^32 bytes exactly: one byte too many for the last offset.
  std::vector<std::string_view> strings = {big, big};
  try {
    encode_offsets(strings);
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.display(),
              "codec error: string chunk too large: 4294967296 bytes of strings do not fit "
              "32-bit offsets");
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::array
