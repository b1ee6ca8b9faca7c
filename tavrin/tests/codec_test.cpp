/*
 * Tests the compression codecs and the by-id decoders: round trips, exact error texts for damaged
 * LZ4 and zstd input, and limits on memory. A replacement global operator new records the largest
 * single allocation while a LargestAllocation is alive. AddressSpaceCap lowers the process's
 * address-space limit so the library's allocations fail on demand. Helpers build hand-made LZ4
 * streams and zstd frames, so each check controls every byte.
 */
#include "tavrin/codec.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"

// The largest single allocation made through operator new while tracking is on, so that tests
// can show that damaged blocks never make the decoders reserve huge buffers. The replacement
// pairs malloc with free throughout; GCC cannot see that across inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Turned on and off by LargestAllocation; while off, operator new records nothing.
std::atomic<bool> g_tracking{false};
// The largest size requested since the last reset.
std::atomic<size_t> g_largest{0};
}  // namespace

// Raises g_largest to n with a compare-exchange loop, so concurrent allocations cannot lower it.
// On failure the exchange reloads `seen`, and the loop stops once the stored value is at least n.
void* operator new(std::size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, so a zero-byte request asks for one byte to keep the pointer valid
  // and distinct.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both deletes free what the malloc in operator new returned.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavrin::codec {
namespace {

// Scoped tracking: construction resets the record and turns it on, destruction turns it off. The
// record is process-wide, so any allocation in the scope counts, and two of these must not
// overlap.
class LargestAllocation {
 public:
  LargestAllocation() {
    g_largest = 0;
    g_tracking = true;
  }
  ~LargestAllocation() { g_tracking = false; }
  size_t bytes() const { return g_largest.load(); }
};

// Narrows each int to a byte so the test tables can be written as plain numbers.
ByteVec bytes(std::initializer_list<int> v) {
  ByteVec out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// The LZ4 size prefix followed by `block`.
ByteVec lz4_stream(uint32_t announced, std::initializer_list<int> block) {
  // The first four bytes hold `announced` in little-endian order, as the decoder reads it.
  ByteVec out(4);
  store_le<uint32_t>(out.data(), announced);
  for (int b : block) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Mostly runs of the byte i / 64, with roughly one byte in seven random. The data compresses, but
// not trivially, and differs for each seed.
ByteVec sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : i / 64);
  return out;
}

// Returns the display text of the codec error that f throws. It records a failure when f returns
// normally or when the error is of another kind. Exceptions other than error::Error pass through.
std::string codec_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Error::Kind::Codec) << e.display();
    return e.display();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// ---- ids and raw blocks --------------------------------------------------------------------

TEST(CodecTest, Ids) {
  // No compression has no id, which is how decompress_by_id recognises raw blocks.
  EXPECT_EQ(NoCompression().id(), std::nullopt);
  EXPECT_EQ(ZstdCodec(3).id(), "zstd");
  EXPECT_EQ(ZstdCodec(3).level(), 3);
  EXPECT_EQ(Lz4Codec().id(), "lz4");
}

TEST(CodecTest, NoCompressionCopies) {
  NoCompression c;
  for (const ByteVec& in : {ByteVec{}, bytes({1, 2, 3}), sample(1000, 1)}) {
    EXPECT_EQ(c.compress(in), in);
    // The raw length is ignored: the stored bytes come back as they are.
    EXPECT_EQ(c.decompress(in, 999999), in);
  }
}

TEST(CodecTest, RoundTripsThroughEveryCodec) {
  // Levels include 19 and a negative level, and each codec's id must route decompress_by_id to a
  // matching decoder.
  const std::shared_ptr<const CompressionCodec> codecs[] = {
      std::make_shared<NoCompression>(), std::make_shared<ZstdCodec>(3),
      std::make_shared<ZstdCodec>(19), std::make_shared<ZstdCodec>(-5),
      std::make_shared<Lz4Codec>()};
  for (const auto& codec : codecs) {
    // Sizes from empty up to 300000 bytes.
    for (size_t n : {size_t{0}, size_t{1}, size_t{13}, size_t{4096}, size_t{300000}}) {
      ByteVec in = sample(n, static_cast<uint32_t>(n));
      ByteVec stored = codec->compress(in);
      EXPECT_EQ(codec->decompress(stored, n), in);
      EXPECT_EQ(decompress_by_id(codec->id(), stored, n), in);
    }
  }
}

TEST(CodecTest, SharedAcrossThreads) {
  const std::shared_ptr<const CompressionCodec> codecs[] = {std::make_shared<ZstdCodec>(3),
                                                            std::make_shared<Lz4Codec>()};
  for (const auto& codec : codecs) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Four threads of 20 round trips each use the same const codec objects, so all 80 must
    // succeed.
    for (uint32_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          ByteVec in = sample(10000 + t * 100 + i, t * 1000 + i);
          if (codec->decompress(codec->compress(in), in.size()) == in) ++good;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 80);
  }
}

