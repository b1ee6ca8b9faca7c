/*
 * Compresses and decompresses byte buffers with zstd, LZ4 or no codec, and writes and reads the
 * Codec value in the wire format. zstd output is a single stream at level 0; LZ4 output is a
 * 4-byte little-endian length followed by one raw block, which is decoded by the bounds-checked
 * decoder here. decompress_at_most yields nullopt when the output would pass a limit, and the
 * plain forms give the largest uint64_t as that limit. Compressor and Decompressor create a zstd
 * context on first use, reset it before each buffer and reuse it.
 */
#include "zerlo/codec.hpp"

#include <lz4.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavrin/checked.hpp"
#include "tavrin/endian.hpp"
#include "zerlo/error.hpp"

namespace zerlo {

namespace {

using error::Error;
using error::IoKind;

// Bytes of the length prefix put before each LZ4 block: the uncompressed size as a little-endian
// uint32.
constexpr size_t kLz4Header = 4;
// An LZ4 block never decodes to more than this many bytes per byte of block.
constexpr uint64_t kLz4MaxExpansion = 255;
// Shortest LZ4 match; a token's low nibble stores the match length minus this.
constexpr size_t kMinMatch = 4;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// zstd's failure as Error::Io with its text; memory it could not have is std::bad_alloc, for
// the caller to name.
[[noreturn]] void zstd_fail(ZSTD_ErrorCode code) {
  // Allocation failure becomes std::bad_alloc, so callers treat it like any other out-of-memory.
  if (code == ZSTD_error_memory_allocation) throw std::bad_alloc();
  throw Error::io(IoKind::Other, ZSTD_getErrorString(code));
}

[[noreturn]] void zstd_fail(size_t code) { zstd_fail(ZSTD_getErrorCode(code)); }

// One zstd stream of `input` at the default level, with `ctx` reset first.
std::vector<uint8_t> zstd_compress_with(ZSTD_CCtx* ctx, const std::vector<uint8_t>& input) {
  // Resetting the parameters too drops any setting left by an earlier use of a reused context;
  // level 0 then picks zstd's default level.
  size_t rc = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) zstd_fail(rc);
  rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 0);
  if (ZSTD_isError(rc)) zstd_fail(rc);
  // ZSTD_compressBound fits a whole frame, so the loop normally ends on its first turn.
  std::vector<uint8_t> out(ZSTD_compressBound(input.size()));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    size_t remaining = ZSTD_compressStream2(ctx, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) zstd_fail(remaining);
    if (remaining == 0) break;
    // The bound holds the whole frame; grow anyway rather than loop without progress.
    out.resize(out.size() + remaining);
    // resize may move the buffer, so dst and size are refreshed; ob.pos keeps the count already
    // written.
    ob.dst = out.data();
    ob.size = out.size();
  }
  // Trims the buffer to the bytes actually produced.
  out.resize(ob.pos);
  return out;
}

ZSTD_CCtx* new_cctx() {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // A null context from zstd means it had no memory.
  if (ctx == nullptr) throw std::bad_alloc();
  return ctx;
}

std::vector<uint8_t> zstd_compress(const std::vector<uint8_t>& input) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(new_cctx());
  return zstd_compress_with(ctx.get(), input);
}

// Decodes every frame of `input`; none when the output would exceed `max_output` bytes.
std::optional<std::vector<uint8_t>> zstd_decompress_with(ZSTD_DCtx* dctx,
                                                         std::span<const uint8_t> input,
                                                         uint64_t max_output);

ZSTD_DCtx* new_dctx() {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) throw std::bad_alloc();
  return ctx;
}

std::optional<std::vector<uint8_t>> zstd_decompress(std::span<const uint8_t> input,
                                                    uint64_t max_output) {
  // An empty input holds no frame and is reported like a cut-off one.
  if (input.empty()) throw Error::io(IoKind::Other, "incomplete frame");
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(new_dctx());
  return zstd_decompress_with(ctx.get(), input, max_output);
}

// zstd_decompress with `dctx`, reset first.
std::optional<std::vector<uint8_t>> zstd_decompress_with(ZSTD_DCtx* dctx,
                                                         std::span<const uint8_t> input,
                                                         uint64_t max_output) {
  if (input.empty()) throw Error::io(IoKind::Other, "incomplete frame");
  const size_t reset = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(reset)) zstd_fail(reset);
  try {
    std::vector<uint8_t> out;
    // Output is decoded through one fixed-size chunk and appended, so memory grows only with real
    // output.
    std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
      const size_t left = ZSTD_decompressStream(dctx, &ob, &in);
      if (ZSTD_isError(left)) zstd_fail(left);
      // Tests out.size() + ob.pos > max_output without overflow; min stops the subtraction going
      // below zero. With max_output 10 and 8 bytes held, a chunk of 3 gives nullopt and a chunk of
      // 2 is kept.
      if (ob.pos > max_output - std::min<uint64_t>(out.size(), max_output)) return std::nullopt;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(ob.pos));
      // 0: a frame has ended and everything it holds has been flushed.
      if (left == 0 && in.pos == in.size) return out;
      // Otherwise a full output buffer may hold back more; with room to spare and no input
      // left, the input ends inside a frame.
      if (in.pos == in.size && ob.pos < ob.size) break;
    }
  } catch (const std::length_error&) {
    // A vector grown past max_size is reported as std::bad_alloc, matching zstd's own memory
    // failure.
    throw std::bad_alloc();
  }
  // Reached when the input runs out inside a frame.
  throw Error::io(IoKind::Other, "incomplete frame");
}

std::vector<uint8_t> lz4_compress(const std::vector<uint8_t>& input) {
  // LZ4 takes int sizes, so larger buffers are refused rather than truncated; the cap also keeps
  // the size within the uint32 prefix.
  if (input.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    throw Error::io(IoKind::Other, "buffer of " + std::to_string(input.size()) +
                                       " bytes is too large for LZ4 framing");
  }
  const int bound = LZ4_compressBound(static_cast<int>(input.size()));
  std::vector<uint8_t> out(kLz4Header + static_cast<size_t>(bound));
  tavrin::store_le<uint32_t>(out.data(), static_cast<uint32_t>(input.size()));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                     reinterpret_cast<char*>(out.data() + kLz4Header),
                                     static_cast<int>(input.size()), bound);
  // LZ4_compress_default returns 0 on failure and never a negative count.
  if (n <= 0) throw Error::io(IoKind::Other, "LZ4 compression failed");
  out.resize(kLz4Header + static_cast<size_t>(n));
  return out;
}

// Decodes one LZ4 block into at most `capacity` bytes, with the decoder's own error texts.
class Lz4BlockDecoder {
 public:
  Lz4BlockDecoder(std::span<const uint8_t> block, uint64_t capacity)
      : in_(block), capacity_(capacity) {
    // Reserves at most 255 bytes per input byte, or capacity when smaller or when the product
    // overflows, so a large declared length cannot force a large allocation. A 100-byte block
    // declaring 1 MiB reserves 25,500 bytes.
    auto bound = tavrin::checked_mul(block.size(), kLz4MaxExpansion);
    out_.reserve(static_cast<size_t>(std::min(capacity, bound.value_or(capacity))));
  }

  std::vector<uint8_t> run() {
    for (;;) {
      const uint8_t token = byte();
      // The high nibble counts literal bytes; 15 means length bytes follow.
      uint64_t literal = token >> 4;
      if (literal == 15) literal = extend(literal);
      // pos_ never passes in_.size(), so the subtraction cannot wrap.
      if (literal > in_.size() - pos_) fail("literal is out of bounds of the input");
      reserve_output(literal);
      out_.insert(out_.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  in_.begin() + static_cast<std::ptrdiff_t>(pos_ + literal));
      pos_ += static_cast<size_t>(literal);
      // A block ends with a literal run that no match follows.
      if (pos_ >= in_.size()) break;

      const uint16_t lo = byte();
      const uint16_t hi = byte();
      // A little-endian 16-bit distance back from the end of the output.
      const size_t offset = static_cast<size_t>(lo | (hi << 8));
      if (offset == 0) fail("0 is not a valid match offset");
      // Token 0x2A, for example, means 2 literals and a match of 10 + 4 = 14 bytes; a low nibble
      // of 15 (match 19) reads length bytes.
      uint64_t match = (token & 0x0F) + kMinMatch;
      if (match == 15 + kMinMatch) match = extend(match);
      // The match must start inside bytes already produced.
      if (offset > out_.size()) {
        fail("the offset to copy is not contained in the decompressed buffer");
      }
      reserve_output(match);
      // Byte by byte: the source may overlap what this copy writes.
      const size_t start = out_.size();
      out_.resize(start + static_cast<size_t>(match));
      uint8_t* data = out_.data();
      // With offset 1 after "a", a match of 4 writes "aaaa", each byte copying the one just
      // written.
      for (size_t i = 0; i < match; ++i) data[start + i] = data[start - offset + i];
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] static void fail(std::string text) { throw Error::meta_lz4(std::move(text)); }

  uint8_t byte() {
    if (pos_ >= in_.size()) fail("expected another byte, found none");
    return in_[pos_++];
  }

  // Adds length-extension bytes: each 255 continues, any other value ends the run.
  uint64_t extend(uint64_t n) {
    for (;;) {
      const uint8_t b = byte();
      n += b;  // at most 255 per input byte: cannot overflow
      if (b != 255) return n;
    }
  }

  void reserve_output(uint64_t n) {
    const uint64_t end = out_.size() + n;
    // capacity_ is the declared length, so a block that produces more than its header states fails
    // here.
    if (end > capacity_) {
      fail("provided output is too small for the decompressed data, actual " +
           std::to_string(capacity_) + ", expected " + std::to_string(end));
    }
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint64_t capacity_;
  std::vector<uint8_t> out_;
};

// Decodes the block; none when its declared length exceeds `max_output`.
std::optional<std::vector<uint8_t>> lz4_decompress(std::span<const uint8_t> input,
                                                   uint64_t max_output) {
  // Too short to hold the length prefix.
  if (input.size() < kLz4Header) throw Error::meta_lz4("expected another byte, found none");
  const uint32_t declared = tavrin::load_le<uint32_t>(input.data());
  // Refused from the header alone, before any decoding.
  if (declared > max_output) return std::nullopt;
  try {
    return Lz4BlockDecoder(input.subspan(kLz4Header), declared).run();
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
}

// Ordered as the Codec values 0, 1, 2, since codec_by_name, codec_by_index and write_codec convert
// between index and codec.
constexpr const char* kCodecNames[] = {"Zstd", "Lz4", "Uncompressed"};
constexpr const char* kCodecExpected = "one of `Zstd`, `Lz4`, `Uncompressed`";

Codec codec_by_name(const wire::ReadContext& ctx, const wire::Value& at, const std::string& name) {
  for (uint8_t i = 0; i < 3; ++i) {
    if (name == kCodecNames[i]) return static_cast<Codec>(i);
  }
  // The name is shown in the message after wire::utf8_lossy.
  ctx.unknown_variant(at, wire::utf8_lossy(name), kCodecExpected);
}

Codec codec_by_index(const wire::ReadContext& ctx, const wire::Value& at) {
  // Only indices 0 to 2 name a codec.
  if (at.uint > 2) ctx.invalid_value(at, wire::describe(at), "variant index 0 <= i < 3");
  return static_cast<Codec>(at.uint);
}

// A name, or in MessagePack a bin name or variant number.
Codec codec_identifier(const wire::ReadContext& ctx, const wire::Value& v) {
  // name_of gives a string name, and in MessagePack also a bin one; other values fall through to
  // the index case.
  if (const std::string* name = wire::ReadContext::name_of(v, ctx.msgpack())) {
    return codec_by_name(ctx, v, *name);
  }
  if (ctx.msgpack() && v.kind == wire::Value::Kind::UInt) return codec_by_index(ctx, v);
  // Outside MessagePack any non-name fails generically; in MessagePack anything but a name or
  // unsigned integer is a type error.
  if (!ctx.msgpack()) ctx.fail(v, "expected value");
  ctx.invalid_type(v, "variant identifier");
}

}  // namespace

std::vector<uint8_t> compress(Codec codec, std::vector<uint8_t> input) {
  switch (codec) {
    case Codec::Zstd:
      return zstd_compress(input);
    case Codec::Lz4:
      return lz4_compress(input);
    case Codec::Uncompressed:
      // The buffer itself is returned, moved out of the argument.
      return input;
  }
  // Reached only for a value outside the enum; the buffer is returned unchanged.
  return input;
}

Compressor::Compressor(Codec codec)
    : codec_(codec), zstd_(nullptr, [](ZSTD_CCtx_s* c) { ZSTD_freeCCtx(c); }) {}

Compressor::~Compressor() = default;

std::vector<uint8_t> Compressor::compress(std::vector<uint8_t> input) {
  // Only zstd keeps a context; the other codecs go through the free functions.
  if (codec_ != Codec::Zstd) return zerlo::compress(codec_, std::move(input));
  // The context is created on the first zstd call and reused for later ones.
  if (!zstd_) zstd_.reset(new_cctx());
  return zstd_compress_with(zstd_.get(), input);
}

Decompressor::Decompressor(Codec codec)
    : codec_(codec), zstd_(nullptr, [](ZSTD_DCtx_s* d) { ZSTD_freeDCtx(d); }) {}

Decompressor::~Decompressor() = default;

std::vector<uint8_t> Decompressor::decompress(std::span<const uint8_t> input) {
  if (codec_ != Codec::Zstd) return zerlo::decompress(codec_, input);
  if (!zstd_) zstd_.reset(new_dctx());
  // The limit is the largest uint64_t, past which no output can grow, so a value is present to
  // dereference.
  return *zstd_decompress_with(zstd_.get(), input, std::numeric_limits<uint64_t>::max());
}

std::vector<uint8_t> decompress(Codec codec, std::span<const uint8_t> input) {
  // With the largest limit, every codec's nullopt case requires more output than can exist, so the
  // optional always holds a value here.
  return *decompress_at_most(codec, input, std::numeric_limits<uint64_t>::max());
}

std::optional<std::vector<uint8_t>> decompress_at_most(Codec codec, std::span<const uint8_t> input,
                                                       uint64_t max_output) {
  switch (codec) {
    case Codec::Zstd:
      return zstd_decompress(input, max_output);
    case Codec::Lz4:
      return lz4_decompress(input, max_output);
    case Codec::Uncompressed:
      break;
  }
  // Uncompressed output is a copy of the input, so the limit is checked against the input's size.
  if (input.size() > max_output) return std::nullopt;
  return std::vector<uint8_t>(input.begin(), input.end());
}

void write_codec(wire::Emitter& out, Codec codec) {
  // Written as the codec's name; read_codec also takes a one-entry map and, in MessagePack, a
  // variant index.
  out.str(kCodecNames[static_cast<uint8_t>(codec)]);
}

Codec read_codec(const wire::ReadContext& ctx, const wire::Value& v) {
  // A map must have exactly one key, a codec identifier, whose value is nil.
  if (v.kind == wire::Value::Kind::Map) {
    if (v.map_size() != 1) {
      // Outside MessagePack a map of another size fails generically rather than as an invalid
      // value.
      if (!ctx.msgpack()) ctx.fail(v, "expected value");
      ctx.invalid_value(v, "map", "map with a single key");
    }
    Codec codec = codec_identifier(ctx, v.map_key(0));
    if (v.map_value(0).kind != wire::Value::Kind::Nil) ctx.invalid_type(v.map_value(0), "unit");
    return codec;
  }
  return codec_identifier(ctx, v);
}

}  // namespace zerlo
