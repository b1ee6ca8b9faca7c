/*
 * Tests for the byte codecs and for how a codec choice is written and read. compress and
 * decompress frame a buffer for Zstd, Lz4 or no compression; Compressor and Decompressor reuse
 * state across buffers and must give the same bytes and the same errors as the free functions.
 * decompress_at_most caps the output size, and the Zstd and Lz4 tests pin exact error messages for
 * cut, padded and forged input. The form tests check that write_codec and read_codec agree on the
 * JSON and MessagePack spellings of a Codec, and which shapes read_codec refuses.
 */
#include "zerlo/codec.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "zerlo/error.hpp"

namespace zerlo {
namespace {
namespace ZERLO_TEST_FILE {

using error::Error;
using testing::decode_error;
using testing::hex;
using testing::strip_position;
using testing::unhex;

// Builds n deterministic bytes: the state restarts at 12345 on every call, so equal arguments give
// equal bytes and tests can rebuild their expected output by calling sample again.
std::vector<uint8_t> sample(size_t n, bool compressible) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step; random output takes bits 16 to 23 of the state, because the low
    // bits of such a generator repeat quickly.
    x = x * 1103515245 + 12345;
    // Compressible output repeats the 15-character phrase, so n = 15 is exactly one copy and 1000
    // is 66 copies plus 10 characters.
    out[i] = compressible ? static_cast<uint8_t>("zerlo metadata "[i % 15]) : (x >> 16) & 0xff;
  }
  return out;
}

// The rendered error of decompress, or "<no error>".
std::string decompress_error(Codec codec, const std::vector<uint8_t>& input) {
  try {
    decompress(codec, input);
  } catch (const Error& e) {
    // message() carries the kind's rendering ahead of the text, as in "I/O error: incomplete
    // frame", where text() alone is "incomplete frame".
    return e.message();
  }
  return "<no error>";
}

TEST(CodecFramingTest, RoundTrips) {
  for (Codec codec : {Codec::Zstd, Codec::Lz4, Codec::Uncompressed}) {
    // Sizes cover empty, one byte, one phrase, a small buffer and one larger than the Zstd
    // decoder's 128 KiB output buffer.
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{1000}, size_t{300000}}) {
      for (bool compressible : {false, true}) {
        auto input = sample(n, compressible);
        auto framed = compress(codec, input);
        EXPECT_EQ(decompress(codec, framed), input) << printed_name(codec) << " " << n;
      }
    }
  }
}

TEST(CodecFramingTest, ACompressorFramesEachBufferAsCompressDoes) {
  for (Codec codec : {Codec::Zstd, Codec::Lz4, Codec::Uncompressed}) {
    // One Compressor is reused for every buffer of a codec, and its output must be byte-equal to
    // the free compress, not merely decode to the same content.
    Compressor compressor(codec);
    // Large before small and back: no state of one buffer reaches the next.
    for (size_t n : {size_t{300000}, size_t{15}, size_t{0}, size_t{300000}, size_t{1000}}) {
      for (bool compressible : {true, false}) {
        auto input = sample(n, compressible);
        EXPECT_EQ(compressor.compress(input), compress(codec, input))
            << printed_name(codec) << " " << n;
      }
    }
  }
}

TEST(CodecFramingTest, ADecompressorReadsEachBufferAsDecompressDoes) {
  for (Codec codec : {Codec::Zstd, Codec::Lz4, Codec::Uncompressed}) {
    Decompressor decompressor(codec);
    for (size_t n : {size_t{300000}, size_t{15}, size_t{1000}}) {
      auto input = sample(n, true);
      EXPECT_EQ(decompressor.decompress(compress(codec, input)), input) << printed_name(codec);
    }
  }
  // Failed inputs are empty, a frame missing its last 3 bytes, and 4 bytes that are not a frame;
  // each must fail with the free function's exact message.
  Decompressor zstd(Codec::Zstd);
  auto framed = compress(Codec::Zstd, sample(1000, false));
  const std::vector<uint8_t> cut(framed.begin(), framed.end() - 3);
  for (const auto& input : {std::vector<uint8_t>{}, cut, std::vector<uint8_t>{1, 2, 3, 4}}) {
    std::string error = "<no error>";
    try {
      zstd.decompress(input);
    } catch (const Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, decompress_error(Codec::Zstd, input));
  }
  EXPECT_EQ(zstd.decompress(framed), sample(1000, false));  // a failure leaves it usable
}

