#include "tavrin/codec.hpp"

#include <lz4.h>
// For ZSTD_estimateDCtxSize, which the shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "tavrin/checked.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"
#include "tavrin/fork_reset.hpp"
#include "tavrin/nd_array.hpp"

namespace tavrin::codec {

const char* const kDecompressionContext = "a decompression context";

namespace {

// Output up to this size is allocated in one piece whatever the stored length.
constexpr uint64_t kDirectFloor = 16u << 20;
// Above the floor, output is allocated in one piece only up to this many times the stored
// length; larger claims must first be proven by the data.
constexpr uint64_t kZstdDirectRatio = 32;
constexpr uint64_t kLz4DirectRatio = 16;
// The most one byte of an LZ4 block can expand to.
constexpr uint64_t kLz4MaxRatio = 255;

error::Error size_mismatch(uint64_t actual, uint64_t expected, const char* what) {
  return error::Error::codec("decompressed size " + std::to_string(actual) + " differs from " +
                             what + " " + std::to_string(expected));
}

// ---- zstd ----------------------------------------------------------------------------------

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

error::Error zstd_error(ZSTD_ErrorCode code) {
  return error::Error::codec(ZSTD_getErrorString(code));
}

// The failure `code` that zstd returned: memory it could not have is std::bad_alloc, for the
// caller to name; anything else is the codec's error in zstd's words.
[[noreturn]] void zstd_fail(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  throw error::Error::codec(ZSTD_getErrorName(code));
}

// A decompression context that memory could not hold: a std::bad_alloc like any other, which
// the block decompressions tell by the context's size rather than the block's.
class NoDecompressionContext final : public std::bad_alloc {};

// A new decompression context; NoDecompressionContext when memory cannot hold one.
DCtx make_dctx() {
  DCtx d(ZSTD_createDCtx());
  if (!d) throw NoDecompressionContext();
  return d;
}

// The sum of the content sizes that the frames record; none when a frame records none or its
// header or block headers are damaged.
std::optional<uint64_t> recorded_content_size(std::span<const uint8_t> stored) {
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < stored.size()) {
    const uint8_t* frame = stored.data() + pos;
    const size_t left = stored.size() - pos;
    const unsigned long long size = ZSTD_getFrameContentSize(frame, left);
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    const size_t frame_len = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(frame_len) || frame_len == 0 || frame_len > left) return std::nullopt;
    const auto sum = checked_add(total, size);
    if (!sum) return std::nullopt;
    total = *sum;
    pos += frame_len;
  }
  return total;
}

// Streams the frames into an output that grows with what the data really produces, never
// beyond `raw_len`; so a forged size costs at most twice the bytes actually decoded.
ByteVec zstd_decompress_growing(std::span<const uint8_t> stored, uint64_t raw_len) {
  DCtx d = make_dctx();
  const uint64_t first = std::min<uint64_t>(
      raw_len, std::max<uint64_t>(1u << 20, saturating_add(stored.size(), stored.size())));
  ByteVec out(static_cast<size_t>(first));
  size_t produced = 0;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  uint8_t probe = 0;
  while (true) {
    ZSTD_outBuffer ob;
    bool probing = false;
    if (produced < out.size()) {
      ob = {out.data(), out.size(), produced};
    } else if (out.size() < raw_len) {
      uint64_t grown = std::min<uint64_t>(raw_len, saturating_add(out.size(), out.size()));
      out.resize(static_cast<size_t>(grown));
      ob = {out.data(), out.size(), produced};
    } else {
      // The output holds raw_len bytes; any further byte means the content is larger.
      ob = {&probe, 1, 0};
      probing = true;
    }
    const size_t in_before = in.pos;
    const size_t out_before = ob.pos;
    size_t r = ZSTD_decompressStream(d.get(), &ob, &in);
    if (ZSTD_isError(r)) zstd_fail(r);
    if (probing) {
      if (ob.pos > 0) throw zstd_error(ZSTD_error_dstSize_tooSmall);
    } else {
      produced = ob.pos;
    }
    if (r == 0 && in.pos == in.size) break;
    bool room_left = ob.pos < ob.size;
    bool stalled = in.pos == in_before && ob.pos == out_before;
    if ((in.pos == in.size && room_left) || stalled) {
      throw zstd_error(ZSTD_error_srcSize_wrong);
    }
  }
  if (produced != raw_len) throw size_mismatch(produced, raw_len, "the block's raw length");
  out.resize(produced);
  return out;
}