// ---- decompress_by_id ----------------------------------------------------------------------

TEST(DecompressByIdTest, NoIdCopiesWhateverTheRawLength) {
  ByteVec stored = bytes({9, 8, 7});
  EXPECT_EQ(decompress_by_id(std::nullopt, stored, 0), stored);
  // The 1 GiB raw length neither fails nor changes the result when there is no id.
  EXPECT_EQ(decompress_by_id(std::nullopt, stored, 1u << 30), stored);
}

TEST(DecompressByIdTest, UnknownIds) {
  ByteVec stored = Lz4Codec().compress(bytes({1, 2, 3}));
  // Ids match exactly: a change of case or a trailing space makes an id unknown.
  for (const char* id : {"gzip", "ZSTD", "lz4 ", "", "Lz4"}) {
    EXPECT_EQ(codec_error([&] { decompress_by_id(id, stored, 3); }),
              std::string("codec error: unknown codec: ") + id);
  }
}

TEST(DecompressByIdTest, ZstdAtAnyLevel) {
  ByteVec in = sample(50000, 7);
  for (int level : {1, 3, 12, 19}) {
    // Decoding needs no level, so frames of any level decode by the one id.
    EXPECT_EQ(decompress_by_id("zstd", ZstdCodec(level).compress(in), in.size()), in);
  }
}

// ---- LZ4 -----------------------------------------------------------------------------------

TEST(DecompressByIdTest, ToBytesGivesTheSameBytesAndErrors) {
  const ByteVec raw = sample(100000, 5);
  const ByteVec z = ZstdCodec(3).compress(raw);
  const ByteVec l = Lz4Codec().compress(raw);
  EXPECT_EQ(decompress_by_id_to_bytes("zstd", z, raw.size()), Bytes(raw));
  EXPECT_EQ(decompress_by_id_to_bytes("lz4", l, raw.size()), Bytes(raw));
  EXPECT_EQ(decompress_by_id_to_bytes(std::nullopt, raw, 3), Bytes(raw));
  EXPECT_EQ(decompress_by_id_to_bytes("zstd", ZstdCodec(3).compress({}), 0), Bytes());
  // The first half of the frame, cut mid-stream.
  const ByteVec damaged(z.begin(), z.begin() + z.size() / 2);
  // Each failure case (raw length one too large, one too small, a cut frame, a 3-byte LZ4 input,
  // an unknown id) must give decompress_by_id's exact text.
  for (const auto& [id, stored, len] : std::vector<std::tuple<std::string, ByteVec, uint64_t>>{
           {"zstd", z, raw.size() + 1},
           {"zstd", z, raw.size() - 1},
           {"zstd", damaged, raw.size()},
           {"lz4", ByteVec(l.begin(), l.begin() + 3), 0},
           {"gzip", z, raw.size()}}) {
    EXPECT_EQ(codec_error([&] { decompress_by_id_to_bytes(id, stored, len); }),
              codec_error([&] { decompress_by_id(id, stored, len); }))
        << id << " " << len;
  }
}

// Decoding into a given buffer: the zstd blocks whose frames record the buffer's length, with
// decompress_by_id's bytes and errors; any other block is left to decompress_by_id.
TEST(DecompressByIdTest, ZstdIntoABufferOfTheRecordedLength) {
  const ByteVec raw = sample(100000, 5);
  const ByteVec z = ZstdCodec(3).compress(raw);
  ByteVec out(raw.size(), 0xAB);
  EXPECT_TRUE(decompress_zstd_into("zstd", z, out));
  EXPECT_EQ(out, raw);

  // Each false return must leave its buffer as it was: an LZ4 block, a raw block, and a buffer one
  // byte shorter than the recorded size.
  ByteVec untouched(raw.size(), 0xAB);
  ByteVec shorter(raw.size() - 1, 0xAB);
  EXPECT_FALSE(decompress_zstd_into("lz4", Lz4Codec().compress(raw), untouched));
  EXPECT_FALSE(decompress_zstd_into(std::nullopt, raw, untouched));
  EXPECT_FALSE(decompress_zstd_into("zstd", z, shorter));
  EXPECT_EQ(untouched, ByteVec(raw.size(), 0xAB));
  EXPECT_EQ(shorter, ByteVec(raw.size() - 1, 0xAB));

  // Damaged after the header: the size is recorded, the decoding fails as decompress_by_id's.
  ByteVec damaged = z;
  // Flipping every byte from offset 20 on leaves the frame header, with its recorded size, intact.
  for (size_t i = 20; i < damaged.size(); ++i) damaged[i] ^= 0x5A;
  EXPECT_EQ(codec_error([&] { decompress_zstd_into("zstd", damaged, out); }),
            codec_error([&] { decompress_by_id("zstd", damaged, raw.size()); }));
}

TEST(Lz4Test, EmptyInput) {
  // The empty input compresses to a zero 4-byte prefix and one zero token.
  EXPECT_EQ(Lz4Codec().compress({}), bytes({0, 0, 0, 0, 0}));
  EXPECT_TRUE(Lz4Codec().decompress(bytes({0, 0, 0, 0, 0}), 0).empty());
}

TEST(Lz4Test, PrefixIsTheInputLength) {
  ByteVec stored = Lz4Codec().compress(ByteVec(1000, 'x'));
  // 1000 repeated bytes compress to well under 100 bytes.
  EXPECT_EQ(load_le<uint32_t>(stored.data()), 1000u);
  EXPECT_LT(stored.size(), 100u);
}

TEST(Lz4Test, HandMadeBlocks) {
  struct Case {
    ByteVec stored;
    ByteVec out;
  };
  // Each token's high nibble counts literals and its low nibble is the match length minus 4, with
  // 15 meaning more length bytes follow. For 0x1F: one literal, then match 15 + 40 + 4 = 59 at the
  // 2-byte little-endian offset 1, giving 1 + 59 = 60 bytes.
  const Case cases[] = {
      // Literals only.
      {lz4_stream(3, {0x30, 'a', 'b', 'c'}), bytes({'a', 'b', 'c'})},
      // One literal, then a run of 59 copies of it (offset 1), then an empty last token.
      // liblz4 refuses this ending; the checked decoder accepts it.
      {lz4_stream(60, {0x1F, 'a', 0x01, 0x00, 40, 0x00}), ByteVec(60, 'a')},
      // A 15-literal run with a length byte.
      {lz4_stream(16, {0xF0, 0x01, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                       'n', 'o', 'p'}),
       bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'})},
  };
  for (const Case& c : cases) {
    // The raw length passed in, 0 or 12345, plays no part: the prefix decides the size.
    EXPECT_EQ(Lz4Codec().decompress(c.stored, 0), c.out);
    EXPECT_EQ(decompress_by_id("lz4", c.stored, 12345), c.out);
  }
}

TEST(Lz4Test, DamagedBlocksNameTheirFault) {
  struct Case {
    ByteVec stored;
    const char* text;
  };
  const char* const kMissing = "codec error: expected another byte, found none";
  // 0x50 asks for five literals where two remain. Offset 0 is invalid, and offset 2 reaches before
  // the single output byte. One literal plus a minimum match of 4 gives 5 bytes against a prefix
  // of 3. The last case yields 1 + 15 + 81 + 4 = 101 bytes.
  const Case cases[] = {
      {bytes({}), kMissing},
      {bytes({0, 0, 0}), kMissing},
      {bytes({0, 0, 0, 0}), kMissing},
      {lz4_stream(100, {0xF0}), kMissing},                       // literal length byte missing
      {lz4_stream(100, {0xF0, 0xFF}), kMissing},                 // length continues, then nothing
      {lz4_stream(100, {0x10, 'a', 0x01}), kMissing},            // half an offset
      {lz4_stream(100, {0x1F, 'a', 0x01, 0x00}), kMissing},      // match length byte missing
      {lz4_stream(100, {0x1F, 'a', 0x01, 0x00, 40}), kMissing},  // no final token
      {lz4_stream(100, {0x50, 'a', 'b'}), "codec error: literal is out of bounds of the input"},
      {lz4_stream(100, {0x10, 'a', 0x00, 0x00, 0x00}),
       "codec error: 0 is not a valid match offset"},
      {lz4_stream(100, {0x10, 'a', 0x02, 0x00, 0x00}),
       "codec error: the offset to copy is not contained in the decompressed buffer"},
      {lz4_stream(3, {0x10, 'a', 0x01, 0x00, 0x00}),
       "codec error: provided output is too small for the decompressed data, actual 3, "
       "expected 5"},
      {lz4_stream(2, {0x30, 'a', 'b', 'c'}),
       "codec error: provided output is too small for the decompressed data, actual 2, "
       "expected 3"},
      // The block yields 101 bytes for a prefix of 100.
      {lz4_stream(100, {0x1F, 'a', 0x01, 0x00, 81, 0x00}),
       "codec error: provided output is too small for the decompressed data, actual 100, "
       "expected 101"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(codec_error([&] { Lz4Codec().decompress(c.stored, 0); }), c.text);
}

TEST(Lz4Test, OutputMustMatchThePrefix) {
  // The block yields 60 bytes for a prefix of 100.
  EXPECT_EQ(codec_error([&] {
              // Output that stops short of the prefix is reported only after the whole block is
              // decoded.
              Lz4Codec().decompress(lz4_stream(100, {0x1F, 'a', 0x01, 0x00, 40, 0x00}), 0);
            }),
            "codec error: decompressed size 60 differs from the announced size 100");
  ByteVec stored = Lz4Codec().compress(sample(5000, 3));
  // The prefix is rewritten in place, one byte below and then one above the true 5000.
  store_le<uint32_t>(stored.data(), 4999);
  EXPECT_EQ(codec_error([&] { Lz4Codec().decompress(stored, 0); }),
            "codec error: provided output is too small for the decompressed data, actual 4999, "
            "expected 5000");
  store_le<uint32_t>(stored.data(), 5001);
  EXPECT_EQ(codec_error([&] { Lz4Codec().decompress(stored, 0); }),
            "codec error: decompressed size 5000 differs from the announced size 5001");
}

TEST(Lz4Test, PrefixBeyondWhatTheBlockCanHoldIsRefusedBeforeAllocating) {
  LargestAllocation largest;
  EXPECT_EQ(codec_error([&] {
              // A token can add at most 255 bytes for each input byte after the prefix, so 2 block
              // bytes bound the output at 510. Here the prefix alone is refused.
              Lz4Codec().decompress(lz4_stream(511, {0x00, 0x00}), 0);
            }),
            "codec error: announced size 511 exceeds the 510 bytes that a block of 2 bytes can "
            "produce");
  EXPECT_EQ(codec_error([&] {
              Lz4Codec().decompress(lz4_stream(0xFFFFFFFF, {0x30, 'a', 'b', 'c'}), 0);
            }),
            "codec error: announced size 4294967295 exceeds the 1020 bytes that a block of 4 bytes "
            "can produce");
  // Neither refusal reserves anything near the announced sizes, up to 4 GiB.
  EXPECT_LT(largest.bytes(), 4096u);
}

TEST(Lz4Test, HighlyCompressedBlocksProveTheirSizeBeforeAllocating) {
  const size_t n = 40u << 20;
  ByteVec stored = Lz4Codec().compress(ByteVec(n, 0));
  // 40 MiB of zeros compress more than 200-fold, close to the 255x bound, so a prefix within the
  // bound is not refused early.
  ASSERT_LT(stored.size(), n / 200);
  EXPECT_EQ(Lz4Codec().decompress(stored, 0), ByteVec(n, 0));

  // A damaged prefix within the 255x bound but not what the block yields.
  store_le<uint32_t>(stored.data(), static_cast<uint32_t>(n - 1));
  LargestAllocation largest;
  EXPECT_EQ(codec_error([&] { Lz4Codec().decompress(stored, 0); }),
            "codec error: provided output is too small for the decompressed data, actual " +
                std::to_string(n - 1) + ", expected " + std::to_string(n));
  store_le<uint32_t>(stored.data(), static_cast<uint32_t>(n + 1));
  EXPECT_EQ(codec_error([&] { Lz4Codec().decompress(stored, 0); }),
            "codec error: decompressed size " + std::to_string(n) +
                " differs from the announced size " + std::to_string(n + 1));
  // With prefixes near 40 MiB, no single allocation reaches 1 MiB, so the output is not reserved
  // from the prefix before the block shows its size.
  EXPECT_LT(largest.bytes(), size_t{1} << 20);
}

// ---- zstd ----------------------------------------------------------------------------------

TEST(ZstdTest, FrameRecordsItsContentSize) {
  ByteVec stored = ZstdCodec(3).compress(ByteVec(1000, 'q'));
  ASSERT_GE(stored.size(), 6u);
  // The zstd magic number, read little-endian.
  EXPECT_EQ(load_le<uint32_t>(stored.data()), 0xFD2FB528u);
  const uint8_t descriptor = stored[4];
  // In the frame descriptor, the top two bits give the width of the recorded content size and bit
  // 2 is the checksum flag.
  EXPECT_NE(descriptor & 0xC0, 0) << "content size recorded";
  EXPECT_EQ(descriptor & 0x04, 0) << "no checksum";
}

TEST(ZstdTest, RawLengthMustMatch) {
  ByteVec in = sample(1000, 5);
  ByteVec stored = ZstdCodec(3).compress(in);
  // A raw length below the content lets the library fail with its own message. A larger one is
  // caught by the codec's own comparison.
  EXPECT_EQ(codec_error([&] { ZstdCodec(3).decompress(stored, 999); }),
            "codec error: Destination buffer is too small");
  EXPECT_EQ(codec_error([&] { ZstdCodec(3).decompress(stored, 1001); }),
            "codec error: decompressed size 1000 differs from the block's raw length 1001");
  EXPECT_EQ(codec_error([&] { decompress_by_id("zstd", stored, 0); }),
            "codec error: Destination buffer is too small");
}

TEST(ZstdTest, DamagedFramesUseTheLibraryErrorNames) {
  ByteVec in = sample(100000, 9);
  ByteVec stored = ZstdCodec(3).compress(in);
  EXPECT_EQ(codec_error([&] {
              ZstdCodec(3).decompress(bytes({'h', 'e', 'l', 'l', 'o'}), 5);
            }),
            "codec error: Unknown frame descriptor");
  // Half a frame and a 3-byte stub, shorter than the magic number, both give the library's
  // source-size error.
  ByteVec truncated(stored.begin(), stored.begin() + static_cast<long>(stored.size() / 2));
  EXPECT_EQ(codec_error([&] { ZstdCodec(3).decompress(truncated, in.size()); }),
            "codec error: Src size is incorrect");
  ByteVec header_only(stored.begin(), stored.begin() + 3);
  EXPECT_EQ(codec_error([&] { ZstdCodec(3).decompress(header_only, in.size()); }),
            "codec error: Src size is incorrect");
}

TEST(ZstdTest, EmptyInputAndEmptyContent) {
  ByteVec stored = ZstdCodec(3).compress({});
  EXPECT_TRUE(ZstdCodec(3).decompress(stored, 0).empty());
  // An empty input, with no frame at all, also decodes to empty for a raw length of 0.
  EXPECT_TRUE(ZstdCodec(3).decompress({}, 0).empty());
  EXPECT_EQ(codec_error([&] { ZstdCodec(3).decompress({}, 10); }),
            "codec error: decompressed size 0 differs from the block's raw length 10");
}

TEST(ZstdTest, ConcatenatedFrames) {
  ByteVec a = sample(3000, 1);
  ByteVec b = sample(5000, 2);
  ByteVec stored = ZstdCodec(3).compress(a);
  ByteVec second = ZstdCodec(5).compress(b);
  stored.insert(stored.end(), second.begin(), second.end());
  ByteVec both = a;
  both.insert(both.end(), b.begin(), b.end());
  // Frames of different levels decode back to back, and the raw length is the sum of their
  // contents.
  EXPECT_EQ(ZstdCodec(3).decompress(stored, both.size()), both);
}

// A frame of `in` whose header does not record the content size, as a streaming writer that
// does not know it in advance makes it.
ByteVec frame_without_size(const ByteVec& in) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // Turning off the content-size flag leaves the size out of the frame header.
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 0)));
  // compressBound is the largest output a single call can need, so the buffer never has to grow.
  ByteVec out(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

// Contents that end where a decoding buffer fills (zstd's 128 KiB blocks, the 1 MiB first
// buffer of a frame that records no size) decode whole, in one frame and in several, whether
// or not the frames record their sizes.
TEST(ZstdTest, ContentsEndingAtBufferBoundaries) {
  const size_t block = 128u << 10;
  // Sizes just below, at and just above one 128 KiB block and 8 blocks (1 MiB).
  const size_t sizes[] = {block - 1, block,         block + 1, 2 * block,
                          3 * block, 8 * block - 1, 8 * block, 8 * block + 1};
  for (size_t n : sizes) {
    for (bool recorded : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (recorded ? " recorded" : " unrecorded"));
      auto frame = [&](const ByteVec& in) {
        return recorded ? ZstdCodec(3).compress(in) : frame_without_size(in);
      };
      const ByteVec in = sample(n, static_cast<uint32_t>(n));
      const ByteVec one = frame(in);
      EXPECT_EQ(decompress_by_id("zstd", one, n), in);
      const Bytes shared = decompress_by_id_to_bytes("zstd", one, n);
      EXPECT_EQ(ByteVec(shared.begin(), shared.end()), in);

      // A second frame of one full block, appended so the join falls at the first frame's end.
      const ByteVec tail = sample(block, 77);
      ByteVec both = one;
      const ByteVec second = frame(tail);
      both.insert(both.end(), second.begin(), second.end());
      ByteVec joined = in;
      joined.insert(joined.end(), tail.begin(), tail.end());
      EXPECT_EQ(decompress_by_id("zstd", both, joined.size()), joined);

      // Dropping the last byte must fail even when the content ends exactly at a buffer boundary.
      const ByteVec cut(one.begin(), one.end() - 1);
      EXPECT_EQ(codec_error([&] { decompress_by_id("zstd", cut, n); }),
                "codec error: Src size is incorrect");
    }
  }
}

// While alive, the process may map at most `extra` bytes more than it maps now.
class AddressSpaceCap {
 public:
  // Reads VmSize, in KiB, from /proc/self/status and sets the soft address-space limit to that
  // plus `extra`. If no VmSize line is found, kib stays 0 and the cap is `extra` alone.
  explicit AddressSpaceCap(uint64_t extra) {
    getrlimit(RLIMIT_AS, &saved_);
    std::ifstream status("/proc/self/status");
    std::string word;
    uint64_t kib = 0;
    while (status >> word) {
      if (word == "VmSize:") {
        status >> kib;
        break;
      }
    }
    rlimit capped = saved_;
    capped.rlim_cur = kib * 1024 + extra;
    setrlimit(RLIMIT_AS, &capped);
  }
  // Restores the limits saved at construction; copying is deleted so the restore runs once.
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit saved_{};
};

TEST(ZstdTest, MemoryTheLibraryCannotHaveIsBadAllocNotACodecError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve large shadow regions, so the cap would fail for reasons of its own.
  GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#endif
  // At level 22 the library's own tables for 32 MiB of input take hundreds of MiB, far beyond
  // the cap, which leaves room for the output buffer.
  const ByteVec input = sample(32 << 20, 7);
  const ZstdCodec codec(22);
  {
    // The 48 MiB cap leaves room for the output but not for the level-22 tables, and the failure
    // must surface as std::bad_alloc.
    AddressSpaceCap cap(48 << 20);
    EXPECT_THROW(static_cast<void>(codec.compress(input)), std::bad_alloc);
  }
  // Once the cap is lifted, the same codec object still round-trips, so the failed call left it
  // usable.
  const ByteVec small = sample(4096, 8);
  EXPECT_EQ(codec.decompress(codec.compress(small), small.size()), small);
}

TEST(ZstdTest, DamagedRawLengthIsRefusedBeforeAllocating) {
  ByteVec stored = ZstdCodec(3).compress(sample(1000, 4));
  LargestAllocation largest;
  // The frame records 1000 bytes, so a 3 GiB raw length is refused by comparing the two, without
  // reserving the raw length.
  EXPECT_EQ(codec_error([&] { ZstdCodec(3).decompress(stored, 3ull << 30); }),
            "codec error: decompressed size 1000 differs from the block's raw length 3221225472");
  EXPECT_LT(largest.bytes(), 4096u);
}

// A frame whose header claims `claimed` bytes of content, followed by `blocks` RLE blocks of
// 128 KiB each (the last one flagged last).
ByteVec crafted_frame(uint64_t claimed, int blocks) {
  // The magic number stored little-endian, then the descriptor and window bytes.
  ByteVec f = bytes({0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x50});  // 8-byte size, 1 MiB window
  // The claimed content size as 8 little-endian bytes.
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(claimed >> (8 * i)));
  for (int i = 0; i < blocks; ++i) {
    // A 3-byte block header: size << 3, type << 1, last flag. Type 1 is RLE, so each block repeats
    // its one byte 131072 times. The header is 1048576 | 2, plus 1 on the last block.
    const uint32_t header = (128u << 10) << 3 | 1u << 1 | (i + 1 == blocks ? 1u : 0u);
    f.push_back(static_cast<uint8_t>(header));
    f.push_back(static_cast<uint8_t>(header >> 8));
    f.push_back(static_cast<uint8_t>(header >> 16));
    // The byte each RLE block repeats.
    f.push_back(0x5A);
  }
  return f;
}

TEST(ZstdTest, HighRatioFramesGrowWithTheirData) {
  // 100 RLE blocks of 128 KiB: 12.5 MiB, exactly what the frame claims.
  const uint64_t real = 100ull * (128u << 10);
  ByteVec honest = crafted_frame(real, 100);
  ByteVec out = ZstdCodec(3).decompress(honest, real);
  EXPECT_EQ(out, ByteVec(real, 0x5A));

  const size_t n = 64u << 20;
  ByteVec zeros = ZstdCodec(3).compress(ByteVec(n, 0));
  // 64 MiB of zeros compress more than 32-fold and must still decode whole.
  ASSERT_LT(zeros.size() * 32, n);
  EXPECT_EQ(ZstdCodec(3).decompress(zeros, n), ByteVec(n, 0));
}

TEST(ZstdTest, ForgedSizeAgreeingWithRawLengthCostsOnlyWhatTheDataHolds) {
  const uint64_t claimed = 3ull << 30;
  ByteVec forged = crafted_frame(claimed, 100);  // holds 12.5 MiB
  LargestAllocation largest;
  // The 3 GiB claim agrees with the raw length, so no size check refuses it. Decoding fails
  // because the data holds only 12.5 MiB, and no single allocation reaches 64 MiB: the output
  // grows with the data, not with the claim.
  EXPECT_FALSE(codec_error([&] { ZstdCodec(3).decompress(forged, claimed); }).empty());
  EXPECT_LT(largest.bytes(), size_t{64} << 20);
}

}  // namespace
}  // namespace tavrin::codec