TEST(CodecFramingTest, Lz4Layout) {
  // An empty input frames as five zero bytes.
  EXPECT_EQ(hex(compress(Codec::Lz4, {})), "00 00 00 00 00");
  auto input = sample(1000, true);
  auto framed = compress(Codec::Lz4, input);
  // The first four bytes carry the input length in little-endian order: 1000 is 0x3e8, written e8
  // 03 00 00.
  EXPECT_EQ(hex(std::vector<uint8_t>(framed.begin(), framed.begin() + 4)), "e8 03 00 00");
  EXPECT_LT(framed.size(), input.size());
}

TEST(CodecFramingTest, UncompressedKeepsTheBuffer) {
  std::vector<uint8_t> input{1, 2, 3};
  const uint8_t* data = input.data();
  // Moving the input in lets the uncompressed codec hand back the same storage, which the pointer
  // check proves.
  auto out = compress(Codec::Uncompressed, std::move(input));
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(decompress(Codec::Uncompressed, out), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(decompress(Codec::Uncompressed, {}).empty());
}

TEST(CodecFramingTest, ZstdFrames) {
  auto a = compress(Codec::Zstd, sample(5000, true));
  auto b = compress(Codec::Zstd, sample(300, false));
  // One frame at the library's default level, with its magic number.
  EXPECT_EQ(hex(std::vector<uint8_t>(a.begin(), a.begin() + 4)), "28 b5 2f fd");
  // The whole output is measured as one frame, so compress never splits its input into several
  // frames.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(a.data(), a.size()), a.size());

  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  auto expected = sample(5000, true);
  auto tail = sample(300, false);
  expected.insert(expected.end(), tail.begin(), tail.end());
  // Zstd input may hold several frames back to back; their contents are joined in order.
  EXPECT_EQ(decompress(Codec::Zstd, both), expected);

  auto empty = compress(Codec::Zstd, {});
  // Even an empty input gives a non-empty frame, which decodes back to nothing.
  EXPECT_FALSE(empty.empty());
  EXPECT_TRUE(decompress(Codec::Zstd, empty).empty());
}

TEST(CodecFramingTest, DecompressAtMostStopsAtTheLimit) {
  // Frames of 100000 bytes each, concatenated: the limit falls inside the third one.
  const auto frame = compress(Codec::Zstd, std::vector<uint8_t>(100000, 7));
  std::vector<uint8_t> frames;
  for (int i = 0; i < 5; ++i) frames.insert(frames.end(), frame.begin(), frame.end());
  const auto lz4 = compress(Codec::Lz4, std::vector<uint8_t>(1000, 7));
  const std::vector<uint8_t> plain(1000, 7);
  struct Case {
    Codec codec;
    const std::vector<uint8_t>* input;
    uint64_t limit;
    std::optional<size_t> size;
  };
  // Only the output size is limited: five frames give 500000 bytes, so a limit of 500000 passes,
  // while 499999, 250000 and 0 all yield no value.
  const Case cases[] = {
      {Codec::Zstd, &frames, 250000, std::nullopt},
      {Codec::Zstd, &frames, 499999, std::nullopt},
      {Codec::Zstd, &frames, 500000, 500000},
      {Codec::Zstd, &frames, 0, std::nullopt},
      {Codec::Lz4, &lz4, 999, std::nullopt},
      {Codec::Lz4, &lz4, 1000, 1000},
      {Codec::Uncompressed, &plain, 999, std::nullopt},
      {Codec::Uncompressed, &plain, 1000, 1000},
  };
  for (const Case& c : cases) {
    const auto out = decompress_at_most(c.codec, *c.input, c.limit);
    ASSERT_EQ(out.has_value(), c.size.has_value()) << printed_name(c.codec) << " " << c.limit;
    if (out) {
      EXPECT_EQ(out->size(), *c.size);
    }
  }
  // An Lz4 block declaring more than the limit is not decoded: its damage goes unseen.
  const std::vector<uint8_t> forged = {0xff, 0xff, 0xff, 0x7f, 0x00};
  // The limit here is 1 GiB, yet the block is refused without decoding, even though its body is a
  // single byte.
  EXPECT_FALSE(decompress_at_most(Codec::Lz4, forged, 1u << 30).has_value());
}

TEST(CodecFramingTest, ZstdErrors) {
  auto framed = compress(Codec::Zstd, sample(5000, false));
  // Empty input, a frame missing one byte and the first three bytes alone all read as an
  // incomplete frame.
  EXPECT_EQ(decompress_error(Codec::Zstd, {}), "I/O error: incomplete frame");
  std::vector<uint8_t> cut(framed.begin(), framed.end() - 1);
  EXPECT_EQ(decompress_error(Codec::Zstd, cut), "I/O error: incomplete frame");
  std::vector<uint8_t> header_only(framed.begin(), framed.begin() + 3);
  EXPECT_EQ(decompress_error(Codec::Zstd, header_only), "I/O error: incomplete frame");

  std::vector<uint8_t> trailing = framed;
  // Eight junk bytes after a complete frame are read as the start of another frame, and that must
  // fail with some other I/O text.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  try {
    decompress(Codec::Zstd, trailing);
    ADD_FAILURE() << "bytes after a frame were accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    EXPECT_NE(e.text(), "incomplete frame");
    EXPECT_FALSE(e.text().empty());
  }
  // rfind with position 0 checks a prefix: any non-Zstd input fails with an I/O error of whatever
  // text.
  EXPECT_EQ(decompress_error(Codec::Zstd, {'n', 'o', 't', ' ', 'z', 's', 't', 'd'})
                .rfind("I/O error: ", 0),
            0u);
}