// Whether a block whose frames record `raw_len` bytes may have its output allocated at once.
bool zstd_plausible(std::span<const uint8_t> stored, uint64_t raw_len) {
  return raw_len <= kDirectFloor || raw_len / kZstdDirectRatio <= stored.size();
}

// Decompression contexts kept for reuse, so that a block's decompression seldom makes one:
// up to kKept of them, shared by every thread. Keeping and lending allocate nothing.
class SpareDCtxs {
 public:
  static constexpr size_t kKept = 16;

  // A kept context, or a new one (NoDecompressionContext when memory cannot hold one).
  DCtx take() {
    DCtx d;
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) d = std::move(kept_[--count_]);
    }
    return d ? std::move(d) : make_dctx();
  }

  // Keeps `d` for the next take(), or frees it when kKept are kept already.
  void give_back(DCtx d) noexcept {
    std::lock_guard lock(mu_);
    if (count_ < kKept) kept_[count_++] = std::move(d);
  }

 private:
  std::mutex mu_;
  std::array<DCtx, kKept> kept_;
  size_t count_ = 0;
  // A thread that held the lock at a fork does not exist in the child.
  ForkReset fork_reset_{[this] { std::construct_at(&mu_); }};
};

SpareDCtxs& spare_dctxs() {
  // Never destroyed: decompressions may run on other threads while the process exits.
  alignas(SpareDCtxs) static std::byte storage[sizeof(SpareDCtxs)];
  static SpareDCtxs* const instance = std::construct_at(reinterpret_cast<SpareDCtxs*>(storage));
  return *instance;
}

// Decodes frames that record exactly `len` bytes into `out`, with a context taken from the
// spares and given back (each decompression starts it afresh).
void zstd_decompress_exact(std::span<const uint8_t> stored, uint8_t* out, size_t len) {
  SpareDCtxs& spares = spare_dctxs();
  DCtx d = spares.take();
  const size_t r = ZSTD_decompressDCtx(d.get(), out, len, stored.data(), stored.size());
  spares.give_back(std::move(d));
  if (ZSTD_isError(r)) zstd_fail(r);
  if (r != len) throw size_mismatch(r, len, "the block's raw length");
}

// ---- LZ4 -----------------------------------------------------------------------------------

error::Error lz4_error(const char* text) { return error::Error::codec(text); }

error::Error lz4_output_too_small(uint64_t capacity, uint64_t needed) {
  return error::Error::codec("provided output is too small for the decompressed data, actual " +
                             std::to_string(capacity) + ", expected " + std::to_string(needed));
}

// Walks one LZ4 block with every bounds check, writing into `out` (room for `capacity` bytes)
// when kWrite, only measuring otherwise. Returns the number of bytes the block produces.
template <bool kWrite>
size_t lz4_walk(std::span<const uint8_t> in, uint8_t* out, size_t capacity) {
  const uint8_t* src = in.data();
  const size_t n = in.size();
  size_t ip = 0;
  size_t op = 0;
  auto next = [&]() -> uint8_t {
    if (ip >= n) throw lz4_error("expected another byte, found none");
    return src[ip++];
  };
  auto extend = [&](size_t len) {
    uint8_t b;
    do {
      b = next();
      len += b;
    } while (b == 255);
    return len;
  };
  while (true) {
    const uint8_t token = next();
    size_t literals = token >> 4;
    if (literals == 15) literals = extend(literals);
    if (literals > 0) {
      if (literals > n - ip) throw lz4_error("literal is out of bounds of the input");
      if (literals > capacity - op) throw lz4_output_too_small(capacity, op + literals);
      if constexpr (kWrite) std::memcpy(out + op, src + ip, literals);
      ip += literals;
      op += literals;
    }
    if (ip >= n) break;  // the last sequence has no match
    if (n - ip < 2) throw lz4_error("expected another byte, found none");
    const size_t offset = load_le<uint16_t>(src + ip);
    ip += 2;
    size_t match = (token & 15u) + 4;
    if ((token & 15u) == 15) match = extend(match);
    if (offset == 0) throw lz4_error("0 is not a valid match offset");
    if (offset > op) {
      throw lz4_error("the offset to copy is not contained in the decompressed buffer");
    }
    if (match > capacity - op) throw lz4_output_too_small(capacity, op + match);
    if constexpr (kWrite) {
      uint8_t* dst = out + op;
      const uint8_t* from = dst - offset;
      if (offset >= match) {
        std::memcpy(dst, from, match);
      } else {
        for (size_t i = 0; i < match; ++i) dst[i] = from[i];
      }
    }
    op += match;
  }
  return op;
}

}  // namespace

// ---- NoCompression -------------------------------------------------------------------------

ByteVec NoCompression::compress(std::span<const uint8_t> input) const {
  return ByteVec(input.begin(), input.end());
}

ByteVec NoCompression::decompress(std::span<const uint8_t> stored, uint64_t) const {
  return ByteVec(stored.begin(), stored.end());
}

// ---- ZstdCodec -----------------------------------------------------------------------------

ByteVec ZstdCodec::compress(std::span<const uint8_t> input) const {
  CCtx c(ZSTD_createCCtx());
  if (!c) throw std::bad_alloc();
  const size_t bound = ZSTD_compressBound(input.size());
  if (ZSTD_isError(bound)) zstd_fail(bound);
  ByteVec out(bound);
  const size_t r =
      ZSTD_compressCCtx(c.get(), out.data(), out.size(), input.data(), input.size(), level_);
  if (ZSTD_isError(r)) zstd_fail(r);
  out.resize(r);
  // Return the bound's slack only when it dwarfs the result.
  if (out.capacity() / 8 > out.size()) out.shrink_to_fit();
  return out;
}

ByteVec ZstdCodec::decompress(std::span<const uint8_t> stored, uint64_t raw_len) const {
  if (raw_len > SIZE_MAX) throw zstd_error(ZSTD_error_dstSize_tooSmall);
  if (const auto recorded = recorded_content_size(stored)) {
    // Every frame records its size: settle the length before allocating anything.
    const uint64_t content = *recorded;
    if (content > raw_len) throw zstd_error(ZSTD_error_dstSize_tooSmall);
    if (content < raw_len) throw size_mismatch(content, raw_len, "the block's raw length");
    if (zstd_plausible(stored, raw_len)) {
      ByteVec out(static_cast<size_t>(raw_len));
      zstd_decompress_exact(stored, out.data(), out.size());
      return out;
    }
  }
  return zstd_decompress_growing(stored, raw_len);
}

// ---- Lz4Codec ------------------------------------------------------------------------------

ByteVec Lz4Codec::compress(std::span<const uint8_t> input) const {
  if (input.size() > LZ4_MAX_INPUT_SIZE) {
    throw error::Error::codec("input of " + std::to_string(input.size()) +
                              " bytes exceeds the LZ4 block limit of " +
                              std::to_string(LZ4_MAX_INPUT_SIZE) + " bytes");
  }
  const int n = static_cast<int>(input.size());
  const int bound = LZ4_compressBound(n);
  ByteVec out(4 + static_cast<size_t>(bound));
  store_le<uint32_t>(out.data(), static_cast<uint32_t>(input.size()));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                           reinterpret_cast<char*>(out.data() + 4), n, bound);
  if (written <= 0) throw error::Error::codec("LZ4 compression failed");
  out.resize(4 + static_cast<size_t>(written));
  // Return the bound's slack only when it dwarfs the result.
  if (out.capacity() / 8 > out.size()) out.shrink_to_fit();
  return out;
}

ByteVec Lz4Codec::decompress(std::span<const uint8_t> stored, uint64_t) const {
  if (stored.size() <= 4) throw lz4_error("expected another byte, found none");
  const uint32_t announced = load_le<uint32_t>(stored.data());
  const std::span<const uint8_t> block = stored.subspan(4);
  const uint64_t most = checked_mul(block.size(), kLz4MaxRatio).value_or(UINT64_MAX);
  if (announced > most) {
    throw error::Error::codec("announced size " + std::to_string(announced) + " exceeds the " +
                              std::to_string(most) + " bytes that a block of " +
                              std::to_string(block.size()) + " bytes can produce");
  }
  const bool plausible = announced <= kDirectFloor || announced / kLz4DirectRatio <= block.size();
  if (!plausible) {
    // Measure first: the output is allocated only once the block proves its size.
    const size_t actual = lz4_walk<false>(block, nullptr, announced);
    if (actual != announced) throw size_mismatch(actual, announced, "the announced size");
  }
  ByteVec out(announced);
  if (block.size() <= INT_MAX && announced <= INT_MAX) {
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block.size()), static_cast<int>(announced));
    if (r >= 0) {
      if (static_cast<uint32_t>(r) != announced) {
        throw size_mismatch(static_cast<uint64_t>(r), announced, "the announced size");
      }
      return out;
    }
  }
  // liblz4 refused the block (or it is beyond its int sizes): decode it with the checked walk,
  // which either reproduces it or names the fault.
  const size_t actual = lz4_walk<true>(block, out.data(), announced);
  if (actual != announced) throw size_mismatch(actual, announced, "the announced size");
  return out;
}

// ---- by id ---------------------------------------------------------------------------------

namespace {

ByteVec decompress_stored(std::optional<std::string_view> id, std::span<const uint8_t> stored,
                          uint64_t raw_len) {
  if (!id) return ByteVec(stored.begin(), stored.end());
  if (*id == "lz4") return Lz4Codec().decompress(stored, raw_len);
  if (*id == "zstd") return ZstdCodec(0).decompress(stored, raw_len);
  throw error::Error::codec("unknown codec: " + std::string(*id));
}

}  // namespace

// Runs `decode`, which allocates the `raw_len` bytes of a decompressed block: memory that
// cannot give them, or a size beyond what a buffer can hold, is Error::cannot_allocate of them;
// a decompression context that memory cannot hold is Error::cannot_allocate of its size.
template <typename F>
auto guard_block_allocation(uint64_t raw_len, F&& decode) {
  try {
    return decode();
  } catch (const NoDecompressionContext&) {
    throw error::Error::cannot_allocate(ZSTD_estimateDCtxSize(), kDecompressionContext);
  } catch (const std::bad_alloc&) {
    throw error::Error::cannot_allocate(raw_len, "a decompressed block");
  } catch (const std::length_error&) {
    throw error::Error::cannot_allocate(raw_len, "a decompressed block");
  }
}

ByteVec decompress_by_id(std::optional<std::string_view> id, std::span<const uint8_t> stored,
                         uint64_t raw_len) {
  return guard_block_allocation(raw_len, [&] { return decompress_stored(id, stored, raw_len); });
}

Bytes decompress_by_id_to_bytes(std::optional<std::string_view> id, std::span<const uint8_t> stored,
                                uint64_t raw_len) {
  return guard_block_allocation(raw_len, [&] {
    if (id && *id == "zstd" && raw_len <= SIZE_MAX && raw_len > 0) {
      const auto recorded = recorded_content_size(stored);
      if (recorded && *recorded == raw_len && zstd_plausible(stored, raw_len)) {
        const size_t len = static_cast<size_t>(raw_len);
        auto out = std::make_unique_for_overwrite<uint8_t[]>(len);
        nd_detail::advise_huge_pages(out.get(), len);
        zstd_decompress_exact(stored, out.get(), len);
        return Bytes(std::move(out), len);
      }
    }
    return Bytes(decompress_stored(id, stored, raw_len));
  });
}

bool decompress_zstd_into(std::optional<std::string_view> id, std::span<const uint8_t> stored,
                          std::span<uint8_t> out) {
  if (!id || *id != "zstd" || out.empty()) return false;
  const auto recorded = recorded_content_size(stored);
  if (!recorded || *recorded != out.size() || !zstd_plausible(stored, out.size())) return false;
  zstd_decompress_exact(stored, out.data(), out.size());
  return true;
}

}  // namespace tavrin::codec