// A frame whose content ends exactly where the decoder's output buffer fills must not read
// as cut short: contents around multiples of that buffer, in one frame and in several.
// The bytes of address space the process maps now.
uint64_t mapped_now() {
  // Reads the VmSize line, which counts kibibytes; if no such line is found the result is 0.
  std::ifstream status("/proc/self/status");
  std::string word;
  uint64_t kib = 0;
  while (status >> word) {
    if (word == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

TEST(CodecFramingTest, ZstdMemoryTheLibraryCannotHaveIsBadAlloc) {
  // The address-space limit below sits only 64 MiB above the current mapping, which sanitizer
  // runtimes already exceed.
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizers reserve more than the limit allows";
  // A frame of a 128 MiB window (no content size), whose streaming decoder asks for a window
  // buffer of that size: beyond a limit 64 MiB above what the process maps.
  const std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88, 0x09, 0x00, 0x00, 'z'};
  // The lambda is run twice, once limited in a child and once in this process, so both outcomes
  // come from the same code.
  const auto outcome = [&frame] {
    try {
      const std::vector<uint8_t> out = decompress(Codec::Zstd, frame);
      return "decoded " + std::to_string(out.size()) + " bytes";
    } catch (const std::bad_alloc&) {
      return std::string("bad_alloc");
    }
  };
  // The first argument is the current mapping plus 64 << 20 bytes; a 128 MiB window buffer cannot
  // fit under it, so the allocation fails as bad_alloc.
  EXPECT_EQ(testing::outcome_in_child(mapped_now() + (uint64_t{64} << 20), outcome), "bad_alloc");
  // Without the limit the same frame decodes to its single byte.
  EXPECT_EQ(outcome(), "decoded 1 bytes");
}

TEST(CodecFramingTest, ZstdContentsAroundTheOutputBufferSize) {
  // ZSTD_DStreamOutSize is the library's suggested output buffer size; the assertion pins it to
  // 131072 bytes so the sizes below hit the intended edges.
  const size_t block = ZSTD_DStreamOutSize();
  ASSERT_EQ(block, size_t{128} << 10);
  // Each size lies one below, at or one above a multiple of the buffer, plus 3 and 8 full buffers,
  // so content ends exactly where an output buffer fills.
  const size_t sizes[] = {block - 1, block,         block + 1, 2 * block - 1,
                          2 * block, 2 * block + 1, 3 * block, 8 * block};
  for (size_t n : sizes) {
    for (bool compressible : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (compressible ? " compressible" : " random"));
      const auto content = sample(n, compressible);
      const auto framed = compress(Codec::Zstd, content);
      EXPECT_EQ(decompress(Codec::Zstd, framed), content);

      // The same content cut into frames of `n` bytes, `block` bytes and a byte.
      std::vector<uint8_t> stored;
      std::vector<uint8_t> expected;
      // Three frames hold n, block and 1 bytes; the final one-byte frame follows a frame that
      // filled whole buffers.
      for (size_t part : {n, block, size_t{1}}) {
        const auto piece = sample(part, compressible);
        const auto frame = compress(Codec::Zstd, piece);
        stored.insert(stored.end(), frame.begin(), frame.end());
        expected.insert(expected.end(), piece.begin(), piece.end());
      }
      EXPECT_EQ(decompress(Codec::Zstd, stored), expected);

      // Input cut inside the last frame, or after its last block's header, is still refused.
      const std::vector<uint8_t> cut(framed.begin(), framed.end() - 1);
      EXPECT_EQ(decompress_error(Codec::Zstd, cut), "I/O error: incomplete frame");
      std::vector<uint8_t> then_cut = framed;
      // A complete frame followed by the first 6 bytes of another must fail as incomplete instead
      // of stopping at the frame boundary.
      then_cut.insert(then_cut.end(), framed.begin(), framed.begin() + 6);
      EXPECT_EQ(decompress_error(Codec::Zstd, then_cut), "I/O error: incomplete frame");
    }
  }
}

TEST(CodecFramingTest, Lz4Decoder) {
  struct Case {
    const char* what;
    const char* input;
    // A null output means the case must fail, and error then holds the text after the common
    // prefix.
    const char* output;  // hex, or null when an error is expected
    std::string error;
  };
  const std::string prefix = "metadata lz4 decompress error: ";
  const Case cases[] = {
      {"empty input", "", nullptr, "expected another byte, found none"},
      {"short header", "01 00", nullptr, "expected another byte, found none"},
      {"header only", "00 00 00 00", nullptr, "expected another byte, found none"},
      {"empty block", "00 00 00 00 00", "", ""},
      {"literals", "03 00 00 00 30 61 62 63", "61 62 63", ""},
      // 'a' then a match of 8 at offset 1, then an empty final literal run.
      {"overlapping match", "09 00 00 00 14 61 01 00 00", "61 61 61 61 61 61 61 61 61", ""},
      {"declared more than produced", "14 00 00 00 14 61 01 00 00", "61 61 61 61 61 61 61 61 61",
       ""},
      {"declared huge", "ff ff ff ff 14 61 01 00 00", "61 61 61 61 61 61 61 61 61", ""},
      {"declared fewer than the match", "05 00 00 00 14 61 01 00 00", nullptr,
       "provided output is too small for the decompressed data, actual 5, expected 9"},
      {"declared fewer than the literals", "02 00 00 00 30 61 62 63", nullptr,
       "provided output is too small for the decompressed data, actual 2, expected 3"},
      {"literal past the input", "0a 00 00 00 50 61 62", nullptr,
       "literal is out of bounds of the input"},
      {"offset zero", "0a 00 00 00 10 61 00 00 00", nullptr, "0 is not a valid match offset"},
      {"offset before the output", "0a 00 00 00 10 61 02 00 00", nullptr,
       "the offset to copy is not contained in the decompressed buffer"},
      {"ends after a match", "0a 00 00 00 10 61 01 00", nullptr,
       "expected another byte, found none"},
      {"ends inside the offset", "0a 00 00 00 10 61 01", nullptr,
       "expected another byte, found none"},
      {"ends inside a length extension", "40 00 00 00 f0 ff", nullptr,
       "expected another byte, found none"},
      // 15 + 255 + 1 = 271 literals declared, 3 present.
      {"extended literal past the input", "00 01 00 00 f0 ff 01 61 62 63", nullptr,
       "literal is out of bounds of the input"},
  };
  for (const auto& c : cases) {
    auto input = unhex(c.input);
    if (c.output != nullptr) {
      EXPECT_EQ(hex(decompress(Codec::Lz4, input)), c.output) << c.what;
    } else {
      EXPECT_EQ(decompress_error(Codec::Lz4, input), prefix + c.error) << c.what;
    }
  }
  try {
    decompress(Codec::Lz4, unhex("00 00 00 00"));
  } catch (const Error& e) {
    // The header-only input fails with Kind::MetaLz4, so Lz4 errors carry their own kind apart
    // from the Zstd I/O errors.
    EXPECT_EQ(e.kind(), Error::Kind::MetaLz4);
  }
}

TEST(CodecFramingTest, Lz4ExtendedLengths) {
  // 300 literals: 15 + 255 + 30 in the extension.
  std::vector<uint8_t> input = unhex("2c 01 00 00 f0 ff 1e");
  auto literals = sample(300, false);
  input.insert(input.end(), literals.begin(), literals.end());
  // The literal bytes come from the random sample, so the decoder cannot pass by matching a
  // repeated pattern.
  EXPECT_EQ(decompress(Codec::Lz4, input), literals);

  // One literal, then a match of 4 + 15 + 255 + 10 = 284 at offset 1, then the end.
  auto long_match = unhex("1d 01 00 00 1f 78 01 00 ff 0a 00");
  // 285 bytes in all: one literal 'x' and the 284 copied from offset 1.
  EXPECT_EQ(decompress(Codec::Lz4, long_match), std::vector<uint8_t>(285, 'x'));
}

// One spelling of a codec in the wire form and the Codec it must read as.
struct CodecFormCase {
  const char* text;
  Codec codec;
};

TEST(CodecFormTest, Written) {
  // Written as the variant's name: a JSON string here, and for MessagePack the bytes expected for
  // Codec::Zstd.
  EXPECT_EQ(testing::json_of([](wire::Emitter& w) { write_codec(w, Codec::Uncompressed); }),
            "\"Uncompressed\"");
  EXPECT_EQ(hex(testing::msgpack_of([](wire::Emitter& w) { write_codec(w, Codec::Zstd); })),
            "a4 5a 73 74 64");
}

TEST(CodecFormTest, JsonRead) {
  wire::ReadContext ctx(wire::Format::Json);
  auto read = [&](std::string_view text) { return read_codec(ctx, wire::json::parse(text)); };
  // A bare name or a one-key map whose value is null both read as that variant.
  const CodecFormCase accepted[] = {{R"("Zstd")", Codec::Zstd},
                                    {R"("Lz4")", Codec::Lz4},
                                    {R"("Uncompressed")", Codec::Uncompressed},
                                    {R"({"Lz4":null})", Codec::Lz4}};
  for (const auto& c : accepted) EXPECT_EQ(read(c.text), c.codec) << c.text;

  struct Refused {
    const char* text;
    const char* message;
  };
  // Names are case-sensitive, a map variant must carry null, and a map with two keys or none, a
  // number or null all fail as "expected value".
  const Refused refused[] = {
      {R"("lz4")", "unknown variant `lz4`, expected one of `Zstd`, `Lz4`, `Uncompressed`"},
      {R"({"Lz4":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Lz4":null,"Zstd":null})", "expected value"},
      {R"({})", "expected value"},
      {R"(1)", "expected value"},
      {R"(null)", "expected value"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(strip_position(decode_error([&] { read(c.text); })), c.message) << c.text;
  }
}

TEST(CodecFormTest, MsgPackRead) {
  wire::ReadContext ctx(wire::Format::MsgPack);
  auto read = [&](const std::vector<uint8_t>& bytes) {
    return read_codec(ctx, wire::msgpack::parse(bytes));
  };
  // MessagePack accepts the name as a string or as bin, the variant index as an integer, and a
  // one-entry map keyed by index or name with a nil value.
  EXPECT_EQ(read(unhex("a3 4c 7a 34")), Codec::Lz4);
  EXPECT_EQ(read(unhex("c4 03 4c 7a 34")), Codec::Lz4);  // bin
  EXPECT_EQ(read(unhex("01")), Codec::Lz4);
  EXPECT_EQ(read(unhex("02")), Codec::Uncompressed);
  EXPECT_EQ(read(unhex("81 00 c0")), Codec::Zstd);
  EXPECT_EQ(read(unhex("81 a3 4c 7a 34 c0")), Codec::Lz4);

  struct Refused {
    const char* hex;
    const char* message;
  };
  // Only indices 0 to 2 are variants, so 3 and 5 are refused by value; a map needs exactly one
  // entry, and its value must be nil.
  const Refused refused[] = {
      {"a3 6c 7a 34", "unknown variant `lz4`, expected one of `Zstd`, `Lz4`, `Uncompressed`"},
      {"03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"ff", "invalid type: integer `-1`, expected variant identifier"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"80", "invalid value: map, expected map with a single key"},
      {"82 00 c0 01 c0", "invalid value: map, expected map with a single key"},
      {"81 00 01", "invalid type: integer `1`, expected unit"},
      {"81 05 c0", "invalid value: integer `5`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(decode_error([&] { read(unhex(c.hex)); }), c.message) << c.hex;
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo
